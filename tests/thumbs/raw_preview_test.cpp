#include <gtest/gtest.h>

#include "base/util.h"
#include "support/image_fixtures.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

constexpr const char* kRawError = "RAW non leggibile e senza anteprima JPEG usabile";

std::string jpeg_of(std::uint32_t w, std::uint32_t h) { return test::make_jpeg(test::quadrant_image(w, h), 80); }

// A JPEG junk start that no decoder accepts.
const std::string kJunkMarker("\xFF\xD8\xFF\x00", 4);

struct Outcome {
  Result<WrittenPreview> result;
  Image written;
};

Outcome preview(const test::ScratchDir& dir, const std::string& raw_bytes, std::uint32_t size,
                const char* name = "IMG_1.CR2") {
  const auto raw = dir / name;
  const auto target = dir / "out" / "p.jpg";
  std::filesystem::remove(target);
  test::write_bytes(raw, raw_bytes);
  Outcome o{make_raw_preview(raw, target, size), {}};
  if (o.result) {
    auto bytes = read_file(target);
    EXPECT_TRUE(bytes);
    if (bytes) {
      auto img = decode_jpeg(*bytes);
      EXPECT_TRUE(img);
      if (img) o.written = std::move(*img);
    }
  } else {
    EXPECT_FALSE(std::filesystem::exists(target));
  }
  return o;
}

TEST(RawPreview, LargestEmbeddedJpegWithTheRawOrientation) {
  test::ScratchDir dir;
  // The big preview carries its own orientation 3, which must be ignored.
  const std::string big = test::make_jpeg_with_exif(test::quadrant_image(1620, 1080), {{test::tiff_short(274, {3})}, {}});
  const std::string raw = test::make_fake_raw({jpeg_of(160, 120), big}, 6);

  const auto at512 = preview(dir, raw, 512);
  ASSERT_TRUE(at512.result) << at512.result.error().text;
  EXPECT_EQ(at512.result->orientation, 6u);
  EXPECT_EQ(at512.result->upright_width, 1080u);
  EXPECT_EQ(at512.result->upright_height, 1620u);
  EXPECT_EQ(at512.result->written_width, 341u);
  EXPECT_EQ(at512.result->written_height, 512u);
  EXPECT_FALSE(at512.result->developed);
  EXPECT_EQ(at512.written.width, 341u);
  EXPECT_EQ(at512.written.height, 512u);
  // Rotated 90° clockwise: the stored bottom-left (blue) quadrant is now top left.
  const std::uint8_t* tl = at512.written.row(100) + 80 * 3;
  EXPECT_GT(tl[2], 150);
  EXPECT_LT(tl[0], 90);

  // At 8000 the cap is 2048: 1620 is below it, LibRaw cannot develop this
  // file, so the 1620 × 1080 preview is the fallback, written at its size.
  const auto at8000 = preview(dir, raw, 8000);
  ASSERT_TRUE(at8000.result) << at8000.result.error().text;
  EXPECT_EQ(at8000.result->written_width, 1080u);
  EXPECT_EQ(at8000.result->written_height, 1620u);
  EXPECT_FALSE(at8000.result->developed);
}

TEST(RawPreview, LibRawDevelopsWhenThePreviewIsBelowTheCap) {
  test::ScratchDir dir;
  const std::string dng = test::make_dng(64, 48, {.orientation = 1, .appended = jpeg_of(1620, 1080)});

  const auto at8000 = preview(dir, dng, 8000, "IMG_2.dng");
  ASSERT_TRUE(at8000.result) << at8000.result.error().text;
  EXPECT_TRUE(at8000.result->developed);
  EXPECT_EQ(at8000.result->orientation, 1u);
  EXPECT_EQ(at8000.result->written_width, 64u);
  EXPECT_EQ(at8000.result->written_height, 48u);

  // At 512 the embedded preview reaches the cap and LibRaw is not needed.
  const auto at512 = preview(dir, dng, 512, "IMG_2.dng");
  ASSERT_TRUE(at512.result);
  EXPECT_FALSE(at512.result->developed);
  EXPECT_EQ(at512.result->written_width, 512u);
  EXPECT_EQ(at512.result->written_height, 341u);
}

TEST(RawPreview, DevelopedPicturesAreAlreadyUprightAndHalfSizeWhenLargeEnough) {
  test::ScratchDir dir;
  // LibRaw applies the DNG's orientation itself; the preview reports 1.
  const auto turned = preview(dir, test::make_dng(64, 48, {.orientation = 6}), 512, "t.dng");
  ASSERT_TRUE(turned.result) << turned.result.error().text;
  EXPECT_TRUE(turned.result->developed);
  EXPECT_EQ(turned.result->orientation, 1u);
  EXPECT_EQ(turned.written.width, 48u);
  EXPECT_EQ(turned.written.height, 64u);

  // Size 8000, cap 2048: a 4096-wide sensor is developed at half size.
  const auto half = preview(dir, test::make_dng(4096, 32), 8000, "h.dng");
  ASSERT_TRUE(half.result);
  EXPECT_EQ(half.result->upright_width, 2048u);
  EXPECT_EQ(half.result->written_height, 16u);
  const auto full = preview(dir, test::make_dng(4094, 32), 8000, "f.dng");
  ASSERT_TRUE(full.result);
  EXPECT_EQ(full.result->upright_width, 4094u);
  EXPECT_EQ(full.result->written_width, 4094u);
  // At size 1000 half of 4094 reaches the cap of 1000: half size, then scaled.
  const auto small = preview(dir, test::make_dng(4094, 32), 1000, "f.dng");
  ASSERT_TRUE(small.result);
  EXPECT_EQ(small.result->upright_width, 2047u);
  EXPECT_EQ(small.result->written_width, 1000u);
  EXPECT_EQ(small.result->written_height, 7u);
}

TEST(RawPreview, CandidateChoice) {
  struct Case {
    const char* what;
    std::vector<std::string> blobs;
    std::uint32_t size;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> written;  // none: the RAW error
  };
  std::vector<std::string> junk63(63, kJunkMarker), junk64(64, kJunkMarker);
  junk63.push_back(jpeg_of(400, 300));
  junk64.push_back(jpeg_of(400, 300));
  // A small picture nested inside a bigger one's APP1 is found too.
  const std::string nested_outer = test::make_jpeg(test::quadrant_image(200, 150), 80);
  const std::string inner = test::make_jpeg(test::quadrant_image(640, 480), 30);
  const std::size_t app_len = inner.size() + 2;
  const std::string nesting = nested_outer.substr(0, 2) + "\xFF\xE2" + static_cast<char>(app_len >> 8) +
                              static_cast<char>(app_len & 0xFF) + inner + nested_outer.substr(2);
  const std::vector<Case> cases = {
      {"long side 160 counts", {jpeg_of(160, 100)}, 512, std::pair{160u, 100u}},
      {"long side 159 does not", {jpeg_of(159, 100)}, 512, std::nullopt},
      {"portrait 100x160 counts", {jpeg_of(100, 160)}, 512, std::pair{100u, 160u}},
      {"equal areas: the first wins", {jpeg_of(400, 300), jpeg_of(300, 400)}, 256, std::pair{256u, 192u}},
      {"equal areas, other order", {jpeg_of(300, 400), jpeg_of(400, 300)}, 256, std::pair{192u, 256u}},
      {"larger area wins over longer side", {jpeg_of(1000, 100), jpeg_of(500, 400)}, 256, std::pair{256u, 204u}},
      {"the 64th marker is probed", junk63, 512, std::pair{400u, 300u}},
      {"markers after the 64th are never seen", junk64, 512, std::nullopt},
      {"nested picture", {nesting}, 512, std::pair{512u, 384u}},
      {"no JPEG at all", {std::string(5000, 'x')}, 512, std::nullopt},
  };
  test::ScratchDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto o = preview(dir, test::make_fake_raw(c.blobs), c.size);
    if (!c.written) {
      ASSERT_FALSE(o.result);
      EXPECT_EQ(o.result.error().kind, AppErrorKind::Image);
      EXPECT_EQ(o.result.error().text, kRawError);
      continue;
    }
    ASSERT_TRUE(o.result) << o.result.error().text;
    EXPECT_EQ(o.result->written_width, c.written->first);
    EXPECT_EQ(o.result->written_height, c.written->second);
    EXPECT_EQ(o.written.width, c.written->first);
    EXPECT_EQ(o.written.height, c.written->second);
    EXPECT_EQ(o.result->orientation, 1u);
  }
}

TEST(RawPreview, BrokenPreviewAtTheCapLeavesNoFallback) {
  test::ScratchDir dir;
  const std::string broken = test::strip_quant_tables(jpeg_of(800, 600));
  // Reaching the cap but undecodable, with LibRaw failing: the RAW error,
  // although a smaller good preview exists.
  const auto o = preview(dir, test::make_fake_raw({jpeg_of(200, 150), broken}), 512);
  ASSERT_FALSE(o.result);
  EXPECT_EQ(o.result.error().text, kRawError);
  // Below the cap the same broken preview is the fallback, and its decode error is the answer.
  const auto below = preview(dir, test::make_fake_raw({jpeg_of(200, 150), broken}), 1000);
  ASSERT_FALSE(below.result);
  EXPECT_EQ(below.result.error().kind, AppErrorKind::Image);
  EXPECT_NE(below.result.error().text, kRawError);
  // With a developable RAW the broken preview at the cap gives way to LibRaw.
  const auto dng = preview(dir, test::make_dng(64, 48, {.appended = broken}), 512, "d.dng");
  ASSERT_TRUE(dng.result) << dng.result.error().text;
  EXPECT_TRUE(dng.result->developed);
}

TEST(RawPreview, TinyAndMissingFiles) {
  test::ScratchDir dir;
  for (const std::string& bytes : {std::string(), std::string("\xFF\xD8"), std::string("ab")}) {
    const auto o = preview(dir, bytes, 512);
    ASSERT_FALSE(o.result);
    EXPECT_EQ(o.result.error().kind, AppErrorKind::Image);
    EXPECT_EQ(o.result.error().text, kRawError);
  }
  auto missing = make_raw_preview(dir / "nope.NEF", dir / "p.jpg", 512);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::Io);
}

}  // namespace
}  // namespace pellix
