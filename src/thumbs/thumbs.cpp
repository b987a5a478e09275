/*
 * Turns JPEG, PNG and RAW sources into upright pictures and scaled preview files. Each preview
 * path ends in write_preview, which works out the final size from the full upright size, resamples
 * where needed, encodes by the target's extension and writes the file. JPEG data comes through
 * preview_from_jpeg, decoded at a reduced scale with a window marking the real content; PNG and
 * developed RAW pictures come through save_scaled_preview at full decoded size. No state is kept
 * between calls.
 */
#include "thumbs/thumbs.h"

#include <algorithm>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "base/text.h"
#include "base/util.h"
#include "raw/raw.h"
#include "thumbs/detail.h"

namespace pellix {

namespace thumbs_detail {

// Integer division rounds down: 6000 × 4000 with max_side 512 gives 512 × 341 (from 341.33). A
// side that would fall to 0 becomes 1, so 10000 × 10 gives 512 × 1, and max_side 0 gives 1 × 1.
std::pair<std::uint32_t, std::uint32_t> preview_size(std::uint32_t w, std::uint32_t h, std::uint32_t max_side) {
  if (w == 0 || h == 0) return {1, 1};
  const std::uint64_t longest = std::max(w, h);
  if (longest <= max_side) return {w, h};
  const auto side = [&](std::uint32_t s) {
    const std::uint64_t v = std::uint64_t{s} * max_side / longest;
    return static_cast<std::uint32_t>(v == 0 ? 1 : v);
  };
  return {side(w), side(h)};
}

std::optional<std::string> parse_capture_time(std::string_view text, std::optional<std::string_view> subsec) {
  if (text.size() < 19) return std::nullopt;
  const std::string_view t = text.substr(0, 19);
  for (std::size_t i = 0; i < 19; ++i) {
    // Here '0' stands for any digit; colons are wanted at 4, 7, 13 and 16 and a space at 10. Once
    // the loop has passed, num() can subtract '0' without checking again.
    const char want = (i == 4 || i == 7 || i == 13 || i == 16) ? ':' : i == 10 ? ' ' : '0';
    if (want == '0' ? !is_ascii_digit(t[i]) : t[i] != want) return std::nullopt;
  }
  const auto num = [&](std::size_t at, std::size_t len) {
    int v = 0;
    for (std::size_t i = at; i < at + len; ++i) v = v * 10 + (t[i] - '0');
    return v;
  };
  // Up to nine leading digits, stopped by a space or the end; any other
  // character before the stop drops the fraction.
  std::uint64_t nanos = 0;
  if (subsec) {
    std::uint64_t v = 0;
    int digits = 0;
    bool ok = true;
    for (const char c : *subsec) {
      // Stopping at nine digits keeps v below 1,000,000,000. Later characters are not looked at,
      // so a letter after the ninth digit does not drop the fraction.
      if (digits == 9 || c == ' ') break;
      if (!is_ascii_digit(c)) {
        ok = false;
        break;
      }
      v = v * 10 + static_cast<std::uint64_t>(c - '0');
      ++digits;
    }
    if (ok && digits > 0) {
      // Pads on the right, since the digits are a decimal fraction: "07" gives v = 7 with two
      // digits, then 70,000,000 ns, printed as .070.
      for (int i = digits; i < 9; ++i) v *= 10;
      nanos = v;
    }
  }
  // The division cuts off instead of rounding, so a fraction of .9999 prints as .999 and cannot
  // carry into the seconds.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", num(0, 4), num(5, 2), num(8, 2), num(11, 2),
                     num(14, 2), num(17, 2), nanos / 1000000);
}

}  // namespace thumbs_detail

namespace {

using namespace thumbs_detail;

enum class Format { Jpeg, Png, Unknown };

Format format_from_extension(const std::filesystem::path& path) {
  const std::string ext = lowercase_extension(path).value_or("");
  if (ext == ".jpg" || ext == ".jpeg") return Format::Jpeg;
  if (ext == ".png") return Format::Png;
  return Format::Unknown;
}

Format format_from_content(std::string_view b) {
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF && static_cast<unsigned char>(b[1]) == 0xD8 &&
      static_cast<unsigned char>(b[2]) == 0xFF) {
    return Format::Jpeg;
  }
  if (b.size() >= 8 && std::memcmp(b.data(), "\x89PNG\r\n\x1a\n", 8) == 0) return Format::Png;
  return Format::Unknown;
}

AppError unsupported_format(const std::filesystem::path& path) {
  return AppError::image(fmt::format("unsupported image format: {}", path_text(path)));
}

// A source image read whole; the failure is the image error of an unopenable file.
Result<std::string> read_source(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  if (!bytes) return fail(AppError::image(fmt::format("cannot open {}: {}", path_text(path), bytes.error().text)));
  return bytes;
}

Result<Image> decode_as(Format f, std::string_view bytes) {
  // Any format but Jpeg goes to the PNG decoder, so callers must turn Unknown away first.
  return f == Format::Jpeg ? decode_jpeg(bytes) : decode_png(bytes);
}

std::uint32_t orientation_of(std::string_view bytes) {
  if (auto e = read_exif_bytes(bytes)) return e->orientation.value_or(1);
  return 1;
}

// Scales an upright picture (possibly already reduced by DCT scaling from
// full_w × full_h, its content then lying in `window`) to its preview size
// and writes it.
Result<WrittenPreview> write_preview(Image upright, std::uint32_t full_w, std::uint32_t full_h,
                                     std::uint32_t orientation, const std::filesystem::path& target,
                                     std::uint32_t max_side, const std::optional<SourceWindow>& window = {}) {
  // Sized from the full picture, not from a reduced decode, whose rounded-up sides could give
  // another result.
  const auto [nw, nh] = preview_size(full_w, full_h, max_side);
  // With a window the picture is resampled even when its sides already match, because its content
  // may end partway through a pixel. Without one, a picture of the right size is passed on
  // untouched.
  Image scaled = window                                        ? resize_triangle(upright, nw, nh, *window)
                 : (upright.width == nw && upright.height == nh) ? std::move(upright)
                                                                 : resize_triangle(upright, nw, nh);
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) return fail(AppError::io(ec));
  }
  const std::string ext = lowercase_extension(target).value_or("");
  Result<std::string> bytes = ext == ".jpg" || ext == ".jpeg" ? encode_jpeg(scaled, 75)
                              : ext == ".png"                 ? encode_png(scaled)
                                              : Result<std::string>(fail(unsupported_format(target)));
  if (!bytes) return fail(bytes.error());
  if (auto w = write_file_atomic(target, *bytes); !w) {
    return fail(AppError::image(fmt::format("cannot write {}: {}", path_text(target), w.error().text)));
  }
  return WrittenPreview{orientation, full_w, full_h, nw, nh, false};
}

// Where the content of a reduced decode lies once it is turned upright. The
// decode's last column and row may be partial: the content spans side ×
// scale pixels from the stored top left corner, which the orientation may
// move to any corner.
std::optional<SourceWindow> upright_content(const ScaledJpeg& jpeg, std::uint32_t orientation) {
  // At full scale the content fills the whole image; giving no window lets write_preview skip
  // resampling when the size already fits.
  if (jpeg.scale == 1.0) return std::nullopt;
  const double cw = jpeg.full_width * jpeg.scale, ch = jpeg.full_height * jpeg.scale;
  if (orientation < 1 || orientation > 8) orientation = 1;
  const bool swap = swaps_sides(orientation);
  // Orientations whose upright x (y) runs against the stored axis it comes from.
  const bool x_reversed = orientation == 2 || orientation == 3 || orientation == 6 || orientation == 7;
  const bool y_reversed = orientation == 3 || orientation == 4 || orientation == 7 || orientation == 8;
  const double uw = swap ? jpeg.image.height : jpeg.image.width;
  const double uh = swap ? jpeg.image.width : jpeg.image.height;
  // Example: 1001 × 667 at scale 0.5 has content of 500.5 × 333.5 in a 501 × 334 image.
  // Orientation 6 makes it 334 × 501 upright, with a window 333.5 wide and 500.5 high; x is
  // reversed, so x = 334 - 333.5 = 0.5, while y = 0. The partial bottom row has moved to the left
  // edge.
  SourceWindow w;
  w.width = swap ? ch : cw;
  w.height = swap ? cw : ch;
  w.x = x_reversed ? uw - w.width : 0.0;
  w.y = y_reversed ? uh - w.height : 0.0;
  return w;
}

Result<WrittenPreview> preview_from_jpeg(std::string_view bytes, std::uint32_t orientation,
                                         const std::filesystem::path& target, std::uint32_t max_side) {
  auto jpeg = decode_jpeg_for_preview(bytes, max_side, orientation);
  if (!jpeg) return fail(jpeg.error());
  const bool swap = swaps_sides(orientation);
  const std::uint32_t uw = swap ? jpeg->full_height : jpeg->full_width;
  const std::uint32_t uh = swap ? jpeg->full_width : jpeg->full_height;
  // Must come before the next statement, which moves the image out: the window is worked out from
  // the image's sides.
  const std::optional<SourceWindow> window = upright_content(*jpeg, orientation);
  return write_preview(apply_exif_orientation(std::move(jpeg->image), orientation), uw, uh, orientation, target,
                       max_side, window);
}

// Where a JPEG starts in the file and its probed size. No length is kept; the data is passed on
// from offset to the file's end.
struct Candidate {
  std::size_t offset = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t long_side() const { return std::max(width, height); }
};

constexpr std::uint32_t kMinPreviewSide = 160;
constexpr int kMaxMarkers = 64;
// Upper limit on the long side asked of an embedded JPEG or a development: with size 4000, an
// embedded JPEG of 2048 is enough and is written without enlarging.
constexpr std::uint32_t kMaxCap = 2048;

// The embedded JPEG with the largest area among those whose long side is at
// least 160, over the first 64 FF D8 FF sequences; the earliest wins a tie.
std::optional<Candidate> best_embedded_jpeg(std::string_view data) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
  const std::size_t n = data.size();
  std::optional<Candidate> best;
  if (n < 3) return best;
  JpegProber prober;
  int matches = 0;
  std::size_t j = 0;
  while (j + 3 <= n) {
    // The search ends at index n - 3, so p[j + 1] and p[j + 2] stay in bounds. The loop condition
    // keeps n - 2 - j at 1 or more, so the unsigned length cannot wrap.
    const void* hit = std::memchr(p + j, 0xFF, n - 2 - j);
    if (!hit) break;
    j = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - p);
    if (p[j + 1] != 0xD8 || p[j + 2] != 0xFF) {
      // Moves on by one byte, since in FF FF D8 FF the marker starts at the second.
      ++j;
      continue;
    }
    // Sequences whose probe fails count too, which bounds the work on files with many chance
    // matches.
    if (++matches > kMaxMarkers) break;
    if (const auto size = prober.probe(p + j, n - j)) {
      const Candidate c{j, size->first, size->second};
      if (c.long_side() >= kMinPreviewSide &&
          (!best || std::uint64_t{c.width} * c.height > std::uint64_t{best->width} * best->height)) {
        best = c;
      }
    }
    j += 3;  // nested pictures are found too
  }
  return best;
}

}  // namespace

Image apply_exif_orientation(Image image, std::uint32_t value) {
  if (value < 2 || value > 8) return image;
  return apply_orientation(std::move(image), static_cast<int>(value));
}

namespace {

// Reads a JPEG or PNG file, chosen by its extension, and decodes it; the bytes
// stay for the EXIF reader.
Result<Image> read_and_decode(const std::filesystem::path& path, std::string& bytes) {
  const Format f = format_from_extension(path);
  if (f == Format::Unknown) return fail(unsupported_format(path));
  auto read = read_source(path);
  if (!read) return fail(read.error());
  bytes = std::move(*read);
  return decode_as(f, bytes);
}

}  // namespace

Result<Image> decode_image_file(const std::filesystem::path& path) {
  std::string bytes;
  return read_and_decode(path, bytes);
}

Result<Image> open_image_oriented(const std::filesystem::path& path) {
  std::string bytes;
  auto img = read_and_decode(path, bytes);
  if (!img) return fail(img.error());
  return apply_exif_orientation(std::move(*img), orientation_of(bytes));
}

// The box applies to the stored sides, before turning: a stored result of 300 × 200 with
// orientation 6 comes back as 200 × 300. Both branches record the full size separately, since a
// reduced JPEG decode no longer shows it.
Result<Image> open_image_fitted(const std::filesystem::path& path, std::uint32_t box_w, std::uint32_t box_h) {
  const Format f = format_from_extension(path);
  if (f == Format::Unknown) return fail(unsupported_format(path));
  auto bytes = read_source(path);
  if (!bytes) return fail(bytes.error());
  const std::uint32_t orientation = orientation_of(*bytes);
  Image stored;
  std::uint32_t full_w = 0, full_h = 0;
  if (f == Format::Jpeg) {
    auto jpeg = decode_jpeg_covering(
        *bytes, [&](std::uint32_t w, std::uint32_t h) { return fit_size(w, h, box_w, box_h); });
    if (!jpeg) return fail(jpeg.error());
    stored = std::move(jpeg->image);
    full_w = jpeg->full_width;
    full_h = jpeg->full_height;
  } else {
    auto png = decode_png(*bytes);
    if (!png) return fail(png.error());
    stored = std::move(*png);
    full_w = stored.width;
    full_h = stored.height;
  }
  // The same fit as in the decoder's callback, so the final size is the one the reduced decode was
  // chosen to cover.
  const auto [nw, nh] = fit_size(full_w, full_h, box_w, box_h);
  if (stored.width != nw || stored.height != nh) stored = resize_triangle(stored, nw, nh);
  return apply_exif_orientation(std::move(stored), orientation);
}

Result<WrittenPreview> save_scaled_preview(Image image, std::uint32_t orientation,
                                           const std::filesystem::path& target, std::uint32_t max_side) {
  Image upright = apply_exif_orientation(std::move(image), orientation);
  // Taken before upright is moved into the call below. The picture was not reduced, so these are
  // its full sides and no window is passed.
  const std::uint32_t w = upright.width, h = upright.height;
  return write_preview(std::move(upright), w, h, orientation, target, max_side);
}

Result<WrittenPreview> make_thumbnail(const std::filesystem::path& source, const std::filesystem::path& target) {
  constexpr std::uint32_t kThumbSide = 512;
  auto bytes = read_source(source);
  if (!bytes) return fail(bytes.error());
  const std::uint32_t orientation = orientation_of(*bytes);
  Format f = format_from_content(*bytes);
  // The content decides first, so a PNG named .jpg is decoded as PNG; the extension counts just
  // when the leading bytes match neither signature.
  if (f == Format::Unknown) f = format_from_extension(source);
  if (f == Format::Jpeg) return preview_from_jpeg(*bytes, orientation, target, kThumbSide);
  if (f == Format::Png) {
    auto img = decode_png(*bytes);
    if (!img) return fail(img.error());
    return save_scaled_preview(std::move(*img), orientation, target, kThumbSide);
  }
  return fail(unsupported_format(source));
}

Result<WrittenPreview> save_preview_from_jpeg(std::string_view bytes, const std::filesystem::path& raw_path,
                                              const std::filesystem::path& target, std::uint32_t max_side) {
  return preview_from_jpeg(bytes, read_exif_orientation(raw_path).value_or(1), target, max_side);
}

Result<WrittenPreview> make_raw_preview(const std::filesystem::path& raw_path, const std::filesystem::path& target,
                                        std::uint32_t size) {
  auto file = read_file(raw_path);
  // The read error is passed on as it is, unlike in read_source, which turns it into an image
  // error.
  if (!file) return fail(file.error());
  const std::string_view data = *file;
  const std::uint32_t cap = std::min(size, kMaxCap);

  std::optional<std::uint32_t> raw_orientation;
  const auto from_embedded = [&](const Candidate& c) {
    // Parsed at most once, and just when an embedded JPEG is used; the development path does not
    // need it.
    if (!raw_orientation) raw_orientation = orientation_of(data);
    return preview_from_jpeg(data.substr(c.offset), *raw_orientation, target, size);
  };

  std::optional<Candidate> fallback = best_embedded_jpeg(data);
  if (fallback && fallback->long_side() >= cap) {
    if (auto done = from_embedded(*fallback)) return done;
    fallback.reset();  // the large preview is broken; a smaller one would not do either
  }

  std::uint32_t w = 0, h = 0;
  const std::uint8_t* px = nullptr;
  if (RawBitmap* bmp =
          raw_decode_rgb8(reinterpret_cast<const std::uint8_t*>(data.data()), data.size(), cap, &w, &h, &px)) {
    Image img;
    // The pixels are copied out before raw_image_free is called, and the catch frees bmp as well,
    // so a failed allocation does not leak it. The copy takes the rows as packed RGB without
    // padding.
    try {
      img = Image(w, h, 3);
      std::memcpy(img.pixels.data(), px, img.pixels.size());
    } catch (const std::bad_alloc&) {
      raw_image_free(bmp);
      return fail(AppError::image("out of memory copying the developed RAW image"));
    }
    raw_image_free(bmp);
    auto written = save_scaled_preview(std::move(img), 1, target, size);
    // write_preview reports developed as false, so the flag is set here once the write has
    // succeeded.
    if (written) written->developed = true;
    return written;
  }
  // Reached when the development gave nothing. A candidate still held here is smaller than cap, as
  // a larger one was either returned or reset above.
  if (fallback) return from_embedded(*fallback);
  return fail(AppError::image("RAW non leggibile e senza anteprima JPEG usabile"));
}

}  // namespace pellix
