// Full-size decoding of a JPEG straight to Rec. 709 grey, a strip of rows at
// a time, so the colour picture is never held whole (the measurement needs
// only grey). Internal to the quality module.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "image/image.h"

namespace pellix::detail {

// The grey image of JPEG bytes, or none when the file is not stored as
// YCbCr, RGB or grey (the caller then decodes it in colour). The colour
// values are libjpeg-turbo's default decode (accurate integer DCT, smooth
// chroma upsampling), as the TurboJPEG decoder gives them. Errors: Image
// with the decoder's text; the 512 MiB decoding limit.
Result<std::optional<Image>> decode_jpeg_grey_709(std::string_view bytes);

// Rec. 709 grey of one RGB pixel in 16-bit fixed point, rounded to nearest.
inline std::uint8_t grey_709(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint8_t>((13933u * r + 46871u * g + 4732u * b + 32768u) >> 16);
}

}  // namespace pellix::detail
