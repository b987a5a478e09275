/*
 * Checks orientation, rotation, resizing and channel conversion of images, mostly on tiny pictures
 * whose results can be worked out by hand. The orientation test goes backwards: it builds the
 * picture as a camera would store it for an EXIF value, lets apply_orientation turn it and expects
 * the upright original byte for byte. The rotation test compares one transform with a combination
 * of others, and the resize tests pair exact values for short rows with properties, such as a kept
 * mean, for larger sizes.
 */
#include "image/image.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

namespace pellix {
namespace {

// A small image whose every pixel differs, so any misplaced pixel shows.
Image numbered(std::uint32_t w, std::uint32_t h, std::uint32_t channels = 1) {
  // Byte i holds i * 7 + 3 modulo 256, so a 3 × 2 grey image reads 3, 10, 17 / 24, 31, 38. As 7 is
  // odd, a value comes back only after 256 bytes; larger images do repeat, which suits tests that
  // look at their size alone.
  Image img(w, h, channels);
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return img;
}

const std::uint8_t* px(const Image& img, std::uint32_t x, std::uint32_t y) {
  // The cast comes before the multiplication so that the byte offset is computed in std::size_t.
  return img.row(y) + static_cast<std::size_t>(x) * img.channels;
}

// How a camera stores an upright picture U (W × H) for each EXIF orientation,
// written from the standard's meaning of the value: stored(x, y) = U(f(x, y)).
struct StoredLayout {
  int orientation;
  bool swapped;  // stored picture is H × W
  // For orientation 6 with W = 3 and H = 2 the stored picture is 2 × 3, and its pixel (0, 2) comes
  // from (3 - 1 - 2, 0) = (0, 0) of U.
  std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t)>
      upright_of;  // (x, y, W, H) -> coordinates in U
};

TEST(ImageOrientation, EveryExifValueTurnsTheStoredPictureUpright) {
  const std::vector<StoredLayout> layouts = {
      {1, false, [](auto x, auto y, auto, auto) { return std::pair{x, y}; }},
      {2, false, [](auto x, auto y, auto W, auto) { return std::pair{W - 1 - x, y}; }},
      {3, false, [](auto x, auto y, auto W, auto H) { return std::pair{W - 1 - x, H - 1 - y}; }},
      {4, false, [](auto x, auto y, auto, auto H) { return std::pair{x, H - 1 - y}; }},
      {5, true, [](auto x, auto y, auto, auto) { return std::pair{y, x}; }},
      {6, true, [](auto x, auto y, auto W, auto) { return std::pair{W - 1 - y, x}; }},
      {7, true, [](auto x, auto y, auto W, auto H) { return std::pair{W - 1 - y, H - 1 - x}; }},
      {8, true, [](auto x, auto y, auto, auto H) { return std::pair{y, H - 1 - x}; }},
  };
  for (const std::uint32_t channels : {1u, 3u}) {
    // Unequal sides make a missed swap of width and height show, and the three-channel round shows
    // whether a pixel's bytes move together and in order.
    const Image upright = numbered(3, 2, channels);
    const std::uint32_t W = upright.width, H = upright.height;
    for (const auto& l : layouts) {
      SCOPED_TRACE(testing::Message() << "orientation " << l.orientation << ", channels " << channels);
      Image stored(l.swapped ? H : W, l.swapped ? W : H, channels);
      for (std::uint32_t y = 0; y < stored.height; ++y) {
        for (std::uint32_t x = 0; x < stored.width; ++x) {
          const auto [ux, uy] = l.upright_of(x, y, W, H);
          std::copy_n(px(upright, ux, uy), channels, stored.row(y) + x * channels);
        }
      }
      const Image out = apply_orientation(stored, l.orientation);
      EXPECT_EQ(out.width, W);
      EXPECT_EQ(out.height, H);
      EXPECT_EQ(out.pixels, upright.pixels);
    }
  }
}

TEST(ImageOrientation, ValuesOutsideTheTableLeaveTheImageAlone) {
  const Image img = numbered(3, 2);
  // The first two values border the valid range 1 to 8.
  for (const int o : {0, 9, -1, 65535}) {
    const Image out = apply_orientation(img, o);
    EXPECT_EQ(out.width, 3u);
    EXPECT_EQ(out.pixels, img.pixels) << o;
  }
}

TEST(ImageTransforms, QuarterTurnsAreClockwiseAndCompose) {
  const Image img = numbered(3, 2);
  const Image r90 = rotate90(img);
  ASSERT_EQ(r90.width, 2u);
  ASSERT_EQ(r90.height, 3u);
  // Clockwise: the bottom-left pixel comes to the top-left.
  EXPECT_EQ(*px(r90, 0, 0), *px(img, 0, 1));
  // img reads 3, 10, 17 / 24, 31, 38, so r90 must read 24, 3 / 31, 10 / 38, 17.
  EXPECT_EQ(*px(r90, 1, 0), *px(img, 0, 0));
  EXPECT_EQ(rotate90(r90).pixels, rotate180(img).pixels);
  EXPECT_EQ(rotate270(img).pixels, rotate90(rotate180(img)).pixels);
  EXPECT_EQ(flip_horizontal(flip_horizontal(img)).pixels, img.pixels);
  // Mirroring both axes sends (x, y) to (W - 1 - x, H - 1 - y), which is the half turn.
  EXPECT_EQ(flip_vertical(flip_horizontal(img)).pixels, rotate180(img).pixels);
}

TEST(ImageResize, LinearInterpolationWhenEnlarging) {
  Image img(2, 1, 1);
  img.pixels = {0, 255};
  // The source centres are at 0.5 and 1.5. The output at 0.75 weighs them 0.75 and 0.25, giving
  // 63.75, hence 64; the ones at 0.25 and 1.75 reach a single source pixel and keep its value.
  const Image out = resize_triangle(img, 4, 1);
  // Half-pixel centres: outputs sit at 0.25, 0.75, 1.25, 1.75 source pixels.
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{0, 64, 191, 255}));
}

TEST(ImageResize, SupportWidensWithTheReduction) {
  Image img(4, 1, 1);
  img.pixels = {0, 100, 200, 255};
  // The first output is (0.75 * 0 + 0.75 * 100 + 0.25 * 200) / 1.75 = 71.4, the second (0.25 * 100
  // + 0.75 * 200 + 0.75 * 255) / 1.75 = 209.3.
  const Image out = resize_triangle(img, 2, 1);
  // At factor 2 each output takes three source pixels with weights
  // 0.75, 0.75, 0.25 (normalised); a fixed 1-pixel support would give 50, 227.
  EXPECT_EQ(out.pixels, (std::vector<std::uint8_t>{71, 209}));
  // The same holds along the vertical axis.
  Image col(1, 4, 1);
  col.pixels = img.pixels;
  EXPECT_EQ(resize_triangle(col, 1, 2).pixels, out.pixels);
}

TEST(ImageResize, ExactSizesUniformStaysUniformAndMeanIsKept) {
  struct Case { std::uint32_t sw, sh, dw, dh; };
  for (const Case c : {Case{100, 75, 37, 29}, Case{1000, 10, 512, 5}, Case{7, 3, 50, 20}, Case{64, 64, 1, 1},
                       Case{10000, 10, 512, 1}, Case{5, 400, 3, 11}}) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh << " -> " << c.dw << "x" << c.dh);
    Image flat(c.sw, c.sh, 3);
    // A flat picture keeps its value only if the weights of each output add up to one, also at the
    // borders, where part of the support falls outside the image.
    std::fill(flat.pixels.begin(), flat.pixels.end(), 173);
    const Image f = resize_triangle(flat, c.dw, c.dh);
    ASSERT_EQ(f.width, c.dw);
    ASSERT_EQ(f.height, c.dh);
    ASSERT_EQ(f.pixels.size(), std::size_t{c.dw} * c.dh * 3);
    EXPECT_TRUE(std::all_of(f.pixels.begin(), f.pixels.end(), [](auto v) { return v == 173; }));

    // A horizontal ramp with noise: the mean survives the resampling.
    Image ramp(c.sw, c.sh, 1);
    for (std::uint32_t y = 0; y < c.sh; ++y) {
      for (std::uint32_t x = 0; x < c.sw; ++x) {
        // The ramp stays below 200 and the noise below 40, so the sum is at most 238 and does not
        // wrap in a byte.
        ramp.row(y)[x] = static_cast<std::uint8_t>(x * 200 / c.sw + ((x * 31 + y * 17) % 40));
      }
    }
    const Image r = resize_triangle(ramp, c.dw, c.dh);
    const auto mean = [](const Image& i) {
      return std::accumulate(i.pixels.begin(), i.pixels.end(), 0.0) / static_cast<double>(i.pixels.size());
    };
    // The single output of the 64 × 64 to 1 × 1 case weighs the centre more than the borders, so
    // its mean may stray further.
    EXPECT_NEAR(mean(r), mean(ramp), c.dw * c.dh < 4 ? 6.0 : 2.5);
  }
}

TEST(ImageResize, FitKeepsProportionsAndMayEnlarge) {
  const Image img = numbered(1601, 1200);
  // The width limits the scale to 1600 / 1601, and 1200 times that is 1199.25.
  const Image down = resize_fit(img, 1600, 1600);
  EXPECT_EQ(down.width, 1600u);
  EXPECT_EQ(down.height, 1199u);
  // The scale is the smaller of 90 / 30 = 3 and 90 / 20 = 4.5.
  const Image up = resize_fit(numbered(30, 20), 90, 90);
  EXPECT_EQ(up.width, 90u);
  EXPECT_EQ(up.height, 60u);
  const Image thin = resize_fit(numbered(1000, 1), 10, 10);
  EXPECT_EQ(thin.width, 10u);
  EXPECT_EQ(thin.height, 1u);  // 0.01 rounds to 0 and is raised to 1
}

TEST(ImageConvert, GreyIsRec601LumaAndAlphaIsDropped) {
  Image rgba(4, 1, 4);
  // The alpha bytes 9 and 0 would darken the results if they were multiplied in.
  rgba.pixels = {255, 0, 0, 9, 0, 255, 0, 9, 0, 0, 255, 9, 10, 200, 90, 0};
  const Image g = to_grey(rgba);
  ASSERT_EQ(g.channels, 1u);
  // 0.299, 0.587, 0.114 of 255; 0.299*10 + 0.587*200 + 0.114*90 = 130.65.
  EXPECT_EQ(g.pixels, (std::vector<std::uint8_t>{76, 150, 29, 131}));

  const Image rgb = to_rgb(rgba);
  ASSERT_EQ(rgb.channels, 3u);
  EXPECT_EQ(rgb.pixels, (std::vector<std::uint8_t>{255, 0, 0, 0, 255, 0, 0, 0, 255, 10, 200, 90}));

  Image ga(2, 1, 2);
  // With two channels the first is grey and the second alpha; grey passes through unweighted and
  // is repeated three times for RGB.
  ga.pixels = {7, 255, 200, 0};
  EXPECT_EQ(to_grey(ga).pixels, (std::vector<std::uint8_t>{7, 200}));
  EXPECT_EQ(to_rgb(ga).pixels, (std::vector<std::uint8_t>{7, 7, 7, 200, 200, 200}));
}

}  // namespace
}  // namespace pellix
