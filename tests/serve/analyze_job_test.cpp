// The analyze and cloud job bodies with scripted reading, face pass and
// online re-reading, and the routes that start them.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "serve/answers.h"
#include "serve/job_bodies.h"
#include "serve/job_routes.h"
#include "serve/router.h"
#include "support/scoped_env.h"
#include "support/scratch_dir.h"
#include "support/seed.h"
#include "vision/models.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// What the scripted operations were called with, and what they answer.
struct Script {
  // The three results start as successes with empty reports, so a test that scripts nothing still
  // gets a job that runs to its end. Assign std::unexpected to one of them to make that step fail.
  Result<EventReadReport> read = EventReadReport{};
  Result<FaceScanReport> faces = FaceScanReport{};
  Result<PendingOnlineCounts> pending = PendingOnlineCounts{};
  // An entry is added before the scripted answer is returned, so runs that fail are recorded too.
  // Tests that run several jobs clear the list or index into it.
  std::vector<std::vector<std::string>> read_calls;  // the photo ids of each reading run
  std::vector<fs::path> face_calls;                  // the models folder of each face pass
  // The reading run and the check of waiting photos both write this field, so it holds the address
  // given to whichever ran last.
  std::string base_url;
  fs::path db_path;
};

// Takes the real operations and replaces three of them, so whatever else the jobs use stays real.
// The lambdas hold the shared pointer by value: the script lives as long as any copy of the
// operations, and its results are read at call time. A test can therefore change script->read or
// script->faces after the operations are built and the next job will see it.
JobOperations scripted(const std::shared_ptr<Script>& s) {
  JobOperations ops = real_job_operations();
  ops.read_event_numbers = [s](Library&, std::string_view, const std::vector<std::string>& ids, const fs::path& db,
                               const std::string& base_url, const JobProgress&) {
    s->read_calls.push_back(ids);
    s->db_path = db;
    s->base_url = base_url;
    return s->read;
  };
  ops.scan_event_faces = [s](Library&, std::string_view, const fs::path& models, const JobProgress&) {
    s->face_calls.push_back(models);
    return s->faces;
  };
  ops.check_pending_online = [s](Library&, std::string_view, const std::string& base_url, const JobProgress&) {
    s->base_url = base_url;
    return s->pending;
  };
  return ops;
}

// The time text of a capture `ms` milliseconds into a race.
std::string at_ms(std::int64_t ms) {
  // The race starts at ten o'clock, so at_ms(1'000) ends in 10:00:01.000. The day is fixed text
  // and does not roll over: `ms` must stay below fourteen hours for the hour to remain under 24.
  const std::int64_t t = 10 * 3600000LL + ms;
  char text[32];
  // The casts are needed because std::int64_t may be plain long, while %lld requires long long.
  std::snprintf(text, sizeof text, "2024-05-01T%02lld:%02lld:%02lld.%03lld", static_cast<long long>(t / 3600000),
                static_cast<long long>((t / 60000) % 60), static_cast<long long>((t / 1000) % 60),
                static_cast<long long>(t % 1000));
  return text;
}

// Members are initialised in the order they are declared, and that order matters: `event` is
// inserted through `lib`, and `ops` captures the `script` created just before it. Moving `ops`
// above `script` would capture an empty pointer.
class AnalyzeJobTest : public ::testing::Test {
 protected:
  test::TempLibrary lib;
  std::string event = test::insert_event(lib.lib());
  std::shared_ptr<Script> script = std::make_shared<Script>();
  JobOperations ops = scripted(script);
  const std::string base_url = "http://127.0.0.1:9";

  // Runs the job body directly on the calling thread with the fixture's own event and operations,
  // and ignores progress. Tests that look at progress call run_analyze_job themselves.
  Result<json> analyze(bool only_new) {
    return run_analyze_job(ops, lib.lib(), event, lib.db_path(), only_new, base_url, [](std::uint64_t, std::uint64_t) {});
  }
};

// Checks how the job merges its sources into one report: totals and stop reason from the reading
// run, people_photos from the face pass, and cloud_pending from the tasks in the library. The last
// is not scripted, so it is 1 in all the cases.
TEST_F(AnalyzeJobTest, ReportFollowsTheReadingRun) {
  // One photo waits online; a locked photo's waiting task is not counted.
  const std::string waiting = test::insert_photo(lib.lib(), event);
  test::insert_cloud_task(lib.lib(), waiting, "pending_authorization");
  const std::string locked = test::insert_photo(lib.lib(), event, {.manual_lock = true});
  test::insert_cloud_task(lib.lib(), locked, "failed");

  using Counts = std::map<std::string, std::uint64_t>;
  // Builds a reading report from the values that vary between cases. Leaving out the last two
  // arguments means no counts and no errors.
  auto report = [](std::uint64_t online, std::uint64_t offline, std::optional<std::string> reader,
                   std::optional<StopReason> stopped, Counts counts = {}, std::uint64_t errors = 0) {
    EventReadReport r;
    r.online = online;
    r.offline = offline;
    r.reader = std::move(reader);
    r.stopped = std::move(stopped);
    r.counts = std::move(counts);
    r.errors = errors;
    return r;
  };
  struct Case {
    // A plain report and not a Result, because the cases of the table are those where reading
    // succeeds. A failed reading run is checked after the loop.
    EventReadReport read;
    Result<FaceScanReport> faces;
    std::string expected;
  };
  // One error serves twice: as the scripted failure of the face pass and as the text expected on
  // stderr.
  const AppError no_models = AppError::message("Download del riconoscimento volti non riuscito (rifiutato).");
  // The reader text follows the two totals. Photos read both ways give "mixed" (2 online, 3
  // offline), offline photos alone give the local reader's name, and anything else gives "cloud",
  // even 0 and 0. FaceScanReport{4, 6, 3} yields people_photos 3, while a failed face pass yields
  // null, which keeps "not searched" apart from "nobody found". The expected text can be compared
  // exactly because nlohmann's json keeps object keys sorted, whatever order they were set in.
  const Case cases[] = {
      {report(4, 0, std::nullopt, std::nullopt, {{"CONFIRMED", 3}, {"UNKNOWN", 1}}), FaceScanReport{4, 6, 3},
       R"({"cloud_pending":1,"counts":{"CONFIRMED":3,"UNKNOWN":1},"errors":0,"offline":0,"online":4,)"
       R"("people_photos":3,"reader":"cloud","stopped":null})"},
      {report(2, 3, "vision", StopReason{0, "Servizio non raggiungibile."},
              {{"manual_lock", 1}, {"REVIEW_REQUIRED", 0}, {"CONFIRMED", 5}}),
       FaceScanReport{},
       R"({"cloud_pending":1,"counts":{"CONFIRMED":5,"REVIEW_REQUIRED":0,"manual_lock":1},"errors":0,"offline":3,)"
       R"("online":2,"people_photos":0,"reader":"mixed","stopped":{"kind":"offline","message":"Servizio non raggiungibile."}})"},
      // A local reader that started but read nothing leaves an online run "cloud".
      {report(2, 0, "basic", StopReason{1, "Limite raggiunto."}), FaceScanReport{},
       R"({"cloud_pending":1,"counts":{},"errors":0,"offline":0,"online":2,"people_photos":0,"reader":"cloud",)"
       R"("stopped":{"kind":"limit","message":"Limite raggiunto."}})"},
      {report(0, 3, "vision", StopReason{3, "Errore del servizio."}), FaceScanReport{},
       R"({"cloud_pending":1,"counts":{},"errors":0,"offline":3,"online":0,"people_photos":0,"reader":"vision",)"
       R"("stopped":{"kind":"error","message":"Errore del servizio."}})"},
      {report(0, 2, "basic", StopReason{4, "Rifiutato."}, {{"UNKNOWN", 1}}, 1), std::unexpected(no_models),
       R"({"cloud_pending":1,"counts":{"UNKNOWN":1},"errors":1,"offline":2,"online":0,"people_photos":null,)"
       R"("reader":"basic","stopped":{"kind":"error","message":"Rifiutato."}})"},
      {report(0, 0, std::nullopt, std::nullopt), std::unexpected(no_models),
       R"({"cloud_pending":1,"counts":{},"errors":0,"offline":0,"online":0,"people_photos":null,"reader":"cloud",)"
       R"("stopped":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    script->read = c.read;
    script->faces = c.faces;
    // Emptied per case so that the comparison below proves exactly one face pass for this run.
    script->face_calls.clear();
    // A failed face pass leaves its message on stderr and not in the report, so the capture has to
    // enclose the whole job.
    testing::internal::CaptureStderr();
    auto r = analyze(false);
    const std::string err = testing::internal::GetCapturedStderr();
    // Holds for the cases with a failed face pass as well: that failure does not fail the job.
    ASSERT_TRUE(r) << describe_app_error(r.error());
    EXPECT_EQ(dump_json(*r), c.expected);
    EXPECT_EQ(script->face_calls, std::vector<fs::path>{vision_models_dir(lib.db_path())});
    // Comparing the whole captured text also proves that a run with a working face pass prints
    // nothing.
    EXPECT_EQ(err, c.faces ? "" : "volti non cercati: " + describe_app_error(no_models) + "\n");
    EXPECT_EQ(script->base_url, base_url);
    EXPECT_EQ(script->db_path, lib.db_path());
  }

  // A failed reading run fails the job before the face pass.
  script->read = std::unexpected(AppError::asset_not_found());
  // The last table case left one entry here. Without this the emptiness check below would fail
  // even if no face pass ran.
  script->face_calls.clear();
  auto failed = analyze(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(user_error_text(failed.error()), "Foto non trovata.");
  EXPECT_TRUE(script->face_calls.empty());
}

// Runs the same library twice, first with only_new and then without, and compares the ids handed
// to the reading run. Both the choice of photos and their order are checked.
TEST_F(AnalyzeJobTest, OnlyNewKeepsUnlockedPhotosWithoutAResult) {
  Library& l = lib.lib();
  const std::string fresh = test::insert_photo(l, event);
  const std::string locked = test::insert_photo(l, event, {.manual_lock = true});
  const std::string read = test::insert_photo(l, event);
  test::insert_result(l, read, {.status = "UNKNOWN"});
  // Hidden photos are still read, so this one is expected in both lists.
  const std::string hidden = test::insert_photo(l, event, {.hidden = true});
  // A result that was not applied still counts as a result, so only_new leaves this photo out.
  const std::string not_applied = test::insert_photo(l, event);
  test::insert_result(l, not_applied, {.applied = false});
  // Inserted after five others but given sort_order 0, so it must lead both lists. The rest are
  // expected in the order of insertion.
  const std::string first = test::insert_photo(l, event, {.sort_order = 0});
  const std::string locked_read = test::insert_photo(l, event, {.manual_lock = true});
  test::insert_result(l, locked_read);
  // A result of a photo in another event says nothing about this one.
  const std::string other = test::insert_photo(l, test::insert_event(l));
  test::insert_result(l, other);

  ASSERT_TRUE(analyze(true));
  ASSERT_TRUE(analyze(false));
  // The two runs append to the same list, so index 0 is the only_new run and index 1 the full one.
  ASSERT_EQ(script->read_calls.size(), 2u);
  EXPECT_EQ(script->read_calls[0], (std::vector<std::string>{first, fresh, hidden}));
  // The full run takes the locked photos too: only_new is what filters by lock and by result, not
  // the job in general.
  EXPECT_EQ(script->read_calls[1],
            (std::vector<std::string>{first, fresh, locked, read, hidden, not_applied, locked_read}));
}

// An empty selection must not end the job early. The face pass, the burst routine and the count of
// waiting photos still have to run, and each leaves a trace checked below.
TEST_F(AnalyzeJobTest, OnlyNewWithNothingNewStillRunsTheFollowUps) {
  // A gymnastics event: the burst routine gives the middle frame the number
  // of its neighbours, which shows that it ran.
  Library& l = lib.lib();
  // Replaces the fixture's event, so the photos belong to a discipline for which the burst routine
  // acts. This must come before the photos are inserted.
  event = test::insert_event_with(l, "gymnastics");
  // Three captures one second apart. This one is locked, and the other two have results, so
  // only_new finds nothing to read in the event.
  const std::string a = test::insert_photo(l, event, {.captured_at = at_ms(0), .manual_lock = true});
  test::insert_number(l, a, {.display = "12", .origin = "manual", .locked = true});
  const std::string b = test::insert_photo(l, event, {.captured_at = at_ms(1'000)});
  // The middle photo has a result but no number, which leaves room for the routine to give it the
  // 12 found on both sides.
  test::insert_result(l, b, {.status = "UNKNOWN"});
  test::insert_cloud_task(l, b, "pending_authorization");
  const std::string c = test::insert_photo(l, event, {.captured_at = at_ms(2'000)});
  test::insert_result(l, c);
  test::insert_number(l, c, {.display = "12"});

  // The real reading run over no photo: nothing is read and no service is called.
  ops.read_event_numbers = real_job_operations().read_event_numbers;
  // Records the progress calls as pairs of done and total. An empty run is expected to report
  // once, with 0 of 0.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // The port is closed, so an attempt to call the service could not succeed. The null stop reason
  // in the report fits a run in which no call was tried.
  auto r = run_analyze_job(ops, l, event, lib.db_path(), true,
                           "http://127.0.0.1:" + std::to_string(test::closed_loopback_port()),
                           [&](std::uint64_t d, std::uint64_t t) { calls.emplace_back(d, t); });
  ASSERT_TRUE(r) << describe_app_error(r.error());
  EXPECT_EQ(dump_json(*r), R"({"cloud_pending":1,"counts":{},"errors":0,"offline":0,"online":0,)"
                           R"("people_photos":0,"reader":"cloud","stopped":null})");
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  // The face pass is still the scripted one, so this shows that it was started once although no
  // photo was read.
  EXPECT_EQ(script->face_calls.size(), 1u);
  // The number is marked as coming from the routine, confirmed and not locked, unlike the manual,
  // locked 12 it was copied next to.
  EXPECT_EQ(test::numbers_of(l, b), (std::vector<test::NumberRow>{{"12", "12", "routine", "confirmed", false}}));
}

// The cloud job passes the counts of the online check into its report and then runs the burst
// routine. The middle photo of three gets the 7 of its neighbours, which could not happen if the
// job stopped after the check.
TEST_F(AnalyzeJobTest, CloudJobReportsCountsThenRunsTheBurstRoutine) {
  Library& l = lib.lib();
  event = test::insert_event_with(l, "gymnastics");
  const std::string a = test::insert_photo(l, event, {.captured_at = at_ms(0)});
  test::insert_number(l, a, {.display = "7"});
  const std::string b = test::insert_photo(l, event, {.captured_at = at_ms(1'000)});
  test::insert_number(l, test::insert_photo(l, event, {.captured_at = at_ms(2'000)}), {.display = "7"});

  // The first value becomes "done" and the second "failed", so the unequal numbers would expose a
  // swap.
  script->pending = PendingOnlineCounts{3, 1};
  auto r = run_cloud_job(ops, l, event, base_url, [](std::uint64_t, std::uint64_t) {});
  ASSERT_TRUE(r) << describe_app_error(r.error());
  EXPECT_EQ(dump_json(*r), R"({"done":3,"failed":1})");
  EXPECT_EQ(script->base_url, base_url);
  EXPECT_EQ(test::numbers_of(l, b), (std::vector<test::NumberRow>{{"7", "7", "routine", "confirmed", false}}));

  // When the online check fails, its error becomes the error of the job, with the text unchanged.
  script->pending = std::unexpected(AppError::message("Servizio non raggiungibile."));
  auto failed = run_cloud_job(ops, l, event, base_url, [](std::uint64_t, std::uint64_t) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(user_error_text(failed.error()), "Servizio non raggiungibile.");
}

// Kind 0 is "offline" and 1 is "limit". Any other value tried here, -1 included, falls back to
// "error", so an unexpected kind still gives a text the page can use.
TEST(StopReasonJson, KindTexts) {
  const std::pair<int, const char*> cases[] = {{0, "offline"}, {1, "limit"}, {2, "error"}, {3, "error"}, {4, "error"}, {-1, "error"}};
  for (const auto& [kind, text] : cases)
    EXPECT_EQ(dump_json(stop_reason_json(StopReason{kind, "m"})), fmt::format(R"({{"kind":"{}","message":"m"}})", text));
}

// The analyze and cloud routes on a server state with scripted operations.
class AnalyzeRoutesTest : public ::testing::Test {
 protected:
  // Builds the real server state on a scratch library, then replaces the service address and the
  // operations before a test sends its first request. `photo` has no result and `read` has one, so
  // the ids seen by the reading run tell whether only_new was applied.
  void SetUp() override {
    state.emplace(test::check(build_server_state(dir.path() / "library.sqlite", "127.0.0.1:0")));
    state->online->base_url = "http://127.0.0.1:9";
    state->operations = scripted(script);
    event = test::insert_event(state->library);
    photo = test::insert_photo(state->library, event);
    read = test::insert_photo(state->library, event);
    test::insert_result(state->library, read);
  }
  // Calls the router directly, with no socket in between. A routing error is turned into an answer
  // in the same form as a success, so callers compare status and JSON in both cases. The body must
  // be valid JSON, otherwise json::parse throws.
  std::pair<int, json> call(std::string_view method, std::string_view path, std::string_view body = "") {
    auto r = route_ui_request(*state, method, path, "", body);
    UiAnswer a = r ? std::move(*r) : error_response(r.error());
    return {a.status, json::parse(a.body)};
  }
  // Polls the job record until it stops running, for at most ten seconds. On a timeout it returns
  // the last record, still marked as running, instead of failing by itself.
  json wait_idle() {
    const auto until = std::chrono::steady_clock::now() + 10s;
    json s = job_status_json(*state->job);
    while (s["running"].get<bool>() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(2ms);
      s = job_status_json(*state->job);
    }
    return s;
  }

  // Declared before `state` and so destroyed after it: the server lets go of its library before
  // the scratch folder object goes away.
  test::ScratchDir dir;
  std::optional<ServerState> state;
  std::shared_ptr<Script> script = std::make_shared<Script>();
  std::string event, photo, read;
};

// Sends the table through the start routes one request at a time. Accepted requests are followed
// to the end of their job, and refused ones must leave the job record as it was.
TEST_F(AnalyzeRoutesTest, StartsWithTheRequestValues) {
  struct Case {
    std::string path;
    json body;  // event_id added unless present
    std::string error;  // empty: the job starts
    std::vector<std::string> ids{};  // the photos read by an analyze job
  };
  // Only the JSON value true turns on only_new: the text "true", the number 1 and a missing field
  // all read both photos. An event_id that is blank or not text counts as not chosen, while an
  // unknown id gives "Evento non trovato."
  const Case cases[] = {
      {"/api/analyze", {{"only_new", true}}, "", {photo}},
      {"/api/analyze", {{"only_new", "true"}}, "", {photo, read}},
      {"/api/analyze", {{"only_new", 1}}, "", {photo, read}},
      {"/api/analyze", json::object(), "", {photo, read}},
      {"/api/analyze", {{"event_id", "nessuno"}, {"only_new", true}}, "Evento non trovato."},
      {"/api/analyze", {{"event_id", " "}}, "Scegli o crea un evento."},
      {"/api/cloud", json::object(), ""},
      {"/api/cloud", {{"event_id", "nessuno"}}, "Evento non trovato."},
      {"/api/cloud", {{"event_id", 5}}, "Scegli o crea un evento."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    json body = c.body;
    // The event is created in SetUp and its id is not known to the table, so it is filled in here.
    // Cases with their own event_id, even a wrong one, keep it.
    if (!body.contains("event_id")) body["event_id"] = event;
    script->read_calls.clear();
    script->base_url.clear();
    // Taken before the request, so a refused start can be shown to change nothing, not even the
    // result of the job before it.
    const json before = job_status_json(*state->job);
    auto [status, answer] = call("POST", c.path, body.dump());
    if (!c.error.empty()) {
      EXPECT_EQ(status, 400);
      EXPECT_EQ(answer["error"], c.error);
      EXPECT_EQ(job_status_json(*state->job), before);
      continue;
    }
    ASSERT_EQ(status, 200);
    const std::string kind = c.path == "/api/cloud" ? "cloud" : "analyze";
    EXPECT_EQ(answer["kind"], kind);
    EXPECT_EQ(answer["folder"], "");
    // The job writes to the script while it runs, so the script is read only after the job has
    // stopped. Waiting also lets the next case start its own job.
    const json done = wait_idle();
    EXPECT_EQ(done["error"], nullptr);
    EXPECT_EQ(call("GET", "/api/analyze").second, done);
    EXPECT_EQ(script->base_url, "http://127.0.0.1:9");
    if (kind == "cloud") {
      // The default scripted counts are zero, so this report comes from the cloud job and not from
      // an analyze job of an earlier case.
      EXPECT_EQ(dump_json(done["report"]), R"({"done":0,"failed":0})");
    } else {
      ASSERT_EQ(script->read_calls.size(), 1u);
      EXPECT_EQ(script->read_calls[0], c.ids);
      EXPECT_EQ(script->db_path, dir.path() / "library.sqlite");
    }
  }
  // A body that is not JSON is refused with its own message, before any field is looked at.
  auto [bad, answer] = call("POST", "/api/analyze", "{nessun json");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(answer["error"], "Richiesta non valida.");
  // GET of the start routes reads the record and starts nothing.
  EXPECT_EQ(call("GET", "/api/analyze").second, call("GET", "/api/job").second);
  // The cloud path accepts POST to start a job but has no GET form, unlike the analyze path above.
  EXPECT_EQ(call("GET", "/api/cloud").first, 404);
}

}  // namespace
}  // namespace pellix
