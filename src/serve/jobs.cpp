/*
 * Runs at most one job at a time on a JobRecord, away from the thread that asked for it. start_job
 * claims the record under its mutex and hands run_job to the starter; run_job opens a library of
 * its own, calls the body and stores a report or an error. Progress calls and job_status_json take
 * the same mutex, so a poll sees a consistent snapshot. A claimed record must be closed again,
 * whichever way the job ends.
 */
#include "serve/jobs.h"

#include <system_error>
#include <thread>

#include "serve/answers.h"

namespace pellix {

namespace {
constexpr std::string_view kDiedText = "Il lavoro si è interrotto.";

// Runs finish_job_guard however the job thread leaves its scope.
struct FinishGuard {
  JobRecord& record;
  ~FinishGuard() { finish_job_guard(record); }
};
}  // namespace

std::string_view job_busy_text(std::string_view running_kind) {
  for (const auto& m : kJobBusyMessages)
    if (m.kind == running_kind) return m.text;
  return kJobBusyMessages[0].text;
}

void report_job_progress(JobRecord& record, std::uint64_t done, std::uint64_t total) {
  std::lock_guard lock(record.mutex);
  record.state.done = done;
  record.state.total = total;
}

void start_detached_thread(std::function<void()> task) { std::thread(std::move(task)).detach(); }

Result<void> start_job(const std::filesystem::path& db_path, const std::shared_ptr<JobRecord>& record,
                       JobKind kind, std::string folder, JobBody body, const JobThreadStarter& start_thread) {
  {
    std::lock_guard lock(record->mutex);
    JobState& s = record->state;
    // The test and the claim below share one lock, so of two simultaneous starts one gets the busy
    // text. A refused start leaves the running job's fields untouched.
    if (s.running) return std::unexpected(AppError::message(std::string(job_busy_text(s.kind))));
    s.folder = std::move(folder);
    s.report.reset();
    s.error.reset();
    s.kind = std::move(kind);
    s.done = 0;
    s.total = 0;
    s.running = true;
  }
  try {
    // The task holds its own shared_ptr, which keeps the record alive for as long as the detached
    // thread needs it.
    start_thread([db_path, record, body = std::move(body)]() mutable {
      run_job(std::move(db_path), std::move(record), std::move(body));
    });
  } catch (const std::system_error&) {
    std::lock_guard lock(record->mutex);
    record->state.running = false;
    return std::unexpected(AppError::message("Errore interno: riprova."));
  }
  return {};
}

nlohmann::json job_status_json(JobRecord& record) {
  std::lock_guard lock(record.mutex);
  const JobState& s = record.state;
  nlohmann::json out = nlohmann::json::object();
  out["done"] = s.done;
  out["error"] = s.error ? nlohmann::json(*s.error) : nlohmann::json(nullptr);
  out["folder"] = s.folder;
  out["kind"] = s.kind;
  out["report"] = s.report ? *s.report : nlohmann::json(nullptr);
  out["running"] = s.running;
  out["total"] = s.total;
  return out;
}

void run_job(std::filesystem::path db_path, std::shared_ptr<JobRecord> record, JobBody body) {
  FinishGuard guard{*record};
  try {
    // The library lives inside this lambda, so it is closed before the record stops being marked
    // as running. A failed open becomes an ordinary job error.
    Result<nlohmann::json> outcome = [&]() -> Result<nlohmann::json> {
      auto lib = open_library(db_path);
      if (!lib) return std::unexpected(lib.error());
      JobRecord& r = *record;
      const JobProgress progress = [&r](std::uint64_t done, std::uint64_t total) {
        report_job_progress(r, done, total);
      };
      return body(*lib, progress);
    }();
    std::lock_guard lock(record->mutex);
    if (outcome)
      record->state.report = std::move(*outcome);
    else
      record->state.error = user_error_text(outcome.error());
    record->state.running = false;
  } catch (...) {
    // An exception leaving the thread would end the program; the guard
    // closes the record instead.
  }
}

void finish_job_guard(JobRecord& record) {
  std::lock_guard lock(record.mutex);
  JobState& s = record.state;
  // After a normal end run_job has already cleared the flag, and the guard changes nothing.
  if (!s.running) return;
  s.running = false;
  if (!s.report && !s.error) s.error = std::string(kDiedText);
}

}  // namespace pellix
