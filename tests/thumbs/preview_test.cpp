/*
 * Checks the written previews: their size, orientation, file format and pixels, and what remains
 * on disk after a failure. save_scaled_preview starts from a decoded Image, while make_thumbnail
 * and save_preview_from_jpeg start from encoded data and may decode a JPEG at reduced size. The
 * tests use the first as the reference for the other two: the same picture goes through a full
 * decode and the reduced one, and read_back loads both results for comparison. A change to the
 * scaling they share could move both sides together, so fixed sizes and a computed edge position
 * are checked as well.
 */
#include <gtest/gtest.h>
#include <png.h>

#include "base/util.h"
#include "support/image_fixtures.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

// A failed read or decode is recorded without ending the test, and the empty Image returned then
// fails the caller's size checks too. The comparison with ".png" is exact, so other names, "q.JPG"
// included, go to the JPEG decoder.
Image read_back(const std::filesystem::path& path) {
  auto bytes = read_file(path);
  EXPECT_TRUE(bytes) << path;
  if (!bytes) return {};
  auto img = path.extension() == ".png" ? decode_png(*bytes) : decode_jpeg(*bytes);
  EXPECT_TRUE(img) << path;
  return img ? *img : Image{};
}

// The quantisation table of the first DQT segment in zig-zag order.
std::vector<int> first_quant_table(const std::string& jpeg) {
  // The walk starts after the two-byte start marker. A segment is FF, the marker byte and a
  // two-byte length that counts itself but not the marker, hence the step of len + 2: a table
  // segment of length 67 takes 69 bytes.
  for (std::size_t i = 2; i + 4 < jpeg.size();) {
    const auto marker = static_cast<unsigned char>(jpeg[i + 1]);
    const std::size_t len = (static_cast<unsigned char>(jpeg[i + 2]) << 8) | static_cast<unsigned char>(jpeg[i + 3]);
    if (marker == 0xDB) {
      std::vector<int> t;
      // The 64 entries begin at offset 5, after the marker (2), the length (2) and one byte for
      // precision and table number. They are read as one byte each.
      for (int k = 0; k < 64; ++k) t.push_back(static_cast<unsigned char>(jpeg[i + 5 + k]));
      return t;
    }
    i += len + 2;
  }
  return {};
}

double mean_abs_diff(const Image& a, const Image& b) {
  EXPECT_EQ(a.pixels.size(), b.pixels.size());
  // Pictures that cannot be compared, two empty ones included, return a value far above any
  // threshold used here instead of passing as equal.
  if (a.pixels.size() != b.pixels.size() || a.pixels.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

TEST(ScaledPreview, SizesOrientationAndNoEnlargement) {
  struct Case {
    std::uint32_t w, h, orientation, max_side;
    std::uint32_t up_w, up_h, out_w, out_h;
  };
  test::ScratchDir dir;
  // The longer upright side is brought down to max_side and the other is cut to a whole number:
  // 1500 × 2000 gives 1500 * 512 / 2000 = 384, and 513 × 100 gives 99.8, so 99. A side never falls
  // below 1: 10 * 512 / 10000 is 0.5 and becomes 1, and an empty picture is written as 1 × 1.
  // Orientation 9 turns nothing but is still reported as given.
  for (const Case c : {Case{2000, 1500, 6, 512, 1500, 2000, 384, 512}, Case{2000, 1500, 1, 512, 2000, 1500, 512, 384},
                       Case{300, 200, 1, 512, 300, 200, 300, 200}, Case{300, 200, 8, 512, 200, 300, 200, 300},
                       Case{10000, 10, 1, 512, 10000, 10, 512, 1}, Case{10, 10000, 5, 512, 10000, 10, 512, 1},
                       Case{512, 100, 1, 512, 512, 100, 512, 100}, Case{513, 100, 9, 512, 513, 100, 512, 99},
                       Case{1620, 1080, 3, 512, 1620, 1080, 512, 341}, Case{0, 0, 1, 512, 0, 0, 1, 1}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " o" << c.orientation);
    // Neither parent folder exists on the first pass, so saving has to create them. Later passes
    // replace the same file.
    const auto target = dir / "sub" / "deeper" / "t.jpg";
    auto wp = save_scaled_preview(Image(c.w, c.h, 3), c.orientation, target, c.max_side);
    ASSERT_TRUE(wp) << wp.error().text;
    EXPECT_EQ(wp->orientation, c.orientation);
    EXPECT_EQ(wp->upright_width, c.up_w);
    EXPECT_EQ(wp->upright_height, c.up_h);
    EXPECT_EQ(wp->written_width, c.out_w);
    EXPECT_EQ(wp->written_height, c.out_h);
    EXPECT_FALSE(wp->developed);
    const Image back = read_back(target);
    EXPECT_EQ(back.width, c.out_w);
    EXPECT_EQ(back.height, c.out_h);
  }
}

TEST(ScaledPreview, JpegAtQuality75PngKeepsAlphaOtherFormatsFail) {
  test::ScratchDir dir;
  ASSERT_TRUE(save_scaled_preview(test::quadrant_image(64, 64), 1, dir / "q.JPG", 512));
  const auto jpeg = read_file(dir / "q.JPG");
  ASSERT_TRUE(jpeg);
  // libjpeg's standard luminance table scaled for quality 75: 16, 11, 12 -> 8, 6, 6.
  const auto table = first_quant_table(*jpeg);
  // first_quant_table returns an empty vector when it finds no table, so this must be fatal before
  // the entries are indexed.
  ASSERT_EQ(table.size(), 64u);
  // Quality 75 scales the standard table by 50 percent, with rounding in whole numbers: (16 * 50 +
  // 50) / 100 = 8, (11 * 50 + 50) / 100 = 6 and (12 * 50 + 50) / 100 = 6.
  EXPECT_EQ(table[0], 8);
  EXPECT_EQ(table[1], 6);
  EXPECT_EQ(table[2], 6);

  // Grey with alpha goes into a JPEG as grey.
  ASSERT_TRUE(save_scaled_preview(test::quadrant_image(64, 64, 2), 1, dir / "g.jpeg", 512));
  EXPECT_EQ(read_back(dir / "g.jpeg").channels, 1u);

  const Image rgba = test::quadrant_image(40, 20, 4);
  auto png = save_scaled_preview(rgba, 6, dir / "p.png", 512);
  ASSERT_TRUE(png);
  const Image back = read_back(dir / "p.png");
  EXPECT_EQ(back.channels, 4u);
  // At 40 × 20 nothing is scaled and PNG loses nothing, so the file must equal the turned source
  // byte for byte.
  EXPECT_EQ(back.pixels, apply_exif_orientation(rgba, 6).pixels);

  auto tif = save_scaled_preview(rgba, 1, dir / "p.tif", 512);
  ASSERT_FALSE(tif);
  EXPECT_EQ(tif.error().kind, AppErrorKind::Image);
  EXPECT_FALSE(std::filesystem::exists(dir / "p.tif"));
}

TEST(ScaledPreview, FolderAndWriteFailures) {
  test::ScratchDir dir;
  test::write_bytes(dir / "file", "x");
  // The parent of the target is an ordinary file, so the folder cannot be created. That is an Io
  // error, whereas the failed write below is an Image error.
  auto no_folder = save_scaled_preview(Image(8, 8, 3), 1, dir / "file" / "t.jpg", 512);
  ASSERT_FALSE(no_folder);
  EXPECT_EQ(no_folder.error().kind, AppErrorKind::Io);

  // The target is a folder: the rename fails and no temporary file is left.
  std::filesystem::create_directories(dir / "busy.jpg" / "x");
  auto blocked = save_scaled_preview(Image(8, 8, 3), 1, dir / "busy.jpg", 512);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().kind, AppErrorKind::Image);
  std::size_t entries = 0;
  // The iterator does not descend, so the "x" inside busy.jpg is not counted. A leftover temporary
  // file beside the target would make a third entry.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 2u);  // "file" and "busy.jpg" only
}

TEST(Thumbnail, DctScaledDecodeMatchesFullDecodeAndKeepsOrientation) {
  test::ScratchDir dir;
  // max_side 512 goes through make_thumbnail (orientation from the JPEG);
  // other sizes through save_preview_from_jpeg (orientation from a RAW file).
  // The reductions cover the DCT scales 1/8, 1/4, 3/8 and none.
  struct Case {
    std::uint32_t w, h;
    std::uint16_t orientation;
    std::uint32_t max_side, out_w, out_h;
    bool compare = true;  // a 30-row picture squeezed to 1 row depends on which rows the DCT averages
  };
  // The sizes lead to different scales: 2000 needs 3/8 (750) because 1/4 gives 500, less than 512;
  // 640 down to 64 can use 1/8 (80); 600 down to 100 needs 1/4 (150); 300 is not reduced.
  for (const Case c : {Case{2000, 1500, 6, 512, 384, 512}, Case{640, 480, 1, 64, 64, 48}, Case{600, 400, 8, 100, 66, 100},
                       Case{300, 200, 3, 512, 300, 200}, Case{1000, 30, 1, 64, 64, 1, false}}) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " o" << c.orientation << " max " << c.max_side);
    const Image picture = test::photo_like_image(c.w, c.h, 7);
    const auto src = dir / "src.jpg";
    const auto target = dir / "thumbs" / "t.jpg";
    Result<WrittenPreview> wp;
    if (c.max_side == 512) {
      test::write_bytes(src, test::make_jpeg_with_exif(picture, {{test::tiff_short(274, {c.orientation})}, {}}));
      wp = make_thumbnail(src, target);
    } else {
      test::write_bytes(src, test::make_jpeg(picture));
      // The JPEG here carries no orientation of its own, so the value reported below has to come
      // from this raw file.
      test::write_bytes(dir / "x.NEF", test::make_fake_raw({}, c.orientation));
      wp = save_preview_from_jpeg(*read_file(src), dir / "x.NEF", target, c.max_side);
    }
    ASSERT_TRUE(wp) << wp.error().text;
    const bool swapped = c.orientation >= 5 && c.orientation <= 8;
    EXPECT_EQ(wp->orientation, c.orientation);
    EXPECT_EQ(wp->upright_width, swapped ? c.h : c.w);
    EXPECT_EQ(wp->upright_height, swapped ? c.w : c.h);
    EXPECT_EQ(wp->written_width, c.out_w);
    EXPECT_EQ(wp->written_height, c.out_h);
    EXPECT_FALSE(wp->developed);
    if (!c.compare) continue;

    // The reference: full-size decode, orientation, triangle filter, same encoder.
    auto full = decode_jpeg(*read_file(src));
    ASSERT_TRUE(full);
    // Both files pass through the same encoder, so what differs between them comes from the
    // decoding and scaling route.
    ASSERT_TRUE(save_scaled_preview(*full, c.orientation, dir / "ref.jpg", c.max_side));
    const Image got = read_back(target), want = read_back(dir / "ref.jpg");
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    // The DCT reduction and the triangle filter average pixels differently, so the pictures agree
    // closely but not exactly: less than 3 of 255 levels on average.
    EXPECT_LT(mean_abs_diff(got, want), 3.0);
  }
}

// How far the white part of a picture reaches: the sum of its grey values
// in white lines of `edge` pixels.
double white_lines(const Image& img, std::uint32_t edge) {
  // Blurred lines count by their brightness, one of value 128 as about half a line, so an edge is
  // located to a fraction of a line. The sum does not depend on the side of the picture the white
  // part is on.
  double sum = 0;
  for (const std::uint8_t v : img.pixels) sum += v;
  return sum / (255.0 * img.channels * edge);
}

// 1365 rows reduced by 4 decode as 342, the last one partial: the thumbnail
// maps the 341.25 rows of content, so an edge near the far side stays where
// the full decode puts it, whichever corner the orientation moves it to.
TEST(Thumbnail, ReducedDecodeKeepsTheFarEdgeInPlace) {
  test::ScratchDir dir;
  Image picture(2048, 1365, 1);
  for (std::uint32_t y = 1300; y < 1365; ++y) std::fill_n(picture.row(y), 2048, 255);
  // These orientations move the white band to the bottom, top, left and right in turn. It always
  // runs along the side that becomes 512 pixels long, so the same edge length suits them all.
  for (const std::uint16_t orientation : {1, 3, 6, 8}) {
    SCOPED_TRACE(orientation);
    const auto src = dir / "edge.jpg";
    test::write_bytes(src, test::make_jpeg_with_exif(picture, {{test::tiff_short(274, {orientation})}, {}}, 98));
    auto wp = make_thumbnail(src, dir / "t.jpg");
    ASSERT_TRUE(wp) << wp.error().text;
    auto full = decode_jpeg(*read_file(src));
    ASSERT_TRUE(full);
    // The reference is a PNG, so no second JPEG loss enters the comparison.
    ASSERT_TRUE(save_scaled_preview(*full, orientation, dir / "ref.png", 512));
    const Image got = read_back(dir / "t.jpg"), want = read_back(dir / "ref.png");
    ASSERT_EQ(got.width * got.height, want.width * want.height);
    // 65 of 1365 rows in a picture of 341 make 16.24 lines. Treating all 342 decoded rows as full
    // content would give about 17 * 341 / 342 = 16.95, well outside the tolerance.
    EXPECT_NEAR(white_lines(got, 512), 65.0 * 341 / 1365, 0.2);
    EXPECT_NEAR(white_lines(got, 512), white_lines(want, 512), 0.1);
  }
}

// Unlike open_image_oriented, which refuses a PNG named .jpg, make_thumbnail accepts such files.
TEST(Thumbnail, FormatFromContentThenExtension) {
  test::ScratchDir dir;
  // A PNG named .jpg and a JPEG named .png are recognised by their bytes.
  test::write_bytes(dir / "png.jpg", test::make_png(600, 300, PNG_COLOR_TYPE_RGB_ALPHA, 16,
                                                     [](auto x, auto, auto c) { return c == 3 ? 0 : x * 100; }));
  auto a = make_thumbnail(dir / "png.jpg", dir / "a.jpg");
  ASSERT_TRUE(a) << a.error().text;
  EXPECT_EQ(a->written_width, 512u);
  EXPECT_EQ(a->written_height, 256u);
  // The PNG has no orientation tag, and 1, meaning upright, is reported for it.
  EXPECT_EQ(a->orientation, 1u);
  // The source is fully transparent, yet its colours are written as plain RGB because a JPEG has
  // no alpha.
  EXPECT_EQ(read_back(dir / "a.jpg").channels, 3u);

  test::write_bytes(dir / "jpeg.png", test::make_jpeg_with_orientation(64, 32, 6));
  auto b = make_thumbnail(dir / "jpeg.png", dir / "b.jpg");
  ASSERT_TRUE(b) << b.error().text;
  EXPECT_EQ(b->orientation, 6u);
  EXPECT_EQ(b->written_width, 32u);
  EXPECT_EQ(b->written_height, 64u);

  for (const char* name : {"junk.jpg", "junk.dat", "missing.jpg"}) {
    if (std::string(name) != "missing.jpg") test::write_bytes(dir / name, "neither format");
    auto bad = make_thumbnail(dir / name, dir / "bad.jpg");
    ASSERT_FALSE(bad) << name;
    EXPECT_EQ(bad.error().kind, AppErrorKind::Image) << name;
  }
  // All three attempts used this target, so one check shows that none of them left a file behind.
  EXPECT_FALSE(std::filesystem::exists(dir / "bad.jpg"));
}

}  // namespace
}  // namespace pellix
