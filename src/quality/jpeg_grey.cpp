/*
 * Decodes a JPEG in strips of 16 rows and turns each strip into grey, so only the grey image is
 * held at full size. decode_jpeg_grey_709 owns all the state and run does the libjpeg work on it,
 * reporting by a code. libjpeg errors come back to run by longjmp, and whatever the outcome, the
 * decompressor is destroyed in one place before the code becomes a result.
 */
#include "quality/jpeg_grey.h"

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include <fmt/format.h>

namespace pellix::detail {

namespace {

// Measured on the full decoded size although only strips are held: 14000x14000 in RGB is
// 588,000,000 bytes and is refused, while the same size in grey is 196,000,000 and passes.
constexpr std::uint64_t kMaxDecodedBytes = 512ull << 20;

struct ErrorManager {
  // Must stay the first member: libjpeg knows only this part, and on_error casts its address back
  // to the whole struct.
  jpeg_error_mgr base;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

void on_error(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<ErrorManager*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  // libjpeg requires that error_exit does not return to it.
  std::longjmp(err->jump, 1);
}

// Warnings (stray bytes, a truncated file) do not stop the decode.
void on_message(j_common_ptr, int) {}

// Everything that lives across setjmp is owned by the caller, so a longjmp
// out of libjpeg skips no destructor.
struct Decode {
  jpeg_decompress_struct cinfo;
  ErrorManager err;
  bool created = false;
};

// 0 on success, 1 on a libjpeg error (text in d.err.message), 2 when the
// colour space is not handled here, 3 over the decoding limit.
int run(Decode& d, std::string_view bytes, Image& out, std::vector<std::uint8_t>& strip,
        std::vector<JSAMPROW>& rows) {
  // The handlers and the jump target must be in place before the decompressor is created, as
  // creating it can already fail.
  d.cinfo.err = jpeg_std_error(&d.err.base);
  d.err.base.error_exit = on_error;
  d.err.base.emit_message = on_message;
  if (setjmp(d.err.jump)) return 1;
  jpeg_create_decompress(&d.cinfo);
  d.created = true;
  jpeg_mem_src(&d.cinfo, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&d.cinfo, TRUE);
  const J_COLOR_SPACE cs = d.cinfo.jpeg_color_space;
  if (cs != JCS_YCbCr && cs != JCS_RGB && cs != JCS_GRAYSCALE) return 2;
  const bool grey = cs == JCS_GRAYSCALE;
  d.cinfo.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  d.cinfo.dct_method = JDCT_ISLOW;
  d.cinfo.do_fancy_upsampling = TRUE;
  jpeg_start_decompress(&d.cinfo);
  const std::uint64_t w = d.cinfo.output_width, h = d.cinfo.output_height;
  const unsigned comps = static_cast<unsigned>(d.cinfo.output_components);
  if (w * h * comps > kMaxDecodedBytes) return 3;
  out = Image(static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h), 1);
  constexpr unsigned rows_per_strip = 16;
  strip.resize(static_cast<std::size_t>(w) * comps * rows_per_strip);
  rows.resize(rows_per_strip);
  // With a width of 4000 and 3 components, row 2 starts at byte 24000 of the strip.
  for (unsigned r = 0; r < rows_per_strip; ++r) rows[r] = strip.data() + static_cast<std::size_t>(r) * w * comps;
  while (d.cinfo.output_scanline < d.cinfo.output_height) {
    // Taken before the read, which advances output_scanline. A call may give fewer rows than asked
    // for, so only the returned ones are converted.
    const unsigned first = d.cinfo.output_scanline;
    const unsigned got = jpeg_read_scanlines(&d.cinfo, rows.data(), rows_per_strip);
    for (unsigned r = 0; r < got; ++r) {
      std::uint8_t* dst = out.row(first + r);
      const std::uint8_t* src = rows[r];
      if (grey) {
        std::copy_n(src, w, dst);
      } else {
        for (std::uint64_t x = 0; x < w; ++x) dst[x] = grey_709(src[3 * x], src[3 * x + 1], src[3 * x + 2]);
      }
    }
  }
  jpeg_finish_decompress(&d.cinfo);
  return 0;
}

}  // namespace

Result<std::optional<Image>> decode_jpeg_grey_709(std::string_view bytes) {
  Decode d;
  Image out;
  std::vector<std::uint8_t> strip;
  std::vector<JSAMPROW> rows;
  int rc = 0;
  try {
    rc = run(d, bytes, out, strip, rows);
  } catch (const std::bad_alloc&) {
    // Comes from sizing the image, the strip or the row table, outside any libjpeg call, so no C
    // frames are unwound.
    rc = 4;
  }
  const std::uint64_t w = d.created ? d.cinfo.image_width : 0, h = d.created ? d.cinfo.image_height : 0;
  // Needed on every path, since run returns early with codes 1, 2 and 3 while the decompressor
  // still holds memory.
  if (d.created) jpeg_destroy_decompress(&d.cinfo);
  switch (rc) {
    case 0: return std::optional<Image>{std::move(out)};
    case 1: return fail(AppError::image(d.err.message));
    case 2: return std::optional<Image>{};
    case 3: return fail(AppError::image(fmt::format("image of {}x{} pixels exceeds the 512 MiB decoding limit", w, h)));
    default: return fail(AppError::image("out of memory decoding JPEG"));
  }
}

}  // namespace pellix::detail
