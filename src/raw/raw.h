// The LibRaw bridge: develops a camera RAW file held in memory into an 8-bit
// RGB bitmap. Two plain functions; every LibRaw error and exception stays
// inside them. Each call makes and destroys its own LibRaw processor, so
// calls from different threads may overlap.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pellix {

// A developed picture: width × height × 3 bytes of 8-bit RGB, rows from the
// top, no padding. Owned by the bridge until raw_image_free.
struct RawBitmap {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  const std::uint8_t* pixels = nullptr;
  void* owner = nullptr;  // LibRaw's memory image holding `pixels`
};

// Develops the RAW file in data[0, length) with the camera's white balance
// and 8-bit sRGB output, at half size when half the larger visible side still
// reaches min_dim. Answers the bitmap and sets the three outputs to its
// width, height and first pixel byte; on any failure answers null and leaves
// the outputs untouched.
RawBitmap* raw_decode_rgb8(const std::uint8_t* data, std::size_t length, std::uint32_t min_dim,
                           std::uint32_t* out_width, std::uint32_t* out_height,
                           const std::uint8_t** out_pixels) noexcept;

// Releases a bitmap from raw_decode_rgb8; null is ignored.
void raw_image_free(RawBitmap* bitmap) noexcept;

}  // namespace pellix
