// Only-new selection of the analyze job on an event of 20,000 photos, half of
// them read, a few locked: the job's one query over the event (measured as
// the time from the body's start to its reading call, the reading itself
// replaced by a stand-in that returns at once) next to one
// latest_recognition_status per unlocked photo.
//
//   bench_analyze_selection [photo count]   (default 20000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/util.h"
#include "library/library.h"
#include "library/photos.h"
#include "library/results_store.h"
#include "serve/job_bodies.h"
#include "support/scratch_dir.h"

using namespace pellix;

namespace {

constexpr int kRuns = 5;

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The vector is taken by value, so sorting leaves the caller's samples in the order they were
// measured. With five runs the sorted index 5 / 2 = 2 is the true middle. The vector must hold at
// least one value.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Prints the error and answers false, so a chain of inserts joined with || stops at the first one
// that fails and main returns 1.
bool ok(const Result<std::int64_t>& r) {
  if (!r) std::printf("  %s\n", describe_app_error(r.error()).c_str());
  return bool(r);
}

}  // namespace

int main(int argc, char** argv) {
  // atoi gives 0 for text that is not a number, and the seeding loop below then inserts no photos.
  const int photos = argc > 1 ? std::atoi(argv[1]) : 20000;
  test::ScratchDir dir;
  auto lib = open_library(dir / "library.sqlite");
  if (!lib) {
    std::printf("open: %s\n", describe_app_error(lib.error()).c_str());
    return 1;
  }
  const std::string event = new_uuid_v4();
  const std::string now = now_utc_text();
  // All the inserts up to COMMIT share one transaction. Without it SQLite would commit after each
  // statement, and seeding 20,000 photos would take far longer.
  if (!ok(lib->conn.execute("BEGIN IMMEDIATE")) ||
      !ok(lib->conn.execute("INSERT INTO events (id, name, created_at, updated_at, config_json) VALUES (?1, 'Gara', ?2, ?2, '{}')",
                            event, now)))
    return 1;
  for (int i = 0; i < photos; ++i) {
    const std::string asset = new_uuid_v4();
    // Photos 0, 50, 100 and so on are locked, which makes 400 of 20,000.
    if (!ok(lib->conn.execute("INSERT INTO assets (id, event_id, content_hash, import_status, created_at, manual_lock) "
                              "VALUES (?1, ?2, ?3, 'indexed', ?4, ?5)",
                              asset, event, new_uuid_v4(), now, i % 50 == 0)))
      return 1;
    // Even photos get a result row and odd ones none. The locked photos are multiples of 50 and so
    // even, which leaves the 10,000 odd ones as unlocked photos without a result.
    if (i % 2 == 0 &&
        !ok(lib->conn.execute("INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, "
                              "status, created_at) VALUES (?1, ?2, 'tesseract', 'b', 'b', 'UNKNOWN', ?3)",
                              new_uuid_v4(), asset, now)))
      return 1;
  }
  if (!ok(lib->conn.execute("COMMIT"))) return 1;

  JobOperations ops = real_job_operations();
  std::chrono::steady_clock::time_point reached;
  std::size_t selected = 0;
  ops.read_event_numbers = [&](Library&, std::string_view, const std::vector<std::string>& ids,
                               const std::filesystem::path&, const std::string&,
                               const JobProgress&) -> Result<EventReadReport> {
    reached = std::chrono::steady_clock::now();
    selected = ids.size();
    return EventReadReport{};
  };
  ops.scan_event_faces = [](Library&, std::string_view, const std::filesystem::path&,
                            const JobProgress&) -> Result<FaceScanReport> { return FaceScanReport{}; };

  std::vector<double> job, per_photo;
  std::size_t per_photo_selected = 0;
  for (int run = 0; run < kRuns; ++run) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_analyze_job(ops, *lib, event, dir / "library.sqlite", true, "http://127.0.0.1:9",
                             [](std::uint64_t, std::uint64_t) {});
    if (!r) {
      std::printf("analyze: %s\n", describe_app_error(r.error()).c_str());
      return 1;
    }
    // The sample ends where the reading call begins, not where the job returns, so the job's work
    // after that call stays out of it.
    job.push_back(ms_between(start, reached));

    // This clock covers listing the photos too, because the locks must be known before the loop
    // can skip any.
    const auto loop_start = std::chrono::steady_clock::now();
    auto assets = list_assets(*lib, event);
    if (!assets) return 1;
    per_photo_selected = 0;
    for (const auto& a : *assets) {
      // Locked photos are dropped before the status query, so they cost no query of their own.
      if (a.manual_lock) continue;
      auto latest = latest_recognition_status(*lib, a.id);
      if (!latest) return 1;
      if (!*latest) ++per_photo_selected;
    }
    per_photo.push_back(ms_between(loop_start, std::chrono::steady_clock::now()));
  }
  std::printf("only-new selection, %d photos (%zu selected), median of %d runs\n", photos, selected, kRuns);
  std::printf("  analyze job, one query over the event:   %8.1f ms\n", median(job));
  std::printf("  one latest_recognition_status per photo: %8.1f ms (%zu selected)\n", median(per_photo),
              per_photo_selected);
  // The exit code is 0 only when both ways chose the same number of photos in the last run, so a
  // fast but wrong selection shows up as a failure.
  return selected == per_photo_selected ? 0 : 1;
}
