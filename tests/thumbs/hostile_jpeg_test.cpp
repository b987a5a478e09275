#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "support/image_fixtures.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint8_t green(std::uint8_t, std::uint8_t g, std::uint8_t) { return g; }

// The grey decode's failure text, or "" when it succeeded.
std::string grey_failure(const std::string& bytes) {
  const auto grey = decode_jpeg_grey(bytes, green);
  return grey ? "" : describe_app_error(grey.error());
}

// A progressive file whose scans repeat: past 500 scans it fails at once on
// every decoding path instead of working through them all.
TEST(HostileJpeg, RepeatedScansStopAtTheLimit) {
  test::ScratchDir dir;
  const std::string jpeg = test::make_progressive_jpeg(test::photo_like_image(256, 192, 3));
  test::write_bytes(dir / "some.jpg", test::repeat_first_scan(jpeg, 400));
  test::write_bytes(dir / "many.jpg", test::repeat_first_scan(jpeg, 5000));
  test::write_bytes(dir / "many.CR2", test::make_fake_raw({test::repeat_first_scan(jpeg, 5000)}));

  // Repeated scans below the limit are only warnings.
  auto some = open_image_oriented(dir / "some.jpg");
  ASSERT_TRUE(some) << some.error().text;
  EXPECT_EQ(some->width, 256u);

  const auto t0 = Clock::now();
  const Result<Image> opened = open_image_oriented(dir / "many.jpg");
  const Result<WrittenPreview> thumb = make_thumbnail(dir / "many.jpg", dir / "t.jpg");
  const Result<WrittenPreview> preview = save_preview_from_jpeg(test::repeat_first_scan(jpeg, 5000),
                                                                dir / "many.CR2", dir / "p.jpg", 512);
  const std::string grey = grey_failure(test::repeat_first_scan(jpeg, 5000));
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  const std::string text = "image: Progressive JPEG image has more than 500 scans";
  ASSERT_FALSE(opened);
  EXPECT_EQ(describe_app_error(opened.error()), text);
  ASSERT_FALSE(thumb);
  EXPECT_EQ(describe_app_error(thumb.error()), text);
  ASSERT_FALSE(preview);
  EXPECT_EQ(describe_app_error(preview.error()), text);
  EXPECT_EQ(grey, text);
  EXPECT_LT(seconds, 5.0);
  EXPECT_FALSE(fs::exists(dir / "t.jpg"));
}

// The decoding ceiling counts what libjpeg keeps besides the output: the
// coefficients of a progressive file, and 4 bytes a pixel for CMYK, on the
// full and the reduced path alike.
TEST(HostileJpeg, CeilingCountsCoefficientsAndCmyk) {
  test::ScratchDir dir;
  const Image small = test::photo_like_image(64, 48, 5);
  struct Case {
    const char* name;
    std::string bytes;
    bool refused;
  };
  // 13000 × 13000 RGB output is 507 MB, under the 512 MiB ceiling; a
  // progressive file adds 507 MB of coefficients. 12000 × 12000 is 432 MB as
  // RGB, 576 MB as CMYK.
  const Case cases[] = {
      {"progressive.jpg", test::patch_jpeg_size(test::make_progressive_jpeg(small), 13000, 13000), true},
      {"sequential.jpg", test::patch_jpeg_size(test::make_jpeg(small), 13000, 13000), false},
      {"cmyk.jpg", test::patch_jpeg_size(test::make_cmyk_jpeg(small), 12000, 12000), true},
      {"rgb.jpg", test::patch_jpeg_size(test::make_jpeg(small), 12000, 12000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_bytes(dir / c.name, c.bytes);
    const auto thumb = make_thumbnail(dir / c.name, dir / "t.jpg");
    if (!c.refused) {
      ASSERT_TRUE(thumb) << thumb.error().text;
      EXPECT_EQ(thumb->written_width, 512u);
      continue;
    }
    const std::string text = "image: image of " + std::string(c.name[0] == 'p' ? "13000x13000" : "12000x12000") +
                             " pixels exceeds the 512 MiB decoding limit";
    ASSERT_FALSE(thumb);
    EXPECT_EQ(describe_app_error(thumb.error()), text);
    const auto full = open_image_oriented(dir / c.name);
    ASSERT_FALSE(full);
    EXPECT_EQ(describe_app_error(full.error()), text);
    const auto embedded = save_preview_from_jpeg(c.bytes, dir / "none.CR2", dir / "p.jpg", 512);
    ASSERT_FALSE(embedded);
    EXPECT_EQ(describe_app_error(embedded.error()), text);
    EXPECT_EQ(grey_failure(c.bytes), text);
  }
}

// A fatal error after warnings fails the decode; a file only cut short still
// decodes, its missing part grey.
TEST(HostileJpeg, FatalErrorsFailWarningsDoNot) {
  test::ScratchDir dir;
  const std::string jpeg = test::make_jpeg(test::photo_like_image(320, 240, 7));
  // A marker libjpeg does not know inside the scan data: the scan ends early
  // (a warning), then the marker is fatal.
  test::write_bytes(dir / "damaged.jpg", test::overwrite_mid_scan(jpeg, "\x13\x37\xFF\xB5\x42\x10\x99\xFF\xB5"));
  test::write_bytes(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));

  const auto damaged = open_image_oriented(dir / "damaged.jpg");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(describe_app_error(damaged.error()), "image: Unsupported marker type 0xb5");
  const auto thumb = make_thumbnail(dir / "damaged.jpg", dir / "t.jpg");
  ASSERT_FALSE(thumb);
  EXPECT_EQ(describe_app_error(thumb.error()), "image: Unsupported marker type 0xb5");
  EXPECT_FALSE(fs::exists(dir / "t.jpg"));
  EXPECT_EQ(grey_failure(test::overwrite_mid_scan(jpeg, "\x13\x37\xFF\xB5\x42\x10\x99\xFF\xB5")),
            "image: Unsupported marker type 0xb5");

  auto cut = open_image_oriented(dir / "cut.jpg");
  ASSERT_TRUE(cut) << cut.error().text;
  ASSERT_EQ(cut->height, 240u);
  const std::uint8_t* last = cut->row(239);
  for (std::uint32_t x = 0; x < cut->width * 3; ++x) ASSERT_NEAR(last[x], 128, 2) << x;
  auto cut_thumb = make_thumbnail(dir / "cut.jpg", dir / "c.jpg");
  ASSERT_TRUE(cut_thumb) << cut_thumb.error().text;
  EXPECT_EQ(cut_thumb->written_width, 320u);
  const auto cut_grey = decode_jpeg_grey(jpeg.substr(0, jpeg.size() / 2), green);
  ASSERT_TRUE(cut_grey && *cut_grey) << (cut_grey ? "" : cut_grey.error().text);
  ASSERT_EQ((*cut_grey)->height, 240u);
  EXPECT_NEAR((*cut_grey)->row(239)[5], 128, 2);
}

}  // namespace
}  // namespace pellix
