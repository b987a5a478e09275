/*
 * Resamples, turns, mirrors and recolours 8-bit interleaved pictures in memory. A resize first
 * works out triangle-filter weights for both axes, then filters source rows horizontally into
 * floats and blends those float rows vertically, rounding to bytes only in that last step. Quarter
 * turns, the half turn, the left-right mirror and the two diagonal mirrors share one copy routine,
 * which asks a small function what source pixel belongs at each output pixel; the top-bottom
 * mirror copies whole rows instead. Results are returned as images of their own, and no state is
 * kept between calls.
 */
#include "image/image.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace pellix {

namespace {

// Filter taps of one output position along one axis: `count` weights that
// apply to the source positions start .. start + count - 1. The weights of
// every position lie in one array, `taps` apart.
struct AxisWeights {
  std::vector<std::uint32_t> start;
  std::vector<std::uint32_t> count;
  std::vector<float> weight;
  // Also the upper bound of every count, which lets resize_triangle size its row ring by it.
  std::uint32_t taps = 0;
};

// Triangle filter of support 1, stretched by the reduction factor when the
// axis shrinks so that every source pixel contributes; sample centres sit at
// half-pixel positions. The output spans `extent` source pixels from `origin`.
AxisWeights triangle_weights(std::uint32_t src_len, std::uint32_t dst_len, double origin, double extent) {
  // Example for 4 source pixels to 2: ratio 2, taps 6. Output 0 has its centre at 1.0, covers
  // positions 0 to 2 with raw weights 0.75, 0.75 and 0.25, and stores 3/7, 3/7 and 1/7.
  AxisWeights aw;
  const double ratio = extent / dst_len;
  // Never below 1: when enlarging, the filter must still reach the neighbouring pixels. For 2
  // pixels to 4, output 1 blends positions 0 and 1 by 0.75 and 0.25.
  const double scale = std::max(ratio, 1.0);
  const double support = scale;
  aw.taps = static_cast<std::uint32_t>(std::ceil(support * 2.0)) + 2;
  aw.start.resize(dst_len);
  aw.count.resize(dst_len);
  aw.weight.assign(static_cast<std::size_t>(dst_len) * aw.taps, 0.0f);
  std::vector<double> w(aw.taps);
  const auto last = static_cast<std::int64_t>(src_len) - 1;
  for (std::uint32_t o = 0; o < dst_len; ++o) {
    const double centre = origin + (o + 0.5) * ratio;
    // A window may lie partly outside the source, so both ends are clamped. Left stays at or below
    // the last pixel and right at least one past left, so there is at least one tap; src_len must
    // not be 0.
    const std::int64_t left = std::clamp(static_cast<std::int64_t>(std::floor(centre - support)), std::int64_t{0}, last);
    std::int64_t right = std::clamp(static_cast<std::int64_t>(std::ceil(centre + support)), left + 1,
                                    static_cast<std::int64_t>(src_len));
    // Keeps the span within the `taps` entries that w and each weight row have.
    right = std::min(right, left + aw.taps);
    // Source pixel i has its centre at i + 0.5, so half a pixel is taken off to compare with whole
    // indices.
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
      // Dividing by the sum keeps flat areas at their value even where the filter is cut off at an
      // edge. A sample so far outside the source that all weights are 0 has been trimmed to one
      // tap, which gets weight 1 and so repeats the edge pixel.
      dst[k - lo] = static_cast<float>(sum > 0.0 ? w[k] / sum : (k == lo ? 1.0 : 0.0));
    }
  }
  return aw;
}

// Clamps to [0, 255], then rounds half up.
inline std::uint8_t clamp_round_half_up_to_byte(float v) {
  v = std::clamp(v, 0.0f, 255.0f);
  // The value is not negative after the clamp, so the cast is floor; 255 becomes 255.5 and still
  // gives 255.
  return static_cast<std::uint8_t>(v + 0.5f);
}

// Horizontal pass of one source row to dst_w samples per channel, as floats.
// The accumulators are named locals so they stay in registers.
template <std::uint32_t C>
void horizontal_row(const std::uint8_t* in, std::uint32_t dst_w, const AxisWeights& aw, float* o) {
  // There are four named accumulators, one per channel.
  static_assert(C >= 1 && C <= 4);
  for (std::uint32_t x = 0; x < dst_w; ++x, o += C) {
    const std::uint8_t* p = in + static_cast<std::size_t>(aw.start[x]) * C;
    const float* w = aw.weight.data() + static_cast<std::size_t>(x) * aw.taps;
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (std::uint32_t k = 0, n = aw.count[x]; k < n; ++k, p += C) {
      const float f = w[k];
      a0 += f * p[0];
      if constexpr (C > 1) a1 += f * p[1];
      if constexpr (C > 2) a2 += f * p[2];
      if constexpr (C > 3) a3 += f * p[3];
    }
    o[0] = a0;
    if constexpr (C > 1) o[1] = a1;
    if constexpr (C > 2) o[2] = a2;
    if constexpr (C > 3) o[3] = a3;
  }
}

// Turns the run-time channel count into a template argument, so the common layouts get a loop with
// a fixed pixel step.
void horizontal_row_any(const std::uint8_t* in, std::uint32_t C, std::uint32_t dst_w, const AxisWeights& aw,
                        float* o) {
  switch (C) {
    case 1: return horizontal_row<1>(in, dst_w, aw, o);
    case 2: return horizontal_row<2>(in, dst_w, aw, o);
    case 3: return horizontal_row<3>(in, dst_w, aw, o);
    case 4: return horizontal_row<4>(in, dst_w, aw, o);
    default: break;
  }
  // Any other channel count: the generic loop.
  for (std::uint32_t x = 0; x < dst_w; ++x) {
    const float* w = aw.weight.data() + static_cast<std::size_t>(x) * aw.taps;
    for (std::uint32_t c = 0; c < C; ++c) {
      float acc = 0.0f;
      for (std::uint32_t k = 0; k < aw.count[x]; ++k) acc += w[k] * in[(aw.start[x] + k) * C + c];
      o[static_cast<std::size_t>(x) * C + c] = acc;
    }
  }
}

// Four floats in one SSE register (GCC/Clang vector extension).
typedef float Float4 __attribute__((vector_size(16)));
// Has as many lanes as Float4, as the lane-by-lane conversion in vertical_row requires.
typedef std::int32_t Int4 __attribute__((vector_size(16)));

// Copies instead of dereferencing a Float4 pointer, because ring lines start at any multiple of
// the row length and need not be 16-byte aligned.
inline Float4 load4(const float* p) {
  Float4 v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Vertical pass of one output row: the weighted sum of `n` rows of the
// intermediate, rounded and clamped to bytes.
void vertical_row(const float* const* rows, const float* w, std::uint32_t n, std::size_t len, std::uint8_t* out) {
  std::size_t i = 0;
  // `len` counts samples, not pixels: one weight applies to a whole source row, so channels need
  // no separation. A row of 10 RGB pixels has 30 samples; 24 go through here and 6 through the
  // loop below.
  for (; i + 8 <= len; i += 8) {
    Float4 s0 = {0, 0, 0, 0}, s1 = {0, 0, 0, 0};
    for (std::uint32_t k = 0; k < n; ++k) {
      const Float4 f = {w[k], w[k], w[k], w[k]};
      s0 += f * load4(rows[k] + i);
      s1 += f * load4(rows[k] + i + 4);
    }
    // The half for rounding is added before clamping, so the limits are shifted by a half too. A
    // sum of -3 becomes 0.5 and gives 0, 300 becomes 255.5 and gives 255, and 99.5 gives 100, the
    // same rule as clamp_round_half_up_to_byte.
    const Float4 lo = {0.5f, 0.5f, 0.5f, 0.5f}, hi = {255.5f, 255.5f, 255.5f, 255.5f};
    s0 += lo;
    s1 += lo;
    s0 = s0 < lo ? lo : s0;
    s1 = s1 < lo ? lo : s1;
    s0 = s0 > hi ? hi : s0;
    s1 = s1 > hi ? hi : s1;
    const Int4 q0 = __builtin_convertvector(s0, Int4), q1 = __builtin_convertvector(s1, Int4);
    for (int j = 0; j < 4; ++j) {
      out[i + j] = static_cast<std::uint8_t>(q0[j] > 255 ? 255 : q0[j]);
      out[i + 4 + j] = static_cast<std::uint8_t>(q1[j] > 255 ? 255 : q1[j]);
    }
  }
  for (; i < len; ++i) {
    float s = 0.0f;
    for (std::uint32_t k = 0; k < n; ++k) s += w[k] * rows[k][i];
    out[i] = clamp_round_half_up_to_byte(s);
  }
}

// dst(x, y) = src(source_of(x, y)) for every pixel, in square tiles so that
// quarter turns read the source with few cache misses.
template <std::uint32_t C, class F>
void remap_tiles(const Image& src, Image& dst, F source_of) {
  constexpr std::uint32_t kTile = 64;
  for (std::uint32_t ty = 0; ty < dst.height; ty += kTile) {
    // The last tile is cut at the border: a height of 100 gives rows 0 to 63, then 64 to 99.
    const std::uint32_t y_end = std::min(dst.height, ty + kTile);
    for (std::uint32_t tx = 0; tx < dst.width; tx += kTile) {
      const std::uint32_t x_end = std::min(dst.width, tx + kTile);
      for (std::uint32_t y = ty; y < y_end; ++y) {
        std::uint8_t* d = dst.row(y) + static_cast<std::size_t>(tx) * C;
        for (std::uint32_t x = tx; x < x_end; ++x, d += C) {
          // The coordinates are not checked, so source_of must stay inside the source for every
          // output pixel.
          const auto [sx, sy] = source_of(x, y);
          const std::uint8_t* s = src.row(sy) + static_cast<std::size_t>(sx) * C;
          for (std::uint32_t c = 0; c < C; ++c) d[c] = s[c];
        }
      }
    }
  }
}

// w and h are the output's size; callers that swap the axes pass the source's height as the width.
// Channel counts outside 1 to 4 are copied pixel by pixel without tiles.
template <class F>
Image remap(const Image& src, std::uint32_t w, std::uint32_t h, F source_of) {
  Image dst(w, h, src.channels);
  switch (src.channels) {
    case 1: remap_tiles<1>(src, dst, source_of); break;
    case 2: remap_tiles<2>(src, dst, source_of); break;
    case 3: remap_tiles<3>(src, dst, source_of); break;
    case 4: remap_tiles<4>(src, dst, source_of); break;
    default: {
      const std::uint32_t c = src.channels;
      for (std::uint32_t y = 0; y < h; ++y) {
        for (std::uint32_t x = 0; x < w; ++x) {
          const auto [sx, sy] = source_of(x, y);
          std::memcpy(dst.row(y) + static_cast<std::size_t>(x) * c, src.row(sy) + static_cast<std::size_t>(sx) * c, c);
        }
      }
    }
  }
  return dst;
}

// Mirror across the main diagonal (rotate 90° then mirror left to right).
Image transpose(const Image& src) {
  return remap(src, src.height, src.width, [](std::uint32_t x, std::uint32_t y) { return std::pair{y, x}; });
}

// Mirror across the other diagonal (rotate 270° then mirror left to right).
Image transverse(const Image& src) {
  // A source 3 wide and 2 high gives an output 2 wide and 3 high, whose pixel (0, 0) comes from
  // (2, 1), the bottom right corner.
  const std::uint32_t sw = src.width, sh = src.height;
  return remap(src, src.height, src.width, [sw, sh](std::uint32_t x, std::uint32_t y) {
    return std::pair{sw - 1 - y, sh - 1 - x};
  });
}

}  // namespace

Image resize_triangle(const Image& src, std::uint32_t w, std::uint32_t h) {
  return resize_triangle(src, w, h, SourceWindow{0.0, 0.0, static_cast<double>(src.width), static_cast<double>(src.height)});
}

Image resize_triangle(const Image& src, std::uint32_t w, std::uint32_t h, const SourceWindow& window) {
  w = std::max<std::uint32_t>(w, 1);
  h = std::max<std::uint32_t>(h, 1);
  if (src.empty()) return Image(w, h, src.channels);
  const bool whole = window.x == 0.0 && window.y == 0.0 && window.width == src.width && window.height == src.height;
  // At equal size each output pixel would get its own source pixel with weight 1, so a plain copy
  // gives the same result.
  if (whole && w == src.width && h == src.height) return src;
  const std::uint32_t C = src.channels;

  const AxisWeights hx = triangle_weights(src.width, w, window.x, window.width);
  const AxisWeights vy = triangle_weights(src.height, h, window.y, window.height);

  // Horizontally filtered source rows are kept in a small ring (as many rows
  // as the vertical filter spans), so each is computed once and stays in cache.
  const std::size_t stride = static_cast<std::size_t>(w) * C;
  // An output row needs at most `taps` consecutive source rows, and consecutive rows fall into
  // different slots modulo that number. So filling one slot cannot overwrite another row the same
  // output row still needs.
  const std::uint32_t slots = vy.taps;
  const std::unique_ptr<float[]> ring(new float[stride * slots]);
  // Row held by each slot. The ring starts uninitialised; -1 equals no row number, so a slot is
  // filled before its first use.
  std::vector<std::int64_t> slot_row(slots, -1);
  std::vector<const float*> rows(slots);
  Image dst(w, h, C);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t k = 0; k < vy.count[y]; ++k) {
      const std::uint32_t r = vy.start[y] + k;
      const std::uint32_t slot = r % slots;
      float* line = ring.get() + slot * stride;
      // Going from 4 rows to 2, output row 0 filters source rows 0, 1 and 2; output row 1 needs 1,
      // 2 and 3 and filters just row 3.
      if (slot_row[slot] != r) {
        horizontal_row_any(src.row(r), C, w, hx, line);
        slot_row[slot] = r;
      }
      rows[k] = line;
    }
    vertical_row(rows.data(), vy.weight.data() + static_cast<std::size_t>(y) * vy.taps, vy.count[y], stride,
                 dst.row(y));
  }
  return dst;
}

std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                                 std::uint32_t box_h) {
  if (width == 0 || height == 0) return {1, 1};
  // The tighter side decides: 6000 × 4000 in a 480 × 480 box gives min(0.08, 0.12) = 0.08 and so
  // 480 × 320.
  const double factor = std::min(static_cast<double>(box_w) / width, static_cast<double>(box_h) / height);
  const auto side = [factor](std::uint32_t s) {
    const double v = std::round(s * factor);
    // A very thin picture keeps one pixel: a side of 2 at factor 0.025 would round to 0. The upper
    // limit comes before the cast because converting a double beyond the integer's range is
    // undefined.
    return v < 1.0 ? std::uint32_t{1} : static_cast<std::uint32_t>(std::min(v, 4294967295.0));
  };
  return {side(width), side(height)};
}

Image resize_fit(const Image& src, std::uint32_t box_w, std::uint32_t box_h) {
  if (src.empty()) return src;
  const auto [w, h] = fit_size(src.width, src.height, box_w, box_h);
  return resize_triangle(src, w, h);
}

Image rotate90(const Image& src) {
  const std::uint32_t sh = src.height;
  // Output (0, 0) reads the bottom left corner, which a clockwise turn brings to the top left.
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

Image rotate270(const Image& src) {
  const std::uint32_t sw = src.width;
  // Output (0, 0) reads the top right corner, as a quarter turn to the left requires.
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

// Rows keep their inner order, so they can be copied whole, whatever the channel count.
Image flip_vertical(const Image& src) {
  Image dst(src.width, src.height, src.channels);
  const std::size_t stride = static_cast<std::size_t>(src.width) * src.channels;
  for (std::uint32_t y = 0; y < src.height; ++y) {
    std::memcpy(dst.row(y), src.row(src.height - 1 - y), stride);
  }
  return dst;
}

// Values 5 to 8 swap width and height. 1 and any value outside 2 to 8 take the default and return
// the picture unchanged.
Image apply_orientation(Image src, int orientation) {
  switch (orientation) {
    case 2: return flip_horizontal(src);
    case 3: return rotate180(src);
    case 4: return flip_vertical(src);
    case 5: return transpose(src);
    case 6: return rotate90(src);
    case 7: return transverse(src);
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
  if (c < 3) {
    // With two channels the first sample is the grey value and the second, alpha, is skipped.
    for (std::size_t i = 0; i < n; ++i) d[i] = s[i * c];
    return dst;
  }
  // Rec. 601 weights in 16-bit fixed point; they sum to 65536.
  for (std::size_t i = 0; i < n; ++i, s += c) {
    // Adding 32768, half of 65536, rounds to nearest. White gives 16744448, which shifts down to
    // 255, so the result fits a byte and the sum fits 32 bits. Pure red gives 76.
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
  // The source advances by its own channel count, which steps over alpha, while the output
  // advances by three.
  for (std::size_t i = 0; i < n; ++i, s += c, d += 3) {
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
