/*
 * Checks how views and thumbnails are rendered, cached and refused. The tests seed a photo in a
 * temporary library, ask for a render, then compare the returned path, the decoded size or the
 * folder contents. Renders are kept in the view folder under names built from the photo id, the
 * look and the size, and a file already there is returned as it is. That is why many checks
 * compare whole paths, and why changing a source file does not change a view already made.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <signal.h>
#include <sys/resource.h>

#include <filesystem>
#include <set>

#include "base/util.h"
#include "studio/views.h"
#include "support/image_fixtures.h"
#include "support/seed.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::check;
using test::TempLibrary;

// Collects the paths of all entries below root, so two calls show whether anything was created or
// removed in between. File contents are not compared.
std::set<fs::path> tree(const fs::path& root) {
  std::set<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.insert(e.path());
  return out;
}

Image decoded(const fs::path& p) { return check(decode_image_file(p)); }

struct Views : ::testing::Test {
  TempLibrary t;
  Library& lib = t.lib();
  std::string event = test::insert_event(lib);

  // An empty bytes string records the file in the library without writing it, which stands for a
  // photo file that has gone missing. Files go into a folder named after the first eight
  // characters of the id, and tests that later change or delete a source rebuild that path.
  std::string photo_with(const std::vector<std::pair<std::string, std::string>>& files, test::PhotoSeed seed = {}) {
    const auto id = test::insert_photo(lib, event, seed);
    for (const auto& [name, bytes] : files) {
      const auto path = t.dir() / id.substr(0, 8) / name;
      if (!bytes.empty()) test::write_bytes(path, bytes);
      test::insert_file(lib, id, {.path = path.string()});
    }
    return id;
  }
  fs::path view_dir() const { return t.thumbs_dir() / "view"; }
};

TEST_F(Views, IdsOutsideUuidFormTouchNothing) {
  const auto jpeg = test::make_jpeg(test::quadrant_image(64, 48));
  // Each id would lead a cache path astray in its own way: "../x" climbs out of the view folder,
  // "/abs" replaces the folder altogether because joining an absolute path discards the left side,
  // and "a/b" names a subfolder.
  for (const std::string id : {"../x", "/abs", "a/b"}) {
    test::exec(lib,
               "INSERT INTO assets (id, event_id, content_hash, import_status, manual_lock, created_at, hidden, "
               "edit_preset) VALUES (?1, ?2, ?1, 'indexed', 0, 'now', 0, 'bw')",
               id, event);
    // Each id gets a real file and a stored preview, so a refusal below must come from the form of
    // the id and not from missing data.
    test::write_bytes(t.dir() / "p.jpg", jpeg);
    test::insert_file(lib, id, {.path = (t.dir() / "p.jpg").string()});
    test::insert_preview(lib, id, {.path = (t.thumbs_dir() / "t.jpg").string()});
  }
  test::write_bytes(t.thumbs_dir() / "t.jpg", jpeg);
  // Taken after the last seeded file is written, so any difference at the end was made by the
  // calls under test.
  const auto before = tree(t.dir());
  for (const std::string id : {"../x", "/abs", "a/b"}) {
    for (bool with_look : {false, true}) {
      auto v = render_view(lib, id, 1600, with_look);
      ASSERT_FALSE(v) << id;
      EXPECT_EQ(v.error().kind, AppErrorKind::AssetNotFound);
    }
    // Here a refused id gives an empty result, not an error, the same answer as for a photo
    // without a thumbnail.
    EXPECT_EQ(check(render_thumbnail(lib, id)), std::nullopt) << id;
    auto with_look = render_thumbnail_with_look(lib, id, "sport");
    ASSERT_FALSE(with_look);
    EXPECT_EQ(with_look.error().kind, AppErrorKind::AssetNotFound);
    auto base = load_base_image(lib, id);
    ASSERT_FALSE(base);
    EXPECT_EQ(base.error().kind, AppErrorKind::AssetNotFound);
  }
  EXPECT_EQ(tree(t.dir()), before);
  // The snapshot covers the temporary folder alone, so the place where "/abs" would have landed is
  // checked separately.
  EXPECT_FALSE(fs::exists("/abs-orig-v3-1600.jpg"));
}

TEST_F(Views, LookNamesAndCacheNames) {
  const auto id = photo_with({{"a.jpg", test::make_jpeg(test::photo_like_image(300, 200, 1))}});
  // No look: with and without the look give one file, named "orig".
  const auto orig = check(render_view(lib, id, 1600, false));
  EXPECT_EQ(orig, view_dir() / (id + "-orig-v3-1600.jpg"));
  EXPECT_EQ(check(render_view(lib, id, 1600, true)), orig);

  test::exec(lib, "UPDATE assets SET edit_preset = 'vivid' WHERE id = ?1", id);
  const auto vivid = check(render_view(lib, id, 1600, true));
  EXPECT_EQ(vivid, view_dir() / (id + "-vivid-v3-1600.jpg"));
  test::exec(lib, "UPDATE assets SET edit_preset = 'bw' WHERE id = ?1", id);
  const auto bw = check(render_view(lib, id, 1600, true));
  EXPECT_EQ(bw, view_dir() / (id + "-bw-v3-1600.jpg"));
  EXPECT_TRUE(fs::is_regular_file(vivid));
  // Different names alone would not prove that the look was applied, so the bytes are compared
  // too.
  EXPECT_NE(check(read_file(vivid)), check(read_file(bw)));
  const Image grey = decoded(bw);
  ASSERT_EQ(grey.channels, 3u);
  // A 300 pixel wide source stays 300 wide under the 1600 limit.
  EXPECT_EQ(grey.width, 300u);

  // A stored look that is not a look counts as none; an unknown name asked for is refused.
  test::exec(lib, "UPDATE assets SET edit_preset = '../../evil' WHERE id = ?1", id);
  // The stored name never reaches the file name: the result is the same "orig" file as before.
  EXPECT_EQ(check(render_view(lib, id, 1600, true)), orig);
  auto unknown = render_thumbnail_with_look(lib, id, "../../evil");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind, AppErrorKind::Message);
  EXPECT_EQ(unknown.error().text, "Effetto sconosciuto: ../../evil");
  for (const auto& e : fs::directory_iterator(view_dir())) EXPECT_EQ(e.path().filename().string().find("evil"), std::string::npos);
}

TEST_F(Views, CachedViewOutlivesChangesToThePhoto) {
  const auto id = photo_with({{"a.jpg", test::make_jpeg(test::quadrant_image(400, 300))}});
  const auto first = check(render_view(lib, id, 200, false));
  const auto bytes = check(read_file(first));
  const auto& src = t.dir() / id.substr(0, 8) / "a.jpg";
  // The source gets other pixels, yet the same path and bytes come back, since the cached file is
  // not checked against its source.
  test::write_bytes(src, test::make_jpeg(test::photo_like_image(400, 300, 9)));
  EXPECT_EQ(check(render_view(lib, id, 200, false)), first);
  EXPECT_EQ(check(read_file(first)), bytes);
  // Another size is a new render.
  const Image other = decoded(check(render_view(lib, id, 100, false)));
  // 400 x 300 limited to 100 gives 100 x 75. The size is part of the cache name, so the 200 pixel
  // view is not reused.
  EXPECT_EQ(other.width, 100u);
  EXPECT_EQ(other.height, 75u);
}

TEST_F(Views, SizesOrientationAndFileChoice) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> files;
    // The size expected after decoding the view.
    std::uint32_t width, height;
  };
  const auto small = test::make_jpeg(test::quadrant_image(1200, 800));
  const auto wide = test::make_jpeg(test::quadrant_image(3000, 2000));
  // The preview inside the RAW is 500 x 400, unlike the JPEG beside it, so the size of the view
  // tells which file was used.
  const auto raw = test::make_fake_raw({test::make_jpeg(test::quadrant_image(500, 400))});
  // At a limit of 1600, 3000 x 2000 becomes 1600 x 1067, since 2000 * 1600 / 3000 = 1066.67 is
  // rounded to the nearest pixel. Orientation 6 means a quarter turn, so 200 x 100 comes out as
  // 100 x 200. A JPEG is preferred to a RAW whichever comes first by name, and a JPEG that is
  // missing on disk gives way to the next one.
  const Case cases[] = {
      {"not enlarged", {{"a.jpg", small}}, 1200, 800},
      {"reduced", {{"a.jpg", wide}}, 1600, 1067},
      {"turned upright", {{"a.jpg", test::make_jpeg_with_orientation(200, 100, 6)}}, 100, 200},
      {"JPEG after RAW in order", {{"a.cr2", raw}, {"b.jpg", small}}, 1200, 800},
      {"JPEG before RAW", {{"a.jpg", small}, {"b.cr2", raw}}, 1200, 800},
      {"PNG", {{"a.png", test::make_png(30, 20, PNG_COLOR_TYPE_RGB, 8, [](auto, auto, auto) { return 7; })}}, 30, 20},
      {"first JPEG by name", {{"a.jpg", test::make_jpeg(test::quadrant_image(50, 40))}, {"b.jpg", small}}, 50, 40},
      {"missing JPEG passed over", {{"a.jpg", ""}, {"b.jpg", small}}, 1200, 800},
  };
  for (const auto& c : cases) {
    const auto id = photo_with(c.files);
    const Image v = decoded(check(render_view(lib, id, 1600, false)));
    EXPECT_EQ(v.width, c.width) << c.what;
    EXPECT_EQ(v.height, c.height) << c.what;
  }
}

TEST_F(Views, RawOnlyPhotoIsDevelopedOnce) {
  const auto id = photo_with({{"a.cr2", test::make_fake_raw({test::make_jpeg(test::quadrant_image(640, 480))})}});
  // The developed RAW is cached apart from the views. It keeps its full 640 pixels although the
  // view asked for is 320 wide, so later sizes and looks can start from it.
  const auto developed = view_dir() / (id + "-raw.jpg");
  const Image v = decoded(check(render_view(lib, id, 320, false)));
  EXPECT_EQ(v.width, 320u);
  ASSERT_TRUE(fs::is_regular_file(developed));
  EXPECT_EQ(decoded(developed).width, 640u);

  // With the RAW gone, the calls below can succeed only by reading the developed file.
  fs::remove(t.dir() / id.substr(0, 8) / "a.cr2");
  const Image base = check(load_base_image(lib, id));
  EXPECT_EQ(base.width, 640u);
  EXPECT_EQ(base.height, 480u);
  test::exec(lib, "UPDATE assets SET edit_preset = 'warm' WHERE id = ?1", id);
  // This look and size were not rendered before, so the view is really made from the developed
  // file and not found in the cache.
  EXPECT_EQ(decoded(check(render_view(lib, id, 1600, true))).width, 640u);

  // A RAW that gives nothing, and a photo whose files are all gone.
  const auto junk = photo_with({{"j.cr2", "not a raw"}});
  auto bad = render_view(lib, junk, 1600, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, AppErrorKind::Image);
  EXPECT_EQ(bad.error().text, "RAW non leggibile e senza anteprima JPEG usabile");
  // A failed development must leave no file, or the next request would take it for a finished one.
  EXPECT_FALSE(fs::exists(view_dir() / (junk + "-raw.jpg")));
  const auto gone = photo_with({{"g.jpg", ""}, {"g.cr2", ""}});
  auto gone_view = render_view(lib, gone, 1600, false);
  ASSERT_FALSE(gone_view);
  // Files that are all missing count as not found, unlike a file that is present but unreadable,
  // which is an image error.
  EXPECT_EQ(gone_view.error().kind, AppErrorKind::AssetNotFound);
  auto gone_base = load_base_image(lib, gone);
  ASSERT_FALSE(gone_base);
  EXPECT_EQ(gone_base.error().kind, AppErrorKind::AssetNotFound);
}

TEST_F(Views, Thumbnails) {
  const auto id = photo_with({{"a.jpg", test::make_jpeg(test::quadrant_image(100, 80))}});
  // No stored thumbnail.
  EXPECT_EQ(check(render_thumbnail(lib, id)), std::nullopt);
  // Without a stored thumbnail the two calls differ: render_thumbnail gives an empty result, while
  // asking for a named look is an error.
  auto none = render_thumbnail_with_look(lib, id, "vivid");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, AppErrorKind::AssetNotFound);

  // No look: the stored thumbnail's path, even while its file is missing.
  const auto thumb = test::insert_thumb(lib, id, false);
  EXPECT_EQ(check(render_thumbnail(lib, id)), thumb);
  test::write_bytes(thumb, test::make_jpeg(test::quadrant_image(64, 48)));

  test::exec(lib, "UPDATE assets SET edit_preset = 'cool' WHERE id = ?1", id);
  const auto cool = check(render_thumbnail(lib, id));
  ASSERT_TRUE(cool);
  EXPECT_EQ(*cool, view_dir() / (id + "-cool-v3-thumb.jpg"));
  // 64 is the width of the stored thumbnail and the photo is 100 wide, so the look was applied to
  // the thumbnail.
  EXPECT_EQ(decoded(*cool).width, 64u);
  // The look passed in wins over the stored "cool".
  const auto sport = check(render_thumbnail_with_look(lib, id, "sport"));
  EXPECT_EQ(sport, view_dir() / (id + "-sport-v3-thumb.jpg"));
  EXPECT_NE(check(read_file(sport)), check(read_file(*cool)));

  // Cached renders stay; a new look of a broken thumbnail is an image error.
  test::write_bytes(thumb, "broken");
  // The cached "cool" file is returned without decoding the broken thumbnail. "bw" has no cached
  // file yet, so it has to decode it and fails.
  EXPECT_EQ(check(render_thumbnail(lib, id)), cool);
  test::exec(lib, "UPDATE assets SET edit_preset = 'bw' WHERE id = ?1", id);
  auto broken = render_thumbnail(lib, id);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind, AppErrorKind::Image);
  EXPECT_FALSE(fs::exists(view_dir() / (id + "-bw-v3-thumb.jpg")));
}

TEST_F(Views, FailedWriteLeavesNothingBehind) {
  const auto id = photo_with({{"a.jpg", test::make_jpeg(test::photo_like_image(600, 400, 3))}});
  // A file size limit cuts the write part-way (permission bits would not stop root).
  ASSERT_TRUE(fs::create_directories(view_dir()));
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
  // error that render_view can report.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered, so the old value can be set again afterwards.
  small.rlim_cur = 2048;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  auto failed = render_view(lib, id, 1600, false);
  // Restored before the first check: the limit holds for the whole process, and a failed ASSERT
  // returns from the test at once.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AppErrorKind::Image);
  // An empty folder means that neither a cut-off view nor a temporary file remains for a later
  // request to find.
  EXPECT_TRUE(fs::is_empty(view_dir()));
  // The next request renders it whole.
  EXPECT_EQ(decoded(check(render_view(lib, id, 1600, false))).width, 600u);
}

TEST(ImageErrorText, KeepsTheText) {
  EXPECT_EQ(image_error_text(AppError::image("bad huffman")).text, "bad huffman");
  // A disk error changes its kind to Image but keeps its text, so the cause still reaches the
  // user.
  const AppError io = image_error_text(AppError::io(ENOSPC));
  EXPECT_EQ(io.kind, AppErrorKind::Image);
  EXPECT_EQ(io.text, AppError::io(ENOSPC).text);
}

}  // namespace
}  // namespace pellix
