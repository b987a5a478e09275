// Anti-aliased coverage of filled outlines on a pixel grid, by accumulated
// signed area: each edge adds its signed area to the cells it crosses, and a
// pixel's coverage is the absolute value of the running sum along the rows.
// The sum is not clamped: where same-direction contours overlap it exceeds 1.
// Coordinates are pixels, x to the right, y downwards. One thread at a time.
#pragma once

#include <cstdint>
#include <vector>

namespace pellix {

class CoverageRaster {
 public:
  CoverageRaster(std::uint32_t width, std::uint32_t height);

  // Contours: move_to starts one (closing the previous), the others extend it.
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float cx, float cy, float x, float y);
  void cubic_to(float c1x, float c1y, float c2x, float c2y, float x, float y);
  // Closes the current contour with a line back to its start.
  void close();

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

  // Closes the open contour and answers each pixel's coverage in row order.
  std::vector<float> coverage();

 private:
  void line(float x0, float y0, float x1, float y1);

  std::uint32_t width_;
  std::uint32_t height_;
  std::vector<float> area_;  // width × height cells plus slack for the row ends
  float start_x_ = 0, start_y_ = 0, cur_x_ = 0, cur_y_ = 0;
  bool open_ = false;
};

// A coverage as a mask byte: round(c × 255), halves away from zero, limited to
// 0..255.
std::uint8_t coverage_byte(float c);

}  // namespace pellix
