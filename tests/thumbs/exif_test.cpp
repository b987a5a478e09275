/*
 * Checks how orientation and capture time are read from EXIF data in JPEGs, TIFF-based raw files
 * and a CR3-like container. The fixtures build each tag from its number, type, count and raw
 * bytes, so a case can be wrong in exactly one respect; write_jpeg puts the tags into a small
 * picture, and capture_time_of goes on to the formatted time. Absent, mistyped or malformed data
 * is expected to give std::nullopt. The sub-second tag is the exception: when it is unusable, the
 * time stays and its milliseconds become 000.
 */
#include <gtest/gtest.h>

#include "support/image_fixtures.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

using test::ExifSpec;
using test::TiffField;

// An ExifSpec lists the fields of the first IFD, then those of the Exif IFD. Which list a tag is
// in matters: orientation is read from the first, the capture time from the second.
std::filesystem::path write_jpeg(const test::ScratchDir& dir, const std::string& name, const ExifSpec& spec) {
  const auto path = dir / name;
  test::write_bytes(path, test::make_jpeg_with_exif(test::quadrant_image(16, 16), spec));
  return path;
}

TEST(ExifOrientation, TypeAndCountDecide) {
  struct Case {
    const char* what;
    TiffField field;
    std::optional<std::uint32_t> want;
  };
  // BYTE, SHORT and LONG are accepted and the first value counts. Other types give nothing even
  // when their content reads as 6, and neither does a count of 0. 70000 does not fit in 16 bits,
  // so it shows that a LONG is not narrowed. Values outside 1 to 8 are passed on, which leaves
  // their handling to the caller.
  const std::vector<Case> cases = {
      {"short 1", test::tiff_short(274, {1}), 1},
      {"short 6", test::tiff_short(274, {6}), 6},
      {"short 8", test::tiff_short(274, {8}), 8},
      {"short 0 is answered as it is", test::tiff_short(274, {0}), 0},
      {"short 9 is answered as it is", test::tiff_short(274, {9}), 9},
      {"byte", test::tiff_byte(274, {3}), 3},
      {"long", test::tiff_long(274, {70000}), 70000},
      {"first of several", test::tiff_short(274, {5, 2}), 5},
      {"ascii", test::tiff_ascii(274, "6"), std::nullopt},
      {"rational", test::tiff_rational(274, {{6, 1}}), std::nullopt},
      {"signed short", TiffField{274, 8, 1, std::string("\x06\x00", 2)}, std::nullopt},
      {"empty short", TiffField{274, test::kShort, 0, ""}, std::nullopt},
  };
  test::ScratchDir dir;
  int i = 0;
  for (const auto& c : cases) {
    // The unrelated tag 271 beside it means the directory is never empty and the reader has to
    // select by tag number.
    const auto path = write_jpeg(dir, "o" + std::to_string(i++) + ".jpg", ExifSpec{{c.field, test::tiff_ascii(271, "Cam")}, {}});
    EXPECT_EQ(read_exif_orientation(path), c.want) << c.what;
  }
}

// EXIF without the tag, a JPEG without EXIF, a missing file and bytes that are no image all end in
// the same empty answer, so a caller cannot tell them apart by it.
TEST(ExifOrientation, NoneWithoutTagExifOrFile) {
  test::ScratchDir dir;
  const auto no_tag = write_jpeg(dir, "no_tag.jpg", ExifSpec{{test::tiff_ascii(271, "Cam")}, {}});
  EXPECT_EQ(read_exif_orientation(no_tag), std::nullopt);
  const auto plain = dir / "plain.jpg";
  test::write_bytes(plain, test::make_jpeg(test::quadrant_image(16, 16)));
  EXPECT_EQ(read_exif_orientation(plain), std::nullopt);
  EXPECT_EQ(read_exif(plain).has_value(), false);
  EXPECT_EQ(read_exif_orientation(dir / "missing.jpg"), std::nullopt);
  const auto junk = dir / "junk.jpg";
  test::write_bytes(junk, "not an image at all");
  EXPECT_EQ(read_exif(junk).has_value(), false);
}

TEST(ExifOrientation, ReadFromTiffBasedRawFiles) {
  test::ScratchDir dir;
  const auto nef = dir / "a.NEF";
  // No embedded JPEG is supplied, so the orientation can come from the raw file's own TIFF
  // directory alone.
  test::write_bytes(nef, test::make_fake_raw({}, 8));
  EXPECT_EQ(read_exif_orientation(nef), 8u);
  const auto dng = dir / "b.dng";
  test::write_bytes(dng, test::make_dng(64, 48, {.orientation = 3}));
  EXPECT_EQ(read_exif_orientation(dng), 3u);
}

std::optional<std::string> capture_time_of(const test::ScratchDir& dir, const std::vector<TiffField>& exif,
                                           const std::vector<TiffField>& ifd0 = {test::tiff_ascii(271, "Cam")}) {
  // The counter is static, so it keeps rising across calls and tests and no call overwrites an
  // earlier file in the same directory.
  static int n = 0;
  return read_capture_time(write_jpeg(dir, "t" + std::to_string(n++) + ".jpg", ExifSpec{ifd0, exif}));
}

TEST(CaptureTime, DateTimeOriginalForms) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // The first 19 characters must have digits everywhere except for colons at positions 4, 7, 13
  // and 16 and a space at 10, counted from 0. Whatever follows them is ignored, a UTC offset
  // included, and 18 characters are too few. Without a sub-second tag the milliseconds are 000.
  const std::vector<Case> cases = {
      {"2023:06:15 14:30:05", "2023-06-15T14:30:05.000"},
      {"0001:02:03 04:05:06", "0001-02-03T04:05:06.000"},
      {"2023:13:45 25:61:99", "2023-13-45T25:61:99.000"},  // not range checked
      {"2023:06:15 14:30:05+02:00 trailing", "2023-06-15T14:30:05.000"},
      {"2023:06:15 14:30:0", std::nullopt},
      {"                   ", std::nullopt},
      {"    :  :     :  :  ", std::nullopt},
      {"2023-06-15 14:30:05", std::nullopt},
      {"2023:06:15T14:30:05", std::nullopt},
      {"2023:06:15 14.30:05", std::nullopt},
      {"2023:06:15 14:3a:05", std::nullopt},
      {"-023:06:15 14:30:05", std::nullopt},
      {"", std::nullopt},
  };
  test::ScratchDir dir;
  for (const auto& c : cases) {
    EXPECT_EQ(capture_time_of(dir, {test::tiff_ascii(36867, c.text)}), c.want) << '"' << c.text << '"';
  }
}

TEST(CaptureTime, OnlyTheFirstAsciiStringOfTheExifIfdCounts) {
  test::ScratchDir dir;
  // Two NUL-separated strings: the first is used.
  EXPECT_EQ(capture_time_of(dir, {test::tiff_ascii_raw(36867, std::string("2021:01:02 03:04:05\0x\0", 22))}),
            "2021-01-02T03:04:05.000");
  // A leading NUL makes the first string empty, and the valid date after it must not be used
  // instead. The literal is split because \0 directly before the 2 would be read as the octal
  // escape \02.
  EXPECT_EQ(capture_time_of(dir, {test::tiff_ascii_raw(36867, std::string("\0" "2021:01:02 03:04:05", 20))}),
            std::nullopt);
  EXPECT_EQ(capture_time_of(dir, {test::tiff_ascii_raw(36867, "")}), std::nullopt);
  // The right bytes with another type, or in the first IFD instead of the Exif IFD.
  EXPECT_EQ(capture_time_of(dir, {test::TiffField{36867, test::kByte, 20, std::string("2021:01:02 03:04:05\0", 20)}}),
            std::nullopt);
  // The Exif IFD has just the sub-seconds here, while the date sits in the first IFD, where it
  // does not count.
  EXPECT_EQ(capture_time_of(dir, {test::tiff_ascii(37521, "5")},
                            {test::tiff_ascii(271, "Cam"), test::tiff_ascii(36867, "2021:01:02 03:04:05")}),
            std::nullopt);
  EXPECT_EQ(read_capture_time(dir / "missing.jpg"), std::nullopt);
}

TEST(CaptureTime, SubSecondsGiveMilliseconds) {
  struct Case {
    std::optional<TiffField> subsec;
    const char* want_ms;
  };
  const auto sub = [](std::string_view s) { return std::optional(test::tiff_ascii(37521, s)); };
  // The digits are a decimal fraction of a second: "5" is 0.5 s or 500 ms, "05" is 50 ms. Digits
  // past the third are cut, not rounded, so 999999999 stays at 999 and cannot carry into the
  // seconds. Reading ends at a space, at the end of the text or after nine digits.
  const std::vector<Case> cases = {
      {std::nullopt, "000"},
      {sub("5"), "500"},
      {sub("05"), "050"},
      {sub("007"), "007"},
      {sub("1234"), "123"},
      {sub("999999999"), "999"},
      {sub("987654321012"), "987"},  // cut to nine digits
      {sub("123456789x"), "123"},    // the ninth digit stops before the letter
      {sub("12345678x"), "000"},     // a letter before the stop drops the fraction
      {sub("12a"), "000"},
      {sub("42 junk"), "420"},       // a space stops
      {sub(" 5"), "000"},
      {sub(""), "000"},
      {test::TiffField{37521, test::kShort, 1, std::string("\x05\x00", 2)}, "000"},
  };
  test::ScratchDir dir;
  for (const auto& c : cases) {
    std::vector<TiffField> exif = {test::tiff_ascii(36867, "2024:02:29 23:59:58")};
    if (c.subsec) exif.push_back(*c.subsec);
    // The date is the same in every case, so a bad fraction is shown to cost the milliseconds and
    // not the whole time.
    EXPECT_EQ(capture_time_of(dir, exif), std::string("2024-02-29T23:59:58.") + c.want_ms)
        << (c.subsec ? c.subsec->value : "(none)");
  }
}

TEST(CaptureTime, ReadFromRawFiles) {
  test::ScratchDir dir;
  const auto dng = dir / "c.dng";
  test::write_bytes(dng, test::make_dng(64, 48,
                                        {.exif = {test::tiff_ascii(36867, "2022:08:07 10:11:12"),
                                                  test::tiff_ascii(37521, "25")}}));
  EXPECT_EQ(read_capture_time(dng), "2022-08-07T10:11:12.250");
}

}  // namespace
}  // namespace pellix

namespace pellix {
namespace {

std::string bmff_box(std::string_view type, std::string_view body) {
  // The size field counts its own 4 bytes and the 4 of the type, so type has to be exactly four
  // characters. A body of 16 bytes gives 24, written highest byte first as 00 00 00 18.
  const std::uint32_t size = static_cast<std::uint32_t>(8 + body.size());
  std::string box;
  for (int i = 3; i >= 0; --i) box += static_cast<char>(size >> (8 * i));
  box += type;
  box += body;
  return box;
}

// A CR3-like ISO media file: Canon's metadata box inside "moov" holds the
// first IFD (CMT1) and the Exif IFD (CMT2) as TIFF structures.
TEST(Exif, CanonMediaContainer) {
  test::ScratchDir dir;
  // A "uuid" box starts its body with a 16-byte identifier, and the nested boxes follow directly
  // after it.
  const std::string canon_uuid("\x85\xc0\xb6\x87\x82\x0f\x11\xe0\x81\x11\xf4\xce\x46\x2b\x6a\x48", 16);
  const std::string cmt1 = test::build_tiff({{test::tiff_short(test::kTagOrientation, {8})}, {}});
  // Each CMT box is a complete TIFF structure. The date therefore stands in the first directory of
  // CMT2, and the reader has to treat that directory as the Exif IFD, although in a JPEG a date in
  // the first IFD is ignored.
  const std::string cmt2 = test::build_tiff({{test::tiff_ascii(test::kTagDateTimeOriginal, "2026:03:04 05:06:07")}, {}});
  const std::string file =
      bmff_box("ftyp", std::string("crx \0\0\0\x01" "crx isom", 16)) +
      bmff_box("moov", bmff_box("uuid", canon_uuid + bmff_box("CMT1", cmt1) + bmff_box("CMT2", cmt2)));
  test::write_bytes(dir / "IMG_1.CR3", file);
  EXPECT_EQ(read_exif_orientation(dir / "IMG_1.CR3"), 8u);
  EXPECT_EQ(read_capture_time(dir / "IMG_1.CR3"), "2026-03-04T05:06:07.000");
}

}  // namespace
}  // namespace pellix
