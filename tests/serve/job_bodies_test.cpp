/*
 * Runs the job bodies behind import, quality, export, model download, computer check, keywords and
 * face search, and compares their reports, mostly as exact JSON text. The bodies do their work
 * through JobOperations, a set of replaceable functions: the fixture starts with the real ones,
 * and tests swap in fakes to force errors or record arguments. Most tests call a body directly and
 * get its result or error back. Others pass it to start_job and poll the shared JobRecord until it
 * is idle, which shows how the same outcome appears in the job status.
 */
#include "serve/job_bodies.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/services.h"
#include "serve/answers.h"
#include "serve/jobs.h"
#include "support/face_fixtures.h"
#include "support/image_fixtures.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "vision/computer_check.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Records progress pairs in call order. The callback holds a pointer to this object, so the log
// must outlive it. The vector has no lock, which suits the direct calls that use it; bodies run
// through start_job get that function's own callback instead.
struct ProgressLog {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  JobProgress callback() {
    return [this](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); };
  }
};

// Polls about every 2 ms until the job stops or the time is up. On a timeout it returns the last
// snapshot with "running" still true, so callers have to check the contents. Call it only after
// start_job has returned, since a record not yet running counts as idle.
json wait_idle(JobRecord& record, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  json s = job_status_json(record);
  while (s["running"].get<bool>() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
    s = job_status_json(record);
  }
  return s;
}

// GoogleTest builds a new fixture for each test, so an operation replaced in ops or a row added to
// the library does not carry over to the next one.
class JobBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override { event = test::insert_event(lib.lib()); }
  // Two coloured JPEGs in a folder of their own.
  fs::path photo_folder() {
    const fs::path folder = scratch / "foto";
    fs::create_directories(folder);
    test::write_bytes(folder / "a.jpg", test::make_jpeg(test::photo_like_image(320, 240, 1)));
    test::write_bytes(folder / "b.jpg", test::make_jpeg(test::photo_like_image(320, 240, 2)));
    return folder;
  }
  std::int64_t photo_count() { return test::count(lib.lib(), "SELECT COUNT(*) FROM assets WHERE event_id = ?", event); }

  test::TempLibrary lib;
  test::ScratchDir scratch;
  std::string event;
  JobOperations ops = real_job_operations();
  ProgressLog progress;
  // An upper limit for wait_idle, not a delay: a job that ends sooner returns sooner.
  std::chrono::milliseconds wait{30000};
};

// The default look goes to every photo of the event that has none, not just to new ones. The
// second import creates one asset, c.jpg, yet three photos end up with "bw": a.jpg and b.jpg from
// the first import are filled in too. The photo already set to "warm" keeps its look.
TEST_F(JobBodiesTest, ImportGivesTheDefaultLookOnlyToPhotosWithout) {
  const fs::path folder = photo_folder();
  auto first = run_import_job(ops, lib.lib(), event, {folder}, progress.callback());
  ASSERT_TRUE(first) << describe_app_error(first.error());
  EXPECT_EQ(dump_json(*first),
            R"({"assets_created":2,"files_added":2,"files_seen":2,"raw_without_preview":0,"read_errors":[],)"
            R"("skipped_paths":0,"thumbnail_errors":[],"thumbnails":2})");
  // With no default_preset stored, the import leaves the look NULL, which is what lets the second
  // run fill it in.
  EXPECT_EQ(test::count(lib.lib(), "SELECT COUNT(*) FROM assets WHERE edit_preset IS NOT NULL"), 0);

  const std::string kept = test::insert_photo(lib.lib(), event, {.edit_preset = "warm"});
  test::exec(lib.lib(), "INSERT INTO settings(key, value) VALUES ('default_preset', 'bw')");
  test::write_bytes(folder / "c.jpg", test::make_jpeg(test::photo_like_image(320, 240, 3)));
  auto second = run_import_job(ops, lib.lib(), event, {folder}, progress.callback());
  ASSERT_TRUE(second) << describe_app_error(second.error());
  EXPECT_EQ((*second)["assets_created"], 1);
  EXPECT_EQ(test::text(lib.lib(), "SELECT edit_preset FROM assets WHERE id = ?", kept), "warm");
  EXPECT_EQ(test::count(lib.lib(), "SELECT COUNT(*) FROM assets WHERE edit_preset = 'bw'"), 3);
}

// The look is applied after the photos are stored, so a bad preset name turns the job into an
// error with a null report while both imported photos stay in the library.
TEST_F(JobBodiesTest, UnknownDefaultLookFailsTheJobButKeepsThePhotos) {
  test::exec(lib.lib(), "INSERT INTO settings(key, value) VALUES ('default_preset', 'seppia')");
  const fs::path folder = photo_folder();
  auto record = std::make_shared<JobRecord>();
  // The lambda takes copies of the operations, the event id and the folder, so the job does not
  // reach into the fixture for them while it runs. The record is a shared_ptr held by both sides.
  JobOperations o = ops;
  ASSERT_TRUE(start_job(lib.db_path(), record, "import", folder.string(),
                        [o, e = event, folder](Library& l, const JobProgress& p) {
                          return run_import_job(o, l, e, {folder}, p);
                        }));
  json done = wait_idle(*record, wait);
  EXPECT_FALSE(done["running"].get<bool>());
  EXPECT_EQ(done["error"], "Effetto sconosciuto: seppia");
  EXPECT_EQ(done["report"], nullptr);
  EXPECT_EQ(photo_count(), 2);
}

// Hidden photos count neither as measured nor in the progress total. An event with only hidden
// photos still succeeds and reports progress once, as (0, 0).
TEST_F(JobBodiesTest, QualityCountsFailuresAndSkipsHiddenPhotos) {
  test::insert_photo(lib.lib(), event, {.hidden = true});
  auto hidden_only = run_quality_job(ops, lib.lib(), event, progress.callback());
  ASSERT_TRUE(hidden_only);
  EXPECT_EQ(dump_json(*hidden_only), R"({"errors":0,"measured":0})");
  EXPECT_EQ(progress.calls, (decltype(progress.calls){{0, 0}}));

  const std::string good = test::insert_photo(lib.lib(), event);
  const std::string bad = test::insert_photo(lib.lib(), event);
  std::vector<std::string> measured;
  // Fails for one photo only. The job must count that error and go on, so both ids are expected in
  // measured.
  ops.measure_and_store_quality = [&](Library&, std::string_view id) -> Result<void> {
    measured.emplace_back(id);
    if (id == bad) return std::unexpected(AppError::image("illeggibile"));
    return {};
  };
  // Drops the (0, 0) left by the first run, so that the list below holds this run alone.
  progress.calls.clear();
  auto mixed = run_quality_job(ops, lib.lib(), event, progress.callback());
  ASSERT_TRUE(mixed);
  EXPECT_EQ(dump_json(*mixed), R"({"errors":1,"measured":1})");
  EXPECT_EQ(measured.size(), 2u);
  // Progress starts at zero and moves on after each photo, failed ones included: two visible
  // photos give 0, 1 and 2 out of 2.
  EXPECT_EQ(progress.calls, (decltype(progress.calls){{0, 2}, {1, 2}, {2, 2}}));
}

// An event without photos is a success with zero counts, and the report still names the
// destination. An unknown event id is an error of the whole job, not an entry in "errors".
TEST_F(JobBodiesTest, ExportReportsItsDestinationWhenNothingWasCopied) {
  const fs::path dest = scratch / "uscita";
  auto r = run_export_job(ops, lib.lib(), event, dest, std::nullopt, ExportKind::All, progress.callback());
  ASSERT_TRUE(r) << describe_app_error(r.error());
  EXPECT_EQ(dump_json(*r), json({{"already", 0}, {"copied", 0}, {"destination", dest.string()}, {"errors", json::array()}}).dump());

  auto missing = run_export_job(ops, lib.lib(), "nessuno", dest, std::nullopt, ExportKind::All, progress.callback());
  ASSERT_FALSE(missing);
  EXPECT_EQ(user_error_text(missing.error()), "Evento non trovato.");
}

// For this job, done and total are bytes rather than photos. The status keeps the last pair it was
// given, so a finished download shows both as 1552463168.
TEST_F(JobBodiesTest, ModelJobShowsBytesAndReportsReady) {
  constexpr std::uint64_t kTotal = 1552463168;
  fs::path seen;
  ops.download_vision_models = [&seen](const fs::path& models, const JobProgress& p) -> Result<void> {
    seen = models;
    // The total divides evenly by four, so the steps are 388115792 bytes and the loop itself ends
    // exactly on the total. The call after it repeats that last value.
    for (std::uint64_t d = 0; d <= kTotal; d += kTotal / 4) p(d, kTotal);
    p(kTotal, kTotal);
    return {};
  };
  auto record = std::make_shared<JobRecord>();
  const fs::path models = scratch / "models";
  // The job works on its own copy of the operations, but the fake inside still refers to the local
  // variable seen. That variable is therefore read only after wait_idle.
  JobOperations o = ops;
  ASSERT_TRUE(start_job(lib.db_path(), record, "model", "", [o, models](Library&, const JobProgress& p) {
    return run_model_job(o, models, p);
  }));
  EXPECT_EQ(dump_json(wait_idle(*record, wait)),
            R"({"done":1552463168,"error":null,"folder":"","kind":"model","report":{"ready":true},"running":false,"total":1552463168})");
  EXPECT_EQ(seen, models);

  ops.download_vision_models = [](const fs::path&, const JobProgress&) -> Result<void> {
    return std::unexpected(AppError::message("Download non riuscito."));
  };
  // Called directly, the body hands the error back to its caller with its text unchanged; no
  // JobRecord is involved.
  auto failed = run_model_job(ops, models, progress.callback());
  ASSERT_FALSE(failed);
  EXPECT_EQ(user_error_text(failed.error()), "Download non riuscito.");
}

// The check job returns the JSON of its operation unchanged and passes the database path on to it.
// The keyword job turns a KeywordReport into JSON.
TEST_F(JobBodiesTest, CheckAndKeywordReports) {
  const json check = {{"cores", 8}, {"devices", {"CPU"}}, {"seconds", 2.5}};
  fs::path seen;
  ops.run_computer_check = [&](const fs::path& db) -> Result<json> {
    seen = db;
    return check;
  };
  auto r = run_check_job(ops, lib.db_path());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, check);
  EXPECT_EQ(seen, lib.db_path());

  // The real entry runs the real check: without model files it stores the
  // cores and devices and no measurement.
  auto real = run_check_job(real_job_operations(), lib.db_path());
  ASSERT_TRUE(real) << real.error().text;
  EXPECT_GE((*real)["cores"].get<int>(), 1);
  EXPECT_TRUE((*real)["seconds_per_photo"].is_null());
  EXPECT_FALSE(real->contains("read"));
  // The real check also saves its result: what is loaded back through the database path equals the
  // returned report.
  EXPECT_EQ(load_computer_check(lib.db_path()), std::optional<json>(*real));

  // The values are positional: 2 written, 1 skipped, then the error texts. A file that could not
  // be written is listed in the report and does not fail the job.
  ops.write_event_keywords = [](Library&, std::string_view, const JobProgress&) -> Result<KeywordReport> {
    return KeywordReport{2, 1, {"a.jpg: negato"}};
  };
  auto k = run_xmp_job(ops, lib.lib(), event, progress.callback());
  ASSERT_TRUE(k);
  EXPECT_EQ(dump_json(*k), R"({"errors":["a.jpg: negato"],"skipped":1,"written":2})");
}

// The models folder is derived from the database path: scratch/library.sqlite leads to
// scratch/models. The path serves only for that here, as the scan is a fake and no such database
// file is created.
TEST_F(JobBodiesTest, FacesReportAndModelsFolder) {
  fs::path seen_models;
  std::string seen_event;
  ops.scan_event_faces = [&](Library&, std::string_view id, const fs::path& models,
                             const JobProgress& p) -> Result<FaceScanReport> {
    seen_event = id;
    seen_models = models;
    // Progress deliberately differs from the report: the job passes (2, 7) on as it is and takes
    // its counts from FaceScanReport alone.
    p(2, 7);
    return FaceScanReport{.photos = 7, .faces = 5, .people_photos = 3};
  };
  auto r = run_faces_job(ops, lib.lib(), event, scratch / "library.sqlite", progress.callback());
  ASSERT_TRUE(r) << describe_app_error(r.error());
  EXPECT_EQ(dump_json(*r), R"({"faces":5,"people_photos":3,"photos":7})");
  EXPECT_EQ(seen_event, event);
  EXPECT_EQ(seen_models, scratch / "models");
  EXPECT_EQ(progress.calls, (decltype(progress.calls){{2, 7}}));
  // A database path without a folder keeps the models in the current one.
  ASSERT_TRUE(run_faces_job(ops, lib.lib(), event, "library.sqlite", progress.callback()));
  EXPECT_EQ(seen_models, fs::path("models"));

  // A scan error must reach the caller with its text unchanged, because that text is what the user
  // is shown.
  ops.scan_event_faces = [](Library&, std::string_view, const fs::path&, const JobProgress&) -> Result<FaceScanReport> {
    return std::unexpected(AppError::message("Ricerca dei volti non riuscita: rotto"));
  };
  auto failed = run_faces_job(ops, lib.lib(), event, lib.db_path(), progress.callback());
  ASSERT_FALSE(failed);
  EXPECT_EQ(user_error_text(failed.error()), "Ricerca dei volti non riuscita: rotto");
}

TEST_F(JobBodiesTest, FacesJobRunsTheScanOnGeneratedModels) {
  // The stand-in models in the folder beside the database, checked against
  // their own sizes and digests.
  const test::StandInModels models(lib.db_path().parent_path() / "models");
  // Makes a photo the scan can really open: an asset row, a JPEG on disk named after its id, and a
  // file row pointing to that path.
  auto photo = [&](std::vector<test::Square> squares) {
    const std::string id = test::insert_photo(lib.lib(), event);
    const fs::path path = scratch / (id + ".jpg");
    test::write_bytes(path, test::make_jpeg(test::squares_image(1280, 960, squares), 92));
    test::insert_file(lib.lib(), id, {.path = path.string()});
    return id;
  };
  const std::string with_face = photo({{400, 300, 200}});
  photo({{400, 300, 200, {255, 0, 0}}});  // a red square is no face
  // JobOperations has no parameter for model options, so the lambda carries them and adds them to
  // the real scan. The job looks for models beside the database, which is where the generated ones
  // were put.
  const FaceModelOptions options = models.options();
  ops.scan_event_faces = [options](Library& l, std::string_view id, const fs::path& dir, const JobProgress& p) {
    return scan_event_faces(l, id, dir, p, options);
  };
  auto record = std::make_shared<JobRecord>();
  JobOperations o = ops;
  ASSERT_TRUE(start_job(lib.db_path(), record, "faces", "", [o, e = event, db = lib.db_path()](Library& l, const JobProgress& p) {
    return run_faces_job(o, l, e, db, p);
  }));
  const json done = wait_idle(*record, wait);
  ASSERT_EQ(done["error"], nullptr) << done.dump();
  const std::int64_t faces = test::count(lib.lib(), "SELECT COUNT(*) FROM faces WHERE asset_id = ?1", with_face);
  // The exact number of detections is left open. What matters is that all of them belong to the
  // first photo, so the red square has none, and that the report gives the same number.
  EXPECT_GE(faces, 1);
  EXPECT_EQ(test::count(lib.lib(), "SELECT COUNT(*) FROM faces"), faces);
  EXPECT_EQ(dump_json(done["report"]), json({{"faces", faces}, {"people_photos", 1}, {"photos", 2}}).dump());
  // Progress counts scanned photos, not faces, so the photo without a face counts too: 2 of 2.
  EXPECT_EQ(done["done"], 2);
  EXPECT_EQ(done["total"], 2);
  // The job also groups its finds: each stored face must have been given a person.
  EXPECT_EQ(test::count(lib.lib(), "SELECT COUNT(*) FROM faces WHERE person_id IS NULL"), 0);
}

TEST_F(JobBodiesTest, RealFaceEntryFetchesMissingModels) {
  // With no models beside the database the real pass asks the process's hub:
  // a closed loopback port here.
  set_model_hub_url("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
  // An unscanned photo is needed here, because the models are fetched only when there is something
  // to scan.
  const std::string id = test::insert_photo(lib.lib(), event);
  auto r = run_faces_job(real_job_operations(), lib.lib(), event, lib.db_path(), progress.callback());
  ASSERT_FALSE(r);
  // Only the start of the message is compared, as the text in brackets holds the details of the
  // failed connection.
  EXPECT_TRUE(user_error_text(r.error()).starts_with("Download del riconoscimento volti non riuscito ("))
      << user_error_text(r.error());
  // A failed fetch must not mark the photo as scanned, or a later run would pass over it.
  EXPECT_EQ(test::count(lib.lib(), "SELECT faces_scanned FROM assets WHERE id = ?1", id), 0);

  // With nothing left to scan no model is needed.
  test::exec(lib.lib(), "UPDATE assets SET faces_scanned = 1");
  auto nothing = run_faces_job(real_job_operations(), lib.lib(), event, lib.db_path(), progress.callback());
  ASSERT_TRUE(nothing) << describe_app_error(nothing.error());
  // The event still has its photo, but "photos" counts those scanned in this run, so it is 0.
  EXPECT_EQ(dump_json(*nothing), R"({"faces":0,"people_photos":0,"photos":0})");
}

}  // namespace
}  // namespace pellix
