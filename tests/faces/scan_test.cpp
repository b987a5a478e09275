#include <gtest/gtest.h>

#include "support/face_fixtures.h"
#include "faces/people.h"
#include "faces/scan.h"
#include "library/events.h"
#include "support/image_fixtures.h"
#include "support/seed.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::count;
using test::exec;
using test::text;

class FaceScan : public ::testing::Test {
 protected:
  // Members are built in this order, and the order matters: lib refers into t, models needs
  // t.dir(), and event is inserted through lib.
  test::TempLibrary t;
  Library& lib = t.lib();
  test::StandInModels models{t.dir() / "models"};
  std::string event = test::insert_event_with(lib, "kart");
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // Keeps each call in order, so a test can compare the exact sequence or show that the pass
  // failed before its first call.
  JobProgress progress = [this](std::uint64_t d, std::uint64_t n) { calls.emplace_back(d, n); };

  // A photo whose JPEG shows a blue square (a face for the stand-in) or not.
  std::string photo(bool with_face, test::PhotoSeed seed = {}) {
    const auto id = test::insert_photo(lib, event, seed);
    const fs::path path = t.dir() / (id + ".jpg");
    std::vector<test::Square> squares;
    // The square spans x 400 to 600, so its centre lies at x = 500 of 1280.
    if (with_face) squares.push_back({400, 300, 200});
    const auto bytes = test::make_jpeg(test::squares_image(1280, 960, squares), 92);
    test::check(write_file_atomic(path, bytes));
    test::insert_file(lib, id, {.path = path.string()});
    return id;
  }
  Result<FaceScanReport> scan() { return scan_event_faces(lib, event, models.dir(), progress, models.options()); }
  std::int64_t scanned(const std::string& id) {
    return count(lib, "SELECT faces_scanned FROM assets WHERE id = ?1", id);
  }
  std::int64_t faces_on(const std::string& id) { return count(lib, "SELECT COUNT(*) FROM faces WHERE asset_id = ?1", id); }
};

TEST_F(FaceScan, StoresFacesMarksPhotosAndGroups) {
  const auto with = photo(true, {.scene = "race"});
  const auto without = photo(false);
  auto report = scan();
  ASSERT_TRUE(report.has_value()) << describe_app_error(report.error());
  EXPECT_EQ(report->photos, 2u);
  EXPECT_EQ(report->people_photos, 1u);
  EXPECT_EQ(static_cast<std::int64_t>(report->faces), faces_on(with));
  EXPECT_GE(report->faces, 1u);
  EXPECT_EQ(faces_on(without), 0);
  EXPECT_EQ(scanned(with), 1);
  EXPECT_EQ(scanned(without), 1);
  // The first call comes before any photo is done, then one follows each photo, so two photos give
  // three calls.
  EXPECT_EQ(calls, (decltype(calls){{0, 2}, {1, 2}, {2, 2}}));

  auto rows = lib.conn.prepare("SELECT id, box_json, score, length(embedding), person_id FROM faces");
  ASSERT_TRUE(rows.has_value());
  while (*rows->step()) {
    const auto id = rows->text(0);
    EXPECT_TRUE(is_uuid_text(id));
    const auto box = nlohmann::json::parse(rows->text(1));
    ASSERT_TRUE(box.is_array());
    ASSERT_EQ(box.size(), 4u);
    // The box holds x, y, width and height, so x plus half the width is its centre. The limits
    // leave 130 pixels on each side of the square's centre at 500.
    const float cx = box[0].get<float>() + box[2].get<float>() / 2;
    EXPECT_GE(cx, 370.0f);  // centre on the square, in the full frame
    EXPECT_LE(cx, 630.0f);
    const double score = rows->real(2);
    // A score that had been rounded to decimals on its way to the database would change when
    // narrowed to float and widened again. For example, the double 0.9 would not compare equal
    // here.
    EXPECT_EQ(static_cast<double>(static_cast<float>(score)), score);  // the float itself, widened
    EXPECT_GE(score, 0.8);
    EXPECT_LE(score, 1.0);
    // SQLite's length() counts bytes for a blob, so 512 is the stored size and not the number of
    // values.
    EXPECT_EQ(rows->int64(3), 512);
    EXPECT_FALSE(rows->is_null(4));  // grouped
    auto picture = open_image_oriented(lib.thumbs_dir / "faces" / (id + ".jpg"));
    ASSERT_TRUE(picture.has_value());
    EXPECT_EQ(picture->width, 160u);
  }
  EXPECT_EQ(text(lib, "SELECT scene FROM assets WHERE id = ?1", with), "people");
  // This photo was inserted without a scene, and nullopt stands for the NULL that must still be
  // there.
  EXPECT_EQ(text(lib, "SELECT scene FROM assets WHERE id = ?1", without), std::nullopt);

  // A second pass lists nothing, calls no progress and stores nothing.
  calls.clear();
  const auto before = count(lib, "SELECT COUNT(*) FROM faces");
  report = scan();
  ASSERT_TRUE(report.has_value());
  // Counts can't cancel each other out, so a sum of zero means that all three are zero.
  EXPECT_EQ(report->photos + report->faces + report->people_photos, 0u);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM faces"), before);
}

TEST_F(FaceScan, SceneRule) {
  // A face turns an empty scene or "race" into "people" in a kart event, and "race" in a moto
  // event too. "pack" is kept, and a running event leaves the scene as it was, NULL included.
  struct Case {
    const char* discipline;
    std::optional<std::string> scene, after;
  } cases[] = {
      {"kart", std::nullopt, "people"}, {"kart", "race", "people"}, {"kart", "pack", "pack"},
      {"moto", "race", "people"},       {"running", "race", "race"}, {"running", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // photo() and scan() both read the event member, so replacing it gives each case its own
    // discipline and a pass that lists just one photo.
    event = test::insert_event_with(lib, c.discipline);
    const auto id = photo(true, {.scene = c.scene});
    ASSERT_TRUE(scan().has_value());
    EXPECT_GT(faces_on(id), 0);
    EXPECT_EQ(text(lib, "SELECT scene FROM assets WHERE id = ?1", id), c.after) << c.discipline;
  }
}

TEST_F(FaceScan, PhotosWithoutAnImageCountAsPhotosWithoutFaces) {
  const auto broken = test::insert_photo(lib, event, {.scene = "race"});
  test::check(write_file_atomic(t.dir() / "broken.jpg", "not a jpeg"));
  test::insert_file(lib, broken, {.path = (t.dir() / "broken.jpg").string()});
  const auto nothing = test::insert_photo(lib, event);  // no file, no thumbnail
  auto report = scan();
  ASSERT_TRUE(report.has_value()) << describe_app_error(report.error());
  EXPECT_EQ(report->photos, 2u);
  EXPECT_EQ(report->people_photos, 0u);
  // Both photos are marked although no image could be read, which keeps later passes from listing
  // them again.
  EXPECT_EQ(scanned(broken), 1);
  EXPECT_EQ(scanned(nothing), 1);
  EXPECT_EQ(text(lib, "SELECT scene FROM assets WHERE id = ?1", broken), "race");
}

TEST_F(FaceScan, HiddenPhotosWaitUntilShown) {
  const auto hidden = photo(true, {.hidden = true});
  auto report = scan();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->photos, 0u);
  // The mark stays 0 while the photo is hidden. If the pass set it here, showing the photo later
  // would not bring it back into a scan.
  EXPECT_EQ(scanned(hidden), 0);
  exec(lib, "UPDATE assets SET hidden = 0 WHERE id = ?1", hidden);
  report = scan();
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->photos, 1u);
  EXPECT_GT(faces_on(hidden), 0);
}

TEST_F(FaceScan, NothingToScanStillGroupsAndGivesNumbers) {
  // Models missing and the process hub closed: a download would fail the pass.
  const fs::path empty_models = t.dir() / "no-models";
  const auto done = test::insert_photo(lib, event);
  // Marking the photo by hand leaves the pass nothing to list, while the face inserted next still
  // has no person.
  exec(lib, "UPDATE assets SET faces_scanned = 1 WHERE id = ?1", done);
  test::check(insert_face(lib, "loose", done, "[0.0,0.0,50.0,50.0]", 0.9f, embedding_to_blob({1, 0})));
  auto report = scan_event_faces(lib, event, empty_models, progress);
  ASSERT_TRUE(report.has_value()) << describe_app_error(report.error());
  EXPECT_EQ(report->photos, 0u);
  EXPECT_TRUE(calls.empty());
  EXPECT_FALSE(fs::exists(empty_models));
  const auto person = text(lib, "SELECT person_id FROM faces WHERE id = 'loose'");
  // A person here can only come from the grouping step, which therefore runs even when no photo
  // was scanned.
  ASSERT_TRUE(person.has_value());

  // Numbers from faces run too: link the person, and the next empty pass
  // gives its photo the number again after it was removed.
  test::check(link_person_number(lib, *person, "12", true));
  // Clears whatever rows linking the number left behind, so the one counted below must have been
  // written by the next pass.
  exec(lib, "DELETE FROM asset_numbers");
  ASSERT_TRUE(scan_event_faces(lib, event, empty_models, progress).has_value());
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE asset_id = ?1 AND origin = 'face'", done), 1);
}

TEST_F(FaceScan, ModelsAreFetchedWhenMissing) {
  // One unscanned photo is needed, because a pass with nothing to scan does not ask for the models
  // at all.
  photo(true);
  auto r = scan_event_faces(lib, event, t.dir() / "no-models", progress);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("Download del riconoscimento volti non riuscito (")) << r.error().text;
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM assets WHERE faces_scanned = 1"), 0);

  // A damaged model of the right size is not fetched but fails to load.
  test::check(write_file_atomic(models.dir() / kFaceDetectorFile, std::string(fs::file_size(models.dir() / kFaceDetectorFile), 'x')));
  r = scan();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().text.starts_with("Modello dei volti non caricato: ")) << r.error().text;
}

TEST_F(FaceScan, UnknownEvent) {
  auto r = scan_event_faces(lib, "no such event", models.dir(), progress, models.options());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AppErrorKind::EventNotFound);
}

TEST_F(FaceScan, FailureOnTheThirdOfFivePhotos) {
  std::vector<std::string> ids;
  // The checks below rely on the pass taking photos in the order they are inserted here.
  for (int i = 0; i < 5; ++i) ids.push_back(photo(true, {.scene = "race"}));
  // The third photo has an earlier face that must survive the failed attempt.
  test::check(insert_face(lib, "earlier", ids[2], "[0.0,0.0,1.0,1.0]", 0.9f, embedding_to_blob({1})));
  // Created after the earlier face, whose own insert it would otherwise abort. The id is joined
  // into the text because SQLite allows no bound parameters inside a trigger.
  exec(lib, "CREATE TRIGGER fail_third BEFORE INSERT ON faces WHEN NEW.asset_id = '" + ids[2] +
                "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  auto r = scan();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AppErrorKind::Sqlite);
  EXPECT_NE(r.error().text.find("disk full"), std::string::npos);
  // Each photo is saved on its own: the first two keep their results, the third is undone as a
  // whole, and the last two are never reached.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(scanned(ids[i]), i < 2 ? 1 : 0) << i;
  EXPECT_GT(faces_on(ids[0]), 0);
  EXPECT_GT(faces_on(ids[1]), 0);
  EXPECT_EQ(text(lib, "SELECT id FROM faces WHERE asset_id = ?1", ids[2]), "earlier");
  EXPECT_EQ(text(lib, "SELECT scene FROM assets WHERE id = ?1", ids[2]), "race");
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM faces WHERE person_id IS NOT NULL"), 0);  // not grouped yet
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM people"), 0);
  // The last call reports two finished photos of five, so the failing photo is not counted as
  // done.
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{2, 5}));
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(lib.conn.in_transaction());
}

TEST_F(FaceScan, OrientedImagesAreScannedUpright) {
  // A portrait JPEG stored sideways (orientation 6): the square lies at the
  // top of the upright picture.
  const auto id = test::insert_photo(lib, event);
  const Image stored = test::squares_image(1280, 960, {{0, 0, 200}});
  test::ExifSpec spec;
  // Tag 274 is the TIFF orientation tag, and the value 6 means a quarter turn clockwise for
  // display.
  spec.ifd0.push_back(test::tiff_short(274, {6}));
  const fs::path path = t.dir() / "turned.jpg";
  test::check(write_file_atomic(path, test::make_jpeg_with_exif(stored, spec)));
  test::insert_file(lib, id, {.path = path.string()});
  ASSERT_TRUE(scan().has_value());
  const auto box = nlohmann::json::parse(*text(lib, "SELECT box_json FROM faces WHERE asset_id = ?1 LIMIT 1", id));
  // Upright, 960 wide: the stored top-left corner turns to the top-right.
  EXPECT_GT(box[0].get<float>() + box[2].get<float>() / 2, 700.0f);
  // The stored centre (100, 100) moves to x = 960 - 100 = 860 and y = 100. Without the turn x
  // would stay near 100 and fail the check above.
  EXPECT_LT(box[1].get<float>() + box[3].get<float>() / 2, 260.0f);
}

TEST(FacePictures, DeletingAnEventRemovesOnlyItsOwnFacePictures) {
  test::TempLibrary t;
  Library& lib = t.lib();
  const auto gone = test::insert_event(lib), kept = test::insert_event(lib);
  const auto p_gone = test::insert_photo(lib, gone), p_kept = test::insert_photo(lib, kept);
  const fs::path faces = lib.thumbs_dir / "faces";
  fs::create_directories(faces);
  const std::string a = new_uuid_v4(), b = new_uuid_v4();
  test::check(insert_face(lib, a, p_gone, "[0.0,0.0,1.0,1.0]", 0.9f, "abcd"));
  // Joined to the faces folder, this id leads to outside.jpg one level up, which is written below
  // and must outlive the deletion.
  test::check(insert_face(lib, "../outside", p_gone, "[0.0,0.0,1.0,1.0]", 0.9f, "abcd"));
  test::check(insert_face(lib, b, p_kept, "[0.0,0.0,1.0,1.0]", 0.9f, "abcd"));
  for (const auto& id : {a, b}) test::check(write_file_atomic(faces / (id + ".jpg"), "jpeg"));
  test::check(write_file_atomic(lib.thumbs_dir / "outside.jpg", "not a face picture"));
  test::check(delete_event(lib, gone));
  EXPECT_FALSE(fs::exists(faces / (a + ".jpg")));
  EXPECT_TRUE(fs::exists(faces / (b + ".jpg")));
  EXPECT_TRUE(fs::exists(lib.thumbs_dir / "outside.jpg"));
  // Both face rows of the deleted event are gone, including the one with the odd id, and the row
  // of the kept event remains.
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM faces"), 1);
}

}  // namespace
}  // namespace pellix
