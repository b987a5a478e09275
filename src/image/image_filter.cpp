// Gaussian unsharp mask. Built without floating-point contraction so its
// results, which feed the looks, are the same on every machine.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "image/image.h"

namespace pellix {
namespace {

// Normalised Gaussian weights for offsets −radius…radius.
std::vector<float> gaussian_kernel(float sigma, int radius) {
  std::vector<float> k(static_cast<std::size_t>(2 * radius + 1));
  const float denom = 2.0f * sigma * sigma;
  float total = 0.0f;
  for (int i = -radius; i <= radius; ++i) {
    const float w = std::exp(-static_cast<float>(i * i) / denom);
    k[static_cast<std::size_t>(i + radius)] = w;
    total += w;
  }
  for (auto& w : k) w /= total;
  return k;
}

std::size_t clamp_index(long long i, std::size_t n) {
  if (i < 0) return 0;
  if (static_cast<std::size_t>(i) >= n) return n - 1;
  return static_cast<std::size_t>(i);
}

}  // namespace

// The blurred image is rounded to 8 bits before the difference is taken, so
// d and the threshold compare as integers.
Image unsharp_mask(const Image& src, float sigma, int threshold) {
  Image out = src;
  if (src.empty() || src.channels == 0 || !(sigma > 0.0f) || !std::isfinite(sigma)) return out;

  // Radius ceil(3 sigma), bounded so absurd sigmas cannot overflow.
  const float r = std::ceil(3.0f * sigma);
  const int radius = r > 100000.0f ? 100000 : static_cast<int>(r);
  const std::vector<float> kernel = gaussian_kernel(sigma, radius);

  const std::size_t w = src.width;
  const std::size_t h = src.height;
  const std::size_t ch = src.channels;
  const std::size_t stride = w * ch;

  // Horizontal pass into floats, then vertical pass; edges repeat the border.
  std::vector<float> horiz(w * h * ch);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src.pixels.data() + y * stride;
    float* dst = horiz.data() + y * stride;
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < ch; ++c) {
        float acc = 0.0f;
        for (int i = -radius; i <= radius; ++i) {
          const std::size_t sx = clamp_index(static_cast<long long>(x) + i, w);
          acc += kernel[static_cast<std::size_t>(i + radius)] * static_cast<float>(row[sx * ch + c]);
        }
        dst[x * ch + c] = acc;
      }
    }
  }

  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < ch; ++c) {
        float acc = 0.0f;
        for (int i = -radius; i <= radius; ++i) {
          const std::size_t sy = clamp_index(static_cast<long long>(y) + i, h);
          acc += kernel[static_cast<std::size_t>(i + radius)] * horiz[sy * stride + x * ch + c];
        }
        const float rounded = std::round(acc);
        const int blurred = rounded <= 0.0f ? 0 : rounded >= 255.0f ? 255 : static_cast<int>(rounded);
        const std::size_t at = y * stride + x * ch + c;
        const int value = src.pixels[at];
        const int d = value - blurred;
        if (std::abs(d) > threshold) {
          const int sharpened = value + d;
          out.pixels[at] = static_cast<std::uint8_t>(sharpened < 0 ? 0 : sharpened > 255 ? 255 : sharpened);
        }
      }
    }
  }
  return out;
}

}  // namespace pellix
