/*
 * Checks the quality figures of a photo from measurement to clean-up list. measure_quality turns
 * an image into sharpness, brightness and two clipping shares, which are stored as JSON in the
 * photo's row. quality_reference takes medians over a set of rows, and quality_flags compares one
 * photo with them under a strictness word; list_cleanup_candidates gives the outcome for an event.
 * The tests follow that order, pure functions first and then the library with real image files.
 */
#include <gtest/gtest.h>

#include <png.h>

#include <cmath>
#include <limits>

#include "quality/quality.h"
#include "support/image_fixtures.h"
#include "support/seed.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

using test::check;
using test::TempLibrary;

}  // namespace

// GoogleTest finds this by argument-dependent lookup, which does not look into an unnamed
// namespace, so it has to stand in pellix itself. Failures then show the first eight characters of
// the id and the flags.
void PrintTo(const CleanupCandidate& c, std::ostream* os) {
  *os << c.asset_id.substr(0, 8) << ":";
  for (const auto& f : c.flags) *os << " " << f;
}

namespace {

Image uniform(std::uint32_t w, std::uint32_t h, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  Image img(w, h, 3);
  for (std::size_t i = 0; i < img.pixels.size(); i += 3) {
    img.pixels[i] = r;
    img.pixels[i + 1] = g;
    img.pixels[i + 2] = b;
  }
  return img;
}

// Takes the green channel instead of a weighted grey; the tests only need a one-channel image with
// detail.
Image grey_of(const Image& rgb) {
  Image g(rgb.width, rgb.height, 1);
  for (std::size_t i = 0; i < g.pixels.size(); ++i) g.pixels[i] = rgb.pixels[i * 3 + 1];
  return g;
}

// Expected figures are sharpness, brightness, clipped high and clipped low. A flat image has no
// edges, so its sharpness is 0. The clipping figures are shares of the pixels from 0 to 1, and
// levels 5 and 250 already count.
TEST(MeasureQuality, PlainImages) {
  struct Case {
    const char* what;
    Image image;
    QualityMetrics expected;
  };
  const Case cases[] = {
      {"mid grey", uniform(640, 480, 128, 128, 128), {0, 128, 0, 0}},
      {"white", uniform(300, 200, 255, 255, 255), {0, 255, 1, 0}},
      {"black", uniform(300, 200, 0, 0, 0), {0, 0, 0, 1}},
      // Rec. 709 weights: 0.7152 × 255 = 182.4 (Rec. 601 would give 150).
      {"green", uniform(64, 64, 0, 255, 0), {0, 182, 0, 0}},
      {"level 5 is low", uniform(10, 10, 5, 5, 5), {0, 5, 0, 1}},
      {"level 250 is high", uniform(10, 10, 250, 250, 250), {0, 250, 1, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(measure_quality(c.image), c.expected) << c.what;
}

TEST(MeasureQuality, LaplacianBlocks) {
  // 1024 × 1024 is used as it is. One bright pixel in block 0: L is 1020 there
  // and −255 at its four neighbours over 170 × 255 samples, so that block's
  // variance is 1300500 / 43350 = 30 and every other block's is 0.
  Image dot(1024, 1024, 1);
  // The five responses cancel, 1020 − 4 × 255 = 0, so the mean is 0 and the variance is the sum of
  // squares, 1020² + 4 × 255² = 1300500, over the number of samples.
  dot.pixels[100 * 1024 + 100] = 255;
  const auto m = measure_quality(dot);
  // Half of block 0's 30: the score is not simply that of the highest block.
  EXPECT_EQ(m.sharpness, 15.0f);
  EXPECT_EQ(m.brightness, static_cast<float>(255.0 / (1024.0 * 1024.0)));
  EXPECT_EQ(m.clipped_high, static_cast<float>(1.0 / (1024.0 * 1024.0)));

  // Smaller images are enlarged and larger ones reduced to fit 1024 × 1024.
  for (auto [w, h] : {std::pair{640u, 480u}, std::pair{4000u, 3000u}}) {
    const Image g = grey_of(test::photo_like_image(w, h, 5));
    const auto fitted = measure_quality(resize_triangle(g, 1024, 768));
    EXPECT_EQ(measure_quality(g), fitted) << w;
    EXPECT_GT(fitted.sharpness, 0.0f);
  }

  // One row: 410 pixels or wider fit into at most two rows, which have no
  // interior pixels; narrower rows grow to three.
  Image stripes(410, 1, 1);
  for (std::uint32_t x = 0; x < 410; ++x) stripes.pixels[x] = (x / 3) % 2 ? 230 : 20;
  EXPECT_EQ(measure_quality(stripes).sharpness, 0.0f);
  Image narrower(409, 1, 1);
  std::copy_n(stripes.pixels.begin(), 409, narrower.pixels.begin());
  EXPECT_GT(measure_quality(narrower).sharpness, 0.0f);
  // The same limit on the other axis: scaled by 0.512 the column is still one pixel wide, so even
  // alternating black and white rows give no samples.
  Image column(1, 2000, 1);
  for (std::uint32_t y = 0; y < 2000; ++y) column.pixels[y] = y % 2 ? 255 : 0;
  EXPECT_EQ(measure_quality(column).sharpness, 0.0f);
}

// Floats are widened to double before printing, hence the long digits of 0.33f, and that keeps the
// round trip exact. NaN and infinity are written as null, which the parser refuses, so such
// figures do not come back. Extra members are ignored; a missing or non-number member, or a value
// that is no object, gives nullopt.
TEST(QualityJson, TextAndParsing) {
  EXPECT_EQ(quality_to_json({0.33f, 128, 0, 1}),
            R"({"brightness":128.0,"clipped_high":0.0,"clipped_low":1.0,"sharpness":0.33000001311302185})");
  EXPECT_EQ(quality_to_json({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(), 0.5f,
                             0.25f}),
            R"({"brightness":null,"clipped_high":0.5,"clipped_low":0.25,"sharpness":null})");

  const QualityMetrics m{0.33f, 127.5f, 0.125f, 0.01f};
  EXPECT_EQ(quality_from_json(nlohmann::json::parse(quality_to_json(m))), m);
  EXPECT_EQ(quality_from_json(nlohmann::json::parse(
                R"({"sharpness":10,"brightness":100,"clipped_high":0,"clipped_low":1,"extra":"x"})")),
            (QualityMetrics{10, 100, 0, 1}));
  for (const char* bad : {R"({"sharpness":10,"brightness":100,"clipped_high":0})",
                          R"({"sharpness":"10","brightness":100,"clipped_high":0,"clipped_low":0})",
                          R"({"sharpness":null,"brightness":100,"clipped_high":0,"clipped_low":0})",
                          R"([10,100,0,0])", "12"}) {
    EXPECT_EQ(quality_from_json(nlohmann::json::parse(bad)), std::nullopt) << bad;
  }
}

TEST(QualityFlags, Boundaries) {
  struct Case {
    QualityMetrics m;
    QualityReference ref;
    const char* word;
    std::vector<std::string> flags;
  };
  const std::vector<std::string> none, blur{"mossa o sfocata"}, dark{"troppo scura"}, burnt{"bruciata"};
  const QualityReference ref{100, 150};
  // Blur means falling below a share of the reference sharpness: 20 gentle, 33 normal and 50
  // strict against 100. The relative dark limit needs both conditions, so 85 passes although it is
  // under 0.6 × 150 = 90, because it is not under 80. A reference brightness of 0 still leaves an
  // absolute floor: 24.9 is dark. Clipping can flag a photo on its own, as 0.46 does at brightness
  // 85.
  const Case cases[] = {
      {{32, 150, 0, 0}, ref, "normal", blur},
      {{33, 150, 0, 0}, ref, "normal", none},  // 0.33f × 100 is 33 in floats
      {{19.9f, 150, 0, 0}, ref, "gentle", blur},
      {{20, 150, 0, 0}, ref, "gentle", none},
      {{49.9f, 150, 0, 0}, ref, "strict", blur},
      {{50, 150, 0, 0}, ref, "strict", none},
      {{0, 150, 0, 0}, {0, 150}, "strict", none},  // no reference sharpness, never blurred
      {{100, 60, 0, 0}, ref, "normal", dark},      // 60 < 0.6 × 150 and < 80
      {{100, 85, 0, 0}, ref, "normal", none},
      {{100, 85, 0.46f, 0}, ref, "normal", burnt},
      {{100, 85, 0, 0.46f}, ref, "normal", dark},
      {{100, 85, 0, 0.45f}, ref, "normal", none},
      {{100, 24.9f, 0, 0}, {100, 0}, "normal", dark},
      {{100, 34.9f, 0, 0}, {100, 0}, "strict", dark},
      {{100, 230, 0, 0}, ref, "strict", burnt},
      {{100, 230, 0, 0}, ref, "normal", burnt},
      {{100, 230, 0, 0}, ref, "gentle", none},
      {{100, 230, 0.31f, 0}, ref, "gentle", burnt},
      {{100, 230, 0.3f, 0}, ref, "gentle", none},
      {{100, 220, 0, 0}, ref, "Strict", none},  // another case is the normal word
      {{100, 220, 0, 0}, ref, "strict", burnt},
      {{10, 10, 0.5f, 0.5f}, ref, "normal", {"mossa o sfocata", "troppo scura", "bruciata"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quality_flags(c.m, c.ref, c.word), c.flags)
        << c.word << " s=" << c.m.sharpness << " b=" << c.m.brightness;
  }
}

TEST(QualityReferenceTest, UpperMedian) {
  // Brightness runs against sharpness, so the two medians come from different photos: sharpness 30
  // belongs to the photo with brightness 170, while the brightness median is 180. An even count
  // takes the upper middle value, 30 out of 10, 20, 30, 40, not the average 25.
  auto rows = [](std::vector<float> s) {
    std::vector<QualityRow> out;
    for (float v : s) out.push_back({"p", {v, 200 - v, 0, 0}});
    return out;
  };
  const auto four = quality_reference(rows({40, 10, 30, 20}));
  EXPECT_EQ(four.sharpness, 30.0f);
  EXPECT_EQ(four.brightness, 180.0f);  // 160 170 180 190
  EXPECT_EQ(quality_reference(rows({7})).sharpness, 7.0f);
  const auto empty = quality_reference({});
  EXPECT_EQ(empty.sharpness, 0.0f);
  EXPECT_EQ(empty.brightness, 0.0f);
}

TEST(Cleanup, CandidatesOfAnEvent) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  auto photo = [&](std::optional<std::string> json, bool hidden = false) {
    return test::insert_photo(lib, event, {.hidden = hidden, .quality_json = std::move(json)});
  };
  auto q = [](float s, float b) { return quality_to_json({s, b, 0, 0}); };
  // Visible sharpness is 40, 100, 200 and brightness 20, 150, 150, so the reference is 100 and
  // 150. The photo with sharpness 40 passes normal (33) and fails strict (50); the one with
  // brightness 20 is dark in both.
  const auto dark = photo(q(100, 20));
  const auto sharp = photo(q(200, 150));
  // Missing, unreadable and incomplete figures make no candidate. The incomplete one has sharpness
  // and brightness 1 and would be flagged if its missing member were taken as 0.
  photo(std::nullopt);
  photo("not json");
  photo(R"({"sharpness":1,"brightness":1,"clipped_high":0})");
  const auto soft = photo(q(40, 150));
  // Hidden photos are never candidates and do not move the reference: with them
  // the median sharpness would be 1000 and every visible photo blurred.
  photo(q(1000, 255), true);
  photo(q(2000, 255), true);
  photo(q(3000, 255), true);
  const std::vector<CleanupCandidate> normal = {{dark, {"troppo scura"}}};
  EXPECT_EQ(check(list_cleanup_candidates(lib, event, "normal")), normal);
  const std::vector<CleanupCandidate> strict = {{dark, {"troppo scura"}}, {soft, {"mossa o sfocata"}}};
  EXPECT_EQ(check(list_cleanup_candidates(lib, event, "strict")), strict);
  EXPECT_TRUE(check(list_cleanup_candidates(lib, test::insert_event(lib), "normal")).empty());
  (void)sharp;
}

TEST(Cleanup, MeasureAndStore) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  const auto photo = test::insert_photo(lib, event, {.quality_json = "old"});
  const auto path = t.dir() / "a.jpg";
  test::write_bytes(path, test::make_jpeg(uniform(800, 600, 200, 200, 200), 95));
  test::insert_file(lib, photo, {.path = path.string()});
  auto stored = [&] { return test::text(lib, "SELECT quality_json FROM assets WHERE id = ?1", photo); };

  ASSERT_TRUE(measure_and_store_quality(lib, photo));
  const auto m = quality_from_json(nlohmann::json::parse(stored().value()));
  ASSERT_TRUE(m);
  EXPECT_NEAR(m->brightness, 200.0f, 1.0f);
  EXPECT_EQ(m->sharpness, 0.0f);

  // Measured again: replaced.
  test::write_bytes(path, test::make_jpeg(uniform(800, 600, 255, 255, 255), 95));
  ASSERT_TRUE(measure_and_store_quality(lib, photo));
  EXPECT_EQ(quality_from_json(nlohmann::json::parse(stored().value()))->clipped_high, 1.0f);

  // Failures change nothing.
  test::write_bytes(path, test::strip_quant_tables(test::make_jpeg(test::quadrant_image(64, 64))));
  const auto before = stored();
  auto broken = measure_and_store_quality(lib, photo);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, AppErrorKind::Image);
  const auto bare = test::insert_photo(lib, event);
  auto nothing = measure_and_store_quality(lib, bare);
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().text, "Nessun JPEG o RAW leggibile per questa foto.");
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(test::text(lib, "SELECT quality_json FROM assets WHERE id = ?1", bare), std::nullopt);
}

// The JPEG path decodes straight to grey; its figures must be those of the
// colour decode every other reader uses.
TEST(Cleanup, StoredFiguresMatchTheColourDecode) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  const std::pair<const char*, std::string> files[] = {
      {"colour.jpg", test::make_jpeg(test::photo_like_image(1500, 1000, 8), 85)},
      {"grey.JPEG", test::make_jpeg(grey_of(test::photo_like_image(900, 1300, 2)), 85)},
      {"noisy.png", test::make_png(300, 200, PNG_COLOR_TYPE_RGB, 8,
                                   [](std::uint32_t x, std::uint32_t y, std::uint32_t c) {
                                     return static_cast<std::uint16_t>((x * 7 + y * 13 + c * 50) % 256);
                                   })},
  };
  for (const auto& [name, bytes] : files) {
    const auto photo = test::insert_photo(lib, event);
    const auto path = t.dir() / name;
    test::write_bytes(path, bytes);
    test::insert_file(lib, photo, {.path = path.string()});
    ASSERT_TRUE(measure_and_store_quality(lib, photo)) << name;
    const auto expected = measure_quality(check(decode_image_file(path)));
    // Guards against a match of two zeros, which would say little about the decoders.
    EXPECT_GT(expected.sharpness, 0.0f);
    // Compared as text, with no tolerance: a slightly different brightness or sharpness would show
    // in the digits.
    EXPECT_EQ(test::text(lib, "SELECT quality_json FROM assets WHERE id = ?1", photo), quality_to_json(expected))
        << name;
  }
}

}  // namespace
}  // namespace pellix
