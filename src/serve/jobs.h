// The one background job of the UI server: its record, the start that
// refuses a second job, the detached job thread and the record's JSON.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/services.h"
#include "library/library.h"

namespace pellix {

// "import", "analyze", "quality", "export", "xmp", "cloud", "model", "check"
// or "faces".
using JobKind = std::string;

// The current or last job.
struct JobState {
  bool running = false;
  JobKind kind;
  std::string folder;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::optional<nlohmann::json> report;
  std::optional<std::string> error;
};

// The record with its own mutex, shared by the request and the job thread.
struct JobRecord {
  std::mutex mutex;
  JobState state;
};

// The work of one job, called once on the job thread with its own library.
using JobBody = std::function<Result<nlohmann::json>(Library&, const JobProgress&)>;

// The refusal text of a start while a job of `kind` runs.
struct JobBusyMessage {
  std::string_view kind;
  std::string_view text;
};
inline constexpr std::array<JobBusyMessage, 9> kJobBusyMessages{{
    {"import", "Un import è già in corso. Aspetta che finisca."},
    {"xmp", "La scrittura delle parole chiave è già in corso. Aspetta che finisca."},
    {"export", "Un'esportazione è già in corso. Aspetta che finisca."},
    {"cloud", "Una verifica online è già in corso. Aspetta che finisca."},
    {"check", "La prova di velocità è in corso. Aspetta che finisca."},
    {"model", "Il download del lettore dei numeri è in corso. Aspetta che finisca."},
    {"faces", "La ricerca delle persone è in corso. Aspetta che finisca."},
    {"quality", "Un controllo della qualità è già in corso. Aspetta che finisca."},
    {"analyze", "Una lettura dei numeri è già in corso. Aspetta che finisca."},
}};
// The text for a running kind; an unknown kind gets the import text.
std::string_view job_busy_text(std::string_view running_kind);

// Stores done and total together under the lock.
void report_job_progress(JobRecord& record, std::uint64_t done, std::uint64_t total);

// Starts a detached thread with the task; throws std::system_error when no
// thread can be started. Tests replace it.
using JobThreadStarter = std::function<void(std::function<void()> task)>;
void start_detached_thread(std::function<void()> task);

// Refuses with the running kind's busy text, else resets the record, marks it
// running and starts run_job on its own thread. When the thread cannot be
// started the record is closed again and the failure is the text of an
// unexpected handler failure, "Errore interno: riprova.".
Result<void> start_job(const std::filesystem::path& db_path, const std::shared_ptr<JobRecord>& record,
                       JobKind kind, std::string folder, JobBody body,
                       const JobThreadStarter& start_thread = start_detached_thread);

// The record as JSON, keys ascending.
nlohmann::json job_status_json(JobRecord& record);

// The job thread: opens its own library, runs the body, stores the outcome.
// Never throws.
void run_job(std::filesystem::path db_path, std::shared_ptr<JobRecord> record, JobBody body);

// Closes a record still marked running, with "Il lavoro si è interrotto."
// when it has neither report nor error.
void finish_job_guard(JobRecord& record);

}  // namespace pellix
