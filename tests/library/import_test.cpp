/*
 * Runs the photo import on real files in a temporary folder and checks the report, the stored rows
 * and the thumbnails. Test images are generated, so size, capture time, orientation and damage are
 * known in each case. Files of one folder and stem form a group that becomes one photo, content
 * hashes join copies to photos already known, and thumbnails come from the JPEG or from the
 * preview inside the RAW file. Other tests force failures of decoding, writing, reading and the
 * database, to show which of them are only reported and which stop the import.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "library/import.h"
#include "support/image_fixtures.h"
#include "support/seed.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::check;
using test::count;
using test::TempLibrary;

// Records the progress calls in order. The callback captures this, so the object must outlive the
// import and must not be moved while the callback is in use.
struct Progress {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  JobProgress fn() {
    return [this](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
  }
};

// Builds EXIF data from a time in the EXIF form, with colons in the date as in "2026:05:01
// 10:11:12". Orientation and capture time go into separate tag lists; orientation 1 means that the
// image is already upright.
test::ExifSpec exif_at(const std::string& when, std::uint16_t orientation = 1) {
  return {{test::tiff_short(test::kTagOrientation, {orientation})},
          {test::tiff_ascii(test::kTagDateTimeOriginal, when)}};
}

// The seed changes the picture and with it the file's hash. Tests that need separate photos must
// pass different seeds, since equal bytes are taken for copies of one photo.
std::string jpeg_at(const std::string& when, std::uint32_t w = 80, std::uint32_t h = 60, std::uint16_t orientation = 1,
                    std::uint32_t seed = 1) {
  return test::make_jpeg_with_exif(test::photo_like_image(w, h, seed), exif_at(when, orientation));
}

class Import : public ::testing::Test {
 protected:
  TempLibrary t;
  Library& lib = t.lib();
  // Uses lib, which in turn refers into t, so the order of these members matters.
  std::string event = test::insert_event(lib);
  // Only a path: the folder does not exist until a test writes into it or creates it.
  fs::path photos = t.dir() / "photos";

  // For imports that are expected to succeed. Without a recorder a local one is used, which lives
  // until the call returns. Tests that expect an error or pass no callback call import_files
  // directly.
  ImportReport run(const std::vector<fs::path>& paths, Progress* progress = nullptr) {
    Progress local;
    return check(import_files(lib, event, paths, (progress ? progress : &local)->fn()));
  }
  // The import stores resolved paths, so the path is resolved in the same way before the lookup.
  // The file must exist, because canonical throws otherwise; a file without a row gives an empty
  // string.
  std::string asset_of(const fs::path& file) {
    return test::text(lib, "SELECT asset_id FROM files WHERE path = ?1", fs::canonical(file).string()).value_or("");
  }
};

TEST_F(Import, RawAndJpegOfOneStemBecomeOnePhoto) {
  // Holds a usable preview of its own, so the source "local_raster" checked below proves that the
  // JPEG is preferred.
  const std::string raw = test::make_fake_raw({test::make_jpeg(test::photo_like_image(200, 150, 3))});
  test::write_bytes(photos / "IMG_1.CR2", raw);
  // Portrait JPEG (orientation 6) with the capture time; its stem differs in case only.
  test::write_bytes(photos / "img_1.jpg", jpeg_at("2026:05:01 10:11:12", 80, 60, 6));
  // These three formats are not imported. The HEIC file even shares the stem of the pair, and
  // still it is neither counted nor joined to the group.
  test::write_bytes(photos / "notes.xmp", "x");
  test::write_bytes(photos / "IMG_1.heic", "x");
  test::write_bytes(photos / "scan.tif", "x");

  Progress progress;
  const ImportReport r = run({photos}, &progress);
  EXPECT_EQ(r.files_seen, 2u);
  EXPECT_EQ(r.files_added, 2u);
  EXPECT_EQ(r.assets_created, 1u);
  EXPECT_EQ(r.thumbnails, 1u);
  EXPECT_EQ(r.raw_without_preview, 0u);
  EXPECT_TRUE(r.read_errors.empty());
  EXPECT_TRUE(r.thumbnail_errors.empty());
  // Progress counts photos, not files: two files make one step, after a first call that gives the
  // total with nothing done.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 1}}));

  const std::string asset = asset_of(photos / "IMG_1.CR2");
  ASSERT_FALSE(asset.empty());
  EXPECT_EQ(asset_of(photos / "img_1.jpg"), asset);
  // The RAW file is the original of the pair, so the photo's hash is taken from it and not from
  // the JPEG.
  EXPECT_EQ(test::text(lib, "SELECT content_hash FROM assets WHERE id = ?1", asset), *sha256_file(photos / "IMG_1.CR2"));
  EXPECT_EQ(test::text(lib, "SELECT role FROM files WHERE filename = 'IMG_1.CR2'"), "original");
  EXPECT_EQ(test::text(lib, "SELECT role FROM files WHERE filename = 'img_1.jpg'"), "sibling");
  EXPECT_EQ(test::text(lib, "SELECT extension FROM files WHERE filename = 'IMG_1.CR2'"), ".cr2");
  EXPECT_EQ(count(lib, "SELECT byte_size FROM files WHERE filename = 'IMG_1.CR2'"),
            static_cast<std::int64_t>(raw.size()));
  // The bound shows that the time is kept in nanoseconds: a present-day time in microseconds would
  // be about a thousand times smaller.
  EXPECT_GT(count(lib, "SELECT mtime_ns FROM files WHERE filename = 'IMG_1.CR2'"), 1'600'000'000'000'000'000);
  // Thumbnail, capture time and upright size come from the JPEG.
  EXPECT_EQ(test::text(lib, "SELECT captured_at FROM assets WHERE id = ?1", asset), "2026-05-01T10:11:12.000");
  // The image is stored as 80 by 60, and orientation 6 turns it by a quarter, so the upright size
  // is 60 by 80. The orientation itself is kept as found.
  EXPECT_EQ(count(lib, "SELECT width FROM assets WHERE id = ?1", asset), 60);
  EXPECT_EQ(count(lib, "SELECT height FROM assets WHERE id = ?1", asset), 80);
  EXPECT_EQ(count(lib, "SELECT orientation FROM assets WHERE id = ?1", asset), 6);
  EXPECT_EQ(test::text(lib, "SELECT source FROM previews WHERE asset_id = ?1", asset), "local_raster");
  EXPECT_EQ(test::text(lib, "SELECT path FROM previews WHERE asset_id = ?1", asset),
            (t.thumbs_dir() / (asset + ".jpg")).string());
  EXPECT_TRUE(fs::is_regular_file(t.thumbs_dir() / (asset + ".jpg")));
  // The group id is the resolved folder, a bar and the stem in lower case, which is how IMG_1 and
  // img_1 meet.
  EXPECT_EQ(test::text(lib, "SELECT logical_group_id FROM assets WHERE id = ?1", asset),
            fs::canonical(photos).string() + "|img_1");
  EXPECT_EQ(test::text(lib, "SELECT import_status FROM assets WHERE id = ?1", asset), "indexed");

  // A second run reads nothing again.
  const ImportReport again = run({photos});
  EXPECT_EQ(again.files_seen, 2u);
  EXPECT_EQ(again.skipped_paths, 2u);
  // None of the counts can be negative, so a zero sum means that each is zero.
  EXPECT_EQ(again.files_added + again.assets_created + again.thumbnails, 0u);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM files"), 2);
}

TEST_F(Import, RawOnlyPhotos) {
  // A DNG with a large embedded preview and a capture time of its own.
  test::DngOptions dng;
  // At 640 by 480 this preview is larger than a thumbnail, so the width of 512 checked below shows
  // that it was scaled down.
  dng.appended = test::make_jpeg(test::photo_like_image(640, 480, 5));
  dng.exif = {test::tiff_ascii(test::kTagDateTimeOriginal, "2025:09:30 08:00:01")};
  test::write_bytes(photos / "IMG_2.DNG", test::make_dng(64, 48, dng));
  // Two RAW files of one stem that give no preview at all.
  test::write_bytes(photos / "bad.CR2", test::make_fake_raw({}));
  test::write_bytes(photos / "bad.nef", test::make_fake_raw({}));

  const ImportReport r = run({photos});
  // One photo for the DNG and one for the two "bad" files, which share a stem.
  EXPECT_EQ(r.assets_created, 2u);
  EXPECT_EQ(r.thumbnails, 1u);
  // Counts files, not photos: both RAW files of the "bad" group were tried and gave nothing. That
  // is not a thumbnail error, so the error list stays empty.
  EXPECT_EQ(r.raw_without_preview, 2u);
  EXPECT_TRUE(r.thumbnail_errors.empty());

  const std::string dng_asset = asset_of(photos / "IMG_2.DNG");
  EXPECT_EQ(test::text(lib, "SELECT source FROM previews WHERE asset_id = ?1", dng_asset), "raw_embedded");
  EXPECT_EQ(count(lib, "SELECT width FROM previews WHERE asset_id = ?1", dng_asset), 512);
  // Without a JPEG the photo's own width and orientation stay NULL; the size of the embedded
  // preview is recorded only with the preview.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM assets WHERE id = ?1 AND width IS NULL AND orientation IS NULL", dng_asset), 1);
  EXPECT_EQ(test::text(lib, "SELECT captured_at FROM assets WHERE id = ?1", dng_asset), "2025-09-30T08:00:01.000");
  const std::string bad = asset_of(photos / "bad.CR2");
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM previews WHERE asset_id = ?1", bad), 0);
  // The hash file is the first RAW file in path order.
  EXPECT_EQ(test::text(lib, "SELECT content_hash FROM assets WHERE id = ?1", bad), *sha256_file(photos / "bad.CR2"));
}

// The extension alone decides whether a file is taken, so this one is imported although it cannot
// be decoded. The failure costs the thumbnail, not the photo.
TEST_F(Import, BrokenJpegIsReportedAndStillImported) {
  test::write_bytes(photos / "broken.jpg", "not really a jpeg");
  const ImportReport r = run({photos});
  EXPECT_EQ(r.assets_created, 1u);
  EXPECT_EQ(r.thumbnails, 0u);
  EXPECT_EQ(r.raw_without_preview, 0u);
  ASSERT_EQ(r.thumbnail_errors.size(), 1u);
  EXPECT_TRUE(r.thumbnail_errors[0].starts_with(fs::canonical(photos / "broken.jpg").string() + ": image: "))
      << r.thumbnail_errors[0];
  // A failed decode must not leave an empty or partial file in the thumbnail folder.
  EXPECT_TRUE(fs::is_empty(t.thumbs_dir()));
}

// A JPEG that fails to decode after warnings makes no thumbnail; the RAW
// beside it gives its embedded preview instead.
TEST_F(Import, DamagedJpegFallsBackToTheRawPreview) {
  const std::string jpeg = test::make_jpeg(test::photo_like_image(320, 240, 7));
  // The damage lies within the image data, so the failure comes during decoding and not when the
  // file is first recognised.
  test::write_bytes(photos / "IMG_9.JPG", test::overwrite_mid_scan(jpeg, "\x13\x37\xFF\xB5\x42\x10\x99\xFF\xB5"));
  test::write_bytes(photos / "IMG_9.CR2", test::make_fake_raw({test::make_jpeg(test::photo_like_image(640, 480, 8))}));
  const ImportReport r = run({photos});
  EXPECT_EQ(r.assets_created, 1u);
  EXPECT_EQ(r.thumbnails, 1u);
  EXPECT_EQ(r.raw_without_preview, 0u);
  // The error is reported even though the photo got its thumbnail from the RAW file, so one photo
  // can add to both the thumbnail count and the error list.
  EXPECT_EQ(r.thumbnail_errors,
            std::vector<std::string>{fs::canonical(photos / "IMG_9.JPG").string() +
                                     ": image: Unsupported marker type 0xb5"});
  const std::string asset = asset_of(photos / "IMG_9.CR2");
  EXPECT_EQ(test::text(lib, "SELECT source FROM previews WHERE asset_id = ?1", asset), "raw_embedded");
  EXPECT_EQ(count(lib, "SELECT width FROM previews WHERE asset_id = ?1", asset), 512);
}

// The thumbnail is encoded and written, but a folder stands where it would be
// renamed to: the failure is reported and no temporary file stays behind.
TEST_F(Import, FailedThumbnailWriteLeavesNoTemporary) {
  const std::string jpeg = jpeg_at("2026:05:01 10:00:00");
  test::write_bytes(photos / "a.jpg", jpeg);
  // A photo of the same content already exists, so the thumbnail's name is known.
  const std::string asset = test::insert_photo(lib, event, {.content_hash = *sha256_file(photos / "a.jpg")});
  const fs::path thumb = t.thumbs_dir() / (asset + ".jpg");
  // A file cannot be renamed over a folder, and the entry inside also keeps the folder from being
  // removed as an empty one.
  fs::create_directories(thumb / "inside");

  const ImportReport r = run({photos});
  EXPECT_EQ(r.thumbnails, 0u);
  EXPECT_EQ(r.files_added, 1u);
  ASSERT_EQ(r.thumbnail_errors.size(), 1u);
  EXPECT_NE(r.thumbnail_errors[0].find(": image: cannot write " + thumb.string()), std::string::npos)
      << r.thumbnail_errors[0];
  std::vector<fs::path> left;
  for (const auto& e : fs::directory_iterator(t.thumbs_dir())) left.push_back(e.path());
  // Only the folder placed here is left; a temporary file would show up as a second entry.
  EXPECT_EQ(left, std::vector<fs::path>{thumb});
  // No preview row may point to a thumbnail that was not written.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM previews"), 0);
}

// A file that can be examined but not read for its digest is a read error.
TEST_F(Import, HashFailureIsAReadError) {
  test::write_bytes(photos / "a.jpg", jpeg_at("2026:05:01 10:00:00"));
  const fs::path file = fs::canonical(photos / "a.jpg");
  // The same import into another event first, so that the sanitizer builds
  // have checked the types on this path before descriptors run out.
  ASSERT_TRUE(import_files(lib, test::insert_event(lib), {file}, nullptr));
  // Made before the limit is lowered, so that only the import itself runs without free
  // descriptors.
  const std::string target = test::insert_event(lib);
  Library& library = lib;
  // Every descriptor below the limit is taken, so opening the file fails
  // while stat still works. The file is given directly: no folder is opened.
  const int lowest_free = ::dup(0);
  // dup returns the lowest free number. If 0 to 6 are in use it gives 7, and a limit of 7 allows
  // just 0 to 6, so no further file can be opened.
  ASSERT_GE(lowest_free, 0);
  ::close(lowest_free);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  // Only the soft limit is lowered; with the hard limit unchanged the process may raise it again
  // afterwards.
  low.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // The result is kept and checked only after the limit is restored. A failing ASSERT returns at
  // once and would leave the rest of the test program without descriptors.
  auto r = import_files(library, target, {file}, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &old);
  ASSERT_TRUE(r) << describe_app_error(r.error());
  // The file is counted as seen although it could not be read, and the import as a whole still
  // succeeds. Without a hash no photo is created for it.
  EXPECT_EQ(r->files_seen, 1u);
  EXPECT_EQ(r->files_added, 0u);
  EXPECT_EQ(r->read_errors, std::vector<std::string>{file.string() + ": io: " + std::strerror(EMFILE)});
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM assets WHERE event_id = ?1", target), 0);
}

// A database failure in one photo's transaction undoes that photo only;
// photos committed before it stay.
TEST_F(Import, DatabaseFailureRollsBackItsGroupOnly) {
  // The two JPEGs differ by seed; with equal bytes the second would join the first photo and there
  // would be no second one to roll back.
  test::write_bytes(photos / "a.jpg", jpeg_at("2026:05:01 10:00:00", 80, 60, 1, 1));
  test::write_bytes(photos / "b.jpg", jpeg_at("2026:05:01 10:00:00", 80, 60, 1, 2));
  test::write_bytes(photos / "b.CR2", test::make_fake_raw({}));
  // Refuses only the row of b.jpg, while a.jpg and b.CR2 would be accepted. The error thus strikes
  // within the group of b, after the group of a.
  test::exec(lib,
             "CREATE TRIGGER refuse_b BEFORE INSERT ON files WHEN NEW.filename = 'b.jpg' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = import_files(lib, event, {photos}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_app_error(r.error()), "sqlite: refused");
  // The photo of a.jpg was committed on its own before the failure, so it stays with its file and
  // its preview.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM assets"), 1);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM files"), 1);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM previews"), 1);
  EXPECT_EQ(test::text(lib, "SELECT filename FROM files"), "a.jpg");
  // The RAW file was not refused by the trigger, but it belongs to the same transaction as b.jpg
  // and must be missing with it.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM files WHERE filename = 'b.CR2'"), 0);
}

// Rows seeded for tests carry the file name and extension as the import writes them.
TEST_F(Import, SeededFileRowsMatchImportedOnes) {
  test::write_bytes(photos / "Shot_7.JPG", jpeg_at("2026:05:01 10:00:00"));
  run({photos});
  const std::string imported = fs::canonical(photos / "Shot_7.JPG").string();
  const std::string other = test::insert_photo(lib, event);
  test::insert_file(lib, other, {.path = imported});
  // DISTINCT folds the imported and the seeded row into one only if both agree. The name keeps its
  // case, while the extension is in lower case and includes the dot.
  auto st = check(lib.conn.prepare("SELECT DISTINCT filename, extension FROM files"));
  std::vector<std::string> forms;
  while (check(st.step())) forms.push_back(st.text(0) + " " + st.text(1));
  EXPECT_EQ(forms, std::vector<std::string>{"Shot_7.JPG .jpg"});
}

TEST_F(Import, CopiesAreFoundByContent) {
  const std::string jpeg = jpeg_at("2026:05:01 10:00:00");
  test::write_bytes(photos / "a" / "IMG_5.JPG", jpeg);
  run({photos / "a"});
  // The same bytes elsewhere join the photo as a sibling; no second thumbnail.
  test::write_bytes(photos / "b" / "copy.jpg", jpeg);
  // A RAW added beside the imported JPEG becomes a photo of its own.
  test::write_bytes(photos / "a" / "IMG_5.CR2", test::make_fake_raw({test::make_jpeg(test::photo_like_image(200, 150, 9))}));
  const ImportReport r = run({photos});
  // The JPEG imported by the first run is known by its path and skipped. The two files added are
  // the copy and the RAW, and only the RAW makes a new photo.
  EXPECT_EQ(r.skipped_paths, 1u);
  EXPECT_EQ(r.assets_created, 1u);
  EXPECT_EQ(r.files_added, 2u);
  EXPECT_EQ(r.thumbnails, 1u);
  EXPECT_EQ(asset_of(photos / "b" / "copy.jpg"), asset_of(photos / "a" / "IMG_5.JPG"));
  // Grouping by stem applies to the files taken up in one run. The JPEG was skipped here, so the
  // RAW stands alone, and its hash matches no photo.
  EXPECT_NE(asset_of(photos / "a" / "IMG_5.CR2"), asset_of(photos / "a" / "IMG_5.JPG"));
  EXPECT_EQ(test::text(lib, "SELECT role FROM files WHERE filename = 'copy.jpg'"), "sibling");
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM previews"), 2);
}

// Both groups contain the same RAW bytes, so the second joins the photo of the first: four files,
// one photo. The time from X.JPG is already set by then, and Y.JPG must not replace it.
TEST_F(Import, EarlierCaptureTimeIsKept) {
  // Holds no preview, so the one thumbnail can come only from a JPEG.
  const std::string raw = test::make_fake_raw({});
  test::write_bytes(photos / "a" / "X.CR2", raw);
  test::write_bytes(photos / "a" / "X.JPG", jpeg_at("2026:01:01 01:01:01", 80, 60, 1, 1));
  test::write_bytes(photos / "b" / "Y.CR2", raw);  // same RAW bytes: same photo
  test::write_bytes(photos / "b" / "Y.JPG", jpeg_at("2027:02:02 02:02:02", 80, 60, 1, 2));
  const ImportReport r = run({photos / "a", photos / "b"});
  EXPECT_EQ(r.assets_created, 1u);
  EXPECT_EQ(r.files_added, 4u);
  EXPECT_EQ(r.thumbnails, 1u);
  EXPECT_EQ(test::text(lib, "SELECT captured_at FROM assets"), "2026-01-01T01:01:01.000");
}

TEST_F(Import, WalkTakesEachFileOnceAndPassesOverLinks) {
  test::write_bytes(photos / "one.jpg", jpeg_at("2026:05:01 10:00:00"));
  test::write_bytes(photos / "deep" / "er" / "two.png",
                    test::make_png(8, 8, 2 /* RGB */, 8, [](auto x, auto y, auto c) { return (x * 30 + y * 7 + c) % 256; }));
  // Has its own seed, so it would appear as a further photo if the walk followed either of the two
  // links.
  test::write_bytes(t.dir() / "outside" / "three.jpg", jpeg_at("2026:05:01 10:00:00", 80, 60, 1, 4));
  fs::create_directory_symlink(t.dir() / "outside", photos / "linked-dir");
  fs::create_symlink(t.dir() / "outside" / "three.jpg", photos / "linked.jpg");

  Progress progress;
  // A folder and a file inside it: the file is counted twice but imported once.
  const ImportReport r = run({photos, photos / "one.jpg"}, &progress);
  // one.jpg is met in the walk and again as a given path, and two.png once, which makes three.
  // Duplicates are dropped before grouping, so progress reports a total of two.
  EXPECT_EQ(r.files_seen, 3u);
  EXPECT_EQ(r.files_added, 2u);
  EXPECT_EQ(r.assets_created, 2u);
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 2}, {1, 2}, {2, 2}}));
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM files WHERE filename = 'three.jpg'"), 0);

  // A given path that is itself a link is followed.
  const ImportReport linked = run({photos / "linked.jpg"});
  // The row holds the path of the target and not that of the link, because paths are resolved
  // before they are stored.
  EXPECT_EQ(linked.assets_created, 1u);
  EXPECT_EQ(test::text(lib, "SELECT path FROM files WHERE filename = 'three.jpg'"),
            fs::canonical(t.dir() / "outside" / "three.jpg").string());
}

TEST_F(Import, NothingSupportedReportsZeroGroups) {
  test::write_bytes(photos / "readme.txt", "x");
  Progress progress;
  const ImportReport r = run({photos}, &progress);
  // With nothing to do the callback is still called once, with a total of zero, so a listener gets
  // a call in this case too.
  EXPECT_EQ(progress.calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  // Compares the text and so fixes the order of the keys as well, which is not alphabetical.
  EXPECT_EQ(import_report_json(r).dump(),
            R"({"files_seen":0,"files_added":0,"assets_created":0,"skipped_paths":0,"thumbnails":0,)"
            R"("raw_without_preview":0,"thumbnail_errors":[],"read_errors":[]})");
}

TEST_F(Import, NamesThatAreNotUtf8AreReportedNotImported) {
  test::write_bytes(photos / "ok.jpg", jpeg_at("2026:05:01 10:00:00"));
  // A file name on Linux may hold nearly any bytes, and neither 0xFF nor 0xFE can occur in UTF-8.
  // One case has the bad byte in the file name, the other in the folder name.
  test::write_bytes(photos / "bad\xFFname.jpg", jpeg_at("2026:05:01 10:00:00", 80, 60, 1, 2));
  test::write_bytes(photos / "dir\xFE" / "x.jpg", jpeg_at("2026:05:01 10:00:00", 80, 60, 1, 3));
  const ImportReport r = run({photos});
  // All three are counted as seen, but only ok.jpg becomes a photo; the other two appear in the
  // read errors.
  EXPECT_EQ(r.files_seen, 3u);
  EXPECT_EQ(r.assets_created, 1u);
  ASSERT_EQ(r.read_errors.size(), 2u);
  const std::string base = fs::canonical(photos).string();
  std::vector<std::string> errors = r.read_errors;
  // The order in which a folder is listed is not specified, so the errors are sorted before they
  // are compared.
  std::sort(errors.begin(), errors.end());
  // The bad byte is shown as U+FFFD, which keeps the message itself valid UTF-8.
  EXPECT_EQ(errors[0], "nome non indicizzabile: " + base + "/bad\uFFFDname.jpg");
  EXPECT_EQ(errors[1], "nome non indicizzabile: " + base + "/dir\uFFFD/x.jpg");
}

// A folder whose path is too long to open is a walk error; the walk goes on.
TEST_F(Import, UnlistableFolderIsReportedAndTheWalkGoesOn) {
  test::write_bytes(photos / "ok.jpg", jpeg_at("2026:05:01 10:00:00"));
  // PATH_MAX limits the path given to one call, not the depth of a tree. Working relative to an
  // open folder therefore allows a tree that cannot be opened by its full path.
  int fd = ::open(photos.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const std::string part(200, 'd');
  for (int i = 0; i < 24; ++i) {  // about 4,800 bytes: past PATH_MAX
    ASSERT_EQ(::mkdirat(fd, part.c_str(), 0755), 0);
    const int next = ::openat(fd, part.c_str(), O_RDONLY | O_DIRECTORY);
    ::close(fd);
    // Checked after the parent is closed, so that a failure here does not leak its descriptor.
    ASSERT_GE(next, 0);
    fd = next;
  }
  ::close(fd);
  const ImportReport r = run({photos});
  EXPECT_EQ(r.assets_created, 1u);
  // Only the presence of an error is checked. The photo beside the deep tree must still be
  // imported.
  EXPECT_FALSE(r.read_errors.empty());
  // Removed with rm, since a single call cannot take the full paths deep inside. The quotes keep
  // the shell from splitting the path.
  ASSERT_EQ(std::system(("rm -rf '" + (photos / part).string() + "'").c_str()), 0);
}

TEST_F(Import, RequestChecksAndTheirTexts) {
  auto empty = check_import_request(lib, event, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(describe_app_error(empty.error()), "Nessun file da importare.");
  EXPECT_EQ(empty.error().kind, AppErrorKind::Message);

  // The folder has to exist, so that the missing file is the only bad path in the request below.
  fs::create_directories(photos);
  const fs::path missing = photos / "missing.jpg";
  // One missing path refuses the whole request, even though the folder given with it is valid.
  auto not_found = import_files(lib, event, {photos, missing}, nullptr);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().kind, AppErrorKind::Io);
  EXPECT_EQ(describe_app_error(not_found.error()), "io: import path not found: " + missing.string());

  EXPECT_EQ(check_import_request(lib, "nope", {photos}).error().kind, AppErrorKind::EventNotFound);
  EXPECT_TRUE(check_import_folder(lib, event, photos));
  test::write_bytes(photos / "a.jpg", "x");
  // A folder import needs a directory: a path that exists but is a file is refused with a text of
  // its own.
  auto not_dir = check_import_folder(lib, event, photos / "a.jpg");
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(describe_app_error(not_dir.error()), "io: import root is not a directory: " + (photos / "a.jpg").string());
  EXPECT_EQ(check_import_folder(lib, "nope", photos).error().kind, AppErrorKind::EventNotFound);
}

// Needs no fixture, because these functions judge the path text alone and none of the files exist.
// Only the last extension is removed, so "a.b.NEF" has the key "/p|a.b", and the stem is put in
// lower case.
TEST(ImportNames, SupportedFilesAndGroupKeys) {
  struct Case {
    const char* path;
    bool supported, raw;
    // Empty when the file is not supported or, as for "x.png", when the path has no parent folder
    // to build the key from.
    std::optional<std::string> key;
  } cases[] = {
      {"/p/IMG.JPG", true, false, "/p|img"},
      {"/p/IMG.Cr2", true, true, "/p|img"},
      {"/p/a.b.NEF", true, true, "/p|a.b"},
      {"/p/x.rw2", true, true, "/p|x"},
      {"/p/x.jpeg", true, false, "/p|x"},
      {"/p/x.heic", false, false, std::nullopt},
      {"/p/x.tif", false, false, std::nullopt},
      {"/p/.jpg", false, false, std::nullopt},  // a hidden file, not an extension
      {"/p/jpg", false, false, std::nullopt},
      {"x.png", true, false, std::nullopt},  // no parent folder
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_supported_photo(c.path), c.supported) << c.path;
    EXPECT_EQ(is_raw_file(c.path), c.raw) << c.path;
    EXPECT_EQ(group_key_for_path(c.path), c.key) << c.path;
  }
}

}  // namespace
}  // namespace pellix
