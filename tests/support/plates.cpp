/*
 * Draws number plates onto a darkened photo_like_image. Each plate is a flat light rectangle, on
 * which a text mask of its number is rendered, shrunk when too wide, centred by its inked area and
 * blended in as dark ink. Plates are drawn in order, so a later one covers an earlier one where
 * they overlap.
 */
#include "support/plates.h"

#include <algorithm>
#include <cmath>

#include "support/image_fixtures.h"
#include "text/text_mask.h"

namespace pellix::test {
namespace {

constexpr std::uint8_t kPlateLevel = 236;
constexpr std::uint8_t kInkLevel = 24;

struct InkBox {
  std::uint32_t x0, y0, x1, y1;  // inclusive
};

// Starts inverted, so the first inked pixel sets all four sides.
InkBox ink_box(const TextMask& m) {
  InkBox b{m.width, m.height, 0, 0};
  for (std::uint32_t y = 0; y < m.height; ++y)
    for (std::uint32_t x = 0; x < m.width; ++x)
      if (m.at(x, y) > 0) {
        b.x0 = std::min(b.x0, x);
        b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x);
        b.y1 = std::max(b.y1, y);
      }
  return b;
}

}  // namespace

Image draw_plate_photo(std::uint32_t w, std::uint32_t h, const std::vector<Plate>& plates, std::uint32_t seed) {
  // Textured ground, squeezed into 0..150 so nothing of it reads as light.
  Image img = photo_like_image(w, h, seed);
  // Scales 255 to 150 and 128 to 75.
  for (auto& v : img.pixels) v = static_cast<std::uint8_t>(v * 150 / 255);
  for (const Plate& p : plates) {
    for (std::uint32_t y = p.y; y < std::min(h, p.y + p.h); ++y)
      for (std::uint32_t x = p.x; x < std::min(w, p.x + p.w); ++x)
        for (int c = 0; c < 3; ++c) img.row(y)[x * 3 + c] = kPlateLevel;
    // Digits take about 60 % of the pixel size; aim at 40 % of the plate height.
    float size = 0.4f * static_cast<float>(p.h) / 0.6f;
    TextMask mask = render_text_mask(p.number, size);
    InkBox ink = ink_box(mask);
    const float too_wide = static_cast<float>(ink.x1 - ink.x0 + 1) / (0.5f * static_cast<float>(p.w));
    if (too_wide > 1.0f) {
      // Ink may fill half the plate's width: 120 pixels on a plate of 160 gives 1.5, and the size
      // is divided by that.
      size /= too_wide;
      mask = render_text_mask(p.number, size);
      ink = ink_box(mask);
    }
    // Signed, because a mask larger than its surroundings can start left of or above the photo.
    const std::int64_t ox = std::int64_t{p.x} + p.w / 2 - (ink.x0 + ink.x1) / 2;
    const std::int64_t oy = std::int64_t{p.y} + p.h / 2 - (ink.y0 + ink.y1) / 2;
    for (std::uint32_t my = 0; my < mask.height; ++my) {
      for (std::uint32_t mx = 0; mx < mask.width; ++mx) {
        const std::int64_t x = ox + mx, y = oy + my;
        if (x < 0 || y < 0 || x >= w || y >= h) continue;
        const int a = mask.at(mx, my);
        std::uint8_t* px = img.row(static_cast<std::uint32_t>(y)) + x * 3;
        // Mask value 255 gives pure ink, 24; 128 on the plate gives 129.
        for (int c = 0; c < 3; ++c) px[c] = static_cast<std::uint8_t>((px[c] * (255 - a) + kInkLevel * a) / 255);
      }
    }
  }
  return img;
}

}  // namespace pellix::test
