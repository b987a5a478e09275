/*
 * Checks that the raw bridge turns DNG bytes into an RGB bitmap, halves the size when min_dim
 * allows it, and reports failure without writing its outputs. Each decode goes through develop()
 * into a Developed, which owns the bitmap and frees it at scope end.
 */
#include "raw/raw.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/image_fixtures.h"

namespace pellix {
namespace {

struct Developed {
  RawBitmap* bmp = nullptr;
  // Seven matches no expected size, so a failed decode that still wrote its outputs would show.
  std::uint32_t w = 7, h = 7;
  const std::uint8_t* px = nullptr;
  ~Developed() { raw_image_free(bmp); }
};

void develop(Developed& d, const std::string& file, std::uint32_t min_dim) {
  d.bmp = raw_decode_rgb8(reinterpret_cast<const std::uint8_t*>(file.data()), file.size(), min_dim, &d.w, &d.h,
                          &d.px);
}

TEST(RawBridge, DevelopsAnUncompressedDngToRgb) {
  Developed d;
  develop(d, test::make_dng(64, 48), 512);
  ASSERT_NE(d.bmp, nullptr);
  EXPECT_EQ(d.w, 64u);
  EXPECT_EQ(d.h, 48u);
  EXPECT_EQ(d.bmp->width, d.w);
  EXPECT_EQ(d.bmp->height, d.h);
  // The pixels belong to the bitmap, so d.px dies with d.bmp.
  EXPECT_EQ(d.px, d.bmp->pixels);
  // The fixture's left half is six times brighter than its right half.
  const auto luma_at = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = d.px + (static_cast<std::size_t>(y) * d.w + x) * 3;
    return p[0] + p[1] + p[2];
  };
  EXPECT_GT(luma_at(10, 24), luma_at(54, 24) + 100);
}

TEST(RawBridge, HalfSizeOnlyWhenHalfTheLargerSideReachesMinDim) {
  struct Case { std::uint32_t w, h, min_dim, out_w, out_h; };
  // Half of 64 is 32, which meets 32 but not 33. Half of 4094 is 2047, one short of 2048, so that
  // image stays full size.
  for (const Case c : {Case{64, 48, 32, 32, 24}, Case{64, 48, 33, 64, 48}, Case{48, 64, 32, 24, 32},
                       Case{4096, 32, 2048, 2048, 16}, Case{4094, 32, 2048, 4094, 32}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " min " << c.min_dim);
    Developed d;
    develop(d, test::make_dng(c.w, c.h), c.min_dim);
    ASSERT_NE(d.bmp, nullptr);
    EXPECT_EQ(d.w, c.out_w);
    EXPECT_EQ(d.h, c.out_h);
  }
}

TEST(RawBridge, FailuresAnswerNullAndLeaveOutputsUntouched) {
  const std::string jpeg = test::make_jpeg(test::quadrant_image(64, 48));
  for (const std::string& bytes : {std::string(), std::string("ab"), std::string(1000, '\0'),
                                   test::make_fake_raw({jpeg}, 6), test::make_dng(64, 48).substr(0, 400)}) {
    Developed d;
    develop(d, bytes, 16);
    EXPECT_EQ(d.bmp, nullptr) << bytes.size();
    EXPECT_EQ(d.w, 7u);
    EXPECT_EQ(d.h, 7u);
    EXPECT_EQ(d.px, nullptr);
  }
  // Developed relies on this after a failed decode, when its destructor passes a null bitmap.
  raw_image_free(nullptr);
}

}  // namespace
}  // namespace pellix
