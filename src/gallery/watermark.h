// Watermarked images of the phone gallery: a photo's rendered view (or its
// thumbnail) with the share's watermark text tiled over it at a tilt, cached
// as JPEG files in the folder "gallery" of the library's thumbnail folder.
// A cache file is named "{source stem}-{8 hex digits of the watermark's
// FNV-1a}.jpg" and written under a temporary name, then renamed, so a file
// another share is still writing is never sent half-made. Cache files are
// never updated in place.
//
// Stateless; each caller brings its own Library (one thread at a time).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image/image.h"
#include "library/library.h"
#include "text/text_mask.h"

namespace pellix {

// 32-bit FNV-1a over the bytes (offset basis 0x811c9dc5, prime 16777619).
std::uint32_t fnv1a_32(std::string_view bytes);

// The cache file name for a source file and a watermark:
// "{stem}-{hash as 8 lower-case hex digits}.jpg".
std::string gallery_cache_name(const std::filesystem::path& source, std::string_view watermark);

// The watermark's text size for a W × H image: min(W, H) / 11 limited to 18..140.
float watermark_text_size(std::uint32_t width, std::uint32_t height);

// The remainder of a / b for b > 0 with the quotient truncated (std::fmod's
// result), computed faster for the magnitudes of pixel coordinates.
float remainder_truncated(float a, float b);

// Bilinear coverage (0..1) of the mask at (x, y); 0 at negative coordinates
// and from the mask's last column and row on.
float sample_mask_bilinear(const TextMask& mask, float x, float y);

// Draws the watermark over an 8-bit RGB image in place: the text followed by
// three spaces, repeated along lines tilted by 0.45 rad, lightened towards
// white over a soft shadow; pixels neither reaches keep their bytes.
void apply_watermark(Image& rgb, std::string_view text);

// The JPEG file the gallery sends for a photo at a long edge of 480 or 1600:
// its view with its look (its thumbnail with its look when the view cannot be
// made); without a watermark that file itself, else the cached watermarked
// copy, made when missing. Errors: those of the renderers; Io when the cache
// folder cannot be made; Image when the source cannot be decoded or the copy
// cannot be written.
Result<std::filesystem::path> render_gallery_image(Library& lib, std::string_view asset_id, std::uint32_t size,
                                                   const std::optional<std::string>& watermark);

}  // namespace pellix
