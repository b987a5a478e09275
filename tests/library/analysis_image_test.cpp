/*
 * Checks how prepare_analysis_image picks the picture to analyse for a photo, using a temporary
 * library with small files on disk. The order of choice is an existing raster original, then a
 * JPEG copy made from a RAW and kept under the thumbs folder, then the recorded thumbnail, and
 * last an error message. The tests seed file and thumbnail rows, then check the returned path and
 * what was written to disk.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <png.h>

#include "library/analysis_image.h"
#include "support/image_fixtures.h"
#include "support/seed.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::check;
using test::TempLibrary;

TEST(AnalysisImage, RasterOriginalWinsOverRawAndMissingFiles) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto photo = test::insert_photo(lib, test::insert_event(lib));
  const auto raw = t.dir() / "a.cr2";
  const auto png = t.dir() / "b.png";
  test::write_bytes(raw, test::make_fake_raw({test::make_jpeg(test::quadrant_image(1600, 1200))}));
  test::write_bytes(png, test::make_png(8, 8, PNG_COLOR_TYPE_RGB, 8, [](auto, auto, auto) { return 90; }));
  test::insert_file(lib, photo, {.path = (t.dir() / "0-missing.jpg").string()});
  test::insert_file(lib, photo, {.path = raw.string()});
  test::insert_file(lib, photo, {.path = png.string()});
  // The PNG wins although it was added last and is far smaller than the JPEG inside the RAW.
  EXPECT_EQ(check(prepare_analysis_image(lib, photo)), png);
  EXPECT_FALSE(fs::exists(t.thumbs_dir() / "analysis"));
}

TEST(AnalysisImage, RawCopyWrittenOnceAndReused) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto photo = test::insert_photo(lib, test::insert_event(lib));
  const auto junk = t.dir() / "a.nef";
  const auto raw = t.dir() / "b.cr2";
  test::write_bytes(junk, "not a raw file");
  test::write_bytes(raw, test::make_fake_raw({test::make_jpeg(test::quadrant_image(1600, 1200))}));
  // The unreadable RAW is added first, so the search has to go on after a failed decode.
  test::insert_file(lib, photo, {.path = junk.string()});
  test::insert_file(lib, photo, {.path = raw.string()});
  test::insert_thumb(lib, photo);

  const fs::path copy = t.thumbs_dir() / "analysis" / (photo + ".jpg");
  EXPECT_EQ(check(prepare_analysis_image(lib, photo)), copy);
  const auto image = check(decode_image_file(copy));
  // 1600 × 1200 is scaled by 0.8, which brings the long side to 1280.
  EXPECT_EQ(image.width, 1280u);
  EXPECT_EQ(image.height, 960u);
  // Nothing but the finished copy, such as a temporary file, may stay in the folder.
  for (const auto& e : fs::directory_iterator(copy.parent_path())) EXPECT_EQ(e.path(), copy);

  // Reused as it is, even once the RAW is gone.
  fs::remove(raw);
  // These bytes are no JPEG, so getting them back shows that an existing copy is neither decoded
  // nor rewritten.
  test::write_bytes(copy, "kept");
  EXPECT_EQ(check(prepare_analysis_image(lib, photo)), copy);
  EXPECT_EQ(check(read_file(copy)), "kept");
}

TEST(AnalysisImage, ThumbnailThenMessage) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  const auto photo = test::insert_photo(lib, event);
  test::write_bytes(t.dir() / "x.cr2", "junk");
  test::insert_file(lib, photo, {.path = (t.dir() / "x.cr2").string()});
  const auto thumb = test::insert_thumb(lib, photo, false);  // stored, even though its file is missing
  EXPECT_EQ(check(prepare_analysis_image(lib, photo)), thumb);
  EXPECT_FALSE(fs::exists(t.thumbs_dir() / "analysis" / (photo + ".jpg")));

  // Neither a file nor a thumbnail is recorded for this photo, which leaves only the message.
  const auto bare = test::insert_photo(lib, event);
  auto none = prepare_analysis_image(lib, bare);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, AppErrorKind::Message);
  EXPECT_EQ(none.error().text, "Nessun JPEG o RAW leggibile per questa foto.");
}

TEST(AnalysisImage, IdOutsideUuidFormBuildsNoCopyPath) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  const auto raw = t.dir() / "r.cr2";
  test::write_bytes(raw, test::make_fake_raw({test::make_jpeg(test::quadrant_image(1600, 1200))}));
  // Joined to the analysis folder, "../escape" would name a file in the thumbs folder above it,
  // and "a/b" one in a subfolder.
  for (const std::string id : {"../escape", "a/b"}) {
    test::exec(lib,
               "INSERT INTO assets (id, event_id, content_hash, import_status, manual_lock, created_at, hidden) "
               "VALUES (?1, ?2, ?1, 'indexed', 0, 'now', 0)",
               id, event);
    // The RAW itself is usable, so the refusal comes from the id alone.
    test::insert_file(lib, id, {.path = raw.string()});
    auto r = prepare_analysis_image(lib, id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error().text, "Nessun JPEG o RAW leggibile per questa foto.");
  }
  EXPECT_FALSE(fs::exists(t.thumbs_dir() / "analysis"));
  EXPECT_FALSE(fs::exists(t.thumbs_dir() / "escape.jpg"));
  EXPECT_FALSE(fs::exists(t.dir() / "escape.jpg"));
}

}  // namespace
}  // namespace pellix
