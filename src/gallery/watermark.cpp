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

float sample_mask_bilinear(const TextMask& mask, float x, float y) {
  if (x < 0 || y < 0 || x >= static_cast<float>(mask.width) - 1 || y >= static_cast<float>(mask.height) - 1)
    return 0;
  const float x0 = std::floor(x), y0 = std::floor(y);
  const float fx = x - x0, fy = y - y0;
  const auto ix = static_cast<std::uint32_t>(x0), iy = static_cast<std::uint32_t>(y0);
  const float tl = mask.at(ix, iy) / 255.0f, tr = mask.at(ix + 1, iy) / 255.0f;
  const float bl = mask.at(ix, iy + 1) / 255.0f, br = mask.at(ix + 1, iy + 1) / 255.0f;
  return (1 - fy) * ((1 - fx) * tl + fx * tr) + fy * ((1 - fx) * bl + fx * br);
}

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
  for (std::uint32_t y = 0; y < rgb.height; ++y) {
    std::uint8_t* row = rgb.row(y);
    const float fy = static_cast<float>(y);
    for (std::uint32_t x = 0; x < rgb.width; ++x) {
      const float fx = static_cast<float>(x);
      const float v = fy * kCos + fx * kSin;
      const float my = std::fmod(v, pitch);
      if (my >= reach) continue;
      float u = fx * kCos - fy * kSin;
      if (static_cast<std::int64_t>(std::floor(v / pitch)) % 2 != 0) u += tw / 2;
      float mx = std::fmod(u, tw);
      if (mx < 0) mx += tw;
      const float s = sample_mask_bilinear(mask, mx - shadow, my - shadow);
      const float t = sample_mask_bilinear(mask, mx, my);
      if (!(s > 0) && !(t > 0)) continue;
      std::uint8_t* px = row + static_cast<std::size_t>(x) * 3;
      for (int c = 0; c < 3; ++c) {
        const float d = static_cast<float>(px[c]) * (1 - kShadowStrength * s);
        const float value = std::round(((255 - d) * kTextStrength) * t + d);
        px[c] = static_cast<std::uint8_t>(std::clamp(value, 0.0f, 255.0f));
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
