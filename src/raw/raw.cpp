/*
 * Runs LibRaw's C calls on a buffer in a fixed order: open, read the sizes, set the parameters,
 * unpack, process, copy out a memory image. develop does the work and answers null at the first
 * step that fails; raw_decode_rgb8 puts an exception barrier around it and fills the outputs on
 * success. The bitmap's pixels lie inside LibRaw's memory image, so both live until
 * raw_image_free.
 */
#include "raw/raw.h"

#include <libraw/libraw.h>

#include <new>

#include "image/image.h"

namespace pellix {

namespace {

// Its destructor runs on every return of develop, so the early returns need no LibRaw cleanup of
// their own.
struct Processor {
  libraw_data_t* lr = nullptr;
  ~Processor() {
    if (lr) {
      libraw_recycle(lr);
      libraw_close(lr);
    }
  }
};

RawBitmap* develop(const std::uint8_t* data, std::size_t length, std::uint32_t min_dim) {
  if (data == nullptr || length == 0) return nullptr;
  Processor p;
  // Default processing options; only LibRaw's printing of data errors to
  // stderr is turned off.
  p.lr = libraw_init(LIBRAW_OPIONS_NO_DATAERR_CALLBACK);
  if (!p.lr) return nullptr;
  // LibRaw only reads the buffer.
  if (libraw_open_buffer(p.lr, const_cast<std::uint8_t*>(data), length) != LIBRAW_SUCCESS) return nullptr;

  const std::uint32_t w = p.lr->sizes.width;
  const std::uint32_t h = p.lr->sizes.height;
  if (w == 0 || h == 0) return nullptr;
  // The halving is in integers: 6000 × 4000 gives 3000, so a min_dim of 2048 takes half size and
  // one of 3500 takes full size.
  const bool half = (w > h ? w : h) / 2 >= min_dim;
  // Odd sides round up, 5 × 3 counting as 3 × 2, and the products are 64-bit so that large sides
  // cannot wrap past the ceiling test, which comes before the costly unpacking.
  const std::uint64_t out_pixels = half ? std::uint64_t{(w + 1) / 2} * ((h + 1) / 2) : std::uint64_t{w} * h;
  if (out_pixels * 3 > kMaxDecodedBytes) return nullptr;  // the decoding ceiling
  p.lr->params.half_size = half ? 1 : 0;
  p.lr->params.use_camera_wb = 1;
  p.lr->params.output_bps = 8;

  if (libraw_unpack(p.lr) != LIBRAW_SUCCESS) return nullptr;
  if (libraw_dcraw_process(p.lr) != LIBRAW_SUCCESS) return nullptr;
  int err = 0;
  libraw_processed_image_t* img = libraw_dcraw_make_mem_image(p.lr, &err);
  if (!img) return nullptr;
  // The exact data_size match is what lets readers step through the rows without padding.
  if (img->type != LIBRAW_IMAGE_BITMAP || img->colors != 3 || img->bits != 8 || img->width == 0 ||
      img->height == 0 || img->data_size != std::uint64_t{img->width} * img->height * 3) {
    libraw_dcraw_clear_mem(img);
    return nullptr;
  }
  auto* out = new (std::nothrow) RawBitmap;
  if (!out) {
    libraw_dcraw_clear_mem(img);
    return nullptr;
  }
  out->width = img->width;
  out->height = img->height;
  out->pixels = img->data;
  out->owner = img;
  return out;  // the processor goes; the memory image survives it
}

}  // namespace

RawBitmap* raw_decode_rgb8(const std::uint8_t* data, std::size_t length, std::uint32_t min_dim,
                           std::uint32_t* out_width, std::uint32_t* out_height,
                           const std::uint8_t** out_pixels) noexcept {
  RawBitmap* bmp = nullptr;
  try {
    bmp = develop(data, length, min_dim);
  } catch (...) {
    bmp = nullptr;
  }
  if (!bmp) return nullptr;
  if (out_width) *out_width = bmp->width;
  if (out_height) *out_height = bmp->height;
  if (out_pixels) *out_pixels = bmp->pixels;
  return bmp;
}

// The memory image is released first because its address is read from the bitmap.
void raw_image_free(RawBitmap* bitmap) noexcept {
  if (!bitmap) return;
  libraw_dcraw_clear_mem(static_cast<libraw_processed_image_t*>(bitmap->owner));
  delete bitmap;
}

}  // namespace pellix
