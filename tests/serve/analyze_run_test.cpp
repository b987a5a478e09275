// A number reading started through the API with the real reading chain: the
// product service at a closed loopback port, no vision reader, real Tesseract
// on drawn plates, and a face pass that cannot fetch its models.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "base/services.h"
#include "serve/answers.h"
#include "support/image_fixtures.h"
#include "support/plates.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "routes_support.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Points the process's model hub elsewhere for one scope.
class ScopedHub {
 public:
  // Members are initialised before the constructor body runs, so `old_` holds the previous address
  // by the time the new one is set.
  explicit ScopedHub(std::string url) : old_(model_hub_url()) { set_model_hub_url(std::move(url)); }
  // The address belongs to the whole process, so tests that run later would inherit the closed
  // port without this.
  ~ScopedHub() { set_model_hub_url(old_); }

 private:
  std::string old_;
};

// Polls the job through the API for at most `wait`. After a timeout it returns the last record, so
// callers who depend on the end of the job must check "running" or the report.
json wait_idle(test::ServedLibrary& s, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  json record = s.get_json("/api/job");
  while (record["running"].get<bool>() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(20ms);
    record = s.get_json("/api/job");
  }
  return record;
}

// Imports two drawn photos, reads them while the online service and the model hub are unreachable,
// then asks again for new photos only. Reading falls back to the local reader, and the job
// succeeds although the face pass cannot run.
TEST(AnalyzeRun, ServiceDownTesseractReadsTheImportedPhotos) {
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  test::ScopedEnv vision_url("PELLIX_VISION_URL", std::nullopt);
  test::ServedLibrary s;
  // Built after `s` because the path lies in its folder. This variable and the hub address are in
  // place before the server starts.
  test::ScopedEnv llama("PELLIX_LLAMA_SERVER", (s.dir.dir() / "no-llama-server").string());
  ScopedHub hub(closed);
  s.start(closed);
  const std::string event = test::insert_event(s.lib());

  test::ScratchDir photos;
  // The plate text doubles as the expected number: the loop after the run looks each photo up by
  // file name and compares it with plate.number.
  const std::pair<const char*, test::Plate> shots[] = {{"a.jpg", {"58", 250, 350, 300, 180}},
                                                       {"b.jpg", {"314", 900, 600, 330, 180}}};
  for (const auto& [name, plate] : shots)
    test::write_bytes(photos / name, test::make_jpeg(test::draw_plate_photo(1600, 1200, {plate}, 7), 92));

  ASSERT_EQ(s.post("/api/import", json{{"event_id", event}, {"path", photos.path().string()}}.dump()).status, 200);
  const json imported = wait_idle(s, 60s);
  ASSERT_EQ(imported["error"], nullptr);
  ASSERT_EQ(imported["report"]["assets_created"], 2);

  // The capture must be closed before any ASSERT can leave the test, so the status of the start
  // request is kept and checked only after the captured text is taken.
  testing::internal::CaptureStderr();
  const auto started = s.post("/api/analyze", json{{"event_id", event}, {"only_new", true}}.dump());
  const json done = wait_idle(s, 120s);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(json::parse(started.body)["kind"], "analyze");
  ASSERT_FALSE(done["running"].get<bool>());
  ASSERT_EQ(done["error"], nullptr);
  json report = done["report"];
  ASSERT_TRUE(report["stopped"].is_object()) << report.dump();
  EXPECT_EQ(report["stopped"]["kind"], "offline");
  EXPECT_TRUE(report["stopped"]["message"].get<std::string>().starts_with(
      "Il modello online non è stato chiamato con successo."))
      << report["stopped"];
  // The message holds more than the beginning checked above, so the whole entry is removed and the
  // rest can be compared exactly.
  report.erase("stopped");
  EXPECT_EQ(dump_json(report), R"({"cloud_pending":0,"counts":{"CONFIRMED":2},"errors":0,"offline":2,"online":0,)"
                               R"("people_photos":null,"reader":"basic"})");
  // The face pass failed on the model download and only said so.
  EXPECT_NE(err.find("volti non cercati: Download del riconoscimento volti non riuscito ("), std::string::npos) << err;
  EXPECT_EQ(done["done"], done["total"]);
  for (const auto& [name, plate] : shots) {
    EXPECT_EQ(test::text(s.lib(),
                         "SELECT display_number || ' ' || origin || ' ' || state FROM asset_numbers "
                         "JOIN files ON files.asset_id = asset_numbers.asset_id WHERE files.filename = ?1",
                         std::string(name)),
              plate.number + " auto_local confirmed");
  }

  // Read again with only_new: nothing is new, nothing is read.
  testing::internal::CaptureStderr();
  ASSERT_EQ(s.post("/api/analyze", json{{"event_id", event}, {"only_new", true}}.dump()).status, 200);
  const json again = wait_idle(s, 60s);
  testing::internal::GetCapturedStderr();
  // The face pass fails again, hence the null. Nothing was read, so the reader returns to "cloud",
  // and no online call was tried that could have set a stop reason.
  EXPECT_EQ(dump_json(again["report"]), R"({"cloud_pending":0,"counts":{},"errors":0,"offline":0,"online":0,)"
                                        R"("people_photos":null,"reader":"cloud","stopped":null})");
  // Still one result for each photo: the second run added none.
  EXPECT_EQ(test::count(s.lib(), "SELECT COUNT(*) FROM recognition_results"), 2);
}

}  // namespace
}  // namespace pellix
