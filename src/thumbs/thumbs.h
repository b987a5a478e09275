// Photo files to upright images and small JPEG files: JPEG and PNG decoding
// and encoding, the EXIF orientation and capture time, thumbnails, and the
// preview of a RAW file (its largest embedded JPEG, or LibRaw's development).
//
// Images are 8-bit (base/image.h). Decoders answer 1 channel for grey, 2 for
// grey with alpha, 3 for RGB and 4 for RGBA; 16-bit PNG samples are scaled to
// 8 bits, palettes and transparency chunks expanded (to RGB, RGBA or grey with
// alpha), CMYK JPEGs converted to RGB. Every decode is refused when its pixels
// would take more than 512 MiB.
//
// All functions are stateless and may run on any thread at the same time;
// none touches the database. Files are written to a temporary name in the
// target's folder and renamed into place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "image/image.h"

namespace pellix {

// What writing a preview file did.
struct WrittenPreview {
  std::uint32_t orientation = 1;     // EXIF value applied before scaling (1 when none, 1 for LibRaw)
  std::uint32_t upright_width = 0;   // size after orientation, before scaling
  std::uint32_t upright_height = 0;
  std::uint32_t written_width = 0;   // size of the file written
  std::uint32_t written_height = 0;
  bool developed = false;            // true only when LibRaw developed the picture
};

// ---- Decoding and encoding ------------------------------------------------

// Decodes JPEG bytes at full size. Errors: AppError Image with the decoder's text.
Result<Image> decode_jpeg(std::string_view bytes);

// Turns one RGB pixel into grey.
using GreyMix = std::uint8_t (*)(std::uint8_t r, std::uint8_t g, std::uint8_t b);

// Decodes JPEG bytes at full size straight to one grey channel, a strip of
// rows at a time, so the colour picture is never held whole: grey files as
// stored, colour ones through `to_grey`. None for CMYK files (decode those in
// colour). Same limits and errors as decode_jpeg.
Result<std::optional<Image>> decode_jpeg_grey(std::string_view bytes, GreyMix to_grey);

// Decodes PNG bytes. Errors: AppError Image with the decoder's text.
Result<Image> decode_png(std::string_view bytes);

// Reads and decodes a file, the decoder chosen by its extension (.jpg, .jpeg,
// .png in any case); not turned upright. Errors: AppError Image.
Result<Image> decode_image_file(const std::filesystem::path& path);

// JPEG bytes at the given quality (1–100), 4:2:0 for colour. Grey with alpha
// is written as grey, RGBA as RGB. Errors: AppError Image.
Result<std::string> encode_jpeg(const Image& image, int quality);

// PNG bytes (8-bit, the image's own channels) at a zlib compression level
// (0–9; -1 for libpng's default). Errors: AppError Image.
Result<std::string> encode_png(const Image& image, int compression_level = -1);

// ---- EXIF ------------------------------------------------------------------

// The EXIF facts the system uses, taken from a file's parsed EXIF data.
struct ExifData {
  // Tag 274 of the first IFD when it is BYTE, SHORT or LONG with at least one
  // element: its first element. Otherwise none.
  std::optional<std::uint32_t> orientation;

  // DateTimeOriginal with SubSecTimeOriginal as "YYYY-MM-DDTHH:MM:SS.mmm"
  // (camera local time, no zone); none when DateTimeOriginal is missing, not
  // ASCII or not of the form "YYYY:MM:DD HH:MM:SS" in its first 19
  // characters. Fields are not range checked.
  std::optional<std::string> capture_time;
};

// The EXIF data of a file, its container recognised by content (JPEG, PNG,
// TIFF-based RAW formats, CR3 and the others Exiv2 knows); none when the file
// cannot be opened or holds no readable EXIF. Never fails otherwise.
std::optional<ExifData> read_exif(const std::filesystem::path& path);

// The file's EXIF orientation (see ExifData), or none.
std::optional<std::uint32_t> read_exif_orientation(const std::filesystem::path& path);

// The file's capture time (see ExifData), or none.
std::optional<std::string> read_capture_time(const std::filesystem::path& path);

// The image turned upright for an EXIF orientation value: 2 mirror left to
// right, 3 rotate 180°, 4 mirror top to bottom, 5 rotate 90° then mirror, 6
// rotate 90°, 7 rotate 270° then mirror, 8 rotate 270° (clockwise); any other
// value leaves it as it is.
Image apply_exif_orientation(Image image, std::uint32_t value);

// Decodes a JPEG or PNG file (decoder by extension) and turns it upright by
// its EXIF orientation. Errors: AppError Image with the decoder's text.
Result<Image> open_image_oriented(const std::filesystem::path& path);

// Decodes a JPEG or PNG file (decoder by extension), scales it to fit_size
// (image/image.h) of its stored size in box_w × box_h with the triangle
// filter (enlarging too), then turns it upright by its EXIF orientation (1
// when none). JPEGs are decoded at the smallest DCT scale still covering the
// fitted size. Errors: AppError Image with the decoder's text.
Result<Image> open_image_fitted(const std::filesystem::path& path, std::uint32_t box_w, std::uint32_t box_h);

// ---- Previews --------------------------------------------------------------

// Applies the orientation, scales so the longer side is at most max_side
// (floor of side × max_side / longer side, at least 1; never enlarges; an
// empty image becomes 1 × 1) with the triangle filter, creates the target's
// folders and writes the file: .jpg/.jpeg as JPEG quality 75 (grey or RGB),
// .png as PNG. Errors: Io when the folder cannot be created; Image for
// another extension or an encode or write failure.
Result<WrittenPreview> save_scaled_preview(Image image, std::uint32_t orientation,
                                           const std::filesystem::path& target, std::uint32_t max_side);

// The 512-pixel thumbnail of a JPEG or PNG file (format from the leading
// bytes, else the extension), turned upright by its EXIF orientation. JPEGs
// are decoded at the smallest DCT scale that still reaches the final size.
// Errors: Image when the source cannot be read or decoded; as
// save_scaled_preview otherwise.
Result<WrittenPreview> make_thumbnail(const std::filesystem::path& source, const std::filesystem::path& target);

// Writes a preview of JPEG bytes embedded in the RAW file at raw_path, with
// the RAW file's orientation (1 when none; the JPEG's own EXIF is ignored).
// Errors as make_thumbnail.
Result<WrittenPreview> save_preview_from_jpeg(std::string_view bytes, const std::filesystem::path& raw_path,
                                              const std::filesystem::path& target, std::uint32_t max_side);

// Writes a preview of a RAW file with longer side at most `size`: its largest
// embedded JPEG (long side at least 160; the first 64 JPEG start markers are
// probed) when that reaches min(size, 2048), else LibRaw's development (half
// size when that still reaches it), else the embedded JPEG found. Errors: Io
// when the file cannot be read; Image "RAW non leggibile e senza anteprima
// JPEG usabile" when nothing usable was found; the preview write's error.
Result<WrittenPreview> make_raw_preview(const std::filesystem::path& raw_path, const std::filesystem::path& target,
                                        std::uint32_t size);

}  // namespace pellix
