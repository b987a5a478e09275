/*
 * Tests how the numbers of an event's photos are read, with scripted readers in place of the
 * online service and the local engines. A run sends unlocked photos online in batches of four,
 * reads on this computer what the service did not answer, then demotes doubtful confirmed numbers
 * to review. The tests fill a temporary library, script an answer per photo label, run, and
 * compare the report, the recorded calls and the stored rows. The same scripts drive the second
 * entry point, which works through waiting online tasks, and a separate test covers the threads of
 * a single batch.
 */
#include "recognize/event_reading.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "library/results_store.h"
#include "support/image_fixtures.h"
#include "support/seed.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::NumberRow;
using test::NumberSeed;
using test::PhotoSeed;

using Progress = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Accepted entries are built with 9000 and true, review entries with 6000 and false. Each text
// fills both of an entry's text fields, which is why the stored rows expected below repeat it, as
// in "12", "12".
RecognitionResult result_of(RecognitionStatus status, std::vector<std::string> accepted = {},
                            std::vector<std::string> review = {}, std::string version = "scripted") {
  RecognitionResult r;
  r.status = status;
  r.engine_version = std::move(version);
  for (auto& t : accepted) r.accepted.push_back({t, t, 9000, true});
  for (auto& t : review) r.review.push_back({t, t, 6000, false});
  return r;
}

OnlineAnswer online_confirmed(std::string number) {
  return OnlineReading{result_of(RecognitionStatus::Confirmed, {std::move(number)})};
}
// An empty message becomes "errore " plus the kind, for example "errore 3". Tests that check which
// photo's error stopped a run give that photo its own message instead.
OnlineAnswer online_error(int kind, std::string message = "") {
  if (message.empty()) message = "errore " + std::to_string(kind);
  return std::unexpected(OnlineError{kind, std::move(message)});
}

// Readers answering from scripts keyed by the photo's label (the stem of its
// image file), recording every call.
class ScriptedReaders {
 public:
  // A label without an entry is answered as CONFIRMED "1" plus its digits, so p3 gives "13" online
  // and "23" locally. Batch threads look labels up here without a lock, so the map must be filled
  // before the run starts and left alone until it ends.
  std::map<std::string, OnlineAnswer> online;
  std::map<std::string, Result<RecognitionResult>> local;  // default: CONFIRMED "2{label digits}"
  bool vision_starts = false;
  // Run inside an online call, before it answers (on the batch thread).
  std::function<void(const std::string& label)> during_online;

  // The callbacks capture this, so the ScriptedReaders object has to outlive every use of the
  // returned EventReaders. Later changes to the scripts are seen by readers handed out earlier,
  // because the callbacks look them up at call time.
  EventReaders readers() {
    EventReaders r;
    r.site_base_url = "http://scripted.invalid";
    r.read_photo_online = [this](const PreparedImage& prepared, const NumberRules&, const OnlineOptions& options) {
      record("url:" + options.base_url);
      // A photo that could not be prepared leaves a "url:" record but no "online:" one, since the
      // return comes before the label is known. Kind 2 marks it as a failure of this one photo, so
      // the rest of the run goes on.
      if (!prepared) return online_error(2, describe_app_error(prepared.error()));
      const std::string label = prepared->stem().string();
      record("online:" + label);
      // The hook runs after record() has released mutex_, so it may call calls() itself without a
      // deadlock.
      if (during_online) during_online(label);
      auto it = online.find(label);
      return it == online.end() ? online_confirmed("1" + digits(label)) : it->second;
    };
    r.start_vision_reader = [this](const fs::path& db) -> std::optional<VisionReader> {
      record("start:" + db.filename().string());
      // Without a vision reader the run falls back to the tesseract callback, and the report then
      // names its reader "basic".
      if (!vision_starts) return std::nullopt;
      return VisionReader{};
    };
    r.prefetch_vision_image = [this](VisionReader&, const fs::path& path) { record("prefetch:" + path.stem().string()); };
    r.read_photo_with_vision = [this](VisionReader&, const fs::path& path, const NumberRules&) {
      return read_local("vision", path);
    };
    r.read_photo_with_tesseract = [this](const fs::path& path, const NumberRules&) {
      return read_local("tesseract", path);
    };
    return r;
  }

  // Returns a copy taken under the lock, so the caller can walk through it while other threads
  // still record.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The calls whose text starts with one of the prefixes, in order.
  std::vector<std::string> calls_of(std::initializer_list<std::string_view> prefixes) {
    std::vector<std::string> out;
    for (auto& c : calls()) {
      // A call is added once per matching prefix, so overlapping prefixes would list it twice.
      for (auto p : prefixes) {
        if (c.starts_with(p)) out.push_back(c);
      }
    }
    return out;
  }

 private:
  // Drops the first character of the label, so "p12" gives "12". An empty label would make substr
  // throw.
  static std::string digits(const std::string& label) { return label.substr(1); }
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  Result<RecognitionResult> read_local(const std::string& engine, const fs::path& path) {
    const std::string label = path.stem().string();
    // The call is recorded before the script is looked up, so readings scripted to fail show up in
    // the call list too.
    record(engine + ":" + label);
    auto it = local.find(label);
    if (it != local.end()) return it->second;
    return result_of(RecognitionStatus::Confirmed, {"2" + digits(label)});
  }

  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The members are initialised in the order they are declared: lib refers into tmp, and event is
// inserted through lib. Moving tmp or lib below event would use them before they exist.
class EventReading : public ::testing::Test {
 protected:
  test::TempLibrary tmp;
  Library& lib = tmp.lib();
  std::string event = test::insert_event(lib);
  ScriptedReaders script;
  std::map<std::string, std::string> ids;     // label -> photo id
  std::map<std::string, std::string> labels;  // photo id -> label
  Progress progress_calls;

  JobProgress progress() {
    // Appends without a lock, so the code under test must not report progress from two threads at
    // once.
    return [this](std::uint64_t d, std::uint64_t t) { progress_calls.emplace_back(d, t); };
  }

  // A photo whose image is "{label}.jpg" (none with with_image false).
  std::string photo(const std::string& label, bool locked = false, bool with_image = true) {
    const auto id = test::insert_photo(lib, event, PhotoSeed{.manual_lock = locked});
    if (with_image) {
      const auto path = tmp.dir() / (label + ".jpg");
      // The scripted readers look at no more than the file's stem, so four bytes of text are
      // enough of an image here.
      test::write_bytes(path, "jpeg");
      test::insert_file(lib, id, {.path = path.string()});
    }
    ids[label] = id;
    labels[id] = label;
    return id;
  }
  std::vector<std::string> photos(int n) {
    std::vector<std::string> out;
    for (int i = 1; i <= n; ++i) out.push_back(photo("p" + std::to_string(i)));
    return out;
  }

  Result<EventReadReport> run(const std::vector<std::string>& list) {
    return read_event_numbers(lib, event, list, tmp.db_path(), progress(), script.readers());
  }

  // "STATUS/engine" of every photo's newest result, by label.
  std::map<std::string, std::string> stored() {
    std::map<std::string, std::string> out;
    for (auto& [label, id] : ids) {
      // A photo without any result is left out of the map, so comparing whole maps also proves
      // that nothing was stored for the others.
      if (auto latest = test::check(latest_recognition_status(lib, id)))
        out[label] = latest->status + "/" + latest->engine;
    }
    return out;
  }
  // Rowid order puts older tasks first, so a finished task followed by a new one reads as "done",
  // "pending_authorization". An unknown label throws from ids.at() rather than giving an empty
  // list.
  std::vector<std::string> task_states(const std::string& label) {
    return test::check(
        lib.conn.query_texts("SELECT state FROM cloud_tasks WHERE asset_id = ?1 ORDER BY rowid", ids.at(label)));
  }
};

TEST_F(EventReading, OnlinePhaseTable) {
  using Counts = std::map<std::string, std::uint64_t>;
  // One row describes the photos p1 to pN, what goes wrong with them and everything the run must
  // leave behind. In each row the manual_lock count, online_count, offline_count and errors add up
  // to the number of photos: the last row has 2 + 2 + 1 + 0 = 5.
  struct Case {
    std::string name;
    int photos;
    std::vector<std::string> locked;
    std::map<std::string, OnlineAnswer> online;
    std::vector<std::string> no_image;
    // Photos per final status, plus "manual_lock" for the skipped ones. Failed readings are
    // missing here and appear in errors alone.
    Counts counts;
    std::uint64_t online_count, offline_count, errors;
    // Empty when no photo needed a local reading. It is "basic" even where the single local photo
    // failed before any engine was called.
    std::optional<std::string> reader;
    // The first error of kind 0 or 1 in batch order stops the online phase once its batch has
    // finished, and answers from that batch are kept. A single kind 3 does not stop it, but a
    // batch with no answer at all does when it holds a kind 3, and that error is the one reported.
    std::optional<StopReason> stop;
    std::vector<std::string> online_calls;  // labels, in order
    // Photos that failed with kind 2 come before one that failed with kind 3 in the same batch,
    // and unsent photos follow. With kind 2 on p1, p2 and p4 and kind 3 on p3, the order is p1,
    // p2, p4, p3, p5, p6.
    std::vector<std::string> local_order;   // labels read on this computer, in order
    std::map<std::string, std::string> stored;
  };
  const std::string engine_c = "CONFIRMED/cloud", local_c = "CONFIRMED/tesseract";
  const std::vector<Case> cases = {
      {"all locked", 3, {"p1", "p2", "p3"}, {}, {}, {{"manual_lock", 3}}, 0, 0, 0, std::nullopt, std::nullopt, {}, {}, {}},
      {"offline at the first batch",
       6,
       {},
       {{"p1", online_error(0, "rete assente")}, {"p2", online_error(0, "altro")}, {"p3", online_error(1)},
        {"p4", online_error(0)}},
       {},
       {{"CONFIRMED", 6}},
       0,
       6,
       0,
       "basic",
       StopReason{0, "rete assente"},
       {"p1", "p2", "p3", "p4"},
       {"p1", "p2", "p3", "p4", "p5", "p6"},
       {{"p1", local_c}, {"p2", local_c}, {"p3", local_c}, {"p4", local_c}, {"p5", local_c}, {"p6", local_c}}},
      {"kind 0 at photo 2, kind 1 at photo 4",
       6,
       {},
       {{"p2", online_error(0, "offline")},
        {"p3", OnlineReading{result_of(RecognitionStatus::Unknown)}},
        {"p4", online_error(1, "limite")}},
       {},
       {{"CONFIRMED", 5}, {"UNKNOWN", 1}},
       2,
       4,
       0,
       "basic",
       StopReason{0, "offline"},
       {"p1", "p2", "p3", "p4"},
       {"p2", "p4", "p5", "p6"},
       {{"p1", engine_c}, {"p2", local_c}, {"p3", "UNKNOWN/cloud"}, {"p4", local_c}, {"p5", local_c}, {"p6", local_c}}},
      {"one kind 3 among answers",
       5,
       {},
       {{"p2", online_error(3)}},
       {},
       {{"CONFIRMED", 5}},
       4,
       1,
       0,
       "basic",
       std::nullopt,
       {"p1", "p2", "p3", "p4", "p5"},
       {"p2"},
       {{"p1", engine_c}, {"p2", local_c}, {"p3", engine_c}, {"p4", engine_c}, {"p5", engine_c}}},
      {"four kind 3",
       5,
       {},
       {{"p1", online_error(3, "errore 500")}, {"p2", online_error(3)}, {"p3", online_error(3)}, {"p4", online_error(3)}},
       {},
       {{"CONFIRMED", 5}},
       0,
       5,
       0,
       "basic",
       StopReason{3, "errore 500"},
       {"p1", "p2", "p3", "p4"},
       {"p1", "p2", "p3", "p4", "p5"},
       {{"p1", local_c}, {"p2", local_c}, {"p3", local_c}, {"p4", local_c}, {"p5", local_c}}},
      {"three kind 2 and one kind 3",
       6,
       {},
       {{"p1", online_error(2)}, {"p2", online_error(2)}, {"p3", online_error(3, "servizio")}, {"p4", online_error(2)}},
       {},
       {{"CONFIRMED", 6}},
       0,
       6,
       0,
       "basic",
       StopReason{3, "servizio"},
       {"p1", "p2", "p3", "p4"},
       {"p1", "p2", "p4", "p3", "p5", "p6"},
       {{"p1", local_c}, {"p2", local_c}, {"p3", local_c}, {"p4", local_c}, {"p5", local_c}, {"p6", local_c}}},
      {"failed preparation fails again locally",
       2,
       {},
       {},
       {"p1"},
       {{"CONFIRMED", 1}},
       1,
       0,
       1,
       "basic",
       std::nullopt,
       {"p2"},
       {},
       {{"p1", "PROCESSING_ERROR/none"}, {"p2", engine_c}}},
      {"locked photos beside sent ones",
       5,
       {"p2", "p5"},
       {{"p3", online_error(2)}},
       {},
       {{"CONFIRMED", 3}, {"manual_lock", 2}},
       2,
       1,
       0,
       "basic",
       std::nullopt,
       {"p1", "p3", "p4"},
       {"p3"},
       {{"p1", engine_c}, {"p3", local_c}, {"p4", engine_c}}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh library per row is needed because demotion compares numbers across a whole event, so
    // photos left by an earlier row could change a later result.
    test::TempLibrary t;
    Library& l = t.lib();
    const auto ev = test::insert_event(l);
    std::map<std::string, std::string> id_of;
    std::vector<std::string> list;
    for (int i = 1; i <= c.photos; ++i) {
      const std::string label = "p" + std::to_string(i);
      const bool locked = std::find(c.locked.begin(), c.locked.end(), label) != c.locked.end();
      const auto id = test::insert_photo(l, ev, PhotoSeed{.manual_lock = locked});
      if (std::find(c.no_image.begin(), c.no_image.end(), label) == c.no_image.end()) {
        const auto path = t.dir() / (label + ".jpg");
        test::write_bytes(path, "jpeg");
        test::insert_file(l, id, {.path = path.string()});
      } else {
        // An earlier confirmed number, which the failed reading leaves in place.
        test::insert_number(l, id, NumberSeed{.display = "77"});
      }
      id_of[label] = id;
      list.push_back(id);
    }
    ScriptedReaders s;
    s.online = c.online;
    // The null progress callback also shows that a run works without one.
    const auto report = test::check(read_event_numbers(l, ev, list, t.db_path(), nullptr, s.readers()));

    EXPECT_EQ(report.counts, c.counts);
    EXPECT_EQ(report.online, c.online_count);
    EXPECT_EQ(report.offline, c.offline_count);
    EXPECT_EQ(report.errors, c.errors);
    EXPECT_EQ(report.reader, c.reader);
    EXPECT_EQ(report.stopped, c.stop);

    std::vector<std::string> online_calls, local_order;
    for (auto& call : s.calls()) {
      // Seven is the length of "online:". The local prefixes differ in length, so the next line
      // cuts at the colon instead.
      if (call.starts_with("online:")) online_calls.push_back(call.substr(7));
      if (call.starts_with("tesseract:") || call.starts_with("vision:")) local_order.push_back(call.substr(call.find(':') + 1));
    }
    std::sort(online_calls.begin(), online_calls.end());  // batch threads record in any order
    EXPECT_EQ(online_calls, c.online_calls);
    // Compared unsorted, because the order of the local readings is itself under test.
    EXPECT_EQ(local_order, c.local_order);

    std::map<std::string, std::string> got;
    for (auto& [label, id] : id_of) {
      if (auto latest = test::check(latest_recognition_status(l, id))) got[label] = latest->status + "/" + latest->engine;
    }
    EXPECT_EQ(got, c.stored);
    if (!c.no_image.empty()) {
      EXPECT_EQ(test::numbers_of(l, id_of.at(c.no_image[0])),
                (std::vector<NumberRow>{{"77", "77", "auto_local", "confirmed", false}}));
    }
    // A locked photo must neither be sent nor be queued for a later online reading, so it has no
    // task row of any state.
    for (const auto& label : c.locked) {
      EXPECT_EQ(test::count(l, "SELECT COUNT(*) FROM cloud_tasks WHERE asset_id = ?1", id_of.at(label)), 0) << label;
    }
  }
}

TEST_F(EventReading, ProgressCountsEveryPhotoOnce) {
  photo("p1", true);
  photo("p2");
  photo("p3");
  photo("p4");
  photo("p5");
  photo("p6", true);
  // p3 passes through both phases, first failing online and then being read locally, yet it may
  // advance the count just once. The expected calls are therefore the opening {0, 6} and six
  // single steps, locked photos included.
  script.online["p3"] = online_error(2);
  std::vector<std::string> list;
  for (int i = 1; i <= 6; ++i) list.push_back(ids.at("p" + std::to_string(i)));
  test::check(run(list));
  EXPECT_EQ(progress_calls, (Progress{{0, 6}, {1, 6}, {2, 6}, {3, 6}, {4, 6}, {5, 6}, {6, 6}}));
  // Every online call went to the address the readers carry.
  EXPECT_EQ(script.calls_of({"url:"}), std::vector<std::string>(4, "url:http://scripted.invalid"));
}

TEST_F(EventReading, EmptyListStillDemotes) {
  for (int i = 0; i < 3; ++i) test::insert_number(lib, photo("f" + std::to_string(i)), NumberSeed{.display = "112"});
  const auto partial = photo("x");
  // "12" is contained in "112", which three other photos of the event carry, so it looks like a
  // partly read number. It starts out confirmed and must end in review although this run reads no
  // photo.
  test::insert_number(lib, partial, NumberSeed{.display = "12"});
  const auto report = test::check(run({}));
  EXPECT_EQ(progress_calls, (Progress{{0, 0}}));
  EXPECT_TRUE(report.counts.empty());
  EXPECT_EQ(report.errors + report.online + report.offline, 0u);
  EXPECT_FALSE(report.reader);
  EXPECT_FALSE(report.stopped);
  EXPECT_TRUE(script.calls().empty());  // no reader started
  EXPECT_EQ(test::numbers_of(lib, partial), (std::vector<NumberRow>{{"12", "12", "auto_local", "review", false}}));
}

TEST_F(EventReading, PhotoLockedWhileItsAnswerIsOnTheWay) {
  const auto a = photo("p1");
  const auto b = photo("p2");
  test::insert_cloud_task(lib, b, "pending_authorization");
  // A second connection, as the local server's request thread would hold.
  auto other = test::check(open_library(tmp.db_path()));
  std::mutex m;
  script.during_online = [&](const std::string& label) {
    // The update is limited to p2's call and commits before that call answers. The lock therefore
    // lands after the photo was sent and before its answer can be stored, which is the moment this
    // test is about.
    if (label != "p2") return;
    std::lock_guard lock(m);
    test::exec(other, "UPDATE assets SET manual_lock = 1 WHERE id = ?1", b);
  };
  const auto report = test::check(run({a, b}));
  EXPECT_EQ(report.counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 1}, {"manual_lock", 1}}));
  // The answer for p2 still counts as an online reading although it is thrown away, so here online
  // and manual_lock overlap: 2 + 1 for two photos.
  EXPECT_EQ(report.online, 2u);
  EXPECT_EQ(report.offline, 0u);
  EXPECT_FALSE(report.reader);
  // The waiting task is closed as skipped rather than done, and p2 gets no result row below, so a
  // number fixed by hand is not overwritten by a late answer.
  EXPECT_EQ(task_states("p2"), std::vector<std::string>{"skipped_locked"});
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"p1", "CONFIRMED/cloud"}}));
}

TEST_F(EventReading, LocalPhaseWithVisionPrefetchesTheNextPhoto) {
  photos(5);
  photo("p6", false, false);  // no image: no prefetch, and its reading fails
  std::vector<std::string> list;
  for (int i = 1; i <= 6; ++i) list.push_back(ids.at("p" + std::to_string(i)));
  // Kind 0 on the first batch ends the online phase, so all six photos reach the local one in list
  // order.
  for (auto& id : list) script.online[labels[id]] = online_error(0, "offline");
  script.vision_starts = true;
  script.local["p1"] = result_of(RecognitionStatus::Unknown);
  script.local["p2"] = result_of(RecognitionStatus::ReviewRequired, {}, {"34"});
  script.local["p3"] = std::unexpected(AppError::message("lettore fermo"));
  // An earlier number on the photo whose reading fails, to show at the end that a failure leaves
  // it confirmed and with its origin unchanged.
  test::insert_number(lib, ids["p3"], NumberSeed{.display = "88", .origin = "auto_cloud"});
  test::insert_cloud_task(lib, ids["p2"], "failed");

  const auto report = test::check(run(list));
  EXPECT_EQ(report.reader, "vision");
  // p3 fails in the reader and p6 fails for lack of an image. The other four make up the offline
  // count, and their statuses are the ones counted below.
  EXPECT_EQ(report.errors, 2u);
  EXPECT_EQ(report.offline, 4u);
  EXPECT_EQ(report.counts,
            (std::map<std::string, std::uint64_t>{{"CONFIRMED", 2}, {"REVIEW_REQUIRED", 1}, {"UNKNOWN", 1}}));
  // The prefetch of the next photo is requested before the current one is read, so its image can
  // load meanwhile. p6 has no image, so reading p5 has no prefetch before it and p6 itself never
  // reaches the reader.
  EXPECT_EQ(script.calls_of({"start", "prefetch", "vision", "tesseract"}),
            (std::vector<std::string>{"start:library.sqlite", "prefetch:p2", "vision:p1", "prefetch:p3", "vision:p2",
                                      "prefetch:p4", "vision:p3", "prefetch:p5", "vision:p4", "vision:p5"}));
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"p1", "UNKNOWN/vision"},
                                                          {"p2", "REVIEW_REQUIRED/vision"},
                                                          {"p3", "PROCESSING_ERROR/none"},
                                                          {"p4", "CONFIRMED/vision"},
                                                          {"p5", "CONFIRMED/vision"},
                                                          {"p6", "PROCESSING_ERROR/none"}}));
  // "UNKNOWN" and "REVIEW_REQUIRED" wait for an online reading, with one task each.
  EXPECT_EQ(task_states("p1"), std::vector<std::string>{"pending_authorization"});
  // The failed task already counts as waiting, so no second one is added beside it. p1 had no task
  // and gets a new one.
  EXPECT_EQ(task_states("p2"), std::vector<std::string>{"failed"});
  // A processing error queues nothing, just like a confirmed reading.
  EXPECT_TRUE(task_states("p3").empty());
  EXPECT_TRUE(task_states("p4").empty());
  EXPECT_EQ(test::numbers_of(lib, ids["p3"]), (std::vector<NumberRow>{{"88", "88", "auto_cloud", "confirmed", false}}));
}

TEST_F(EventReading, DemotionMovesCountsOnlyForThisRun) {
  for (int i = 0; i < 3; ++i) test::insert_number(lib, photo("f" + std::to_string(i)), NumberSeed{.display = "112"});
  const auto now_read = photo("p1");
  const auto earlier = photo("p2");
  test::insert_number(lib, earlier, NumberSeed{.display = "12", .origin = "auto_cloud"});
  // "12" is part of the "112" seen on three photos, while "45" is not part of it. Both still end
  // in review, because the photo is demoted as a whole.
  script.online["p1"] = OnlineReading{result_of(RecognitionStatus::Confirmed, {"12", "45"})};
  const auto report = test::check(run({now_read}));
  // The photo moves from one count to the other, which leaves CONFIRMED present at 0 instead of
  // removing the key. p2 is demoted as well but was not read in this run, so it does not appear in
  // the counts.
  EXPECT_EQ(report.counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 0}, {"REVIEW_REQUIRED", 1}}));
  EXPECT_EQ(test::numbers_of(lib, now_read), (std::vector<NumberRow>{{"12", "12", "auto_cloud", "review", false},
                                                                      {"45", "45", "auto_cloud", "review", false}}));
  EXPECT_EQ(test::numbers_of(lib, earlier), (std::vector<NumberRow>{{"12", "12", "auto_cloud", "review", false}}));
  // The online reading closes its own task as done, and the demotion then opens a new one, so the
  // photo waits for another reading.
  EXPECT_EQ(task_states("p1"), (std::vector<std::string>{"done", "pending_authorization"}));
}

TEST_F(EventReading, RunErrors) {
  // A photo that vanished ends the online phase with AssetNotFound.
  auto gone = run({photo("p1"), "no-such-photo"});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, AppErrorKind::AssetNotFound);
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{}));  // the batch was never sent

  // The event is checked even when the list of photos is empty.
  auto no_event = read_event_numbers(lib, "no-such-event", {}, tmp.db_path(), progress(), script.readers());
  ASSERT_FALSE(no_event);
  EXPECT_EQ(no_event.error().kind, AppErrorKind::EventNotFound);
}

TEST(OnlineBatch, FourInFlightAnswersInBatchOrder) {
  std::mutex m;
  std::condition_variable cv;
  // most keeps the highest number of calls seen running together. Both counters are changed under
  // m, since the batch calls the reader from several threads.
  int in_flight = 0, most = 0;
  EventReaders readers;
  readers.site_base_url = "http://batch.invalid";
  readers.read_photo_online = [&](const PreparedImage& p, const NumberRules&, const OnlineOptions&) -> OnlineAnswer {
    const std::string label = p->stem().string();
    {
      std::unique_lock lock(m);
      most = std::max(most, ++in_flight);
      cv.notify_all();
      // Holds each call until four have been in flight together. If the batch ran them one by one,
      // the wait would give up after five seconds and the check on most would fail instead of the
      // test hanging.
      cv.wait_for(lock, 5s, [&] { return most == 4; });
    }
    // The first photo finishes last.
    std::this_thread::sleep_for(std::chrono::milliseconds(10 * (4 - (label[1] - '0'))));
    {
      std::lock_guard lock(m);
      --in_flight;
    }
    if (label == "p3") throw std::runtime_error("boom");
    // The label travels as the engine version, so each answer can be matched to its photo. p1
    // sleeps 30 ms and p4 not at all, so answers stored in order of arrival would land in the
    // wrong slots.
    return OnlineReading{result_of(RecognitionStatus::Confirmed, {}, {}, label)};
  };
  const std::vector<PreparedImage> batch = {fs::path("/x/p1.jpg"), fs::path("/x/p2.jpg"), fs::path("/x/p3.jpg"),
                                            fs::path("/x/p4.jpg")};
  const auto answers = run_online_batch(batch, NumberRules{}, readers);
  EXPECT_EQ(most, 4);
  ASSERT_EQ(answers.size(), 4u);
  for (int i : {0, 1, 3}) {
    ASSERT_TRUE(answers[i]) << i;
    EXPECT_EQ(answers[i]->result.engine_version, "p" + std::to_string(i + 1));
  }
  ASSERT_FALSE(answers[2]);
  // An exception in a reader becomes a kind 2 error for that photo alone, with a fixed message in
  // place of the exception's own text, and the other three answers survive.
  EXPECT_EQ(answers[2].error(), (OnlineError{2, "errore interno"}));
  EXPECT_TRUE(run_online_batch({}, NumberRules{}, readers).empty());
}

TEST_F(EventReading, PendingOnlineNothingWaiting) {
  const auto done = photo("p1");
  test::insert_cloud_task(lib, done, "done");
  photo("p2", true);
  // Being locked outweighs the waiting task, so neither photo is sent and the total is 0.
  test::insert_cloud_task(lib, ids["p2"], "pending_authorization");  // locked: does not wait
  const auto counts = test::check(check_pending_online(lib, event, progress(), script.readers()));
  EXPECT_EQ(counts.done, 0u);
  EXPECT_EQ(counts.failed, 0u);
  EXPECT_EQ(progress_calls, (Progress{{0, 0}}));
  EXPECT_TRUE(script.calls().empty());
}

TEST_F(EventReading, PendingOnlinePerPhotoFailures) {
  for (auto& id : photos(5)) test::insert_cloud_task(lib, id, "pending_authorization");
  script.online["p2"] = online_error(2, "foto illeggibile");
  script.online["p3"] = online_error(3, "errore 502");
  // Failures of single photos are printed to stderr and do not end the call, so the output has to
  // be captured before it starts.
  testing::internal::CaptureStderr();
  const auto counts = test::check(check_pending_online(lib, event, progress(), script.readers()));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(counts.done, 3u);
  EXPECT_EQ(counts.failed, 2u);
  // The lines follow batch order, not the order in which the threads finished.
  EXPECT_EQ(err, ids["p2"] + ": foto illeggibile\n" + ids["p3"] + ": errore 502\n");
  // Progress moves one batch at a time here: four photos, then the remaining one. Failed photos
  // count as processed, so it still reaches 5.
  EXPECT_EQ(progress_calls, (Progress{{0, 5}, {4, 5}, {5, 5}}));
  EXPECT_EQ(task_states("p1"), std::vector<std::string>{"done"});
  EXPECT_EQ(task_states("p2"), std::vector<std::string>{"failed"});
  EXPECT_EQ(task_states("p3"), std::vector<std::string>{"failed"});
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{
                          {"p1", "CONFIRMED/cloud"}, {"p4", "CONFIRMED/cloud"}, {"p5", "CONFIRMED/cloud"}}));
  // A failed task waits again.
  EXPECT_EQ(test::check(list_pending_cloud_tasks(lib, event)), (std::vector<std::string>{ids["p2"], ids["p3"]}));
}

TEST_F(EventReading, PendingOnlineStopsWithTheServiceMessage) {
  for (auto& id : photos(6)) test::insert_cloud_task(lib, id, "pending_authorization");
  // Three kinds of error in one batch. Kinds 1 and 0 stop the work, and the message returned is
  // p2's because it comes first in the batch. Kind 2 on p3 fails that photo alone.
  script.online["p2"] = online_error(1, "Limite raggiunto");
  script.online["p3"] = online_error(2, "foto");
  script.online["p4"] = online_error(0, "rete");
  testing::internal::CaptureStderr();
  auto r = check_pending_online(lib, event, progress(), script.readers());
  // Ends the capture and drops the text, so the failure line for p3 does not clutter the test
  // output.
  testing::internal::GetCapturedStderr();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppErrorKind::Message);
  EXPECT_EQ(r.error().text, "Limite raggiunto");
  // The batch that stops the work is not reported as progress, even though p1 was stored.
  EXPECT_EQ(progress_calls, (Progress{{0, 6}}));
  EXPECT_EQ(task_states("p1"), std::vector<std::string>{"done"});
  // Photos hit by a stopping error keep their waiting task and can be sent again later, while p1's
  // answer from the same batch is kept and its task closed.
  EXPECT_EQ(task_states("p2"), std::vector<std::string>{"pending_authorization"});
  EXPECT_EQ(task_states("p3"), std::vector<std::string>{"failed"});
  EXPECT_EQ(task_states("p4"), std::vector<std::string>{"pending_authorization"});
  EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"p1", "CONFIRMED/cloud"}}));
  // p5 and p6 belong to the second batch, which must not be sent after the stop.
  EXPECT_EQ(script.calls_of({"online:p5", "online:p6"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace pellix
