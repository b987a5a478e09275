#include <gtest/gtest.h>

#include <vector>

#include "image/image.h"

namespace pellix {
namespace {

Image grey(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> px) {
  Image img(w, h, 1);
  img.pixels = std::move(px);
  return img;
}

// Normalised Gaussian weights for sigma 1.2 (radius 4), offsets 0…4:
// 0.33249, 0.23495, 0.08291, 0.01461, 0.00129. One side of the kernel past
// offset 0 sums to 0.33376, past 1 to 0.09880, past 2 to 0.01589.
TEST(UnsharpMask, StepEdge) {
  struct Case {
    std::uint8_t low, high;
    int threshold;
    std::vector<std::uint8_t> expect;
  };
  const Case cases[] = {
      // Blurred: 50, 52, 65, 100 | 150, 185, 198, 200.
      {50, 200, 3, {50, 50, 35, 0, 250, 215, 200, 200}},
      {50, 200, 1, {50, 48, 35, 0, 250, 215, 202, 200}},
      // Blurred: 40, 43, 57, 97 | 153, 193, 207, 210. |d| = 3 at the second
      // pixels stays at threshold 3; the inner pair clamps to 0 and 255.
      {40, 210, 3, {40, 40, 23, 0, 255, 227, 210, 210}},
      {40, 210, 2, {40, 37, 23, 0, 255, 227, 213, 210}},
      {40, 210, 17, {40, 40, 40, 0, 255, 210, 210, 210}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> row(8, c.high);
    std::fill(row.begin(), row.begin() + 4, c.low);
    const Image across = unsharp_mask(grey(8, 1, row), 1.2f, c.threshold);
    EXPECT_EQ(across.pixels, c.expect) << int(c.low) << "/" << int(c.high) << " t" << c.threshold;
    // The same edge running down a column goes through the vertical pass.
    const Image down = unsharp_mask(grey(1, 8, row), 1.2f, c.threshold);
    EXPECT_EQ(down.pixels, c.expect) << "column, t" << c.threshold;
  }
}

TEST(UnsharpMask, FlatImagesStayFlat) {
  for (std::uint8_t v : {0, 1, 77, 128, 254, 255}) {
    Image img(7, 5, 3);
    for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
      img.pixels[i] = v;
      img.pixels[i + 1] = static_cast<std::uint8_t>(255 - v);
      img.pixels[i + 2] = 200;
    }
    const Image out = unsharp_mask(img, 1.2f, 0);
    EXPECT_EQ(out.pixels, img.pixels) << int(v);
    EXPECT_EQ(out.channels, 3u);
  }
}

// A dot of 200 on 100: the blur is the product of the two passes' weights.
TEST(UnsharpMask, DotInTheMiddleAndInTheCorner) {
  std::vector<std::uint8_t> px(81, 100);
  px[4 * 9 + 4] = 200;
  const Image mid = unsharp_mask(grey(9, 9, px), 1.2f, 3);
  std::vector<std::uint8_t> expect(81, 100);
  expect[4 * 9 + 4] = 255;  // blurred 111
  for (int i : {3 * 9 + 4, 5 * 9 + 4, 4 * 9 + 3, 4 * 9 + 5}) expect[static_cast<std::size_t>(i)] = 92;  // 108
  for (int i : {3 * 9 + 3, 3 * 9 + 5, 5 * 9 + 3, 5 * 9 + 5}) expect[static_cast<std::size_t>(i)] = 94;  // 106
  EXPECT_EQ(mid.pixels, expect);

  // At the corner the clamped edge repeats the dot into the taps beyond it.
  std::fill(px.begin(), px.end(), 100);
  px[0] = 200;
  const Image corner = unsharp_mask(grey(9, 9, px), 1.2f, 3);
  std::fill(expect.begin(), expect.end(), 100);
  expect[0] = 255;        // blurred 144
  expect[1] = 78;         // 122
  expect[9] = 78;
  expect[10] = 89;        // 111
  expect[2] = 93;         // 107
  expect[18] = 93;
  EXPECT_EQ(corner.pixels, expect);
}

TEST(UnsharpMask, ChannelsAreIndependent) {
  // Red carries the edge, green is flat, blue carries the reversed edge.
  Image img(8, 1, 3);
  for (std::uint32_t x = 0; x < 8; ++x) {
    img.pixels[x * 3] = x < 4 ? 50 : 200;
    img.pixels[x * 3 + 1] = 77;
    img.pixels[x * 3 + 2] = x < 4 ? 200 : 50;
  }
  const Image out = unsharp_mask(img, 1.2f, 3);
  const std::uint8_t red[] = {50, 50, 35, 0, 250, 215, 200, 200};
  for (std::uint32_t x = 0; x < 8; ++x) {
    EXPECT_EQ(out.pixels[x * 3], red[x]) << x;
    EXPECT_EQ(out.pixels[x * 3 + 1], 77) << x;
    EXPECT_EQ(out.pixels[x * 3 + 2], red[7 - x]) << x;
  }
}

TEST(UnsharpMask, DegenerateInputs) {
  EXPECT_TRUE(unsharp_mask(Image(0, 0, 3), 1.2f, 3).pixels.empty());
  const Image img = grey(3, 1, {0, 255, 0});
  EXPECT_EQ(unsharp_mask(img, 0.0f, 0).pixels, img.pixels);
  const Image single = unsharp_mask(grey(1, 1, {90}), 1.2f, 0);
  EXPECT_EQ(single.pixels, (std::vector<std::uint8_t>{90}));
}

}  // namespace
}  // namespace pellix
