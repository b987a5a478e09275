/*
 * Tests the watermark from its arithmetic up to the cached files. The first tests pin the text
 * hash and cache names, the text size, the mask sampling and the remainder function, where exact
 * numbers can be given. The pixel test then marks flat images to bound the blend and uses them as
 * a map of where a photo may change. The fixture tests render through a temporary library and look
 * at which files appear in the "gallery" folder, which source they come from, and what is left
 * after an event is deleted.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

#include "gallery/watermark.h"
#include "library/events.h"
#include "support/image_fixtures.h"
#include "support/seed.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::check;
using test::TempLibrary;

TEST(WatermarkHash, FnvAndCacheNames) {
  EXPECT_EQ(fnv1a_32(""), 0x811c9dc5u);
  EXPECT_EQ(fnv1a_32("Preview"), 0xfdda4cf7u);
  // The name is the source's stem, a dash, eight hex digits of the text's hash and ".jpg". A new
  // text therefore gets a new file, and the extension is added even when the source has none.
  EXPECT_EQ(gallery_cache_name("/x/view/abc-sport-v3-1600.jpg", "Preview"), "abc-sport-v3-1600-fdda4cf7.jpg");
  // A hash below 0x10000000 keeps its leading zeros.
  EXPECT_EQ(fnv1a_32("abE"), 0x0047c01du);
  EXPECT_EQ(gallery_cache_name("/t/id.jpg", "abE"), "id-0047c01d.jpg");
  EXPECT_EQ(gallery_cache_name("/t/noext", "abE"), "noext-0047c01d.jpg");
}

TEST(WatermarkGeometry, TextSizeClamps) {
  struct Case {
    std::uint32_t w, h;
    float size;
  };
  // The size is the shorter side divided by 11, held between 18 and 140. So 1067 gives 97 in
  // either orientation, 150 would give 13.6 and is raised to 18, and 1600 would give 145.5 and is
  // lowered to 140.
  for (const Case& c : {Case{1600, 1067, 97.0f}, Case{480, 320, 320.0f / 11.0f}, Case{1600, 150, 18.0f},
                        Case{1600, 1600, 140.0f}, Case{1067, 1600, 97.0f}}) {
    EXPECT_FLOAT_EQ(watermark_text_size(c.w, c.h), c.size) << c.w << "x" << c.h;
  }
}

TEST(WatermarkGeometry, BilinearSampleAndItsEdges) {
  // The rows are 0 255 0, 255 255 0 and 0 0 0. At (0.5, 0.5) the four neighbours are one 0 and
  // three 255s, which gives 0.75; at (1.5, 0.5) two of the four are set, which gives 0.5.
  TextMask m{3, 3, {0, 255, 0, 255, 255, 0, 0, 0, 0}};
  struct Case {
    float x, y, want;
  };
  // A sample needs a neighbour to the right and one below, so from 2.0 on, the last row or column,
  // the result is 0, as it is for negative positions.
  for (const Case& c : {Case{0, 0, 0}, Case{1 - 1e-6f, 0, 1 - 1e-6f}, Case{0.5f, 0.5f, 0.75f}, Case{0, 0.5f, 0.5f},
                        Case{-0.01f, 0.5f, 0}, Case{0.5f, -0.01f, 0}, Case{2.0f, 0.5f, 0}, Case{0.5f, 2.0f, 0},
                        Case{1.5f, 0.5f, 0.5f}}) {
    EXPECT_NEAR(sample_mask_bilinear(m, c.x, c.y), c.want, 1e-5) << c.x << "," << c.y;
  }
}

// The results have to equal std::fmod exactly, with no tolerance, and take the sign of the
// dividend as it does.
TEST(WatermarkGeometry, RemainderMatchesFmod) {
  std::uint32_t seed = 12345;
  auto next = [&] {
    // A fixed seed makes the sequence the same on every run. The upper 24 bits fit a float
    // exactly, so the value lies in [0, 1); a then covers -9000 to 9000 and b runs from 20 to
    // about 2020.
    seed = seed * 1664525u + 1013904223u;
    return static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  };
  for (int i = 0; i < 200000; ++i) {
    const float a = (next() * 2 - 1) * 9000.0f;
    const float b = 20 + next() * 2000.0f;
    ASSERT_EQ(remainder_truncated(a, b), std::fmod(a, b)) << a << " " << b;
  }
  // Whole multiples and their neighbours.
  for (float b : {44.2f, 93.6f, 312.0f}) {
    // Next to a whole multiple the quotient can round to the wrong integer, which would put the
    // result off by a whole b. Random values seldom land there.
    for (int k = -40; k <= 40; ++k) {
      const float m = static_cast<float>(k) * b;
      for (float a : {m, std::nextafter(m, -1e9f), std::nextafter(m, 1e9f)})
        ASSERT_EQ(remainder_truncated(a, b), std::fmod(a, b)) << a << " " << b;
    }
  }
}

Image uniform(std::uint32_t w, std::uint32_t h, std::uint8_t value) {
  Image img(w, h, 3);
  std::fill(img.pixels.begin(), img.pixels.end(), value);
  return img;
}

TEST(WatermarkPixels, BlendRuleAndUntouchedPixels) {
  // Two flat images are needed because a shadow cannot be seen on black, while grey shows both
  // shadow and text. The values fit white at 0.38, as 0.38 x 255 is 97 and 200 x 0.62 + 97 is 221,
  // and a shadow at 0.3, as 200 x 0.7 is 140.
  Image black = uniform(480, 320, 0), grey = uniform(480, 320, 200);
  apply_watermark(black, "Preview");
  apply_watermark(grey, "Preview");
  std::set<int> black_values, grey_values;
  for (auto v : black.pixels) black_values.insert(v);
  for (auto v : grey.pixels) grey_values.insert(v);
  // Full text cover lifts 0 to 97 and 200 to 221; a full shadow alone takes
  // 200 to 140; nothing goes past those.
  EXPECT_EQ(*black_values.rbegin(), 97);
  EXPECT_EQ(*black_values.begin(), 0);
  EXPECT_EQ(*grey_values.rbegin(), 221);
  EXPECT_GE(*grey_values.begin(), 140);
  EXPECT_LT(*grey_values.begin(), 180);

  const Image original = test::photo_like_image(480, 320, 7);
  Image marked = original;
  apply_watermark(marked, "Preview");
  // The flat images have the photo's size and text, so their marks fall in the same places. A
  // sample that stayed 0 on black and 200 on grey has no cover, and the photo must not change
  // there either.
  std::size_t kept = 0, changed_outside = 0;
  for (std::size_t i = 0; i < marked.pixels.size(); ++i) {
    if (marked.pixels[i] == original.pixels[i]) {
      ++kept;
    } else if (black.pixels[i] == 0 && grey.pixels[i] == 200) {
      ++changed_outside;
    }
  }
  EXPECT_EQ(changed_outside, 0u);
  // More than a third of the samples stay as they were, but not all, so the mark neither floods
  // the image nor goes missing.
  EXPECT_GT(kept, marked.pixels.size() / 3);
  EXPECT_LT(kept, marked.pixels.size());
}

// Gives each test its own library and cache folders, so the file counts start from nothing. As lib
// refers into t and event is inserted through lib, the order of the members matters.
struct GalleryImages : ::testing::Test {
  TempLibrary t;
  Library& lib = t.lib();
  std::string event = test::insert_event(lib);

  std::string photo(std::string_view event_id, std::uint32_t w = 900, std::uint32_t h = 600) {
    const auto id = test::insert_photo(lib, event_id);
    const auto path = t.dir() / (id + ".jpg");
    test::write_bytes(path, test::make_jpeg(test::photo_like_image(w, h, 3)));
    test::insert_file(lib, id, {.path = path.string()});
    return id;
  }
  fs::path gallery_dir() const { return t.thumbs_dir() / "gallery"; }
  std::set<std::string> gallery_files() const {
    std::set<std::string> out;
    // The folder may not exist before the first watermarked copy is made, and a directory_iterator
    // on a missing folder would throw.
    if (!fs::exists(gallery_dir())) return out;
    for (const auto& e : fs::directory_iterator(gallery_dir())) out.insert(e.path().filename().string());
    return out;
  }
};

TEST_F(GalleryImages, WithoutWatermarkTheViewItselfAndNoCacheWrite) {
  const auto id = photo(event);
  const auto path = check(render_gallery_image(lib, id, 1600, std::nullopt));
  // With no text there is nothing to draw, so the answer is the path of the view file itself and
  // no copy is made.
  EXPECT_EQ(path.parent_path(), t.thumbs_dir() / "view");
  EXPECT_TRUE(gallery_files().empty());
  const auto small = check(render_gallery_image(lib, id, 480, std::nullopt));
  const Image img = check(decode_image_file(small));
  EXPECT_EQ(std::max(img.width, img.height), 480u);
}

TEST_F(GalleryImages, WatermarkedCopiesPerSizeAndText) {
  const auto id = photo(event, 1200, 800);
  const auto big = check(render_gallery_image(lib, id, 1600, std::string("Preview")));
  const auto view = check(render_gallery_image(lib, id, 1600, std::nullopt));
  // The copy is named after the view it was made from, plus the hash of "Preview".
  EXPECT_EQ(big, gallery_dir() / (view.stem().string() + "-fdda4cf7.jpg"));
  const Image marked = check(decode_image_file(big));
  const Image plain = check(decode_image_file(view));
  EXPECT_EQ(marked.width, plain.width);
  EXPECT_EQ(marked.height, plain.height);
  EXPECT_NE(marked.pixels, plain.pixels);

  const auto studio = check(render_gallery_image(lib, id, 1600, std::string("Studio Rossi")));
  const auto thumb = check(render_gallery_image(lib, id, 480, std::string("Preview")));
  // Two texts at 1600 and one at 480 make three files. The request without a watermark adds none.
  EXPECT_EQ(gallery_files().size(), 3u);
  const std::string a = big.filename().string(), b = studio.filename().string();
  ASSERT_EQ(a.size(), b.size());
  // The last 12 characters are the eight hash digits and ".jpg". What comes before them must be
  // equal, as both copies come from the same view.
  EXPECT_EQ(a.substr(0, a.size() - 12), b.substr(0, b.size() - 12));
  EXPECT_NE(a, b);
  EXPECT_EQ(std::max(check(decode_image_file(thumb)).width, check(decode_image_file(thumb)).height), 480u);

  // A cached file is answered as it is, never made again.
  test::write_bytes(big, "cached");
  // The bytes just written are no JPEG, so getting them back proves that an existing file is
  // neither decoded nor replaced.
  EXPECT_EQ(check(render_gallery_image(lib, id, 1600, std::string("Preview"))), big);
  EXPECT_EQ(check(read_file(big)), "cached");
}

TEST_F(GalleryImages, ThumbnailStandsInForAMissingView) {
  const auto id = test::insert_photo(lib, event);
  // The registered path has no file behind it, so no view can be made and rendering has to fall
  // back on the thumbnail.
  test::insert_file(lib, id, {.path = (t.dir() / "gone.jpg").string()});
  const auto thumb = test::insert_thumb(lib, id, false);
  test::write_bytes(thumb, test::make_jpeg(test::photo_like_image(300, 200, 5)));
  const auto path = check(render_gallery_image(lib, id, 1600, std::string("Preview")));
  // The stem is the thumbnail's, which is the photo's id, and not a view's name.
  EXPECT_EQ(path.filename().string(), id + "-fdda4cf7.jpg");
  const Image img = check(decode_image_file(path));
  EXPECT_EQ(img.width, 300u);
  EXPECT_EQ(img.height, 200u);
  EXPECT_EQ(check(render_gallery_image(lib, id, 480, std::nullopt)), thumb);

  // Neither a view nor a thumbnail: the view's failure.
  const auto bare = test::insert_photo(lib, event);
  auto none = render_gallery_image(lib, bare, 1600, std::string("Preview"));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, AppErrorKind::AssetNotFound);
  // An unreadable source is an image failure and leaves no cache file.
  const auto broken = test::insert_photo(lib, event);
  test::insert_thumb(lib, broken, true);
  auto bad = render_gallery_image(lib, broken, 1600, std::string("Preview"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AppErrorKind::Image);
  // A file left behind here would be returned by later calls, since cached files are used as they
  // are.
  EXPECT_FALSE(fs::exists(gallery_dir() / (broken + "-fdda4cf7.jpg")));
}

TEST_F(GalleryImages, DeletingAnEventRemovesOnlyItsWatermarkedCopies) {
  const auto other_event = test::insert_event(lib);
  const auto mine = photo(event), theirs = photo(other_event);
  // Two photos with two copies each, plus the text file added below, make the five files expected
  // before the deletion.
  for (const auto& id : {mine, theirs}) {
    check(render_gallery_image(lib, id, 1600, std::string("Preview")));
    check(render_gallery_image(lib, id, 480, std::string("Studio")));
  }
  // A file that belongs to no photo has to survive as well, so the deletion may not simply empty
  // the folder.
  test::write_bytes(gallery_dir() / "notes.txt", "x");
  ASSERT_EQ(gallery_files().size(), 5u);
  check(delete_event(lib, event));
  const auto left = gallery_files();
  EXPECT_EQ(left.size(), 3u);
  EXPECT_TRUE(left.contains("notes.txt"));
  // Cache names begin with the photo's id, which is how the copies of a deleted photo can be told
  // from the others.
  for (const auto& name : left) EXPECT_FALSE(name.starts_with(mine)) << name;
}

}  // namespace
}  // namespace pellix
