/*
 * Exercises the background job endpoints by calling route_ui_request directly on a server state
 * built over a scratch library. The fixture swaps import, export and model download for stubs that
 * write their arguments into a shared Calls and return empty reports, so a test can compare what a
 * request body was turned into. The import stub also blocks on a gate, which holds the job in the
 * running state while a test inspects the record or tries a second start. A test that needs the
 * outcome must release the gate first, then poll with wait_idle, and only then read Calls under
 * its mutex.
 */
#include "serve/job_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "library/import.h"
#include "serve/router.h"
#include "support/image_fixtures.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "vision/models.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What the replaced operations were called with.
struct Calls {
  // Guards the fields below: the stubs write them from inside a job while the test body reads them
  // from its own thread.
  std::mutex mutex;
  std::string event_id;
  std::vector<fs::path> paths;
  fs::path destination;
  std::optional<std::vector<std::string>> numbers;
  ExportKind kind = ExportKind::All;
  fs::path models;
};

class JobRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.emplace(test::check(build_server_state(dir / "library.sqlite", "127.0.0.1:0")));
    event = test::insert_event(state->library);
    // The stubs capture copies of the shared pointers, not the fixture, so a job body keeps Calls
    // and the gate alive by itself.
    auto calls_ = calls;
    auto gate_ = gate;
    state->operations.import_files = [calls_, gate_](Library&, std::string_view id, const std::vector<fs::path>& paths,
                                                     const JobProgress&) -> Result<ImportReport> {
      {
        std::lock_guard lock(calls_->mutex);
        calls_->event_id = id;
        calls_->paths = paths;
      }
      // Waits outside the lock scope. Holding the mutex here would block a test that reads Calls
      // while the job is still running. The pointer is dereferenced at call time, so a future
      // swapped in between two jobs is the one the next job waits on.
      gate_->wait();
      return ImportReport{};
    };
    state->operations.export_event = [calls_](Library&, std::string_view id, const fs::path& dest,
                                              const std::optional<std::vector<std::string>>& numbers, ExportKind kind,
                                              const JobProgress&) -> Result<ExportReport> {
      std::lock_guard lock(calls_->mutex);
      calls_->event_id = id;
      calls_->destination = dest;
      calls_->numbers = numbers;
      calls_->kind = kind;
      return ExportReport{};
    };
    state->operations.download_vision_models = [calls_](const fs::path& models, const JobProgress&) -> Result<void> {
      std::lock_guard lock(calls_->mutex);
      calls_->models = models;
      return {};
    };
  }
  void TearDown() override {
    // Order matters: an import still blocked on the gate could never become idle, so waiting first
    // would use up the whole timeout. This also covers tests that stop early at a failed ASSERT.
    release();
    wait_idle();
  }

  std::pair<int, json> call(std::string_view method, std::string_view path, std::string_view body = "") {
    auto r = route_ui_request(*state, method, path, "", body);
    // A refusal comes back as an error value, and error_response turns it into the status and JSON
    // body that the tests compare. Both paths therefore yield one pair of status and parsed body.
    UiAnswer a = r ? std::move(*r) : error_response(r.error());
    return {a.status, json::parse(a.body)};
  }
  json wait_idle() {
    // The deadline makes a stuck job end in a failed expectation instead of a hang. On timeout the
    // returned status still has running set to true.
    const auto until = std::chrono::steady_clock::now() + wait;
    json s = job_status_json(*state->job);
    while (s["running"].get<bool>() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      s = job_status_json(*state->job);
    }
    return s;
  }
  void release() {
    // A promise accepts one value and a second set_value throws, yet TearDown calls this again
    // after tests that released the gate themselves. The flag makes repeated calls harmless.
    if (!released) {
      released = true;
      gate_promise.set_value();
    }
  }

  test::ScratchDir dir;
  std::optional<ServerState> state;
  std::string event;
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  // Must stay declared before gate, whose initializer takes the future from this promise.
  std::promise<void> gate_promise;
  // The extra shared_ptr level lets a test replace the future in place: the stub holds the same
  // outer pointer and sees the new one.
  std::shared_ptr<std::shared_future<void>> gate =
      std::make_shared<std::shared_future<void>>(gate_promise.get_future().share());
  bool released = false;
  std::chrono::milliseconds wait{10000};
};

TEST_F(JobRoutesTest, ImportRequests) {
  const fs::path a = dir / "a.jpg";
  const fs::path b = dir / "b.jpg";
  test::write_bytes(a, "x");
  test::write_bytes(b, "x");
  fs::create_directory(dir / "cartella");
  const std::string folder = (dir / "cartella").string();
  // Takes the expected wording from the folder check itself, given a regular file, so the test
  // pins that the route passes this error on and not its exact text.
  const std::string not_a_folder = user_error_text(check_import_folder(state->library, event, a).error());
  struct Case {
    json body;
    int status;
    std::string folder_or_error;
    std::vector<fs::path> paths;
  };
  // A paths array takes precedence over path, even when it is empty, which is refused although a
  // valid folder was sent too. Entries that aren't strings are dropped: {a, 7, b} imports two
  // files and the label says 2. A single file is labelled with its own path. A paths value that
  // isn't an array is ignored, so path is used or, without one, asked for.
  const Case cases[] = {
      {{{"paths", {a.string(), 7, b.string()}}, {"path", folder}}, 200, "2 elementi trascinati", {a, b}},
      {{{"paths", {a.string()}}}, 200, a.string(), {a}},
      {{{"paths", json::array()}, {"path", folder}}, 400, "Nessun file da importare.", {}},
      {{{"paths", a.string()}, {"path", folder}}, 200, folder, {folder}},
      {{{"paths", a.string()}}, 400, "Scrivi il percorso della cartella.", {}},
      {{{"path", a.string()}}, 400, not_a_folder, {}},
      {{{"paths", {a.string()}}, {"event_id", "nessuno"}}, 400, "Evento non trovato.", {}},
      {{{"path", folder}, {"event_id", "  "}}, 400, "Scegli o crea un evento.", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    json body = c.body;
    if (!body.contains("event_id")) body["event_id"] = event;
    // Later cases run after a finished import, so this snapshot can hold an old report. A refused
    // request must leave that record as it was, not clear it.
    const json before = job_status_json(*state->job);
    auto [status, answer] = call("POST", "/api/import", body.dump());
    ASSERT_EQ(status, c.status);
    if (status != 200) {
      EXPECT_EQ(answer["error"], c.folder_or_error);
      EXPECT_EQ(job_status_json(*state->job), before);
      continue;
    }
    EXPECT_EQ(answer["kind"], "import");
    EXPECT_EQ(answer["folder"], c.folder_or_error);
    EXPECT_TRUE(answer["running"].get<bool>());
    EXPECT_EQ(answer["error"], nullptr);
    // The record answered by every GET form is the same.
    EXPECT_EQ(call("GET", "/api/import").second, call("GET", "/api/job").second);
    EXPECT_EQ(call("GET", "/api/analyze").second, call("GET", "/api/job").second);
    // A second start while it runs is refused and leaves it running.
    auto [busy, refusal] = call("POST", "/api/model/download", "{}");
    EXPECT_EQ(busy, 400);
    EXPECT_EQ(refusal["error"], "Un import è già in corso. Aspetta che finisca.");
    EXPECT_EQ(job_status_json(*state->job)["kind"], "import");
    // From here the stub can return. wait_idle has to come before the gate is replaced below,
    // because the job reads the same shared future.
    release();
    json done = wait_idle();
    EXPECT_EQ(done["error"], nullptr);
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->event_id, event);
    EXPECT_EQ(calls->paths, c.paths);
    // The next case waits again.
    gate_promise = std::promise<void>();
    *gate = gate_promise.get_future().share();
    // Reset only once the new promise is in place, otherwise release would set a value on the
    // promise already used.
    released = false;
  }
}

TEST_F(JobRoutesTest, ExportRequests) {
  using Numbers = std::optional<std::vector<std::string>>;
  struct Case {
    json body;
    std::string error;  // empty: the job starts
    Numbers numbers;
    ExportKind kind;
  };
  // The destination is checked before the event: with both wrong, the destination text wins.
  // Numbers are trimmed, and blanks and non-strings dropped, so {" 12 ", 5, "", "7"} becomes
  // {"12", "7"}; if nothing is left, or the value isn't an array, the filter is absent. Kinds
  // match by exact case. with_looks counts only as a real boolean and only when kind isn't
  // recognized: "raw" stays Raw, "both" becomes Looks.
  const Case cases[] = {
      {{{"event_id", "nessuno"}}, "Scegli la cartella dove esportare.", {}, ExportKind::All},
      {{{"event_id", "nessuno"}, {"destination", "   "}}, "Scegli la cartella dove esportare.", {}, ExportKind::All},
      {{{"event_id", "nessuno"}, {"destination", "/tmp/x"}}, "Evento non trovato.", {}, ExportKind::All},
      {{{"destination", " /tmp/out "}, {"numbers", {" ", ""}}}, "", Numbers{}, ExportKind::All},
      {{{"destination", "/tmp/out"}, {"numbers", {" 12 ", 5, "", "7"}}, {"kind", "jpeg"}},
       "",
       Numbers{{"12", "7"}},
       ExportKind::Jpeg},
      {{{"destination", "/tmp/out"}, {"numbers", "12"}, {"kind", "JPEG"}}, "", Numbers{}, ExportKind::All},
      {{{"destination", "/tmp/out"}, {"kind", "raw"}, {"with_looks", true}}, "", Numbers{}, ExportKind::Raw},
      {{{"destination", "/tmp/out"}, {"kind", "looks"}}, "", Numbers{}, ExportKind::Looks},
      {{{"destination", "/tmp/out"}, {"kind", "both"}, {"with_looks", true}}, "", Numbers{}, ExportKind::Looks},
      {{{"destination", "/tmp/out"}, {"kind", 3}, {"with_looks", "true"}}, "", Numbers{}, ExportKind::All},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.dump());
    json body = c.body;
    if (!body.contains("event_id")) body["event_id"] = event;
    const json before = job_status_json(*state->job);
    auto [status, answer] = call("POST", "/api/export", body.dump());
    if (!c.error.empty()) {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(answer["error"], c.error);
      EXPECT_EQ(job_status_json(*state->job), before);
      continue;
    }
    ASSERT_EQ(status, 200);
    EXPECT_EQ(answer["kind"], "export");
    EXPECT_EQ(answer["folder"], "/tmp/out");
    json done = wait_idle();
    // The stub returned a default ExportReport, so the destination shown here is added to the
    // report afterwards. Keys are alphabetical because nlohmann::json keeps objects sorted.
    EXPECT_EQ(dump_json(done["report"]), R"({"already":0,"copied":0,"destination":"/tmp/out","errors":[]})");
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->destination, "/tmp/out");
    EXPECT_EQ(calls->numbers, c.numbers);
    EXPECT_EQ(calls->kind, c.kind);
  }
}

TEST_F(JobRoutesTest, ModelStatus) {
  auto [status, answer] = call("GET", "/api/model", "");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(dump_json(answer), R"({"bytes":1552463168,"check":null,"engine":false,"ready":false})");
  const fs::path models = vision_models_dir(dir / "library.sqlite");
  fs::create_directories(models);
  // The file is read again on each request: its content shows up under check without rebuilding
  // the state, and turns back to null below once it no longer parses.
  test::write_bytes(models / "computer_check.json", R"({"cores":4,"devices":[]})");
  auto [again, with_check] = call("GET", "/api/model", "");
  ASSERT_EQ(again, 200);
  EXPECT_EQ(dump_json(with_check["check"]), R"({"cores":4,"devices":[]})");
  test::write_bytes(models / "computer_check.json", "{non json");
  EXPECT_TRUE(call("GET", "/api/model", "").second["check"].is_null());
}

TEST_F(JobRoutesTest, ModelAndQualityStarts) {
  auto [bad, bad_answer] = call("POST", "/api/model/download", "");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(bad_answer["error"], "Richiesta non valida.");

  // Taken after the refused download and compared after both refused quality starts.
  const json before = job_status_json(*state->job);
  for (const auto& body : {json::object(), json{{"event_id", "nessuno"}}}) {
    auto [status, answer] = call("POST", "/api/quality", body.dump());
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["error"], body.empty() ? "Scegli o crea un evento." : "Evento non trovato.");
  }
  EXPECT_EQ(job_status_json(*state->job), before);

  auto [status, answer] = call("POST", "/api/model/download", "{}");
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["kind"], "model");
  EXPECT_EQ(answer["folder"], "");
  // The download stub returns no data, so this report is built by the code around it.
  EXPECT_EQ(dump_json(wait_idle()["report"]), R"({"ready":true})");
  {
    std::lock_guard lock(calls->mutex);
    EXPECT_EQ(calls->models, vision_models_dir(dir / "library.sqlite"));
  }

  // The fixture replaces neither the quality nor the xmp operation, so both run as
  // build_server_state set them up. The event has no photos, hence the zero counts.
  auto [q, started] = call("POST", "/api/quality", json{{"event_id", event}}.dump());
  ASSERT_EQ(q, 200);
  EXPECT_EQ(started["kind"], "quality");
  EXPECT_EQ(dump_json(wait_idle()["report"]), R"({"errors":0,"measured":0})");

  auto [x, xmp] = call("POST", "/api/xmp", json{{"event_id", event}}.dump());
  ASSERT_EQ(x, 200);
  EXPECT_EQ(xmp["kind"], "xmp");
  EXPECT_EQ(dump_json(wait_idle()["report"]), R"({"errors":[],"skipped":0,"written":0})");
}

TEST_F(JobRoutesTest, FaceScanStarts) {
  const json before = job_status_json(*state->job);
  // The body must parse before the event is looked at, and a blank event id is treated like a
  // missing one, not like an unknown one.
  for (const auto& [body, error] : {std::pair{std::string("[1"), "Richiesta non valida."},
                                    std::pair{json::object().dump(), "Scegli o crea un evento."},
                                    std::pair{json{{"event_id", " "}}.dump(), "Scegli o crea un evento."},
                                    std::pair{json{{"event_id", "nessuno"}}.dump(), "Evento non trovato."}}) {
    SCOPED_TRACE(body);
    auto [status, answer] = call("POST", "/api/faces/scan", body);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(answer["error"], error);
  }
  EXPECT_EQ(job_status_json(*state->job), before);

  auto calls_ = calls;
  auto gate_ = gate;
  state->operations.scan_event_faces = [calls_, gate_](Library&, std::string_view id, const fs::path& models,
                                                       const JobProgress& progress) -> Result<FaceScanReport> {
    {
      std::lock_guard lock(calls_->mutex);
      calls_->event_id = id;
      calls_->models = models;
    }
    // Reports 1 of 4 and never reaches 4. The final record below still says done 1 and total 4,
    // which shows that finishing a job doesn't round its progress up.
    progress(1, 4);
    gate_->wait();
    return FaceScanReport{.photos = 4, .faces = 3, .people_photos = 2};
  };
  auto [status, answer] = call("POST", "/api/faces/scan", json{{"event_id", event}}.dump());
  ASSERT_EQ(status, 200);
  EXPECT_EQ(answer["kind"], "faces");
  EXPECT_EQ(answer["folder"], "");
  EXPECT_TRUE(answer["running"].get<bool>());
  EXPECT_EQ(answer["report"], nullptr);
  // While it runs, any start is refused with the face scan's own text.
  for (const auto& [path, body] : {std::pair{"/api/faces/scan", json{{"event_id", event}}},
                                   std::pair{"/api/quality", json{{"event_id", event}}},
                                   std::pair{"/api/model/check", json::object()}}) {
    SCOPED_TRACE(path);
    auto [busy, refusal] = call("POST", path, body.dump());
    EXPECT_EQ(busy, 400);
    EXPECT_EQ(refusal["error"], "La ricerca delle persone è in corso. Aspetta che finisca.");
  }
  release();
  const json done = wait_idle();
  EXPECT_EQ(dump_json(done), R"({"done":1,"error":null,"folder":"","kind":"faces",)"
                             R"("report":{"faces":3,"people_photos":2,"photos":4},"running":false,"total":4})");
  std::lock_guard lock(calls->mutex);
  EXPECT_EQ(calls->event_id, event);
  EXPECT_EQ(calls->models, dir / "models");
}

TEST_F(JobRoutesTest, FaceScanRefusedWhileAnImportRuns) {
  const fs::path a = dir / "a.jpg";
  test::write_bytes(a, "x");
  // The import stub blocks on the gate, so the record is certain to be running when the scan is
  // requested.
  auto [started, _] = call("POST", "/api/import", json{{"event_id", event}, {"paths", {a.string()}}}.dump());
  ASSERT_EQ(started, 200);
  bool scanned = false;
  state->operations.scan_event_faces = [&scanned](Library&, std::string_view, const fs::path&,
                                                  const JobProgress&) -> Result<FaceScanReport> {
    scanned = true;
    return FaceScanReport{};
  };
  auto [status, answer] = call("POST", "/api/faces/scan", json{{"event_id", event}}.dump());
  EXPECT_EQ(status, 400);
  // The text names the job that is running, not the one that was asked for.
  EXPECT_EQ(answer["error"], "Un import è già in corso. Aspetta che finisca.");
  EXPECT_EQ(job_status_json(*state->job)["kind"], "import");
  EXPECT_TRUE(job_status_json(*state->job)["running"].get<bool>());
  release();
  EXPECT_EQ(wait_idle()["error"], nullptr);
  // Checked after the import has ended: a refused start is dropped, not queued to run later.
  EXPECT_FALSE(scanned);
}

}  // namespace
}  // namespace pellix
