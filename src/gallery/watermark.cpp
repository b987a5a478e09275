#include "gallery/watermark.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "studio/views.h"
#include "thumbs/thumbs.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {
constexpr float kCos = 0.90044713f;
constexpr float kSin = 0.43496552f;
constexpr float kShadowStrength = 0.3f;
constexpr float kTextStrength = 0.38f;
}  // namespace

namespace {
// inv_b is 1 / b in double; a quotient off by one from its rounding is put
// right by the steps below.
[[gnu::always_inline]] inline float remainder_fast(float a, float b, double inv_b) {
  // q × b and a − q × b are exact in double for the coordinates of an image,
  // and the exact remainder is a float, so this equals std::fmod. The cast
  // truncates towards zero.
  const double q = static_cast<double>(static_cast<std::int64_t>(static_cast<double>(a) * inv_b));
  double r = static_cast<double>(a) - q * b;
  if (a >= 0) {
    if (r < 0) r += b;
    else if (r >= b) r -= b;
  } else {
    if (r > 0) r -= b;
    else if (r <= -static_cast<double>(b)) r += b;
  }
  return static_cast<float>(r);
}
}  // namespace

std::uint32_t fnv1a_32(std::string_view bytes) {
  std::uint32_t h = 0x811c9dc5u;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string gallery_cache_name(const fs::path& source, std::string_view watermark) {
  return fmt::format("{}-{:08x}.jpg", path_text(source.stem()), fnv1a_32(watermark));
}

float watermark_text_size(std::uint32_t width, std::uint32_t height) {
  const float s = static_cast<float>(std::min(width, height)) / 11.0f;
  return std::clamp(s, 18.0f, 140.0f);
}

namespace {
[[gnu::always_inline]] inline float sample_fast(const TextMask& mask, float x, float y) {
  if (x < 0 || y < 0 || x >= static_cast<float>(mask.width) - 1 || y >= static_cast<float>(mask.height) - 1)
    return 0;
  // Both are not negative here, so the casts are floor.
  const auto ix = static_cast<std::uint32_t>(x), iy = static_cast<std::uint32_t>(y);
  const float fx = x - static_cast<float>(ix), fy = y - static_cast<float>(iy);
  const float tl = mask.at(ix, iy) / 255.0f, tr = mask.at(ix + 1, iy) / 255.0f;
  const float bl = mask.at(ix, iy + 1) / 255.0f, br = mask.at(ix + 1, iy + 1) / 255.0f;
  return (1 - fy) * ((1 - fx) * tl + fx * tr) + fy * ((1 - fx) * bl + fx * br);
}
}  // namespace

float remainder_truncated(float a, float b) { return remainder_fast(a, b, 1.0 / b); }

float sample_mask_bilinear(const TextMask& mask, float x, float y) { return sample_fast(mask, x, y); }

void apply_watermark(Image& rgb, std::string_view text) {
  if (rgb.empty() || rgb.channels != 3) return;
  const float size = watermark_text_size(rgb.width, rgb.height);
  const TextMask mask = render_text_mask(std::string(text) + "   ", size);
  const float tw = static_cast<float>(mask.width);
  const float th = static_cast<float>(mask.height);
  const float pitch = 2.6f * th;
  const float shadow = std::max(size / 22.0f, 1.0f);
  // Rows of a band below this offset meet neither the text nor its shadow.
  const float reach = th - 1 + shadow;
  const double inv_pitch = 1.0 / pitch, inv_tw = 1.0 / tw;
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    std::uint8_t* row = rgb.row(y);
    const float fy = static_cast<float>(y);
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      const float fx = static_cast<float>(x);
      const float v = fy * kCos + fx * kSin;
      const float my = remainder_fast(v, pitch, inv_pitch);
      if (my >= reach) continue;
      float u = fx * kCos - fy * kSin;
      // v is not negative, so the cast is floor.
      if (static_cast<std::int64_t>(v / pitch) % 2 != 0) u += tw / 2;
      float mx = remainder_fast(u, tw, inv_tw);
      if (mx < 0) mx += tw;
      const float s = sample_fast(mask, mx - shadow, my - shadow);
      const float t = sample_fast(mask, mx, my);
      if (!(s > 0) && !(t > 0)) continue;
      std::uint8_t* px = row + static_cast<std::size_t>(x) * 3;
      for (int c = 0; c < 3; ++c) {
        const float d = static_cast<float>(px[c]) * (1 - kShadowStrength * s);
        // Not negative: adding a half in double and truncating rounds halves up, exactly.
        const float value = ((255 - d) * kTextStrength) * t + d;
        const auto rounded = static_cast<std::int32_t>(static_cast<double>(value) + 0.5);
        px[c] = static_cast<std::uint8_t>(std::clamp(rounded, 0, 255));
      }
    }
  }
}

Result<fs::path> render_gallery_image(Library& lib, std::string_view asset_id, std::uint32_t size,
                                      const std::optional<std::string>& watermark) {
  fs::path source;
  if (auto view = render_view(lib, asset_id, size, true)) {
    source = std::move(*view);
  } else {
    auto thumb = render_thumbnail(lib, asset_id);
    if (!thumb) return fail(thumb.error());
    if (!*thumb) return fail(view.error());
    source = std::move(**thumb);
  }
  if (!watermark) return source;

  const fs::path dir = lib.thumbs_dir / "gallery";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(AppError::io(ec));
  const fs::path target = dir / gallery_cache_name(source, *watermark);
  if (fs::exists(target, ec)) return target;

  auto decoded = decode_image_file(source);
  if (!decoded) return fail(decoded.error());
  Image rgb = to_rgb(*decoded);
  apply_watermark(rgb, *watermark);
  auto jpeg = encode_jpeg(rgb, 75);
  if (!jpeg) return fail(jpeg.error());
  if (auto w = write_file_atomic(target, *jpeg); !w) return fail(AppError::image(describe_app_error(w.error())));
  return target;
}

}  // namespace pellix
