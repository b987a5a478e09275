/*
 * Tests the job runner beneath the routes: start_job marks a shared JobRecord as running, opens a
 * library for the body and stores the body's report or error in the record. The tests pass small
 * lambdas as bodies and watch the record through job_status_json, polling because the work ends on
 * another thread. A Gate holds a body open when the running state itself is under test. One record
 * is reused across starts within a test, which also shows that a finished or failed job frees it
 * for the next.
 */
#include "serve/jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "serve/answers.h"
#include "support/image_fixtures.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Polls until the record is idle or the wait runs out; the last status.
json wait_idle(JobRecord& record, std::chrono::milliseconds wait) {
  const auto until = std::chrono::steady_clock::now() + wait;
  json status = job_status_json(record);
  while (status["running"].get<bool>() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(2ms);
    status = job_status_json(record);
  }
  // After a timeout this still says running, so the caller's checks fail instead of the test
  // hanging.
  return status;
}

// A body that blocks until released.
struct Gate {
  // Declared first because opened is initialized from it. If a test returns early, destroying the
  // promise makes the future ready, so a waiting body still gets released.
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  JobBody body() {
    // The body owns a copy of the shared future and never touches the Gate, which may be gone
    // before the body ends.
    auto f = opened;
    return [f](Library&, const JobProgress&) -> Result<json> {
      f.wait();
      return json{{"gate", true}};
    };
  }
};

class JobRunnerTest : public ::testing::Test {
 protected:
  test::TempLibrary lib;
  std::shared_ptr<JobRecord> record = std::make_shared<JobRecord>();
  std::chrono::milliseconds wait{10000};
};

TEST_F(JobRunnerTest, RecordBeforeTheFirstJob) {
  EXPECT_EQ(dump_json(job_status_json(*record)),
            R"({"done":0,"error":null,"folder":"","kind":"","report":null,"running":false,"total":0})");
}

TEST_F(JobRunnerTest, SecondStartIsRefusedWithTheRunningKindsText) {
  // The last row is a kind the runner has no text for, and it falls back to the import text.
  const std::pair<const char*, const char*> cases[] = {
      {"import", "Un import è già in corso. Aspetta che finisca."},
      {"xmp", "La scrittura delle parole chiave è già in corso. Aspetta che finisca."},
      {"export", "Un'esportazione è già in corso. Aspetta che finisca."},
      {"cloud", "Una verifica online è già in corso. Aspetta che finisca."},
      {"check", "La prova di velocità è in corso. Aspetta che finisca."},
      {"model", "Il download del lettore dei numeri è in corso. Aspetta che finisca."},
      {"faces", "La ricerca delle persone è in corso. Aspetta che finisca."},
      {"quality", "Un controllo della qualità è già in corso. Aspetta che finisca."},
      {"analyze", "Una lettura dei numeri è già in corso. Aspetta che finisca."},
      {"sconosciuto", "Un import è già in corso. Aspetta che finisca."},
  };
  for (const auto& [kind, text] : cases) {
    SCOPED_TRACE(kind);
    Gate gate;
    ASSERT_TRUE(start_job(lib.db_path(), record, kind, "cartella", gate.body()));
    // Set straight on the record, since the gate body reports no progress. The 2 of 5 must survive
    // the refused start.
    report_job_progress(*record, 2, 5);
    // Atomic because the body, if it were wrongly started, would write it from another thread.
    std::atomic<bool> ran{false};
    auto refused = start_job(lib.db_path(), record, "export", "altra", [&ran](Library&, const JobProgress&) {
      ran = true;
      return Result<json>(json::object());
    });
    ASSERT_FALSE(refused);
    EXPECT_EQ(user_error_text(refused.error()), text);
    json during = job_status_json(*record);
    EXPECT_EQ(during["kind"], kind);
    EXPECT_EQ(during["folder"], "cartella");
    EXPECT_EQ(during["done"], 2);
    EXPECT_EQ(during["total"], 5);
    EXPECT_TRUE(during["running"].get<bool>());
    gate.open.set_value();
    json after = wait_idle(*record, wait);
    EXPECT_EQ(after["report"], json({{"gate", true}}));
    EXPECT_FALSE(ran.load());
  }
}

TEST_F(JobRunnerTest, FailuresCloseTheRecordAndTheNextStartResetsIt) {
  // The exception's own message doesn't reach the user: the record gets a general text. Progress
  // made before the throw is kept, so done stays 1.
  ASSERT_TRUE(start_job(lib.db_path(), record, "import", "a", [](Library&, const JobProgress& p) -> Result<json> {
    p(1, 4);
    throw std::runtime_error("guasto");
  }));
  json died = wait_idle(*record, wait);
  EXPECT_EQ(died["error"], "Il lavoro si è interrotto.");
  EXPECT_EQ(died["report"], nullptr);
  EXPECT_FALSE(died["running"].get<bool>());
  EXPECT_EQ(died["done"], 1);

  // An error returned by the body keeps its own text, unlike a thrown one. The body reports no
  // progress, so done 0 proves that the start cleared the 1 left by the previous job.
  ASSERT_TRUE(start_job(lib.db_path(), record, "xmp", "", [](Library&, const JobProgress&) -> Result<json> {
    return std::unexpected(AppError::event_not_found());
  }));
  json failed = wait_idle(*record, wait);
  EXPECT_EQ(failed["error"], "Evento non trovato.");
  EXPECT_EQ(failed["done"], 0);

  ASSERT_TRUE(start_job(lib.db_path(), record, "export", "dest", [](Library& l, const JobProgress& p) -> Result<json> {
    p(3, 7);
    // The body's library is a working connection of its own.
    auto events = test::count(l, "SELECT COUNT(*) FROM events");
    return json{{"events", events}};
  }));
  EXPECT_EQ(dump_json(wait_idle(*record, wait)),
            R"({"done":3,"error":null,"folder":"dest","kind":"export","report":{"events":0},"running":false,"total":7})");

  // A job that never reports progress shows 0/0 while it runs.
  Gate gate;
  ASSERT_TRUE(start_job(lib.db_path(), record, "check", "", gate.body()));
  json running = job_status_json(*record);
  EXPECT_EQ(running["done"], 0);
  EXPECT_EQ(running["total"], 0);
  EXPECT_EQ(running["report"], nullptr);
  gate.open.set_value();
  EXPECT_EQ(wait_idle(*record, wait)["total"], 0);
}

TEST_F(JobRunnerTest, LibraryThatCannotOpenFailsTheJobBeforeTheBody) {
  test::ScratchDir dir;
  // A regular file used as a parent directory, so no library can be opened or created beneath it.
  const auto blocker = dir / "file";
  test::write_bytes(blocker, "x");
  const auto db = blocker / "library.sqlite";
  const auto expected = open_library(db);
  ASSERT_FALSE(expected);
  std::atomic<bool> ran{false};
  // The start itself succeeds. The library is opened as part of the job, so the failure shows up
  // in the record and not in the return value.
  ASSERT_TRUE(start_job(db, record, "import", "", [&ran](Library&, const JobProgress&) {
    ran = true;
    return Result<json>(json::object());
  }));
  json after = wait_idle(*record, wait);
  EXPECT_FALSE(after["running"].get<bool>());
  EXPECT_EQ(after["error"], user_error_text(expected.error()));
  EXPECT_NE(after["error"], "Il lavoro si è interrotto.");
  EXPECT_EQ(after["report"], nullptr);
  EXPECT_FALSE(ran.load());
}

TEST_F(JobRunnerTest, ThreadThatCannotStartLeavesTheRecordIdle) {
  // Stands in for the default launcher and throws the exception type std::thread uses when no
  // thread can be created.
  auto no_thread = [](std::function<void()>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
  };
  auto r = start_job(lib.db_path(), record, "model", "", Gate{}.body(), no_thread);
  ASSERT_FALSE(r);
  EXPECT_EQ(user_error_text(r.error()), "Errore interno: riprova.");
  // If running stayed set here, every later start on this record would be refused. The next start,
  // with the default launcher, proves that it isn't.
  EXPECT_FALSE(job_status_json(*record)["running"].get<bool>());
  ASSERT_TRUE(start_job(lib.db_path(), record, "model", "", [](Library&, const JobProgress&) {
    return Result<json>(json{{"ready", true}});
  }));
  EXPECT_EQ(wait_idle(*record, wait)["report"], json({{"ready", true}}));
}

}  // namespace
}  // namespace pellix
