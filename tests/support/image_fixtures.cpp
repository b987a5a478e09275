/*
 * Builds image files in memory and damages some of them on purpose. TIFF structures are written
 * byte by byte: the tiff_* helpers encode single fields, build_tiff lays out directories and an
 * optional tail, and the EXIF, DNG and fake RAW makers go through it. JPEG and PNG pictures are
 * encoded by TurboJPEG and libpng from generated pixels. The JPEG editing functions then work on
 * the finished bytes, finding their place with walk_segments or first_scan. Encoding and file
 * errors are reported as test failures.
 */
#include "support/image_fixtures.h"

#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdlib>
#include <fstream>

namespace pellix::test {

namespace {

// Low byte first, to match the "II" byte order that build_tiff declares: 0x1234 becomes 34 12.
void put16(std::string& s, std::uint16_t v) {
  s += static_cast<char>(v & 0xFF);
  s += static_cast<char>(v >> 8);
}
void put32(std::string& s, std::uint32_t v) {
  put16(s, static_cast<std::uint16_t>(v & 0xFFFF));
  put16(s, static_cast<std::uint16_t>(v >> 16));
}
// Rounds up to an even length, 5 to 6 while 6 stays 6, because TIFF values start on even offsets.
std::size_t padded(std::size_t n) { return n + (n & 1); }

// Predicts the exact length of write_ifd's output: a 2-byte entry count, 12 bytes per entry, a
// 4-byte next-IFD offset and the padded values that don't fit in an entry. A SHORT and a 7-byte
// text give 2 + 24 + 4 + 8 = 38. build_tiff derives file offsets from this, so the two functions
// must change together.
std::size_t ifd_bytes(const std::vector<TiffField>& fields) {
  std::size_t n = 2 + 12 * fields.size() + 4;
  for (const auto& f : fields) {
    if (f.value.size() > 4) n += padded(f.value.size());
  }
  return n;
}

// Serialises one IFD placed at `at`, its out-of-line values right after it.
std::string write_ifd(std::vector<TiffField> fields, std::size_t at) {
  // TIFF wants entries in ascending tag order. Sorting doesn't alter the length that ifd_bytes
  // computed.
  std::sort(fields.begin(), fields.end(), [](const auto& a, const auto& b) { return a.tag < b.tag; });
  std::string dir, data;
  std::size_t data_at = at + 2 + 12 * fields.size() + 4;
  put16(dir, static_cast<std::uint16_t>(fields.size()));
  for (const auto& f : fields) {
    put16(dir, f.tag);
    put16(dir, f.type);
    put32(dir, f.count);
    // A value of up to four bytes sits in the entry itself, filled up with zeros; a longer one is
    // replaced by its offset.
    if (f.value.size() <= 4) {
      std::string v = f.value;
      v.resize(4, '\0');
      dir += v;
    } else {
      // Offsets count from the start of the file, which is why the function needs `at`. The
      // odd-length padding below keeps the next value on an even offset.
      put32(dir, static_cast<std::uint32_t>(data_at + data.size()));
      data += f.value;
      if (f.value.size() & 1) data += '\0';
    }
  }
  put32(dir, 0);  // no next IFD
  return dir + data;
}

}  // namespace

TiffField tiff_byte(std::uint16_t tag, const std::vector<std::uint8_t>& v) {
  return {tag, kByte, static_cast<std::uint32_t>(v.size()), std::string(v.begin(), v.end())};
}
TiffField tiff_short(std::uint16_t tag, const std::vector<std::uint16_t>& v) {
  std::string s;
  for (auto x : v) put16(s, x);
  return {tag, kShort, static_cast<std::uint32_t>(v.size()), s};
}
TiffField tiff_long(std::uint16_t tag, const std::vector<std::uint32_t>& v) {
  std::string s;
  for (auto x : v) put32(s, x);
  return {tag, kLong, static_cast<std::uint32_t>(v.size()), s};
}
TiffField tiff_ascii(std::uint16_t tag, std::string_view text) {
  std::string s(text);
  s += '\0';
  return {tag, kAscii, static_cast<std::uint32_t>(s.size()), s};
}
TiffField tiff_ascii_raw(std::uint16_t tag, std::string_view bytes) {
  return {tag, kAscii, static_cast<std::uint32_t>(bytes.size()), std::string(bytes)};
}
TiffField tiff_rational(std::uint16_t tag, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& v) {
  std::string s;
  for (auto [n, d] : v) {
    put32(s, n);
    put32(s, d);
  }
  // The count is the number of fractions, not of the 32-bit halves: one pair gives count 1 and 8
  // bytes.
  return {tag, kRational, static_cast<std::uint32_t>(v.size()), s};
}
TiffField tiff_srational(std::uint16_t tag, const std::vector<std::pair<std::int32_t, std::int32_t>>& v) {
  std::string s;
  for (auto [n, d] : v) {
    // The cast keeps the two's complement bits, so -1 is stored as FF FF FF FF.
    put32(s, static_cast<std::uint32_t>(n));
    put32(s, static_cast<std::uint32_t>(d));
  }
  return {tag, kSRational, static_cast<std::uint32_t>(v.size()), s};
}

std::string build_tiff(const ExifSpec& spec, std::string_view tail, std::uint16_t tail_offset_tag) {
  std::vector<TiffField> ifd0 = spec.ifd0;
  // The pointer entries go in with a zero value first, because they add to the directory's size
  // and so to the offsets they will hold. A single LONG is stored inline, so filling in the real
  // value later moves nothing.
  if (!spec.exif.empty()) ifd0.push_back(tiff_long(34665, {0}));
  if (tail_offset_tag != 0) ifd0.push_back(tiff_long(tail_offset_tag, {0}));
  // The 8 is the TIFF header. With one orientation field in each directory and no tail tag, IFD0
  // has two entries and takes 30 bytes, so the Exif IFD starts at 38 and, being 18 bytes long,
  // puts the tail at 56.
  const std::size_t exif_at = 8 + ifd_bytes(ifd0);
  const std::size_t tail_at = exif_at + (spec.exif.empty() ? 0 : ifd_bytes(spec.exif));
  for (auto& f : ifd0) {
    if (f.tag == 34665 && !spec.exif.empty()) f = tiff_long(34665, {static_cast<std::uint32_t>(exif_at)});
    if (f.tag == tail_offset_tag && tail_offset_tag != 0) {
      f = tiff_long(tail_offset_tag, {static_cast<std::uint32_t>(tail_at)});
    }
  }
  std::string out = "II";
  // 42 is the TIFF magic number; the 8 after it is the offset of IFD0, right behind the header.
  put16(out, 42);
  put32(out, 8);
  out += write_ifd(ifd0, 8);
  if (!spec.exif.empty()) out += write_ifd(spec.exif, exif_at);
  out += tail;
  return out;
}

std::string make_exif_app1(const ExifSpec& spec) {
  // The explicit length 6 keeps both NULs, where a plain C string would end after "Exif".
  const std::string body = std::string("Exif\0\0", 6) + build_tiff(spec);
  // A JPEG segment length counts its own two bytes but not the marker, and is big endian, unlike
  // the TIFF inside. A body of 300 bytes gives 302, written 01 2E. The field has 16 bits, so the
  // body may have at most 65533 bytes.
  const std::size_t len = body.size() + 2;
  std::string seg = "\xFF\xE1";
  seg += static_cast<char>(len >> 8);
  seg += static_cast<char>(len & 0xFF);
  return seg + body;
}

std::array<std::uint8_t, 3> quadrant_colour(int q) {
  static constexpr std::array<std::uint8_t, 3> colours[4] = {
      {220, 30, 30}, {30, 200, 40}, {30, 40, 220}, {230, 220, 40}};
  // The mask keeps the index within the table: 4 wraps to 0.
  return colours[q & 3];
}

Image quadrant_image(std::uint32_t w, std::uint32_t h, std::uint32_t channels) {
  static constexpr std::uint8_t greys[4] = {40, 100, 160, 220};
  Image img(w, h, channels);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Bit 1 picks the lower half and bit 0 the right half. Odd sizes give the extra column or
      // row to the right or bottom: with w = 5, columns 0 and 1 are left and 2 to 4 right.
      const int q = (y >= h / 2 ? 2 : 0) + (x >= w / 2 ? 1 : 0);
      std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * channels;
      if (channels < 3) {
        p[0] = greys[q];
      } else {
        const auto c = quadrant_colour(q);
        p[0] = c[0];
        p[1] = c[1];
        p[2] = c[2];
      }
      if (channels == 2 || channels == 4) p[channels - 1] = 255;
    }
  }
  return img;
}

Image photo_like_image(std::uint32_t w, std::uint32_t h, std::uint32_t seed) {
  Image img(w, h, 3);
  // Smooth gradients from per-column and per-row tables.
  std::vector<float> cx(static_cast<std::size_t>(w) * 3), ry(static_cast<std::size_t>(h) * 3);
  // Seeds that differ by a multiple of 97 share their gradients; the shapes and the noise use the
  // full seed.
  const float phase = static_cast<float>(seed % 97) * 0.37f;
  for (std::uint32_t x = 0; x < w; ++x) {
    const float t = static_cast<float>(x) / static_cast<float>(w);
    cx[x * 3 + 0] = 70.0f + 50.0f * std::sin(6.0f * t + phase);
    cx[x * 3 + 1] = 60.0f + 40.0f * std::sin(4.0f * t + 1.0f + phase);
    cx[x * 3 + 2] = 50.0f + 45.0f * std::cos(5.0f * t + phase);
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    const float t = static_cast<float>(y) / static_cast<float>(h);
    ry[y * 3 + 0] = 40.0f * std::cos(3.0f * t + phase);
    ry[y * 3 + 1] = 50.0f * t;
    ry[y * 3 + 2] = 60.0f * (1.0f - t);
  }
  // A few hard-edged shapes: rectangles and a disc.
  struct Rect { std::uint32_t x0, y0, x1, y1; int dr, dg, db; };
  std::vector<Rect> rects;
  // A xorshift generator in unsigned arithmetic, which wraps in a defined way, so a seed gives the
  // same shapes on each run.
  std::uint32_t s = seed * 2654435761u + 12345u;
  const auto rnd = [&s] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  for (int i = 0; i < 6; ++i) {
    // Both sizes must be non-zero for the remainders. The order of the rnd() calls is part of the
    // picture: the braced list below evaluates them left to right, which function arguments
    // wouldn't guarantee.
    const std::uint32_t x0 = rnd() % w, y0 = rnd() % h;
    // For w = 100 a rectangle is 20 to 45 columns wide before it is cut at the right edge. The
    // colour shifts run from -60 to 59 per channel.
    rects.push_back({x0, y0, std::min(w, x0 + w / 5 + rnd() % (w / 4 + 1)), std::min(h, y0 + h / 6 + rnd() % (h / 4 + 1)),
                     static_cast<int>(rnd() % 120) - 60, static_cast<int>(rnd() % 120) - 60,
                     static_cast<int>(rnd() % 120) - 60});
  }
  const float discx = static_cast<float>(w) * 0.6f, discy = static_cast<float>(h) * 0.4f;
  // The squared radius, 0.2 of the shorter side, so the pixel loop can compare squared distances
  // without a root.
  const float disc_r2 = static_cast<float>(std::min(w, h)) * static_cast<float>(std::min(w, h)) * 0.04f;
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      float v[3] = {cx[x * 3] + ry[y * 3], cx[x * 3 + 1] + ry[y * 3 + 1], cx[x * 3 + 2] + ry[y * 3 + 2]};
      for (const auto& r : rects) {
        if (x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1) {
          v[0] += static_cast<float>(r.dr);
          v[1] += static_cast<float>(r.dg);
          v[2] += static_cast<float>(r.db);
        }
      }
      const float dx = static_cast<float>(x) - discx, dy = static_cast<float>(y) - discy;
      if (dx * dx + dy * dy < disc_r2) {
        v[0] += 70.0f;
        v[1] += 50.0f;
      }
      // Fine texture in the lower third, sensor-like noise everywhere.
      if (y > h * 2 / 3 && ((x / 3 + y / 2) & 1)) {
        // The pattern alternates between blocks three pixels wide and two high.
        v[0] += 25.0f;
        v[1] += 25.0f;
        v[2] += 25.0f;
      }
      // The noise is a hash of position and seed instead of a draw from rnd(), so a pixel's value
      // doesn't depend on the order in which pixels are visited.
      std::uint32_t n = (x * 73856093u) ^ (y * 19349663u) ^ (seed * 83492791u);
      n ^= n >> 13;
      n *= 0x5bd1e995u;
      n ^= n >> 15;
      for (int c = 0; c < 3; ++c) {
        // Each channel takes five bits from its own byte of the hash, giving an offset from -16 to
        // 15.
        const float noisy = v[c] + static_cast<float>(static_cast<int>((n >> (c * 8)) & 31) - 16);
        // Clamping must come before the cast, as converting a float outside the byte range is
        // undefined; 260 becomes 255.
        row[x * 3 + c] = static_cast<std::uint8_t>(std::clamp(noisy, 0.0f, 255.0f));
      }
    }
  }
  return img;
}

std::string make_jpeg(const Image& image, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const bool grey = image.channels == 1;
  // A null buffer lets TurboJPEG allocate the output, and a pitch of 0 means rows without padding.
  // An image that isn't one-channel is read as three bytes per pixel.
  const int rc = tjCompress2(tj, image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), grey ? TJPF_GRAY : TJPF_RGB, &buf, &size,
                             grey ? TJSAMP_GRAY : TJSAMP_420, quality, 0);
  std::string out;
  if (rc == 0) out.assign(reinterpret_cast<const char*>(buf), size);
  else ADD_FAILURE() << "fixture JPEG: " << tjGetErrorStr2(tj);
  // TurboJPEG allocated the buffer, so its own function must free it, after `out` has taken a
  // copy. On an encoding error `out` stays empty.
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::string make_jpeg_with_exif(const Image& image, const ExifSpec& spec, int quality) {
  const std::string jpeg = make_jpeg(image, quality);
  // A failed encode gives an empty string, on which substr(2) would throw.
  if (jpeg.size() < 2) return jpeg;
  return jpeg.substr(0, 2) + make_exif_app1(spec) + jpeg.substr(2);
}

std::string make_jpeg_with_orientation(std::uint32_t w, std::uint32_t h, std::uint16_t orientation) {
  return make_jpeg_with_exif(quadrant_image(w, h), ExifSpec{{tiff_short(kTagOrientation, {orientation})}, {}});
}

namespace {

// Calls fn(marker, segment) for each marker segment before the scan and
// answers the offset where the scan header starts.
template <class F>
std::size_t walk_segments(std::string_view jpeg, F fn) {
  // Starts behind the two SOI bytes. The stored length leaves out the marker, so a length of 67
  // means a segment of 69 bytes, and fn gets that full size. The walk also ends when fewer than
  // four bytes remain or no 0xFF stands where a marker is due.
  std::size_t i = 2;
  while (i + 4 <= jpeg.size() && static_cast<unsigned char>(jpeg[i]) == 0xFF) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    // SOS ends the walk because the entropy data after it has no length field to step over.
    if (marker == 0xDA) return i;
    const std::size_t len = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    fn(marker, i, len + 2);
    i += len + 2;
  }
  return i;
}

}  // namespace

std::string strip_quant_tables(std::string_view jpeg) {
  std::string out(jpeg.substr(0, 2));
  // Copies SOI, then each segment except DQT (0xDB), then everything from the scan header on
  // unchanged.
  const std::size_t scan = walk_segments(jpeg, [&](unsigned char marker, std::size_t at, std::size_t n) {
    if (marker != 0xDB) out += jpeg.substr(at, n);
  });
  out += jpeg.substr(scan);
  return out;
}

std::string patch_jpeg_size(std::string_view jpeg, std::uint16_t w, std::uint16_t h) {
  std::string out(jpeg);
  walk_segments(jpeg, [&](unsigned char marker, std::size_t at, std::size_t) {
    // These are the baseline, extended and progressive frame headers. Behind the marker (2 bytes),
    // length (2) and precision (1) come height at offset 5 and width at 7, both big endian. The
    // entropy data still describes the old size.
    if (marker >= 0xC0 && marker <= 0xC2) {
      out[at + 5] = static_cast<char>(h >> 8);
      out[at + 6] = static_cast<char>(h & 0xFF);
      out[at + 7] = static_cast<char>(w >> 8);
      out[at + 8] = static_cast<char>(w & 0xFF);
    }
  });
  return out;
}

std::string make_progressive_jpeg(const Image& image, int quality) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // Unlike make_jpeg this has no grey case, so the image must have three channels.
  const int rc = tjCompress2(tj, image.pixels.data(), static_cast<int>(image.width), 0,
                             static_cast<int>(image.height), TJPF_RGB, &buf, &size, TJSAMP_420, quality,
                             TJFLAG_PROGRESSIVE);
  std::string out;
  if (rc == 0) out.assign(reinterpret_cast<const char*>(buf), size);
  else ADD_FAILURE() << "fixture JPEG: " << tjGetErrorStr2(tj);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

std::string make_cmyk_jpeg(const Image& rgb) {
  // Source pixels are read at a stride of three, so `rgb` must have exactly three channels. A red
  // pixel 220, 30, 30 becomes 220, 30, 30, 255.
  std::vector<unsigned char> cmyk(static_cast<std::size_t>(rgb.width) * rgb.height * 4);
  for (std::size_t i = 0; i < cmyk.size() / 4; ++i) {
    for (int c = 0; c < 3; ++c) cmyk[i * 4 + c] = rgb.pixels[i * 3 + c];
    cmyk[i * 4 + 3] = 255;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj, cmyk.data(), static_cast<int>(rgb.width), 0, static_cast<int>(rgb.height),
                             TJPF_CMYK, &buf, &size, TJSAMP_444, 95, 0);
  std::string out;
  if (rc == 0) out.assign(reinterpret_cast<const char*>(buf), size);
  else ADD_FAILURE() << "fixture JPEG: " << tjGetErrorStr2(tj);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

namespace {

// The first scan of a JPEG: [start of its SOS marker, end of its entropy data).
std::pair<std::size_t, std::size_t> first_scan(std::string_view jpeg) {
  const std::size_t sos = walk_segments(jpeg, [](unsigned char, std::size_t, std::size_t) {});
  // Without a complete scan header the range is empty.
  if (sos + 4 > jpeg.size()) return {sos, sos};
  const std::size_t header = (static_cast<unsigned char>(jpeg[sos + 2]) << 8) | static_cast<unsigned char>(jpeg[sos + 3]);
  // The header length counts its own two bytes, so this lands on the first byte of entropy data.
  std::size_t i = sos + 2 + header;
  for (; i + 1 < jpeg.size(); ++i) {
    if (static_cast<unsigned char>(jpeg[i]) != 0xFF) continue;
    const auto next = static_cast<unsigned char>(jpeg[i + 1]);
    // FF 00 is an escaped data byte and FF D0 to FF D7 are restart markers; both belong to the
    // scan. Another marker, such as EOI (FF D9), ends it, and `i` stays on its 0xFF.
    if (next != 0x00 && (next < 0xD0 || next > 0xD7)) break;
  }
  return {sos, i};
}

}  // namespace

std::string repeat_first_scan(std::string_view jpeg, int copies) {
  const auto [begin, end] = first_scan(jpeg);
  std::string out(jpeg.substr(0, end));
  // The original scan is already in `out`, so copies = 2 gives three scans in a row.
  for (int i = 0; i < copies; ++i) out += jpeg.substr(begin, end - begin);
  out += jpeg.substr(end);
  return out;
}

std::string overwrite_mid_scan(std::string_view jpeg, std::string_view bytes) {
  const auto [begin, end] = first_scan(jpeg);
  std::string out(jpeg);
  // The new bytes must end inside the scan, which keeps the file length and the markers behind it.
  // A scan from 600 to 1000 is written from 800 and takes up to 200 bytes.
  const std::size_t at = begin + (end - begin) / 2;
  if (at + bytes.size() <= end) out.replace(at, bytes.size(), bytes);
  else ADD_FAILURE() << "fixture JPEG: scan too short to overwrite";
  return out;
}

namespace {

void png_append(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}
// Memory needs no flush, but with a null callback libpng would fall back to its stdio flush and
// treat the string as a FILE.
void png_no_flush(png_structp) {}

bool png_write_all(std::string* out, std::uint32_t w, std::uint32_t h, int colour_type, int depth,
                   std::vector<png_bytep>* rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // libpng reports errors by jumping back here. The row buffers and the output string belong to
  // the caller, so the jump skips no destructor in this function.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, out, png_append, png_no_flush);
  png_set_IHDR(png, info, w, h, depth, colour_type, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows->data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

std::string make_png(std::uint32_t w, std::uint32_t h, int colour_type, int bit_depth,
                     const std::function<std::uint16_t(std::uint32_t, std::uint32_t, std::uint32_t)>& sample) {
  const std::uint32_t channels = colour_type == PNG_COLOR_TYPE_GRAY         ? 1
                                 : colour_type == PNG_COLOR_TYPE_GRAY_ALPHA ? 2
                                 : colour_type == PNG_COLOR_TYPE_RGB        ? 3
                                                                            : 4;
  // At a depth of 8 just the low byte of a sample is kept, so 300 would be stored as 44.
  const std::uint32_t bytes = bit_depth == 16 ? 2 : 1;
  // `rows` points into these buffers, so they must not be resized before the PNG is written.
  std::vector<std::vector<png_byte>> data(h, std::vector<png_byte>(static_cast<std::size_t>(w) * channels * bytes));
  std::vector<png_bytep> rows(h);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      for (std::uint32_t c = 0; c < channels; ++c) {
        const std::uint16_t v = sample(x, y, c);
        png_byte* p = &data[y][(static_cast<std::size_t>(x) * channels + c) * bytes];
        if (bytes == 2) {
          p[0] = static_cast<png_byte>(v >> 8);  // PNG samples are big endian
          p[1] = static_cast<png_byte>(v & 0xFF);
        } else {
          p[0] = static_cast<png_byte>(v);
        }
      }
    }
    rows[y] = data[y].data();
  }
  std::string out;
  if (!png_write_all(&out, w, h, colour_type, bit_depth, &rows)) ADD_FAILURE() << "fixture PNG failed";
  return out;
}

std::string make_dng(std::uint32_t w, std::uint32_t h, const DngOptions& options) {
  std::string raw;
  raw.reserve(static_cast<std::size_t>(w) * h * 2);
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // Gives 3000 to 3015 on the left and 500 to 515 on the right, below the white level of 4095
      // set in tag 50717.
      const std::uint16_t v = static_cast<std::uint16_t>((x < w / 2 ? 3000 : 500) + (x + y) % 16);
      put16(raw, v);
    }
  }
  ExifSpec spec;
  // The picture is a single uncompressed strip: tag 278 gives it h rows and 279 its byte length.
  // Tag 33422 lays out the 2 × 2 cell as red, green, green, blue. The colour matrix is the
  // identity and the neutral is 1, 1, 1. Tag 273 is left to build_tiff, which alone knows the
  // strip's offset.
  spec.ifd0 = {
      tiff_long(254, {0}),
      tiff_long(256, {w}),
      tiff_long(257, {h}),
      tiff_short(258, {16}),
      tiff_short(259, {1}),
      tiff_short(262, {32803}),
      tiff_ascii(271, "Pellix"),
      tiff_ascii(272, "Fixture"),
      tiff_short(277, {1}),
      tiff_long(278, {h}),
      tiff_long(279, {static_cast<std::uint32_t>(raw.size())}),
      tiff_short(284, {1}),
      tiff_short(33421, {2, 2}),
      tiff_byte(33422, {0, 1, 1, 2}),
      tiff_byte(50706, {1, 4, 0, 0}),
      tiff_byte(50707, {1, 1, 0, 0}),
      tiff_ascii(50708, "Pellix Fixture"),
      tiff_long(50717, {4095}),
      tiff_srational(50721, {{1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}, {0, 1}, {0, 1}, {0, 1}, {1, 1}}),
      tiff_rational(50728, {{1, 1}, {1, 1}, {1, 1}}),
      tiff_short(50778, {21}),
  };
  if (options.orientation) spec.ifd0.push_back(tiff_short(kTagOrientation, {*options.orientation}));
  spec.exif = options.exif;
  // Tag 273 points at the start of the joined tail while 279 counts the raw bytes only, so the
  // appended bytes lie outside the strip.
  return build_tiff(spec, raw + options.appended, 273);
}

std::string make_fake_raw(const std::vector<std::string>& blobs, std::optional<std::uint16_t> orientation) {
  ExifSpec spec;
  spec.ifd0 = {tiff_ascii(271, "Pellix"), tiff_ascii(272, "Fake")};
  if (orientation) spec.ifd0.push_back(tiff_short(kTagOrientation, {*orientation}));
  std::string tail;
  for (const auto& b : blobs) tail += b;
  // No tail tag is passed, so no directory entry points at the blobs; a reader has to search the
  // bytes for them.
  return build_tiff(spec, tail);
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  // A bare file name has no parent and so no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // A failed open leaves the stream in a failed state, so this one check covers opening and
  // writing.
  if (!out) ADD_FAILURE() << "cannot write fixture " << path;
}

}  // namespace pellix::test
