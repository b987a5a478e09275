// The small image core: 8-bit interleaved images in memory and the pixel
// operations the imaging, reading and face code share (triangle-filter
// resampling, EXIF orientation transforms, grey conversion, Gaussian unsharp
// mask). Pure functions; no I/O, no state.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace pellix {

// The most one decoded picture may take in memory; the JPEG, PNG and RAW
// decoders refuse a picture that would need more.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull << 20;

// An 8-bit image with `channels` interleaved samples per pixel (1 grey,
// 2 grey with alpha, 3 RGB, 4 RGBA), rows from the top, no padding.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t channels = 3;
  std::vector<std::uint8_t> pixels;

  Image() = default;
  Image(std::uint32_t w, std::uint32_t h, std::uint32_t c)
      : width(w), height(h), channels(c), pixels(static_cast<std::size_t>(w) * h * c) {}

  bool empty() const { return width == 0 || height == 0; }
  std::uint8_t* row(std::uint32_t y) { return pixels.data() + static_cast<std::size_t>(y) * width * channels; }
  const std::uint8_t* row(std::uint32_t y) const {
    return pixels.data() + static_cast<std::size_t>(y) * width * channels;
  }
};

// Resamples to exactly w × h (a 0 is taken as 1) with a triangle (linear)
// filter of support 1 pixel, widened by the reduction factor when shrinking;
// sample centres at half-pixel positions, edges clamped, alpha filtered like
// any other channel. An empty source gives an all-zero image of that size.
Image resize_triangle(const Image& src, std::uint32_t w, std::uint32_t h);

// The part of a source that a resize maps onto its output: `width` ×
// `height` source pixels from (x, y), all in fractional pixels. A picture
// decoded at a reduction that does not divide its sides ends in a partial
// last column and row, so its true extent is less than the decoded size.
struct SourceWindow {
  double x = 0.0;
  double y = 0.0;
  double width = 0.0;
  double height = 0.0;
};

// As resize_triangle, with the output mapped onto the window; samples
// outside the source are clamped to its edges. With the whole source as the
// window it gives the same bytes as resize_triangle.
Image resize_triangle(const Image& src, std::uint32_t w, std::uint32_t h, const SourceWindow& window);

// Scales to fit within box_w × box_h keeping proportions:
// factor = min(box_w / width, box_h / height) in double precision, each side
// round(side × factor), at least 1. Enlarges too; callers that must never
// enlarge check the size first.
Image resize_fit(const Image& src, std::uint32_t box_w, std::uint32_t box_h);

// The size resize_fit gives a width × height picture (1 × 1 for an empty one).
std::pair<std::uint32_t, std::uint32_t> fit_size(std::uint32_t width, std::uint32_t height, std::uint32_t box_w,
                                                 std::uint32_t box_h);

// Quarter turns (clockwise) and mirror flips.
Image rotate90(const Image& src);
Image rotate180(const Image& src);
Image rotate270(const Image& src);
Image flip_horizontal(const Image& src);
Image flip_vertical(const Image& src);

// Turns an image stored with EXIF orientation 1–8 upright; other values leave
// it as it is.
Image apply_orientation(Image src, int orientation);

// 8-bit grey (Rec. 601 luma) and 8-bit RGB conversions; alpha is dropped.
Image to_grey(const Image& src);
Image to_rgb(const Image& src);

// Gaussian blur with standard deviation sigma (kernel radius ceil(3 sigma),
// edges clamped), then per channel value: d = value − blurred; when |d| >
// threshold the value becomes clamp(value + d), else it stays.
Image unsharp_mask(const Image& src, float sigma, int threshold);

}  // namespace pellix
