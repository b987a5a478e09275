/*
 * Resizes, turns, mirrors and converts images with interleaved 8-bit channels. Resizing works out
 * filter weights per axis, then filters rows into a float buffer and that buffer's columns into
 * the result. The rotations and the horizontal flip share remap, which asks for the source
 * position of each result pixel, and apply_orientation combines them. Sources are left unchanged
 * and results are returned by value.
 */
#include "base/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace pellix {

namespace {

// Filter taps of one output position along one axis: `count` weights that
// apply to the source positions start .. start + count - 1. The weights of
// every position lie in one array, `taps` apart.
struct AxisWeights {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weight;
  std::uint32_t taps = 0;
};

// Triangle filter of support 1, stretched by the reduction factor when the
// axis shrinks so that every source pixel contributes; sample centres sit at
// half-pixel positions.
AxisWeights triangle_weights(std::uint32_t src_len, std::uint32_t dst_len) {
  AxisWeights aw;
  // Source pixels per output pixel: above 1 the axis shrinks and the filter widens with it; at 1
  // or below its reach stays at one pixel.
  const double ratio = static_cast<double>(src_len) / dst_len;
  const double scale = std::max(ratio, 1.0);
  const double support = scale;
  // The window runs from floor(centre - support) to ceil(centre + support), less than 2 * support
  // + 2 positions, so this many slots hold it.
  aw.taps = static_cast<std::uint32_t>(std::ceil(support * 2.0)) + 2;
  aw.start.resize(dst_len);
  aw.count.resize(dst_len);
  aw.weight.assign(static_cast<std::size_t>(dst_len) * aw.taps, 0.0f);
  std::vector<double> w(aw.taps);
  const auto last = static_cast<std::int64_t>(src_len) - 1;
  for (std::uint32_t o = 0; o < dst_len; ++o) {
    // Going from 4 pixels to 2, ratio and support are 2. Output 0 has its centre at 1.0, and its
    // window is cut at the edge to pixels 0 to 2. Their distances from 0.5, divided by 2, give
    // weights 0.75, 0.75 and 0.25, which become 3/7, 3/7 and 1/7.
    const double centre = (o + 0.5) * ratio;
    const std::int64_t left = std::clamp(static_cast<std::int64_t>(std::floor(centre - support)), std::int64_t{0}, last);
    // The lower bound left + 1 keeps at least one source pixel in the window.
    std::int64_t right = std::clamp(static_cast<std::int64_t>(std::ceil(centre + support)), left + 1,
                                    static_cast<std::int64_t>(src_len));
    right = std::min(right, left + aw.taps);
    // centre counts from the image's edge, while pixel i has its middle at i + 0.5; the shift lets
    // indices be compared directly.
    const double c = centre - 0.5;
    double sum = 0.0;
    const auto n = static_cast<std::uint32_t>(right - left);
    for (std::uint32_t k = 0; k < n; ++k) {
      const double t = std::abs((static_cast<double>(left + k) - c) / scale);
      w[k] = t < 1.0 ? 1.0 - t : 0.0;
      sum += w[k];
    }
    // Trim zero weights at both ends so the inner loops do no useless work.
    std::uint32_t lo = 0, hi = n;
    while (hi > lo + 1 && w[hi - 1] == 0.0) --hi;
    while (lo + 1 < hi && w[lo] == 0.0) ++lo;
    aw.start[o] = static_cast<std::uint32_t>(left) + lo;
    aw.count[o] = hi - lo;
    float* dst = aw.weight.data() + static_cast<std::size_t>(o) * aw.taps;
    for (std::uint32_t k = lo; k < hi; ++k) {
      // Dividing by the sum makes the weights add up to 1, so brightness holds at the borders,
      // where part of the triangle falls outside. If the sum were zero, the first kept pixel would
      // count alone.
      dst[k - lo] = static_cast<float>(sum > 0.0 ? w[k] / sum : (k == lo ? 1.0 : 0.0));
    }
  }
  return aw;
}

inline std::uint8_t to_byte(float v) {
  // Clamping comes before rounding, so the largest value is 255.5, which still truncates to 255.
  v = std::clamp(v, 0.0f, 255.0f);
  return static_cast<std::uint8_t>(v + 0.5f);
}

// Horizontal pass: every source row to dst_w samples per channel, as floats.
template <std::uint32_t C>
void horizontal_pass(const Image& src, std::uint32_t dst_w, const AxisWeights& aw, std::vector<float>& out) {
  // out must already hold dst_w * src.height * C floats; resize_triangle sizes it. With C fixed at
  // compile time the channel loops have constant lengths.
  const std::size_t out_stride = static_cast<std::size_t>(dst_w) * C;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* in = src.row(y);
    float* o = out.data() + y * out_stride;
    for (std::uint32_t x = 0; x < dst_w; ++x) {
      const std::uint8_t* p = in + static_cast<std::size_t>(aw.start[x]) * C;
      const float* w = aw.weight.data() + static_cast<std::size_t>(x) * aw.taps;
      float acc[C] = {};
      for (std::uint32_t k = 0, n = aw.count[x]; k < n; ++k, p += C) {
        for (std::uint32_t c = 0; c < C; ++c) acc[c] += w[k] * p[c];
      }
      for (std::uint32_t c = 0; c < C; ++c) o[x * C + c] = acc[c];
    }
  }
}

void horizontal_pass_any(const Image& src, std::uint32_t dst_w, const AxisWeights& aw, std::vector<float>& out) {
  switch (src.channels) {
    case 1: return horizontal_pass<1>(src, dst_w, aw, out);
    case 2: return horizontal_pass<2>(src, dst_w, aw, out);
    case 3: return horizontal_pass<3>(src, dst_w, aw, out);
    case 4: return horizontal_pass<4>(src, dst_w, aw, out);
    default: break;
  }
  // Any other channel count: the generic loop.
  const std::uint32_t C = src.channels;
  const std::size_t out_stride = static_cast<std::size_t>(dst_w) * C;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    const std::uint8_t* in = src.row(y);
    float* o = out.data() + y * out_stride;
    for (std::uint32_t x = 0; x < dst_w; ++x) {
      const float* w = aw.weight.data() + static_cast<std::size_t>(x) * aw.taps;
      for (std::uint32_t c = 0; c < C; ++c) {
        float acc = 0.0f;
        for (std::uint32_t k = 0; k < aw.count[x]; ++k) acc += w[k] * in[(aw.start[x] + k) * C + c];
        o[x * C + c] = acc;
      }
    }
  }
}

// source_of takes a result position and returns the source position to copy from. Working from the
// result side writes each result pixel exactly once.
template <class F>
Image remap(const Image& src, std::uint32_t w, std::uint32_t h, F source_of) {
  Image dst(w, h, src.channels);
  const std::uint32_t c = src.channels;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* d = dst.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto [sx, sy] = source_of(x, y);
      std::memcpy(d + static_cast<std::size_t>(x) * c, src.row(sy) + static_cast<std::size_t>(sx) * c, c);
    }
  }
  return dst;
}

}  // namespace

Image resize_triangle(const Image& src, std::uint32_t w, std::uint32_t h) {
  w = std::max<std::uint32_t>(w, 1);
  h = std::max<std::uint32_t>(h, 1);
  // Has to come before the weights: a source length of 0 would give triangle_weights an upper
  // clamp bound of -1, below the lower one.
  if (src.empty()) return Image(w, h, src.channels);
  if (w == src.width && h == src.height) return src;
  const std::uint32_t C = src.channels;

  const AxisWeights hx = triangle_weights(src.width, w);
  const AxisWeights vy = triangle_weights(src.height, h);

  // New width, old height. The values stay floats, so rounding happens once, after the second
  // pass.
  std::vector<float> mid(static_cast<std::size_t>(w) * src.height * C);
  horizontal_pass_any(src, w, hx, mid);

  Image dst(w, h, C);
  const std::size_t stride = static_cast<std::size_t>(w) * C;
  std::vector<float> acc(stride);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = vy.weight.data() + static_cast<std::size_t>(y) * vy.taps;
    // Adds whole weighted rows instead of walking down single columns, which reads memory in
    // order.
    for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
      const float* in = mid.data() + (vy.start[y] + k) * stride;
      const float f = wt[k];
      for (std::size_t i = 0; i < stride; ++i) acc[i] += f * in[i];
    }
    std::uint8_t* d = dst.row(y);
    for (std::size_t i = 0; i < stride; ++i) d[i] = to_byte(acc[i]);
  }
  return dst;
}

Image resize_fit(const Image& src, std::uint32_t box_w, std::uint32_t box_h) {
  // Also keeps the divisions below from having a zero side.
  if (src.empty()) return src;
  const double factor = std::min(static_cast<double>(box_w) / src.width, static_cast<double>(box_h) / src.height);
  const auto side = [factor](std::uint32_t s) {
    const double v = std::round(s * factor);
    // A very thin image keeps one pixel: a side of 2 at factor 0.1 rounds to 0 and becomes 1. The
    // upper cap matters because converting a double too large for the integer type is undefined.
    return v < 1.0 ? std::uint32_t{1} : static_cast<std::uint32_t>(std::min(v, 4294967295.0));
  };
  return resize_triangle(src, side(src.width), side(src.height));
}

// Turns clockwise: result (0, 0) comes from the bottom-left source pixel, and width and height
// change places.
Image rotate90(const Image& src) {
  const std::uint32_t sh = src.height;
  return remap(src, src.height, src.width, [sh](std::uint32_t x, std::uint32_t y) {
    return std::pair{y, sh - 1 - x};
  });
}

Image rotate180(const Image& src) {
  const std::uint32_t sw = src.width, sh = src.height;
  return remap(src, sw, sh, [sw, sh](std::uint32_t x, std::uint32_t y) {
    return std::pair{sw - 1 - x, sh - 1 - y};
  });
}

// Turns counter-clockwise by a quarter: result (0, 0) comes from the top-right source pixel.
Image rotate270(const Image& src) {
  const std::uint32_t sw = src.width;
  return remap(src, src.height, src.width, [sw](std::uint32_t x, std::uint32_t y) {
    return std::pair{sw - 1 - y, x};
  });
}

Image flip_horizontal(const Image& src) {
  const std::uint32_t sw = src.width;
  return remap(src, src.width, src.height, [sw](std::uint32_t x, std::uint32_t y) {
    return std::pair{sw - 1 - x, y};
  });
}

// Rows keep their inner order, so each is copied whole instead of pixel by pixel through remap.
Image flip_vertical(const Image& src) {
  Image dst(src.width, src.height, src.channels);
  const std::size_t stride = static_cast<std::size_t>(src.width) * src.channels;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    std::memcpy(dst.row(y), src.row(src.height - 1 - y), stride);
  }
  return dst;
}

// The cases match the EXIF orientation values; 1 and unknown values return the image as it is.
// Case 5 works out to result (x, y) = source (y, x), a mirror along the main diagonal, and case 7
// mirrors along the other one.
Image apply_orientation(Image src, int orientation) {
  switch (orientation) {
    case 2: return flip_horizontal(src);
    case 3: return rotate180(src);
    case 4: return flip_vertical(src);
    case 5: return flip_horizontal(rotate90(src));
    case 6: return rotate90(src);
    case 7: return flip_horizontal(rotate270(src));
    case 8: return rotate270(src);
    default: return src;
  }
}

Image to_grey(const Image& src) {
  if (src.channels == 1) return src;
  Image dst(src.width, src.height, 1);
  const std::size_t n = static_cast<std::size_t>(src.width) * src.height;
  const std::uint32_t c = src.channels;
  const std::uint8_t* s = src.pixels.data();
  std::uint8_t* d = dst.pixels.data();
  // With two channels the first is taken as grey and the second is dropped.
  if (c < 3) {
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i * c];
    return dst;
  }
  // Rec. 601 weights in 16-bit fixed point; they sum to 65536.
  for (std::size_t i = 0; i < n; ++i, s += c) {
    // Adding 32768, half of 65536, rounds to nearest. White gives exactly 255, and pure red gives
    // (19595 * 255 + 32768) >> 16 = 76.
    d[i] = static_cast<std::uint8_t>((19595u * s[0] + 38470u * s[1] + 7471u * s[2] + 32768u) >> 16);
  }
  return dst;
}

Image to_rgb(const Image& src) {
  if (src.channels == 3) return src;
  Image dst(src.width, src.height, 3);
  const std::size_t n = static_cast<std::size_t>(src.width) * src.height;
  const std::uint32_t c = src.channels;
  const std::uint8_t* s = src.pixels.data();
  std::uint8_t* d = dst.pixels.data();
  for (std::size_t i = 0; i < n; ++i, s += c, d += 3) {
    // Below three channels the first sample is repeated as grey; from four on, the samples after
    // the third are dropped without blending.
    if (c < 3) {
      d[0] = d[1] = d[2] = s[0];
    } else {
      d[0] = s[0];
      d[1] = s[1];
      d[2] = s[2];
    }
  }
  return dst;
}

}  // namespace pellix
