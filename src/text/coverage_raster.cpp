#include "text/coverage_raster.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace pellix {

namespace {

// Flattening tolerance: a curve is cut into 1 + floor((tol × dev²)^¼) lines,
// dev being its largest second difference in pixels.
constexpr float kFlattenTolerance = 3.0f;

int segments_for(float devsq) {
  if (devsq < 0.333f) return 1;
  return 1 + static_cast<int>(std::floor(std::sqrt(std::sqrt(kFlattenTolerance * devsq))));
}

}  // namespace

CoverageRaster::CoverageRaster(std::uint32_t width, std::uint32_t height)
    : width_(width), height_(height),
      // Deposits at x = width land on the next row's first cell (where the row's
      // running sum returns to zero); the slack holds those of the last row.
      area_(static_cast<std::size_t>(width) * height + 3, 0.0f) {}

void CoverageRaster::move_to(float x, float y) {
  close();
  start_x_ = cur_x_ = x;
  start_y_ = cur_y_ = y;
  open_ = true;
}

void CoverageRaster::line_to(float x, float y) {
  if (!open_) {
    move_to(x, y);
    return;
  }
  line(cur_x_, cur_y_, x, y);
  cur_x_ = x;
  cur_y_ = y;
}

void CoverageRaster::quad_to(float cx, float cy, float x, float y) {
  if (!open_) move_to(cur_x_, cur_y_);
  const float x0 = cur_x_, y0 = cur_y_;
  const float devx = x0 - 2.0f * cx + x;
  const float devy = y0 - 2.0f * cy + y;
  const int n = segments_for(devx * devx + devy * devy);
  for (int i = 1; i < n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const float u = 1.0f - t;
    line_to(u * u * x0 + 2.0f * u * t * cx + t * t * x, u * u * y0 + 2.0f * u * t * cy + t * t * y);
  }
  line_to(x, y);
}

void CoverageRaster::cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y) {
  if (!open_) move_to(cur_x_, cur_y_);
  const float x0 = cur_x_, y0 = cur_y_;
  const float d1x = x0 - 2.0f * c1x + c2x, d1y = y0 - 2.0f * c1y + c2y;
  const float d2x = c1x - 2.0f * c2x + x, d2y = c1y - 2.0f * c2y + y;
  const float devsq = std::max(d1x * d1x + d1y * d1y, d2x * d2x + d2y * d2y);
  // A cubic's second derivative is three times its second difference's, a
  // quadratic's once: flatten it as a quadratic with a deviation three times larger.
  const int n = segments_for(devsq * 9.0f);
  for (int i = 1; i < n; ++i) {
    const float t = static_cast<float>(i) / static_cast<float>(n);
    const float u = 1.0f - t;
    const float a = u * u * u, b = 3.0f * u * u * t, c = 3.0f * u * t * t, d = t * t * t;
    line_to(a * x0 + b * c1x + c * c2x + d * x, a * y0 + b * c1y + c * c2y + d * y);
  }
  line_to(x, y);
}

void CoverageRaster::close() {
  if (!open_) return;
  line(cur_x_, cur_y_, start_x_, start_y_);
  cur_x_ = start_x_;
  cur_y_ = start_y_;
  open_ = false;
}

// Adds the signed area an edge leaves in each cell of every row it crosses;
// downward edges add, upward ones subtract.
void CoverageRaster::line(float x0, float y0, float x1, float y1) {
  if (y0 == y1 || width_ == 0 || height_ == 0) return;
  float dir = 1.0f;
  if (y0 > y1) {
    std::swap(x0, x1);
    std::swap(y0, y1);
    dir = -1.0f;
  }
  const float w = static_cast<float>(width_);
  const float dxdy = (x1 - x0) / (y1 - y0);
  float x = x0;
  if (y0 < 0.0f) x -= y0 * dxdy;
  const int row_begin = std::max(0, static_cast<int>(std::floor(y0)));
  const int row_end = std::min(static_cast<int>(height_), static_cast<int>(std::ceil(y1)));
  for (int row = row_begin; row < row_end; ++row) {
    const float dy = std::min(static_cast<float>(row + 1), y1) - std::max(static_cast<float>(row), y0);
    const float xnext = x + dxdy * dy;
    const float d = dy * dir;
    // Edges beyond the grid's sides count as lying on them.
    const float xa = std::clamp(std::min(x, xnext), 0.0f, w);
    const float xb = std::clamp(std::max(x, xnext), 0.0f, w);
    const float xa_floor = std::floor(xa);
    const int ia = static_cast<int>(xa_floor);
    const float xb_ceil = std::ceil(xb);
    const int ib = static_cast<int>(xb_ceil);
    float* cells = area_.data() + static_cast<std::size_t>(row) * width_;
    if (ib <= ia + 1) {
      // Within one cell: split by the edge's mean x.
      const float xm = 0.5f * (xa + xb) - xa_floor;
      cells[ia] += d - d * xm;
      cells[ia + 1] += d * xm;
    } else {
      const float s = 1.0f / (xb - xa);
      const float xaf = xa - xa_floor;
      const float a0 = 0.5f * s * (1.0f - xaf) * (1.0f - xaf);
      const float xbf = xb - xb_ceil + 1.0f;
      const float am = 0.5f * s * xbf * xbf;
      cells[ia] += d * a0;
      if (ib == ia + 2) {
        cells[ia + 1] += d * (1.0f - a0 - am);
      } else {
        const float a1 = s * (1.5f - xaf);
        cells[ia + 1] += d * (a1 - a0);
        for (int i = ia + 2; i < ib - 1; ++i) cells[i] += d * s;
        const float a2 = a1 + static_cast<float>(ib - ia - 3) * s;
        cells[ib - 1] += d * (1.0f - a2 - am);
      }
      cells[ib] += d * am;
    }
    x = xnext;
  }
}

std::vector<float> CoverageRaster::coverage() {
  close();
  const std::size_t n = static_cast<std::size_t>(width_) * height_;
  std::vector<float> out(n);
  float sum = 0.0f;
  for (std::size_t i = 0; i < n; ++i) {
    sum += area_[i];
    out[i] = std::fabs(sum);
  }
  return out;
}

std::uint8_t coverage_byte(float c) {
  const float v = std::round(c * 255.0f);
  if (!(v > 0.0f)) return 0;
  if (v >= 255.0f) return 255;
  return static_cast<std::uint8_t>(v);
}

}  // namespace pellix
