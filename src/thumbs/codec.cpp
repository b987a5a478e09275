// JPEG decoding through libjpeg (its own error manager tells warnings from
// fatal errors), JPEG encoding and header probes through TurboJPEG, PNG
// through libpng.
#include <png.h>
#include <turbojpeg.h>

#include <cstdio>
// jpeglib.h needs FILE and size_t declared first.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <new>

#include <fmt/format.h>

#include "thumbs/detail.h"

namespace pellix {

namespace {

// A picture of w × h pixels of `channels` bytes, plus what its decoder keeps
// beside it, must stay under the ceiling.
Result<void> check_decode_size(std::uint64_t w, std::uint64_t h, std::uint64_t channels, std::uint64_t extra = 0) {
  if (w * h * channels + extra > kMaxDecodedBytes) {
    return fail(AppError::image(fmt::format("image of {}x{} pixels exceeds the 512 MiB decoding limit", w, h)));
  }
  return {};
}

struct Tj {
  tjhandle h;
  explicit Tj(tjhandle handle) : h(handle) {}
  ~Tj() {
    if (h) tjDestroy(h);
  }
  Tj(const Tj&) = delete;
  Tj& operator=(const Tj&) = delete;
  std::string error() const { return tjGetErrorStr2(h); }
};

// ---- libjpeg ----

// More scans than any real progressive file has; a file with more is refused
// before its scans can stall a decode (TurboJPEG's own limit).
constexpr int kMaxScans = 500;

// libjpeg's error manager, extended: warnings (a file cut short, stray bytes)
// are counted and the decode goes on; a fatal error keeps its text and jumps
// back out of libjpeg.
struct JpegErrors {
  jpeg_error_mgr mgr;  // first: libjpeg sees only this part
  std::jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
  int warnings;
};

[[noreturn]] void jpeg_fatal(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegErrors*>(c->err);
  (*c->err->format_message)(c, e->text);
  std::longjmp(e->jump, 1);
}

void jpeg_message(j_common_ptr c, int level) {
  if (level < 0) ++reinterpret_cast<JpegErrors*>(c->err)->warnings;
}

void jpeg_scan_limit(j_common_ptr c) {
  const auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxScans) {
    auto* e = reinterpret_cast<JpegErrors*>(c->err);
    std::snprintf(e->text, sizeof e->text, "Progressive JPEG image has more than %d scans", kMaxScans);
    std::longjmp(e->jump, 1);
  }
}

struct JpegHeader {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  J_COLOR_SPACE colorspace = JCS_UNKNOWN;
  // What libjpeg keeps besides the output: the whole picture's DCT
  // coefficients for a progressive or multi-scan file, else 0.
  std::uint64_t coefficient_bytes = 0;
};

// One decompressor over JPEG bytes. Its C state lives here, outside the
// frames libjpeg jumps out of; only plain data is touched between setjmp and
// longjmp.
struct JpegDecoder {
  jpeg_decompress_struct info{};
  JpegErrors errors{};
  jpeg_progress_mgr progress{};
  std::vector<JSAMPROW> rows;  // output rows, set before decoding
  bool created = false;

  ~JpegDecoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

std::uint64_t coefficient_buffer_bytes(const jpeg_decompress_struct& info) {
  if (!jpeg_has_multiple_scans(const_cast<j_decompress_ptr>(&info))) return 0;
  // Per component, whole MCUs of 64 coefficients of 2 bytes.
  std::uint64_t total = 0;
  for (int i = 0; i < info.num_components; ++i) {
    const jpeg_component_info& c = info.comp_info[i];
    const auto up = [](std::uint64_t v, std::uint64_t m) { return (v + m - 1) / m * m; };
    total += up(c.width_in_blocks, static_cast<std::uint64_t>(c.h_samp_factor)) *
             up(c.height_in_blocks, static_cast<std::uint64_t>(c.v_samp_factor)) * DCTSIZE2 * sizeof(JCOEF);
  }
  return total;
}

// Creates the decompressor and reads the header; false with errors.text set on a fatal error.
bool jpeg_open(JpegDecoder* d, const unsigned char* data, std::size_t size, JpegHeader* out) {
  d->info.err = jpeg_std_error(&d->errors.mgr);
  d->errors.mgr.error_exit = jpeg_fatal;
  d->errors.mgr.emit_message = jpeg_message;
  if (setjmp(d->errors.jump)) return false;
  jpeg_create_decompress(&d->info);
  d->created = true;
  d->progress.progress_monitor = jpeg_scan_limit;
  d->info.progress = &d->progress;
  jpeg_mem_src(&d->info, data, static_cast<unsigned long>(size));
  jpeg_read_header(&d->info, TRUE);
  out->width = d->info.image_width;
  out->height = d->info.image_height;
  out->colorspace = d->info.jpeg_color_space;
  out->coefficient_bytes = coefficient_buffer_bytes(d->info);
  return true;
}

// Decodes at num/denom into d->rows, the rows of `img` (already of the scaled
// size and the output's channels); false with errors.text set on a fatal error.
bool jpeg_decode_into(JpegDecoder* d, Image* img, J_COLOR_SPACE out_space, unsigned num, unsigned denom) {
  if (setjmp(d->errors.jump)) return false;
  d->info.out_color_space = out_space;
  d->info.scale_num = num;
  d->info.scale_denom = denom;
  jpeg_start_decompress(&d->info);
  if (d->info.output_width != img->width || d->info.output_height != img->height ||
      static_cast<std::uint32_t>(d->info.output_components) != img->channels) {
    std::snprintf(d->errors.text, sizeof d->errors.text, "unexpected JPEG output size");
    return false;
  }
  while (d->info.output_scanline < d->info.output_height) {
    const JDIMENSION at = d->info.output_scanline;
    if (jpeg_read_scanlines(&d->info, d->rows.data() + at, d->info.output_height - at) == 0) {
      std::snprintf(d->errors.text, sizeof d->errors.text, "JPEG decoding stopped early");
      return false;
    }
  }
  jpeg_finish_decompress(&d->info);
  return true;
}

// Rows decoded per strip by jpeg_decode_grey_into.
constexpr unsigned kGreyStripRows = 16;

// Decodes at full size into `strip` (kGreyStripRows rows of the output form)
// and writes each row as grey into `img`; false with errors.text set on a
// fatal error.
bool jpeg_decode_grey_into(JpegDecoder* d, Image* img, bool stored_grey, GreyMix mix, std::uint8_t* strip) {
  if (setjmp(d->errors.jump)) return false;
  d->info.out_color_space = stored_grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&d->info);
  const std::uint32_t w = img->width;
  const unsigned comps = stored_grey ? 1 : 3;
  if (d->info.output_width != w || d->info.output_height != img->height ||
      static_cast<unsigned>(d->info.output_components) != comps) {
    std::snprintf(d->errors.text, sizeof d->errors.text, "unexpected JPEG output size");
    return false;
  }
  JSAMPROW rows[kGreyStripRows];
  for (unsigned r = 0; r < kGreyStripRows; ++r) rows[r] = strip + static_cast<std::size_t>(r) * w * comps;
  while (d->info.output_scanline < d->info.output_height) {
    const JDIMENSION first = d->info.output_scanline;
    const JDIMENSION got = jpeg_read_scanlines(&d->info, rows, kGreyStripRows);
    if (got == 0) {
      std::snprintf(d->errors.text, sizeof d->errors.text, "JPEG decoding stopped early");
      return false;
    }
    for (JDIMENSION r = 0; r < got; ++r) {
      std::uint8_t* dst = img->row(first + r);
      const std::uint8_t* src = rows[r];
      if (stored_grey) {
        std::memcpy(dst, src, w);
      } else {
        for (std::uint32_t x = 0; x < w; ++x) dst[x] = mix(src[3 * x], src[3 * x + 1], src[3 * x + 2]);
      }
    }
  }
  jpeg_finish_decompress(&d->info);
  return true;
}

// What a decode hands out: grey, RGB, or CMYK (4 bytes a pixel) that is
// turned into RGB after.
struct OutputForm {
  J_COLOR_SPACE space;
  std::uint32_t channels;
};

OutputForm output_form(J_COLOR_SPACE stored) {
  if (stored == JCS_GRAYSCALE) return {JCS_GRAYSCALE, 1};
  if (stored == JCS_CMYK || stored == JCS_YCCK) return {JCS_CMYK, 4};
  return {JCS_RGB, 3};
}

// Reads the header and checks the ceiling: the whole picture in its output
// form plus the coefficient buffer, whatever reduction is decoded later.
Result<JpegHeader> open_jpeg(JpegDecoder& d, std::string_view bytes) {
  JpegHeader hd;
  if (!jpeg_open(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &hd)) {
    return fail(AppError::image(d.errors.text));
  }
  if (hd.width == 0 || hd.height == 0) return fail(AppError::image("JPEG without pixels"));
  if (auto ok = check_decode_size(hd.width, hd.height, output_form(hd.colorspace).channels, hd.coefficient_bytes);
      !ok) {
    return fail(ok.error());
  }
  return hd;
}

// Decodes an opened JPEG at num/denom. Warnings (a file cut short decodes
// with grey fill) are accepted; a fatal error fails with libjpeg's text.
Result<Image> decode_opened(JpegDecoder& d, const JpegHeader& hd, unsigned num, unsigned denom) {
  const OutputForm form = output_form(hd.colorspace);
  const auto scaled = [&](std::uint32_t side) {
    return static_cast<std::uint32_t>((std::uint64_t{side} * num + denom - 1) / denom);
  };
  Image img;
  try {
    img = Image(scaled(hd.width), scaled(hd.height), form.channels);
    d.rows.resize(img.height);
  } catch (const std::bad_alloc&) {
    return fail(AppError::image("out of memory decoding JPEG"));
  }
  for (std::uint32_t y = 0; y < img.height; ++y) d.rows[y] = img.row(y);
  if (!jpeg_decode_into(&d, &img, form.space, num, denom)) return fail(AppError::image(d.errors.text));
  if (form.space != JCS_CMYK) return img;
  // libjpeg hands out CMYK as stored; Adobe files (nearly all) store it
  // inverted, so each channel times K gives the RGB value.
  Image rgb(img.width, img.height, 3);
  const std::size_t n = static_cast<std::size_t>(img.width) * img.height;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* s = &img.pixels[i * 4];
    const unsigned k = s[3];
    for (int c = 0; c < 3; ++c) rgb.pixels[i * 3 + c] = static_cast<std::uint8_t>((s[c] * k + 127) / 255);
  }
  return rgb;
}

// ---- libpng ----

struct PngState {
  std::string_view data;
  std::size_t pos = 0;
  std::string error;
  Image image;
  std::vector<png_bytep> rows;
  const Image* src = nullptr;  // encoder input
  std::string* out = nullptr;  // encoder output
  int compression_level = -1;  // encoder zlib level; -1 keeps the default
};

void png_error_fn(png_structp png, png_const_charp msg) {
  auto* st = static_cast<PngState*>(png_get_error_ptr(png));
  st->error = msg ? msg : "PNG error";
  png_longjmp(png, 1);
}

void png_warning_fn(png_structp, png_const_charp) {}

void png_read_fn(png_structp png, png_bytep dst, png_size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  if (st->data.size() - st->pos < n) png_error(png, "unexpected end of PNG data");
  std::memcpy(dst, st->data.data() + st->pos, n);
  st->pos += n;
}

void png_write_fn(png_structp png, png_bytep src, png_size_t n) {
  auto* st = static_cast<PngState*>(png_get_io_ptr(png));
  st->out->append(reinterpret_cast<const char*>(src), n);
}

void png_flush_fn(png_structp) {}

// Runs the whole read; all C++ state lives in *st, outside this frame, so a
// longjmp from libpng leaves it consistent.
bool png_decode_into(PngState* st) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, st, png_error_fn, png_warning_fn);
  if (!png) {
    st->error = "cannot create PNG reader";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    st->error = "cannot create PNG reader";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  png_set_read_fn(png, st, png_read_fn);
  png_read_info(png, info);
  const png_uint_32 w = png_get_image_width(png, info);
  const png_uint_32 h = png_get_image_height(png, info);
  const int colour = png_get_color_type(png, info);
  const int depth = png_get_bit_depth(png, info);
  if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colour == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const std::uint32_t channels = png_get_channels(png, info);
  const std::size_t rowbytes = png_get_rowbytes(png, info);
  if (channels < 1 || channels > 4 || rowbytes != static_cast<std::size_t>(w) * channels) {
    st->error = "unsupported PNG layout";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  if (auto ok = check_decode_size(w, h, channels); !ok) {
    st->error = ok.error().text;
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  try {
    st->image = Image(w, h, channels);
    st->rows.resize(h);
  } catch (const std::bad_alloc&) {
    st->error = "out of memory decoding PNG";
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  for (png_uint_32 y = 0; y < h; ++y) st->rows[y] = st->image.row(y);
  png_read_image(png, st->rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

bool png_encode_into(PngState* st) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, st, png_error_fn, png_warning_fn);
  if (!png) {
    st->error = "cannot create PNG writer";
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    st->error = "cannot create PNG writer";
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  static constexpr int kTypes[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                   PNG_COLOR_TYPE_RGB_ALPHA};
  const Image& img = *st->src;
  png_set_write_fn(png, st, png_write_fn, png_flush_fn);
  png_set_IHDR(png, info, img.width, img.height, 8, kTypes[img.channels - 1], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (st->compression_level >= 0) {
    png_set_compression_level(png, std::min(st->compression_level, 9));
    if (st->compression_level <= 1) png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  }
  png_write_info(png, info);
  for (std::uint32_t y = 0; y < img.height; ++y) png_write_row(png, img.row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<Image> decode_jpeg(std::string_view bytes) {
  JpegDecoder d;
  auto hd = open_jpeg(d, bytes);
  if (!hd) return fail(hd.error());
  return decode_opened(d, *hd, 1, 1);
}

Result<std::optional<Image>> decode_jpeg_grey(std::string_view bytes, GreyMix to_grey) {
  JpegDecoder d;
  auto hd = open_jpeg(d, bytes);
  if (!hd) return fail(hd.error());
  const J_COLOR_SPACE cs = hd->colorspace;
  if (cs != JCS_YCbCr && cs != JCS_RGB && cs != JCS_GRAYSCALE) return std::optional<Image>{};
  const bool stored_grey = cs == JCS_GRAYSCALE;
  Image img;
  std::vector<std::uint8_t> strip;
  try {
    img = Image(hd->width, hd->height, 1);
    strip.resize(static_cast<std::size_t>(hd->width) * (stored_grey ? 1 : 3) * kGreyStripRows);
  } catch (const std::bad_alloc&) {
    return fail(AppError::image("out of memory decoding JPEG"));
  }
  if (!jpeg_decode_grey_into(&d, &img, stored_grey, to_grey, strip.data())) {
    return fail(AppError::image(d.errors.text));
  }
  return std::optional<Image>{std::move(img)};
}

Result<Image> decode_png(std::string_view bytes) {
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    return fail(AppError::image("not a PNG file"));
  }
  PngState st;
  st.data = bytes;
  if (!png_decode_into(&st)) return fail(AppError::image(st.error));
  return std::move(st.image);
}

Result<std::string> encode_jpeg(const Image& image, int quality) {
  if (image.empty()) return fail(AppError::image("cannot encode an empty image as JPEG"));
  if (image.channels == 2) return encode_jpeg(to_grey(image), quality);
  if (image.channels != 1 && image.channels != 3) return encode_jpeg(to_rgb(image), quality);
  Tj tj(tjInitCompress());
  if (!tj.h) return fail(AppError::image("cannot create JPEG encoder"));
  const bool grey = image.channels == 1;
  const int subsamp = grey ? TJSAMP_GRAY : TJSAMP_420;
  const int w = static_cast<int>(image.width), h = static_cast<int>(image.height);
  std::string out;
  try {
    out.resize(tjBufSize(w, h, subsamp));
  } catch (const std::bad_alloc&) {
    return fail(AppError::image("out of memory encoding JPEG"));
  }
  auto* buf = reinterpret_cast<unsigned char*>(out.data());
  unsigned long size = out.size();
  if (tjCompress2(tj.h, image.pixels.data(), w, 0, h, grey ? TJPF_GRAY : TJPF_RGB, &buf, &size, subsamp,
                  std::clamp(quality, 1, 100), TJFLAG_NOREALLOC) != 0) {
    return fail(AppError::image(tj.error()));
  }
  out.resize(size);
  return out;
}

Result<std::string> encode_png(const Image& image, int compression_level) {
  if (image.empty()) return fail(AppError::image("cannot encode an empty image as PNG"));
  if (image.channels < 1 || image.channels > 4) return fail(AppError::image("unsupported channel count for PNG"));
  std::string out;
  PngState st;
  st.out = &out;
  st.src = &image;
  st.compression_level = compression_level;
  if (!png_encode_into(&st)) return fail(AppError::image(st.error));
  return out;
}

namespace thumbs_detail {

JpegProber::JpegProber() : handle_(tjInitDecompress()) {}
JpegProber::~JpegProber() {
  if (handle_) tjDestroy(static_cast<tjhandle>(handle_));
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> JpegProber::probe(const std::uint8_t* p, std::size_t n) {
  if (!handle_) return std::nullopt;
  int w = 0, h = 0, subsamp = 0, cs = 0;
  if (tjDecompressHeader3(static_cast<tjhandle>(handle_), p, static_cast<unsigned long>(n), &w, &h, &subsamp, &cs) !=
      0) {
    // A header read that did not end cleanly leaves the decoder mid-header;
    // the next probe needs a fresh one. A warning still gave the size.
    const bool warning = tjGetErrorCode(static_cast<tjhandle>(handle_)) == TJERR_WARNING;
    tjDestroy(static_cast<tjhandle>(handle_));
    handle_ = tjInitDecompress();
    if (!warning) return std::nullopt;
  }
  if (w <= 0 || h <= 0) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
}

Result<ScaledJpeg> decode_jpeg_covering(
    std::string_view bytes,
    const std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t)>& fitted) {
  JpegDecoder d;
  auto hd = open_jpeg(d, bytes);
  if (!hd) return fail(hd.error());
  const std::uint32_t W = hd->width, H = hd->height;
  const auto [tw, th] = fitted(W, H);

  // The scaling factors come largest first; keep the last reduction that still covers tw × th.
  int nsf = 0;
  const tjscalingfactor* sf = tjGetScalingFactors(&nsf);
  const int w = static_cast<int>(W), h = static_cast<int>(H);
  int sw = w, sh = h, num = 1, denom = 1;
  for (int i = 0; sf && i < nsf; ++i) {
    if (sf[i].num > sf[i].denom) continue;
    const int cw = TJSCALED(w, sf[i]), ch = TJSCALED(h, sf[i]);
    if (static_cast<std::uint32_t>(cw) >= tw && static_cast<std::uint32_t>(ch) >= th &&
        static_cast<std::int64_t>(cw) * ch < static_cast<std::int64_t>(sw) * sh) {
      sw = cw;
      sh = ch;
      num = sf[i].num;
      denom = sf[i].denom;
    }
  }
  auto img = decode_opened(d, *hd, static_cast<unsigned>(num), static_cast<unsigned>(denom));
  if (!img) return fail(img.error());
  return ScaledJpeg{std::move(*img), W, H, static_cast<double>(num) / denom};
}

Result<ScaledJpeg> decode_jpeg_for_preview(std::string_view bytes, std::uint32_t max_side,
                                           std::uint32_t orientation) {
  return decode_jpeg_covering(bytes, [&](std::uint32_t W, std::uint32_t H) {
    const bool swap = swaps_sides(orientation);
    auto [tw, th] = preview_size(swap ? H : W, swap ? W : H, max_side);
    if (swap) std::swap(tw, th);
    return std::pair{tw, th};
  });
}

}  // namespace thumbs_detail

}  // namespace pellix
