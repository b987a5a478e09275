#include <gtest/gtest.h>

#include <vector>

#include "recognize/tesseract.h"

namespace pellix {
namespace {

struct Rect {
  std::uint32_t x, y, w, h;
};

// A black grey image with white rectangles.
Image with_rects(std::uint32_t w, std::uint32_t h, const std::vector<Rect>& rects, std::uint32_t channels = 1) {
  Image img(w, h, channels);
  for (const Rect& r : rects)
    for (std::uint32_t y = r.y; y < r.y + r.h; ++y)
      for (std::uint32_t x = r.x; x < r.x + r.w; ++x)
        for (std::uint32_t c = 0; c < channels; ++c) img.row(y)[x * channels + c] = 255;
  return img;
}

// On a 320-wide image the analysis copy is the image itself, so a component's
// box is the rectangle drawn, and a region is (x, y, w + 1, h + 1).
TEST(BrightRegions, SizeFillAndRatioLimits) {
  struct Case {
    const char* name;
    std::vector<Rect> rects;
    bool found;
  } cases[] = {
      {"40 x 20 plate", {{50, 50, 40, 20}}, true},
      {"30 x 5 is too low", {{50, 50, 30, 5}}, false},
      {"12 x 6 is high enough", {{50, 50, 12, 6}}, true},
      {"8 x 8 is too square", {{50, 50, 8, 8}}, false},
      {"8 x 6 is wide enough", {{50, 50, 8, 6}}, true},
      {"7 x 6 is too narrow", {{50, 50, 7, 6}}, false},
      {"70 x 10 is too long", {{50, 50, 70, 10}}, false},
      {"60 x 10 is ratio 6", {{50, 50, 60, 10}}, true},
      {"61 x 10 passes 6", {{50, 50, 61, 10}}, false},
      {"23 x 20 is ratio 1.15", {{50, 50, 23, 20}}, true},
      {"22 x 20 is below 1.15", {{50, 50, 22, 20}}, false},
      // A 40 x 20 frame two pixels thick fills 224 / 800 of its box.
      {"hollow frame", {{50, 50, 40, 2}, {50, 68, 40, 2}, {50, 52, 2, 16}, {88, 52, 2, 16}}, false},
      // An 8 x 6 frame (24 pixels) with 5 or 6 more inside: 29 and 30 pixels.
      {"29 pixels", {{50, 50, 8, 1}, {50, 55, 8, 1}, {50, 51, 1, 4}, {57, 51, 1, 4}, {51, 52, 5, 1}}, false},
      {"30 pixels", {{50, 50, 8, 1}, {50, 55, 8, 1}, {50, 51, 1, 4}, {57, 51, 1, 4}, {51, 52, 6, 1}}, true},
  };
  for (const auto& c : cases) {
    const auto regions = find_bright_regions(with_rects(320, 240, c.rects));
    ASSERT_EQ(regions.size(), c.found ? 1u : 0u) << c.name;
    if (c.found) {
      // The first rectangle gives the box's top left corner and, for solid ones, its size.
      EXPECT_EQ(regions[0].left, 50) << c.name;
      EXPECT_EQ(regions[0].top, 50) << c.name;
      if (c.rects.size() == 1) {
        EXPECT_EQ(regions[0].width, static_cast<std::int32_t>(c.rects[0].w) + 1) << c.name;
        EXPECT_EQ(regions[0].height, static_cast<std::int32_t>(c.rects[0].h) + 1) << c.name;
      }
    }
  }
}

TEST(BrightRegions, FourConnectedComponentsInRasterOrder) {
  // Two 20 x 10 plates touching only at a corner stay two regions (joined
  // diagonally they would fill half of a 40 x 20 box). The lower one starts
  // further left but is found second.
  const auto regions = find_bright_regions(with_rects(320, 240, {{120, 100, 20, 10}, {100, 110, 20, 10}}));
  ASSERT_EQ(regions.size(), 2u);
  EXPECT_EQ(regions[0], (BrightRegion{120, 100, 21, 11}));
  EXPECT_EQ(regions[1], (BrightRegion{100, 110, 21, 11}));
}

TEST(BrightRegions, MapBackFromTheAnalysisCopy) {
  // 4000 x 3000 gives a 320 x 240 copy and factors 12.5: the plate at
  // 1000..1499 x 1000..1249 covers copy columns 80..119 and rows 80..99.
  const auto regions = find_bright_regions(with_rects(4000, 3000, {{1000, 1000, 500, 250}}, 3));
  ASSERT_EQ(regions.size(), 1u);
  EXPECT_EQ(regions[0], (BrightRegion{1000, 1000, 501, 251}));
  // A tall photo: 1000 x 3000 gives a 320 x 960 copy.
  const auto tall = find_bright_regions(with_rects(1000, 3000, {{250, 1000, 125, 50}}));
  ASSERT_EQ(tall.size(), 1u);
  EXPECT_EQ(tall[0], (BrightRegion{250, 1000, 126, 51}));
  EXPECT_TRUE(find_bright_regions(Image()).empty());
}

TEST(BrightRegions, CropInsetAndClamp) {
  struct Case {
    BrightRegion region;
    std::optional<OcrBox> crop;
  } cases[] = {
      {{0, 0, 40, 20}, OcrBox{7, 3, 26, 14}},       // dx 7, dy 3
      {{0, 0, 30, 15}, OcrBox{0, 0, 30, 15}},       // dy 2 leaves 11 rows: whole region
      {{10, 10, 16, 16}, OcrBox{12, 12, 12, 12}},   // dx = dy = 2 exactly leaves 12
      {{100, 20, 50, 50}, OcrBox{109, 29, 32, 32}},   // 18 % of 50 is exactly 9
      {{-10, -10, 40, 20}, OcrBox{0, 0, 23, 7}},    // clamped at the top left
      {{190, 90, 40, 20}, OcrBox{197, 93, 3, 7}},   // clamped at 200 x 100
      {{300, 300, 40, 20}, std::nullopt},           // outside the photo
      {{-60, 10, 40, 20}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(region_crop_box(c.region, 200, 100), c.crop)
        << c.region.left << "," << c.region.top << " " << c.region.width << "x" << c.region.height;
  }
}

TEST(BrightRegions, NearEdgeBands) {
  // 1000 x 1000: x below 80 or above 920, y below 120 or above 880.
  EXPECT_TRUE(near_photo_edge(79.5, 500, 1000, 1000));
  EXPECT_FALSE(near_photo_edge(80, 500, 1000, 1000));
  EXPECT_FALSE(near_photo_edge(920, 120, 1000, 1000));
  EXPECT_TRUE(near_photo_edge(920.5, 500, 1000, 1000));
  EXPECT_TRUE(near_photo_edge(500, 119, 1000, 1000));
  EXPECT_TRUE(near_photo_edge(500, 881, 1000, 1000));
}

}  // namespace
}  // namespace pellix
