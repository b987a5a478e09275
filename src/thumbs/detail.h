// Internals shared by the thumbs module's translation units; not part of its
// interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "image/image.h"
#include "thumbs/thumbs.h"

namespace pellix::thumbs_detail {

// EXIF data of a file already in memory (the bytes must outlive the call).
std::optional<ExifData> read_exif_bytes(std::string_view bytes);

// Parses DateTimeOriginal and the optional SubSecTimeOriginal text.
std::optional<std::string> parse_capture_time(std::string_view date_time, std::optional<std::string_view> subsec);

// The size a preview of w × h gets with longer side at most max_side.
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_side);

// True for orientations that swap width and height.
inline bool swaps_sides(std::uint32_t orientation) { return orientation >= 5 && orientation <= 8; }

// Reads JPEG headers without decoding; one instance per thread.
class JpegProber {
 public:
  JpegProber();
  ~JpegProber();
  JpegProber(const JpegProber&) = delete;
  JpegProber& operator=(const JpegProber&) = delete;
  // Width and height from the header of the JPEG data at p, or none.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> probe(const std::uint8_t* p, std::size_t n);

 private:
  void* handle_;
};

// A JPEG decoded at a DCT scale for a preview: `image` is still in stored
// orientation; full_width × full_height is the size at scale 1, and `scale`
// the reduction (the image's sides are those sides times scale, rounded up).
struct ScaledJpeg {
  Image image;
  std::uint32_t full_width = 0;
  std::uint32_t full_height = 0;
  double scale = 1.0;
};

// Decodes at the smallest DCT scale whose result still covers the preview
// size that max_side gives for the upright picture (the orientation decides
// which side is which).
Result<ScaledJpeg> decode_jpeg_for_preview(std::string_view bytes, std::uint32_t max_side,
                                           std::uint32_t orientation);

// Decodes at the smallest DCT scale whose result still covers the size that
// fitted(width, height) gives for the stored picture.
Result<ScaledJpeg> decode_jpeg_covering(
    std::string_view bytes,
    const std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>& fitted);

}  // namespace pellix::thumbs_detail
