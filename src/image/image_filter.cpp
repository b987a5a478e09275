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

// round() for a finite value, clamped to 0…255: the integer part plus one when
// the fraction (exact, since 0 <= t <= v < 2t or t = 0) reaches one half.
int round_to_byte(float v) {
  if (!(v > 0.0f)) return 0;
  if (v >= 254.5f) return 255;
  const int t = static_cast<int>(v);
  return t + (v - static_cast<float>(t) >= 0.5f ? 1 : 0);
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
  // Each output value sums its taps in kernel order, as a plain loop would;
  // the loops run tap by tap over whole rows so they vectorise.
  const std::size_t taps = kernel.size();
  std::vector<float> horiz(w * h * ch);
  std::vector<float> padded((w + 2 * static_cast<std::size_t>(radius)) * ch);
  for (std::size_t y = 0; y < h; ++y) {
    const std::uint8_t* row = src.pixels.data() + y * stride;
    for (long long x = -radius; x < static_cast<long long>(w) + radius; ++x) {
      const std::size_t sx = clamp_index(x, w);
      for (std::size_t c = 0; c < ch; ++c) {
        padded[static_cast<std::size_t>(x + radius) * ch + c] = static_cast<float>(row[sx * ch + c]);
      }
    }
    float* dst = horiz.data() + y * stride;
    for (std::size_t j = 0; j < stride; ++j) dst[j] = 0.0f;
    for (std::size_t i = 0; i < taps; ++i) {
      const float k = kernel[i];
      const float* in = padded.data() + i * ch;
      for (std::size_t j = 0; j < stride; ++j) dst[j] += k * in[j];
    }
  }

  std::vector<float> acc(stride);
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t j = 0; j < stride; ++j) acc[j] = 0.0f;
    for (std::size_t i = 0; i < taps; ++i) {
      const float k = kernel[i];
      const std::size_t sy = clamp_index(static_cast<long long>(y) + static_cast<long long>(i) - radius, h);
      const float* in = horiz.data() + sy * stride;
      for (std::size_t j = 0; j < stride; ++j) acc[j] += k * in[j];
    }
    const std::uint8_t* row = src.pixels.data() + y * stride;
    std::uint8_t* dst = out.pixels.data() + y * stride;
    for (std::size_t j = 0; j < stride; ++j) {
      const int value = row[j];
      const int d = value - round_to_byte(acc[j]);
      if (std::abs(d) > threshold) {
        const int sharpened = value + d;
        dst[j] = static_cast<std::uint8_t>(sharpened < 0 ? 0 : sharpened > 255 ? 255 : sharpened);
      }
    }
  }
  return out;
}

}  // namespace pellix
