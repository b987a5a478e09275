/*
 * Checks that JPEG and PNG bytes become the expected Image: upright, 8 bits a channel, the right
 * channel count, or an error of the right kind. The tests build their input in memory, write it to
 * a scratch directory where a path is needed, and judge the result by size, channels and sampled
 * colours. A picture of four coloured quadrants serves as the yardstick: quadrant_at samples it,
 * near allows for JPEG loss, and expected_quadrants asks apply_exif_orientation where each colour
 * should go. The orientation test thus checks that opening a file agrees with that function. The
 * last test repeats thumbnail, raw and EXIF calls on several threads.
 */
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>

#include <atomic>
#include <thread>

#include "base/util.h"
#include "support/image_fixtures.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

// A PNG whose IHDR claims w × h pixels (the CRC recomputed), its data that of a 2 × 2 picture.
std::string png_claiming(std::uint32_t w, std::uint32_t h) {
  std::string png = test::make_png(2, 2, PNG_COLOR_TYPE_RGB, 8, [](auto, auto, auto) { return 9; });
  const auto put32 = [&](std::size_t at, std::uint32_t v) {
    // PNG stores integers with the highest byte first, so i = 0 takes the shift by 24. 20000 is
    // 0x4E20 and goes in as 00 00 4E 20.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<char>(v >> (24 - 8 * i));
  };
  put32(16, w);  // signature 8, length 4, "IHDR" 4
  put32(20, h);
  std::uint32_t crc = 0xFFFFFFFFu;
  // A PNG chunk's CRC covers its type and data but not its length: 4 + 13 bytes, offsets 12 to 28,
  // with the stored CRC next at 29. With a stale CRC the file would be refused for its checksum
  // and the size limit would never be reached.
  for (std::size_t i = 12; i < 29; ++i) {
    crc ^= static_cast<unsigned char>(png[i]);
    // One bit at a time, lowest first. 0u - (crc & 1u) is all ones when the low bit is set and
    // zero otherwise, so the polynomial is applied without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  put32(29, crc ^ 0xFFFFFFFFu);
  return png;
}

// The colour at the centre of a quadrant (0 TL, 1 TR, 2 BL, 3 BR).
std::array<int, 3> quadrant_at(const Image& img, int q) {
  // Bit 0 of q picks the right half and bit 1 the bottom half: in a 64 × 32 picture q = 3 samples
  // x = 48, y = 24. The centre lies far from the colour borders, where JPEG blurs.
  const std::uint32_t x = (q & 1) ? img.width * 3 / 4 : img.width / 4;
  const std::uint32_t y = (q & 2) ? img.height * 3 / 4 : img.height / 4;
  const std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * img.channels;
  // Grey is repeated three times so that callers can compare it with an RGB colour.
  return img.channels >= 3 ? std::array<int, 3>{p[0], p[1], p[2]} : std::array<int, 3>{p[0], p[0], p[0]};
}

// Each channel must lie within tol by itself; there is no averaging. The default of 30 leaves room
// for JPEG loss, and tests that encode at a known high quality pass a tighter value.
bool near(std::array<int, 3> a, std::array<std::uint8_t, 3> b, int tol = 30) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(a[i] - b[i]) > tol) return false;
  }
  return true;
}

// Which quadrant colour lands in each quadrant once orientation o is applied.
std::array<int, 4> expected_quadrants(std::uint32_t o) {
  Image tiny(2, 2, 1);
  // Each pixel holds the number of its own quadrant, so the turned picture reads out as the source
  // quadrant for TL, TR, BL and BR. A half turn gives {3, 2, 1, 0}.
  tiny.pixels = {0, 1, 2, 3};
  const Image up = apply_exif_orientation(tiny, o);
  return {up.pixels[0], up.pixels[1], up.pixels[2], up.pixels[3]};
}

TEST(OpenImageOriented, JpegTurnedUprightForEveryOrientation) {
  test::ScratchDir dir;
  // 0 and 9 lie outside the EXIF range of 1 to 8 and are expected to leave the picture as stored.
  for (std::uint32_t o = 0; o <= 9; ++o) {
    SCOPED_TRACE(o);
    const auto path = dir / ("o" + std::to_string(o) + ".JPEG");
    test::write_bytes(path, test::make_jpeg_with_orientation(64, 32, static_cast<std::uint16_t>(o)));
    auto img = open_image_oriented(path);
    ASSERT_TRUE(img) << img.error().text;
    // Orientations 5 to 8 exchange the sides, so 64 × 32 comes out as 32 × 64.
    const bool swapped = o >= 5 && o <= 8;
    EXPECT_EQ(img->width, swapped ? 32u : 64u);
    EXPECT_EQ(img->height, swapped ? 64u : 32u);
    EXPECT_EQ(img->channels, 3u);
    const auto want = expected_quadrants(o);
    for (int q = 0; q < 4; ++q) EXPECT_TRUE(near(quadrant_at(*img, q), test::quadrant_colour(want[q]))) << q;
  }
}

TEST(OpenImageOriented, PngLayoutsDecodeTo8Bit) {
  struct Case {
    int colour_type, depth;
    std::uint32_t channels;
  };
  test::ScratchDir dir;
  for (const Case c : {Case{PNG_COLOR_TYPE_GRAY, 8, 1}, Case{PNG_COLOR_TYPE_GRAY, 16, 1},
                       Case{PNG_COLOR_TYPE_GRAY_ALPHA, 8, 2}, Case{PNG_COLOR_TYPE_GRAY_ALPHA, 16, 2},
                       Case{PNG_COLOR_TYPE_RGB, 8, 3}, Case{PNG_COLOR_TYPE_RGB, 16, 3},
                       Case{PNG_COLOR_TYPE_RGB_ALPHA, 8, 4}, Case{PNG_COLOR_TYPE_RGB_ALPHA, 16, 4}}) {
    SCOPED_TRACE(testing::Message() << "type " << c.colour_type << " depth " << c.depth);
    const std::uint32_t max = c.depth == 16 ? 65535 : 255;
    // Sample = x * 64 + y * 4 + channel in 8-bit terms (16-bit: times 257, plus
    // a low byte that must not round the result up).
    const auto sample = [&](std::uint32_t x, std::uint32_t y, std::uint32_t ch) -> std::uint16_t {
      // The largest value is 3 * 64 + 2 * 4 + 3 = 203, stored in 16 bits as 203 * 257 + 100 =
      // 52271. Divided by 257 that is 203.39, which rounds to 203, whereas keeping just the high
      // byte would give 204. The case therefore demands true scaling from 16 to 8 bits.
      const std::uint32_t v8 = x * 64 + y * 4 + ch;
      return static_cast<std::uint16_t>(max == 255 ? v8 : v8 * 257 + 100);
    };
    const auto path = dir / ("p" + std::to_string(c.colour_type) + "_" + std::to_string(c.depth) + ".png");
    test::write_bytes(path, test::make_png(4, 3, c.colour_type, c.depth, sample));
    auto img = open_image_oriented(path);
    ASSERT_TRUE(img) << img.error().text;
    EXPECT_EQ(img->width, 4u);
    EXPECT_EQ(img->height, 3u);
    // Fatal on mismatch, because the loops below step through each row by c.channels.
    ASSERT_EQ(img->channels, c.channels);
    for (std::uint32_t y = 0; y < 3; ++y) {
      for (std::uint32_t x = 0; x < 4; ++x) {
        for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
          EXPECT_EQ(img->row(y)[x * c.channels + ch], x * 64 + y * 4 + ch) << x << "," << y << "," << ch;
        }
      }
    }
  }
}

TEST(OpenImageOriented, FailuresAreImageErrors) {
  test::ScratchDir dir;
  const auto jpeg = test::make_jpeg(test::quadrant_image(64, 32));
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Here the extension decides the decoder, so valid bytes under the wrong name fail, as does a
  // valid JPEG named .tif. The PNG cut to 40 bytes keeps its whole header, which ends at byte 33,
  // and breaks off in what follows. 20000 × 10000 RGB pixels need 600,000,000 bytes, above the
  // 536,870,912 of the ceiling.
  const std::vector<Case> cases = {
      {"broken.jpg", "definitely not a jpeg"},
      {"png_named.jpg", test::make_png(2, 2, PNG_COLOR_TYPE_RGB, 8, [](auto, auto, auto) { return 1; })},
      {"jpeg_named.png", jpeg},
      {"truncated.png", test::make_png(8, 8, PNG_COLOR_TYPE_RGB, 8, [](auto, auto, auto) { return 1; }).substr(0, 40)},
      {"photo.tif", jpeg},
      {"no_tables.jpg", test::strip_quant_tables(jpeg)},
      // A header claiming 65000 × 65000 pixels: over the 512 MiB ceiling, refused before decoding.
      {"huge.jpg", test::patch_jpeg_size(jpeg, 65000, 65000)},
      {"huge.png", png_claiming(20000, 10000)},
  };
  // The files stay in the scratch directory, and the checks after the loop open the two huge ones
  // again.
  for (const auto& c : cases) {
    test::write_bytes(dir / c.name, c.bytes);
    auto img = open_image_oriented(dir / c.name);
    ASSERT_FALSE(img) << c.name;
    EXPECT_EQ(img.error().kind, AppErrorKind::Image) << c.name;
    EXPECT_FALSE(img.error().text.empty()) << c.name;
  }
  // The thumbnail path decodes a reduction only, and still refuses what the ceiling refuses.
  auto thumb = make_thumbnail(dir / "huge.jpg", dir / "t.jpg");
  ASSERT_FALSE(thumb);
  EXPECT_NE(thumb.error().text.find("512 MiB"), std::string::npos) << thumb.error().text;
  // A file that cannot be read is reported as an image error too, and the text has to name it.
  auto missing = open_image_oriented(dir / "missing.jpg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::Image);
  EXPECT_NE(missing.error().text.find("missing.jpg"), std::string::npos);
  EXPECT_NE(open_image_oriented(dir / "huge.jpg").error().text.find("512 MiB"), std::string::npos);
  EXPECT_NE(open_image_oriented(dir / "huge.png").error().text.find("512 MiB"), std::string::npos);
}

// Stray bytes before a marker make libjpeg warn, not fail: such files decode.
TEST(OpenImageOriented, JpegWithStrayBytesBeforeAMarkerDecodes) {
  test::ScratchDir dir;
  std::string jpeg = test::make_jpeg(test::quadrant_image(64, 32));
  const std::size_t dqt = jpeg.find("\xFF\xDB");
  ASSERT_NE(dqt, std::string::npos);
  jpeg.insert(dqt, std::string(3, '\0'));
  test::write_bytes(dir / "stray.jpg", jpeg);
  auto img = open_image_oriented(dir / "stray.jpg");
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img->width, 64u);
  auto thumb = make_thumbnail(dir / "stray.jpg", dir / "t.jpg");
  ASSERT_TRUE(thumb) << thumb.error().text;
  // 64 × 32 is already below the thumbnail limit, and small pictures are not enlarged.
  EXPECT_EQ(thumb->written_width, 64u);
}

TEST(Codec, RoundTripsAndConvertsForJpeg) {
  // Grey with alpha is written as grey, RGBA as RGB.
  auto grey = decode_jpeg(*encode_jpeg(test::quadrant_image(32, 32, 2), 90));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->channels, 1u);
  EXPECT_NEAR(quadrant_at(*grey, 3)[0], 220, 4);
  auto rgb = decode_jpeg(*encode_jpeg(test::quadrant_image(32, 32, 4), 90));
  ASSERT_TRUE(rgb);
  EXPECT_EQ(rgb->channels, 3u);
  EXPECT_TRUE(near(quadrant_at(*rgb, 1), test::quadrant_colour(1), 12));

  const Image rgba = test::quadrant_image(5, 3, 4);
  auto png = decode_png(*encode_png(rgba));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->channels, 4u);
  // PNG is lossless, so the bytes must match exactly, alpha included.
  EXPECT_EQ(png->pixels, rgba.pixels);
  // An image without pixels has to give an error instead of an empty JPEG.
  EXPECT_FALSE(encode_jpeg(Image(), 75));
}

TEST(Codec, CmykJpegBecomesRgb) {
  // Adobe-style CMYK: each of C, M, Y holds the colour's R, G, B inverted
  // twice over (no ink = 255), K 255.
  const Image rgb = test::quadrant_image(32, 32);
  std::vector<unsigned char> cmyk(32 * 32 * 4);
  for (std::size_t i = 0; i < 32 * 32; ++i) {
    // With K at 255 no black is added, so a stored C of 200 should come back as R = 200.
    for (int c = 0; c < 3; ++c) cmyk[i * 4 + c] = rgb.pixels[i * 3 + c];
    cmyk[i * 4 + 3] = 255;
  }
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  // A null buf with size 0 lets TurboJPEG allocate the output, which is copied into a string
  // before tjFree releases it. The pitch of 0 means tightly packed rows. 4:4:4 sampling at quality
  // 95 keeps the colours close enough for the tolerance of 8.
  ASSERT_EQ(tjCompress2(tj, cmyk.data(), 32, 0, 32, TJPF_CMYK, &buf, &size, TJSAMP_444, 95, 0), 0);
  const std::string jpeg(reinterpret_cast<const char*>(buf), size);
  tjFree(buf);
  tjDestroy(tj);
  auto img = decode_jpeg(jpeg);
  ASSERT_TRUE(img) << img.error().text;
  EXPECT_EQ(img->channels, 3u);
  for (int q = 0; q < 4; ++q) EXPECT_TRUE(near(quadrant_at(*img, q), test::quadrant_colour(q), 8)) << q;
}

TEST(Concurrency, CallsOnSeveralThreadsAtOnce) {
  test::ScratchDir dir;
  test::write_bytes(dir / "a.jpg", test::make_jpeg_with_exif(test::quadrant_image(800, 600),
                                                            {{test::tiff_short(274, {6})},
                                                             {test::tiff_ascii(36867, "2020:01:01 00:00:00")}}));
  test::write_bytes(dir / "b.dng", test::make_dng(64, 48, {.appended = test::make_jpeg(test::quadrant_image(300, 200))}));
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it while the thread runs. Every call writes
    // to its own target name, so the threads share just the two source files and the atomic
    // counter.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const auto n = std::to_string(t) + "_" + std::to_string(i);
        auto thumb = make_thumbnail(dir / "a.jpg", dir / ("a" + n + ".jpg"));
        auto raw = make_raw_preview(dir / "b.dng", dir / ("b" + n + ".jpg"), 512);
        // Orientation 6 makes 800 × 600 upright as 600 × 800, and fitting that into 512 gives a
        // width of 600 * 512 / 800 = 384. The DNG has to be developed even though a 300 × 200 JPEG
        // is appended to it.
        if (thumb && thumb->written_width == 384 && raw && raw->developed &&
            read_capture_time(dir / "a.jpg") == "2020-01-01T00:00:00.000" && read_exif_orientation(dir / "a.jpg") == 6u) {
          ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 5 rounds each. One failed condition in a round leaves the count short.
  EXPECT_EQ(good.load(), 20);
}

}  // namespace
}  // namespace pellix
