// Generated image fixtures for tests and benchmarks: pictures with a known
// layout, JPEGs with hand-built EXIF segments, PNGs of every sample layout,
// small DNG files that LibRaw develops, and fake RAW files (TIFF bytes with
// embedded JPEGs). Everything is built in memory; nothing is read from disk.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"
#include "support/scratch_dir.h"

namespace pellix::test {

// TIFF field types.
enum TiffType : std::uint16_t {
  kByte = 1, kAscii = 2, kShort = 3, kLong = 4, kRational = 5, kUndefined = 7, kSRational = 10,
};

// One TIFF directory entry. `value` holds count values of the type, little
// endian; the builder places it inline or out of line.
struct TiffField {
  std::uint16_t tag = 0;
  std::uint16_t type = kUndefined;
  std::uint32_t count = 0;
  std::string value;
};

TiffField tiff_byte(std::uint16_t tag, const std::vector<std::uint8_t>& v);
TiffField tiff_short(std::uint16_t tag, const std::vector<std::uint16_t>& v);
TiffField tiff_long(std::uint16_t tag, const std::vector<std::uint32_t>& v);
// The text and one terminating NUL (count includes it).
TiffField tiff_ascii(std::uint16_t tag, std::string_view text);
// Exactly the given bytes as an ASCII value (no NUL added); empty gives count 0.
TiffField tiff_ascii_raw(std::uint16_t tag, std::string_view bytes);
TiffField tiff_rational(std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& v);
TiffField tiff_srational(std::uint16_t tag, const std::vector<std::pair<std::int32_t, std::int32_t>>& v);

// EXIF tags the tests use.
inline constexpr std::uint16_t kTagOrientation = 274;
inline constexpr std::uint16_t kTagDateTimeOriginal = 36867;
inline constexpr std::uint16_t kTagSubSecTimeOriginal = 37521;

// Fields of the first IFD and of the Exif sub-IFD (its pointer, tag 34665,
// is added when `exif` is not empty).
struct ExifSpec {
  std::vector<TiffField> ifd0;
  std::vector<TiffField> exif;
};

// A little-endian TIFF file: IFD0 (sorted by tag), the Exif IFD, then `tail`.
// When tail_offset_tag is non-zero, IFD0 gets that tag as a LONG holding the
// tail's file offset (e.g. 273 StripOffsets).
std::string build_tiff(const ExifSpec& spec, std::string_view tail = {}, std::uint16_t tail_offset_tag = 0);

// The APP1 segment (marker, length, "Exif\0\0", TIFF) holding these fields.
std::string make_exif_app1(const ExifSpec& spec);

// A picture of four coloured quadrants: top left red, top right green,
// bottom left blue, bottom right yellow (for colour images), or four grey
// levels 40, 100, 160, 220 in the same order (one channel); the alpha channel,
// when asked for, is 255.
Image quadrant_image(std::uint32_t w, std::uint32_t h, std::uint32_t channels = 3);

// The colour quadrant_image uses for a quadrant (0 TL, 1 TR, 2 BL, 3 BR).
std::array<std::uint8_t, 3> quadrant_colour(int quadrant);

// A picture with photographic content: smooth gradients, noise, hard edges
// and fine texture, deterministic for a seed.
Image photo_like_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed);

// JPEG bytes of an 8-bit grey or RGB image (4:2:0 for RGB) via TurboJPEG.
std::string make_jpeg(const Image& image, int quality = 90);
// The same JPEG with an EXIF APP1 segment right after SOI.
std::string make_jpeg_with_exif(const Image& image, const ExifSpec& spec, int quality = 90);
// Shorthand: a quadrant JPEG with only an orientation tag (SHORT).
std::string make_jpeg_with_orientation(std::uint32_t w, std::uint32_t h, std::uint16_t orientation);
// Removes every DQT segment: the header still parses, decoding fails.
std::string strip_quant_tables(std::string_view jpeg);
// Rewrites the frame size in the SOF marker (header-only fixtures of huge pictures).
std::string patch_jpeg_size(std::string_view jpeg, std::uint16_t w, std::uint16_t h);
// A progressive JPEG (4:2:0) of an RGB image.
std::string make_progressive_jpeg(const Image& image, int quality = 90);
// An Adobe-style CMYK JPEG (4:4:4, quality 95) of an RGB image: C, M, Y hold
// R, G, B (no ink = 255), K is 255; decoders turn it back into the same RGB.
std::string make_cmyk_jpeg(const Image& rgb);
// The JPEG with its first scan (marker, header and entropy data) repeated
// `copies` more times right after itself.
std::string repeat_first_scan(std::string_view jpeg, int copies);
// The JPEG with `bytes` written over the middle of its first scan's data.
std::string overwrite_mid_scan(std::string_view jpeg, std::string_view bytes);

// A PNG of the given libpng colour type (PNG_COLOR_TYPE_GRAY, _GRAY_ALPHA,
// _RGB, _RGB_ALPHA) and bit depth (8 or 16); sample(x, y, channel) gives each
// sample in the depth's full range.
std::string make_png(std::uint32_t w, std::uint32_t h, int colour_type, int bit_depth,
                     const std::function<std::uint16_t(std::uint32_t, std::uint32_t, std::uint32_t)>& sample);

struct DngOptions {
  std::optional<std::uint16_t> orientation = std::nullopt;
  // Bytes appended after the raw data (not referenced by any tag), e.g. an
  // embedded JPEG for the preview search.
  std::string appended = {};
  // Exif sub-IFD fields (e.g. DateTimeOriginal).
  std::vector<TiffField> exif = {};
};

// An uncompressed 16-bit RGGB CFA DNG of w × h photosites (12-bit values):
// the left half bright, the right half dark.
std::string make_dng(std::uint32_t w, std::uint32_t h, const DngOptions& options = {});

// A TIFF that LibRaw cannot develop, with an orientation tag when given and
// the blobs (typically JPEGs, or junk such as "\xFF\xD8\xFF\x00") appended
// after its directory, in order.
std::string make_fake_raw(const std::vector<std::string>& blobs, std::optional<std::uint16_t> orientation = {});

// Writes bytes to a file (creating its folder); fails the test on error.
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

}  // namespace pellix::test
