#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "edit/looks.h"

namespace pellix {
namespace {

using Rgb = std::array<std::uint8_t, 3>;

Image rgb_row(const std::vector<Rgb>& px) {
  Image img(static_cast<std::uint32_t>(px.size()), 1, 3);
  for (std::size_t i = 0; i < px.size(); ++i) {
    for (std::size_t c = 0; c < 3; ++c) img.pixels[i * 3 + c] = px[i][c];
  }
  return img;
}

Image grey_rgb_row(const std::vector<std::uint8_t>& levels) {
  std::vector<Rgb> px;
  for (auto v : levels) px.push_back({v, v, v});
  return rgb_row(px);
}

Image uniform(std::uint32_t w, std::uint32_t h, std::uint32_t channels, std::uint8_t v) {
  Image img(w, h, channels);
  std::fill(img.pixels.begin(), img.pixels.end(), v);
  return img;
}

std::vector<Rgb> pixels_of(const Image& img) {
  std::vector<Rgb> out;
  for (std::size_t i = 0; i + 2 < img.pixels.size(); i += 3) {
    out.push_back({img.pixels[i], img.pixels[i + 1], img.pixels[i + 2]});
  }
  return out;
}

const char* const kLooks[] = {"bw", "auto", "warm", "cool", "vivid", "sport"};

TEST(Looks, KnownNamesAreExactBytes) {
  for (const char* name : kLooks) EXPECT_TRUE(is_known_preset(name)) << name;
  for (const char* name : {"BW", " bw", "bw ", "Sport", "none", "", "orig", "bw\n", "vivid2"}) {
    EXPECT_FALSE(is_known_preset(name)) << '"' << name << '"';
  }
  EXPECT_FALSE(is_known_preset(std::string_view("bw\0", 3)));
}

TEST(Looks, UnknownNameGivesPlainRgbConversion) {
  Image grey(2, 1, 1);
  grey.pixels = {77, 200};
  Image rgba(1, 1, 4);
  rgba.pixels = {10, 20, 30, 0};
  for (const char* name : {"none", "BW", ""}) {
    const Image a = apply_preset(grey, name);
    EXPECT_EQ(a.channels, 3u);
    EXPECT_EQ(a.pixels, (std::vector<std::uint8_t>{77, 77, 77, 200, 200, 200}));
    const Image b = apply_preset(rgba, name);
    EXPECT_EQ(b.pixels, (std::vector<std::uint8_t>{10, 20, 30}));
  }
}

TEST(Looks, MeanLuma) {
  // (255,0,0) and (0,0,255): (54.213 + 18.411) / 2.
  EXPECT_NEAR(mean_luma(rgb_row({{255, 0, 0}, {0, 0, 255}})), 36.312f, 1e-4f);
  EXPECT_NEAR(mean_luma(rgb_row({{0, 255, 0}})), 182.376f, 1e-4f);
  EXPECT_EQ(mean_luma(Image(0, 0, 3)), 0.0f);
}

// Levels stretch on 400 grey pixels: the 0.5 % level is the 3rd darkest
// pixel (target floor(2.0) = 2) and the 99.5 % level the 2nd brightest
// (target 398).
TEST(Looks, StretchLevelsPercentiles) {
  struct Case {
    int dark, bright;  // pixels at 0 and at 255; the rest at 100
    Rgb expect;        // outputs for 0, 100, 255
  };
  const Case cases[] = {
      // L = 100, H = 100: black 50, white 177.5, gain 2 capped at 1.6.
      {2, 1, {0, 80, 255}},
      // L = 0: black 0, gain 255 / 177.5; 100 → 143.66.
      {3, 1, {0, 144, 255}},
      // H = 255: white 255, black 50, gain 255 / 205; 100 → 62.2.
      {2, 2, {0, 62, 255}},
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> levels(400, 100);
    for (int i = 0; i < c.dark; ++i) levels[static_cast<std::size_t>(i)] = 0;
    for (int i = 0; i < c.bright; ++i) levels[399 - static_cast<std::size_t>(i)] = 255;
    Image img = grey_rgb_row(levels);
    stretch_levels(img);
    EXPECT_EQ(img.pixels[0], c.expect[0]) << c.dark << "/" << c.bright;
    EXPECT_EQ(img.pixels[200 * 3], c.expect[1]) << c.dark << "/" << c.bright;
    EXPECT_EQ(img.pixels[399 * 3], c.expect[2]) << c.dark << "/" << c.bright;
  }
  // Uniform 128: black 64, white 191.5, gain 1.6 → 102.4. White: 127.5 × 1.6.
  for (auto [in, out] : {std::pair{128, 102}, {255, 204}, {0, 0}}) {
    Image img = uniform(3, 2, 3, static_cast<std::uint8_t>(in));
    stretch_levels(img);
    EXPECT_EQ(img.pixels, uniform(3, 2, 3, static_cast<std::uint8_t>(out)).pixels) << in;
  }
  // Two pixels of luma 50 and 200: black 25, white 227.5, gain 255 / 202.5.
  Image two = grey_rgb_row({50, 200});
  stretch_levels(two);
  EXPECT_EQ(two.pixels, (std::vector<std::uint8_t>{31, 31, 31, 220, 220, 220}));
}

TEST(Looks, ContrastRoundsHalvesAwayFromZeroAndClamps) {
  struct Case {
    float k;
    std::uint8_t in, out;
  };
  const Case cases[] = {
      {1.15f, 0, 0},     // −19.2
      {1.15f, 100, 96},  // 95.8
      {1.15f, 128, 128},
      {1.15f, 200, 211},  // 210.8
      {1.15f, 255, 255},  // 274.05
      {1.5f, 127, 127},   // 126.5
      {1.5f, 129, 130},   // 129.5
      {1.12f, 204, 213},  // 213.12
  };
  for (const Case& c : cases) {
    Image img = grey_rgb_row({c.in});
    adjust_contrast(img, c.k);
    EXPECT_EQ(img.pixels[0], c.out) << c.k << " " << int(c.in);
  }
}

TEST(Looks, SaturationAroundPixelLuma) {
  // Y of (200,100,50) = 42.52 + 71.52 + 3.61 = 117.65.
  struct Case {
    float k;
    Rgb in, out;
  };
  const Case cases[] = {
      {0.0f, {200, 100, 50}, {118, 118, 118}},
      {1.0f, {200, 100, 50}, {200, 100, 50}},
      {1.3f, {200, 100, 50}, {225, 95, 30}},  // 224.705, 94.705, 29.705
      {2.0f, {255, 0, 0}, {255, 0, 0}},       // 455.8 and −54.2 clamp
  };
  for (const Case& c : cases) {
    Image img = rgb_row({c.in});
    adjust_saturation(img, c.k);
    EXPECT_EQ(pixels_of(img)[0], c.out) << c.k;
  }
}

TEST(Looks, ToneTables) {
  const auto s = s_curve_lut(0.35f);
  // v = 85: x = 1/3, smoothstep 7/27, so (7/27 − 1/3) × 0.35 + 1/3 = 0.30741 → 78.39.
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[64], 56);   // 55.64
  EXPECT_EQ(s[85], 78);
  EXPECT_EQ(s[128], 128);  // 128.09
  EXPECT_EQ(s[192], 200);  // 200.40
  EXPECT_EQ(s[255], 255);
  const auto id = s_curve_lut(0.0f);
  const auto g1 = gamma_lut(1.0f);
  for (int v = 0; v < 256; ++v) {
    EXPECT_EQ(id[static_cast<std::size_t>(v)], v);
    EXPECT_EQ(g1[static_cast<std::size_t>(v)], v);
  }
  const auto g = gamma_lut(0.5f);
  EXPECT_EQ(g[0], 0);
  EXPECT_EQ(g[1], 16);    // sqrt(1/255) × 255 = 15.97
  EXPECT_EQ(g[64], 128);  // 127.75
  EXPECT_EQ(g[255], 255);
}

TEST(Looks, RestoreBrightness) {
  struct Case {
    std::vector<std::uint8_t> levels;
    float target;
    std::vector<std::uint8_t> expect;
  };
  const Case cases[] = {
      // (100/255)^g = 128/255 at g ≈ 0.736.
      {{100, 100}, 128.0f, {128, 128}},
      // Already bright enough: never darkens.
      {{150, 150}, 128.0f, {150, 150}},
      // A target of 254 or more is left alone.
      {{100, 100}, 254.0f, {100, 100}},
      // Out of reach: the exponent stays at its floor 0.05; 255 × 0.39216^0.05 = 243.3.
      {{100, 100}, 253.5f, {243, 243}},
      // Black stays black whatever the exponent; 200 → 255 × 0.78431^0.05 = 251.9.
      {{0, 200}, 128.0f, {0, 252}},
  };
  for (const Case& c : cases) {
    Image img = grey_rgb_row(c.levels);
    restore_brightness(img, c.target);
    std::vector<std::uint8_t> got;
    for (std::size_t i = 0; i < img.pixels.size(); i += 3) got.push_back(img.pixels[i]);
    EXPECT_EQ(got, c.expect) << c.target;
  }
}

// Whole looks on uniform images. Every expectation below follows from the
// step formulas; e.g. 255 under "vivid": stretch 204, contrast 213.12, and
// the target 255 is at least 254, so no gamma.
TEST(Looks, UniformImages) {
  struct Case {
    std::uint8_t level;
    const char* look;
    Rgb out;
  };
  const Case cases[] = {
      // Level 128: the stretch darkens to 102, the last step raises back.
      {128, "bw", {128, 128, 128}},
      {128, "vivid", {128, 128, 128}},
      {128, "sport", {128, 128, 128}},
      // warm: 102 → (108, 102, 95) → saturation (108, 102, 94) → gamma.
      {128, "warm", {133, 127, 120}},
      // cool: 102 → (97, 102, 108) → gamma.
      {128, "cool", {124, 129, 134}},
      // auto: levels skipped (hi − lo = 0), s-curve 128 → 128.
      {128, "auto", {128, 128, 128}},
      // Level 255: the targets are ≥ 254, so no gamma.
      {255, "bw", {215, 215, 215}},     // 204 → 215.4
      {255, "vivid", {213, 213, 213}},  // 204 → 213.12
      {255, "sport", {218, 218, 218}},  // 204 → 217.68
      {255, "warm", {217, 204, 189}},   // (216, 204, 190), Y 205.54, saturation
      {255, "cool", {194, 204, 216}},   // 193.8, 204, 216.24
      {255, "auto", {255, 255, 255}},
      // Dark "auto": s-curve 50 → 41, then raised to 50 + 60 × 0.35 = 71, not 110.
      {50, "auto", {71, 71, 71}},
      {50, "bw", {50, 50, 50}},
  };
  for (const Case& c : cases) {
    const Image out = apply_preset(uniform(4, 3, 3, c.level), c.look);
    ASSERT_EQ(out.width, 4u);
    ASSERT_EQ(out.height, 3u);
    ASSERT_EQ(out.channels, 3u);
    for (const Rgb& p : pixels_of(out)) {
      ASSERT_EQ(p, c.out) << int(c.level) << " " << c.look;
    }
  }
}

TEST(Looks, BlackAndEmptyImagesStayAsTheyAre) {
  for (const char* name : kLooks) {
    EXPECT_EQ(apply_preset(uniform(3, 3, 3, 0), name).pixels, uniform(3, 3, 3, 0).pixels) << name;
    const Image empty = apply_preset(Image(0, 0, 3), name);
    EXPECT_TRUE(empty.empty()) << name;
    EXPECT_TRUE(empty.pixels.empty()) << name;
  }
}

TEST(Looks, SmallImages) {
  struct Case {
    const char* look;
    std::vector<Rgb> in, out;
  };
  const Case cases[] = {
      // Lumas 117.65 and 37.19: black 18.5, white 186.5, gain 255 / 168 →
      // (255,124,48), (2,33,63); grey 146 and 29; contrast 149 and 14. The
      // mean 81.5 is above the input's 77.4, so no gamma.
      {"bw", {{200, 100, 50}, {20, 40, 60}}, {{149, 149, 149}, {14, 14, 14}}},
      // auto levels: lo 50, hi 200, gain 1.7, offset −50 → 0, 85, 255; s-curve
      // 85 → 78; target 116.67 from the mean (0 + 78 + 255) / 3 = 111:
      // 255 × (78/255)^g = 95.
      {"auto",
       {{50, 50, 50}, {100, 100, 100}, {200, 200, 200}},
       {{0, 0, 0}, {95, 95, 95}, {255, 255, 255}}},
      // stretch → 31 / 220, contrast 1.18 → 14 / 237, then the unsharp mask
      // pulls the edge apart (|d| = 4 at the second pixel, 3 would stay).
      {"sport",
       {{50, 50, 50}, {50, 50, 50}, {50, 50, 50}, {50, 50, 50},
        {200, 200, 200}, {200, 200, 200}, {200, 200, 200}, {200, 200, 200}},
       {{14, 14, 14}, {10, 10, 10}, {0, 0, 0}, {0, 0, 0},
        {255, 255, 255}, {255, 255, 255}, {241, 241, 241}, {237, 237, 237}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pixels_of(apply_preset(rgb_row(c.in), c.look)), c.out) << c.look;
  }

  const std::vector<Rgb> colour = {{200, 100, 50}, {20, 40, 60}, {90, 160, 220}, {240, 230, 10}};
  const struct {
    const char* look;
    std::vector<Rgb> out;
  } colour_cases[] = {
      {"bw", {{115, 115, 115}, {6, 6, 6}, {158, 158, 158}, {248, 248, 248}}},
      {"vivid", {{255, 85, 0}, {0, 13, 48}, {56, 175, 255}, {255, 255, 0}}},
      {"warm", {{235, 94, 27}, {0, 25, 48}, {84, 167, 225}, {255, 250, 0}}},
      {"cool", {{202, 96, 39}, {2, 25, 52}, {80, 166, 251}, {242, 249, 0}}},
      {"auto", {{255, 84, 0}, {0, 4, 33}, {55, 188, 255}, {255, 255, 0}}},
  };
  for (const auto& c : colour_cases) {
    EXPECT_EQ(pixels_of(apply_preset(rgb_row(colour), c.look)), c.out) << c.look;
  }
}

TEST(Looks, InputIsNotChangedAndGreyInputIsConverted) {
  Image grey(2, 1, 1);
  grey.pixels = {255, 255};
  const Image out = apply_preset(grey, "vivid");
  EXPECT_EQ(grey.pixels, (std::vector<std::uint8_t>{255, 255}));
  EXPECT_EQ(out.channels, 3u);
  EXPECT_EQ(out.pixels, std::vector<std::uint8_t>(6, 213));
}

// "auto" on uniform 140 gives the s-curve's 142 (diff 2 per byte) and on 136
// gives 137 (diff 1); the output is brighter, so no gamma.
TEST(Looks, VisibleEffectThreshold) {
  Image exact = uniform(4, 4, 3, 140);
  EXPECT_TRUE(preset_has_visible_effect(exact, "auto"));  // mean 2.0 exactly

  Image below = exact;
  for (std::size_t c = 0; c < 3; ++c) below.pixels[c] = 136;  // (15×3×2 + 3) / 48 = 1.9375
  EXPECT_FALSE(preset_has_visible_effect(below, "auto"));

  EXPECT_FALSE(preset_has_visible_effect(uniform(4, 4, 3, 128), "auto"));  // unchanged
  EXPECT_TRUE(preset_has_visible_effect(uniform(4, 4, 3, 255), "vivid"));  // 42 per byte
  EXPECT_FALSE(preset_has_visible_effect(uniform(4, 4, 3, 255), "BW"));
  EXPECT_FALSE(preset_has_visible_effect(uniform(4, 4, 3, 0), "bw"));
  EXPECT_FALSE(preset_has_visible_effect(Image(0, 0, 3), "bw"));
}

TEST(Looks, FitNeverEnlargesAndAppliesAfterScaling) {
  struct Case {
    std::uint32_t w, h, size, out_w, out_h;
  };
  const Case cases[] = {
      {1600, 1200, 1600, 1600, 1200},
      {1601, 1200, 1600, 1600, 1199},  // 1200 × 1600/1601 = 1199.25
      {10, 12, 16, 10, 12},  // smaller than the box: not enlarged
      {10, 30, 16, 5, 16},
      {40, 10, 16, 16, 4},
      {0, 0, 16, 0, 0},
  };
  for (const Case& c : cases) {
    // A white grey image: "vivid" turns it into RGB 213 at the fitted size.
    const Image src = uniform(c.w, c.h, 1, 255);
    const Image looked = fit_and_apply_preset(src, "vivid", c.size);
    EXPECT_EQ(looked.width, c.out_w) << c.w << "x" << c.h;
    EXPECT_EQ(looked.height, c.out_h) << c.w << "x" << c.h;
    EXPECT_EQ(looked.channels, 3u);
    EXPECT_EQ(looked.pixels, std::vector<std::uint8_t>(std::size_t{c.out_w} * c.out_h * 3, 213));

    // Without a look, or with an unknown one, the format stays grey.
    for (const std::optional<std::string_view>& name :
         {std::optional<std::string_view>{}, std::optional<std::string_view>{"Vivid"}}) {
      const Image plain = fit_and_apply_preset(src, name, c.size);
      EXPECT_EQ(plain.width, c.out_w);
      EXPECT_EQ(plain.height, c.out_h);
      EXPECT_EQ(plain.channels, 1u);
      EXPECT_EQ(plain.pixels, std::vector<std::uint8_t>(std::size_t{c.out_w} * c.out_h, 255));
    }
  }
}

}  // namespace
}  // namespace pellix
