// The search for light, plate-like regions on a 320-pixel-wide luma copy.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "recognize/tesseract.h"

namespace pellix {
namespace {

constexpr std::uint32_t kAnalysisWidth = 320;
// The comparisons are strict, so 190 is the darkest value that counts as light.
constexpr std::uint8_t kLightLuma = 189;

// 8-bit luma with weights 0.2126, 0.7152, 0.0722; a grey image's value as is.
std::vector<std::uint8_t> luma_of(const Image& img) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(img.width) * img.height);
  const std::size_t n = out.size();
  const std::uint32_t ch = img.channels;
  const std::uint8_t* p = img.pixels.data();
  for (std::size_t i = 0; i < n; ++i, p += ch) {
    // With fewer than three channels the first byte is the grey value and a second one is skipped
    // by the stride.
    if (ch < 3) {
      out[i] = p[0];
    } else {
      // Pure red (255, 0, 0) gives 54.213 and so 54. The cap at 255 keeps a rounding excess in the
      // float sum from overflowing the byte.
      const float y = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
      out[i] = static_cast<std::uint8_t>(std::min(255.0f, std::round(y)));
    }
  }
  return out;
}

// Converting a float outside the integer's range is undefined in C++, so the limits are tested
// first. The negated comparison is also true for NaN, which becomes 0. The upper test uses 2^31
// because the largest int32 has no exact float.
std::int32_t saturate_i32(float v) {
  if (!(v >= static_cast<float>(std::numeric_limits<std::int32_t>::min()))) {
    return std::isnan(v) ? 0 : std::numeric_limits<std::int32_t>::min();
  }
  if (v >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

std::int32_t saturating_add1(std::int32_t v) {
  return v == std::numeric_limits<std::int32_t>::max() ? v : v + 1;
}

}  // namespace

// Flood-fills each group of light pixels that touch by a side, keeps groups whose size, fill and
// shape suit a plate, and scales their boxes back to the full image. The row-by-row scan orders
// the regions by their first pixel from the top.
std::vector<BrightRegion> find_bright_regions(const Image& upright) {
  std::vector<BrightRegion> regions;
  if (upright.empty()) return regions;
  const std::uint32_t W = upright.width, H = upright.height;
  // Keeps the proportions: 1280 × 960 becomes 320 × 240. The minimum of 1 covers very wide images,
  // whose height would round down to 0.
  const std::uint32_t h = std::max<std::uint64_t>(1, static_cast<std::uint64_t>(H) * kAnalysisWidth / W);
  const Image small = resize_triangle(upright, kAnalysisWidth, h);
  const std::vector<std::uint8_t> luma = luma_of(small);
  const std::uint32_t w = kAnalysisWidth;

  std::vector<std::uint8_t> visited(luma.size(), 0);
  std::vector<std::uint32_t> stack;
  const float sx = static_cast<float>(W) / static_cast<float>(w);
  const float sy = static_cast<float>(H) / static_cast<float>(h);
  for (std::uint32_t y0 = 0; y0 < h; ++y0) {
    for (std::uint32_t x0 = 0; x0 < w; ++x0) {
      const std::uint32_t start = y0 * w + x0;
      if (visited[start] || luma[start] <= kLightLuma) continue;
      visited[start] = 1;
      stack.assign(1, start);
      std::uint64_t count = 0;
      std::uint32_t min_x = x0, max_x = x0, min_y = y0, max_y = y0;
      while (!stack.empty()) {
        const std::uint32_t i = stack.back();
        stack.pop_back();
        ++count;
        const std::uint32_t x = i % w, y = i / w;
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
        // A pixel is marked when pushed, not when popped, so it enters the stack at most once and
        // count is exact.
        const auto visit = [&](std::uint32_t j) {
          if (!visited[j] && luma[j] > kLightLuma) {
            visited[j] = 1;
            stack.push_back(j);
          }
        };
        // The edge tests keep a neighbour index inside the array and stop a step left or right
        // from wrapping into another row.
        if (x > 0) visit(i - 1);
        if (x + 1 < w) visit(i + 1);
        if (y > 0) visit(i - w);
        if (y + 1 < h) visit(i + w);
      }
      // Box sides count their pixels.
      const std::uint32_t bw = max_x - min_x + 1, bh = max_y - min_y + 1;
      if (count < 30 || bh < 6 || bw < 8) continue;
      const double fill = static_cast<double>(count) / (static_cast<double>(bw) * bh);
      const double ratio = static_cast<double>(bw) / bh;
      // A 40 × 20 box with 500 light pixels has fill 0.625 and ratio 2 and is kept; a 20 × 20 box
      // has ratio 1 and is dropped.
      if (fill < 0.5 || ratio < 1.15 || ratio > 6.0) continue;
      // With sx = 4, min_x 10 becomes 40 and a width of 20 becomes 81. The added pixel can reach
      // past the image edge, which region_crop_box cuts off.
      regions.push_back(BrightRegion{saturate_i32(std::floor(static_cast<float>(min_x) * sx)),
                                     saturate_i32(std::floor(static_cast<float>(min_y) * sy)),
                                     saturating_add1(saturate_i32(std::floor(static_cast<float>(bw) * sx))),
                                     saturating_add1(saturate_i32(std::floor(static_cast<float>(bh) * sy)))});
    }
  }
  return regions;
}

// Trims the region's margins, then clips it to the W × H image. A 100 × 50 region loses 18 on the
// left and right and 9 above and below, leaving 64 × 32.
std::optional<OcrBox> region_crop_box(const BrightRegion& r, std::int32_t W, std::int32_t H) {
  // 18 % in integers, so that 50 gives exactly 9.
  std::int64_t dx = std::int64_t{r.width} * 18 / 100;
  std::int64_t dy = std::int64_t{r.height} * 18 / 100;
  if (dx < 3) dx = 2;
  if (dy < 3) dy = 2;
  std::int64_t x = r.left, y = r.top, w = r.width, h = r.height;
  // Both trimmed sides must keep 12 pixels, or neither is trimmed: a height of 14 would fall to
  // 10, so that region stays whole.
  if (w - 2 * dx >= 12 && h - 2 * dy >= 12) {
    x += dx;
    y += dy;
    w -= 2 * dx;
    h -= 2 * dy;
  }
  // The sums are 64-bit, so a saturated left plus width cannot overflow. A box wholly outside the
  // image ends with right <= left or bottom <= top and yields none.
  const std::int64_t left = std::max<std::int64_t>(x, 0);
  const std::int64_t right = std::min<std::int64_t>(std::max<std::int64_t>(x + w, 0), W);
  const std::int64_t top = std::max<std::int64_t>(y, 0);
  const std::int64_t bottom = std::min<std::int64_t>(std::max<std::int64_t>(y + h, 0), H);
  if (right <= left || bottom <= top) return std::nullopt;
  return OcrBox{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                static_cast<std::int32_t>(right - left), static_cast<std::int32_t>(bottom - top)};
}

}  // namespace pellix
