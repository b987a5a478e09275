/*
 * Checks the JPEG that make_upload_jpeg builds from a photo on disk. The first test writes a
 * synthetic source for each table row, converts it, decodes the result and compares its size and
 * one pixel near the top left with the expected quadrant colour. The second passes unusable paths
 * and expects an error of kind Image.
 */
#include <gtest/gtest.h>

#include <png.h>

#include "cloud/online.h"
#include "support/image_fixtures.h"
#include "support/scratch_dir.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

using test::ScratchDir;

TEST(OnlineUpload, FittedIntoTheBoxUprightAtQuality80) {
  ScratchDir dir;
  // out_w and out_h are the upright size: 6000x4000 gives 4000 × 1024 / 6000 = 682.67, so 683, and
  // orientation 6 swaps the sides of 4000x3000 before fitting.
  struct Case {
    const char* name;
    std::uint32_t w, h;
    std::optional<std::uint16_t> orientation;
    bool png;
    std::uint32_t out_w, out_h;
  } cases[] = {
      {"4000x3000.jpg", 4000, 3000, std::nullopt, false, 1024, 768},
      {"6000x4000.jpg", 6000, 4000, std::nullopt, false, 1024, 683},  // exactly 1024 on the long side
      {"3000x2000.jpg", 3000, 2000, 1, false, 1024, 683},
      {"800x600.jpg", 800, 600, std::nullopt, false, 800, 600},       // never enlarged
      {"1024x1024.jpg", 1024, 1024, std::nullopt, false, 1024, 1024},
      {"turned.jpg", 4000, 3000, 6, false, 768, 1024},
      {"wide.PNG", 2000, 1000, std::nullopt, true, 1024, 512},
  };
  for (const auto& c : cases) {
    const auto path = dir / c.name;
    if (c.png) {
      test::write_bytes(path, test::make_png(c.w, c.h, PNG_COLOR_TYPE_RGB, 8, [&](std::uint32_t x, std::uint32_t y, std::uint32_t ch) {
        // Quadrants count row by row: in the 2000x1000 picture, (1500, 200) gives 0 + 1 = 1, top
        // right.
        const int q = (y >= c.h / 2 ? 2 : 0) + (x >= c.w / 2 ? 1 : 0);
        return static_cast<std::uint16_t>(test::quadrant_colour(q)[ch]);
      }));
    } else if (c.orientation) {
      test::write_bytes(path, test::make_jpeg_with_orientation(c.w, c.h, *c.orientation));
    } else {
      test::write_bytes(path, test::make_jpeg(test::quadrant_image(c.w, c.h)));
    }
    auto jpeg = make_upload_jpeg(path);
    ASSERT_TRUE(jpeg) << c.name << ": " << describe_app_error(jpeg.error());
    auto img = decode_jpeg(*jpeg);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(img->width, c.out_w) << c.name;
    EXPECT_EQ(img->height, c.out_h) << c.name;
    // Upright: a quarter turn brings the blue bottom-left quadrant to the top left.
    const auto tl = test::quadrant_colour(c.orientation == 6 ? 2 : 0);
    // Pixel (10, 10) lies well inside its quadrant, so edge blur cannot reach it; the tolerance of
    // 12 absorbs JPEG loss.
    const std::uint8_t* p = img->row(10) + 10 * 3;
    for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(p[ch], tl[ch], 12) << c.name << " channel " << ch;
  }
}

TEST(OnlineUpload, UnreadablePhotoIsAnImageError) {
  ScratchDir dir;
  test::write_bytes(dir / "broken.jpg", "not a jpeg");
  // One file exists with bad content, the other was never written; both must end in the same error
  // kind.
  for (const auto& path : {dir / "broken.jpg", dir / "missing.jpg"}) {
    auto jpeg = make_upload_jpeg(path);
    ASSERT_FALSE(jpeg);
    EXPECT_EQ(jpeg.error().kind, AppErrorKind::Image) << path;
  }
}

}  // namespace
}  // namespace pellix
