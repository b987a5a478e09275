// Photo-list speed: load_event_snapshot and list_review_items on an event of
// 20,000 photos and one of 200 in the same library, next to the sqlite3 shell
// running the same statements on the same file (output to /dev/null, shell
// start-up measured apart and taken off).
//
//   bench_snapshot [big photo count] [small photo count]   (default 20000 and 200)
//
// The library is generated once under $PELLIX_BENCH_DIR (default
// /tmp/pellix-bench-snapshot) and reused by later runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/util.h"
#include "library/library.h"
#include "library/snapshot.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace pellix;

namespace {

// An odd count gives the median a true middle value, here the third of five sorted times.
constexpr int kRuns = 5;

// The statement list_assets runs for an event.
constexpr const char* kListAssetsSql =
    "SELECT id, content_hash, width, height, manual_lock, hidden, display_name, edit_preset, "
    "quality_json, scene FROM assets WHERE event_id = ?1 "
    "ORDER BY CASE WHEN sort_order IS NULL THEN 1 ELSE 0 END, sort_order, rowid";

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Takes a copy, so sorting leaves the caller's order alone. The list must not be empty, and an
// even count would give the upper of the two middle values.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Result<void> and Result<std::int64_t> are separate types, so each gets its own overload with the
// same behaviour.
bool ok(const Result<void>& r) {
  if (!r) std::printf("  %s\n", describe_app_error(r.error()).c_str());
  return bool(r);
}

bool ok(const Result<std::int64_t>& r) {
  if (!r) std::printf("  %s\n", describe_app_error(r.error()).c_str());
  return bool(r);
}

// One event of `photos` photos: one or two files, one thumbnail, one or two
// readings, a confirmed number on nine in ten, candidates on one in five, a
// few hidden.
bool fill_event(Library& lib, const std::string& event, int photos, std::mt19937& rng) {
  const std::string now = now_utc_text();
  // Gives 0 to n - 1 with equal chance. The generator is passed by reference, so the second event
  // continues the draws of the first.
  auto roll = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int i = 0; i < photos; ++i) {
    const std::string asset = new_uuid_v4();
    const bool hidden = roll(100) == 0;
    if (!ok(lib.conn.execute("INSERT INTO assets (id, event_id, content_hash, captured_at, import_status, "
                             "created_at, hidden) VALUES (?1, ?2, ?3, ?4, 'indexed', ?5, ?6)",
                             asset, event, new_uuid_v4(), now, now, hidden)))
      return false;
    // The paths exist only as rows, and no photo or thumbnail is written to disk.
    const std::string stem = "/photos/" + event.substr(0, 8) + "/IMG_" + std::to_string(i);
    // Half of the photos have just the JPG. The others also get a CR3 as sibling under the same
    // stem.
    const int files = 1 + roll(2);
    for (int f = 0; f < files; ++f) {
      const std::string path = stem + (f ? ".CR3" : ".JPG");
      if (!ok(lib.conn.execute("INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, "
                               "byte_size) VALUES (?1, ?2, ?3, ?4, 'present', ?5, ?6, ?7)",
                               new_uuid_v4(), asset, f ? "sibling" : "original", path,
                               fs::path(path).filename().string(), f ? ".cr3" : ".jpg", 1000 + i)))
        return false;
    }
    if (!ok(lib.conn.execute("INSERT INTO previews (id, asset_id, kind, path, source, created_at) "
                             "VALUES (?1, ?2, 'thumb', ?3, 'local_raster', ?4)",
                             new_uuid_v4(), asset, (lib.thumbs_dir / (asset + ".jpg")).string(), now)))
      return false;
    // The first reading is always vision with NEEDS_REVIEW, and a second one is cloud with
    // CONFIRMED. Only the last is marked applied, so each photo has exactly one applied reading.
    const int results = 1 + roll(2);
    for (int r = 0; r < results; ++r) {
      if (!ok(lib.conn.execute("INSERT INTO recognition_results (id, asset_id, engine, engine_version, "
                               "policy_version, status, applied, created_at) VALUES (?1, ?2, ?3, 'b', 'b', ?4, ?5, ?6)",
                               new_uuid_v4(), asset, r ? "cloud" : "vision", r ? "CONFIRMED" : "NEEDS_REVIEW",
                               r == results - 1, now)))
        return false;
    }
    // The text goes in as both display_number and grouping_key, through the repeated ?4.
    auto number = [&](int n, const char* state) {
      const std::string text = std::to_string(n);
      return ok(lib.conn.execute("INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, "
                                 "origin, state, updated_at) VALUES (?1, ?2, ?3, ?4, ?4, 'auto_local', ?5, ?6)",
                                 new_uuid_v4(), asset, event, text, state, now));
    };
    const int confirmed = 1 + roll(400);
    // Returns only when an insert was tried and failed. When the draw is 9 the photo simply gets
    // no confirmed number and the code goes on.
    if (roll(10) < 9 && !number(confirmed, "confirmed")) return false;
    // Candidates run from 401 to 800, so they cannot repeat the photo's confirmed number. The two
    // draws are independent, so about 18% of photos have both kinds and 8% have neither.
    if (roll(5) == 0 && !number(401 + roll(400), "review")) return false;
  }
  return true;
}

// The ids are stored in events.txt in this order, the large event first, and are read back the
// same way.
struct Data {
  fs::path db;
  std::string big, small;
};

// Fills data either from a finished library on disk or by building a new one. Both paths leave the
// database closed on return, and main opens it again.
bool generate(const fs::path& dir, int big, int small, Data& data) {
  data.db = dir / "library.sqlite";
  const fs::path ids = dir / "events.txt";
  // events.txt is written after the commit, so it marks a complete library. If it is missing, the
  // directory is deleted and built from the start.
  if (fs::exists(ids)) {
    std::ifstream in(ids);
    in >> data.big >> data.small;
    return !data.big.empty() && !data.small.empty();
  }
  std::printf("generating a library of %d + %d photos in %s ...\n", big, small, dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  auto lib = open_library(data.db);
  if (!lib) return false;
  // A fixed seed repeats the same mix of files, readings and numbers on each generation, while the
  // ids are made separately.
  std::mt19937 rng(7);
  data.big = new_uuid_v4();
  data.small = new_uuid_v4();
  // Both events go into one transaction, which spares SQLite a commit per insert and keeps a
  // half-filled library from being stored.
  auto tx = Transaction::begin(lib->conn);
  if (!tx) return false;
  for (const auto& [id, count] : {std::pair{data.big, big}, std::pair{data.small, small}}) {
    if (!ok(lib->conn.execute("INSERT INTO events (id, name, config_json, created_at, updated_at) "
                              "VALUES (?1, 'Bench', '{}', 't', 't')", id)))
      return false;
    if (!fill_event(*lib, id, count, rng)) return false;
  }
  // Has to come before events.txt is written, since that file tells later runs that the rows are
  // there.
  if (!ok(tx->commit())) return false;
  std::ofstream(ids) << data.big << "\n" << data.small << "\n";
  return true;
}

// Median milliseconds of five calls, after one warm-up call.
template <class F>
double time_calls(F&& call) {
  // The result is ignored here. A call that keeps failing is caught by the first timed run, which
  // returns -1.
  call();
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) return -1;
    ms.push_back(ms_since(start));
  }
  return median(ms);
}

// Median milliseconds of five shell runs of the statements with ?1 bound to
// the event id, less the median of a shell run that only loads the schema.
double time_shell(const fs::path& db, const std::string& event, const std::vector<std::string>& statements) {
  // The shell handles its arguments in order, so the parameter and the output redirection must
  // come before the statements they apply to.
  auto args = [&](const std::vector<std::string>& sql) {
    std::vector<std::string> a = {"sqlite3", db.string(), ".parameter set ?1 '" + event + "'", ".output /dev/null"};
    a.insert(a.end(), sql.begin(), sql.end());
    return a;
  };
  const auto run = args(statements);
  const auto base = args({"SELECT COUNT(*) FROM sqlite_master"});
  // The returned call holds a reference to the argument list, so the list must outlive it. Both
  // run and base are locals that last until the function returns.
  auto timed = [](const std::vector<std::string>& a) {
    return [&a] { return test::run_quiet(a); };
  };
  const double base_ms = time_calls(timed(base));
  const double run_ms = time_calls(timed(run));
  // Must be checked before the subtraction, because the floor below would turn a failed run into a
  // tiny positive time.
  if (base_ms < 0 || run_ms < 0) return -1;
  // Noise can make the start-up run the slower one. For example, 4.0 ms less 4.1 ms would be
  // negative, and the floor of 0.001 ms keeps the ratio's divisor above zero.
  return std::max(run_ms - base_ms, 0.001);
}

void report(const char* what, double ours, double shell, const char* target) {
  std::printf("  %-22s %9.2f ms   sqlite3 %9.2f ms   ratio %.2f%s\n", what, ours, shell, ours / shell, target);
}

}  // namespace

int main(int argc, char** argv) {
  const int big = argc > 1 ? std::atoi(argv[1]) : 20000;
  const int small = argc > 2 ? std::atoi(argv[2]) : 200;
  if (!test::tool_installed("sqlite3")) {
    std::printf("snapshot: the sqlite3 shell is not installed\n");
    return 1;
  }
  const char* env = std::getenv("PELLIX_BENCH_DIR");
  // Both counts are part of the name, so each pair of sizes has its own stored library.
  const fs::path dir = fs::path(env ? env : "/tmp/pellix-bench-snapshot") /
                       ("lib-" + std::to_string(big) + "-" + std::to_string(small));
  Data data;
  if (!generate(dir, big, small, data)) {
    std::printf("snapshot: cannot generate the library\n");
    return 1;
  }
  auto lib = open_library(data.db);
  if (!lib) {
    std::printf("cannot open library: %s\n", describe_app_error(lib.error()).c_str());
    return 1;
  }

  std::vector<std::string> snapshot_sql;
  for (auto q : detail::snapshot_queries()) snapshot_sql.emplace_back(q);
  // The review list is compared with the snapshot statements plus the asset list statement, all
  // run in one shell call.
  std::vector<std::string> review_sql = snapshot_sql;
  review_sql.emplace_back(kListAssetsSql);

  for (const auto& [label, event, count] :
       {std::tuple{"large event", data.big, big}, std::tuple{"small event", data.small, small}}) {
    std::size_t photos = 0, items = 0;
    // The photo count comes from the last call and is printed below, which shows how much the
    // snapshot really held.
    const double snap_ms = time_calls([&] {
      auto s = load_event_snapshot(*lib, event);
      if (s) photos = s->size();
      return bool(s);
    });
    const double review_ms = time_calls([&] {
      auto r = list_review_items(*lib, event);
      if (r) items = r->size();
      return bool(r);
    });
    const double snap_shell = time_shell(data.db, event, snapshot_sql);
    const double review_shell = time_shell(data.db, event, review_sql);
    if (snap_ms < 0 || review_ms < 0 || snap_shell < 0 || review_shell < 0) {
      std::printf("snapshot: a run failed\n");
      return 1;
    }
    // The targets are set for the large event only, so the small event's lines are printed without
    // one.
    const bool is_big = count == big;
    std::printf("snapshot: %s, %d photos (%zu in the snapshot, %zu to review), median of %d\n", label, count, photos,
                items, kRuns);
    report("load_event_snapshot", snap_ms, snap_shell, is_big ? " (target <= 1.30; < 150 ms)" : "");
    report("list_review_items", review_ms, review_shell, is_big ? " (target <= 1.30)" : "");
  }

  // The same calls on a copy without the photo-column indexes: each per-photo
  // step then scans its whole table.
  const fs::path bare_path = dir / "without-indexes.sqlite";
  // Removes the copy together with the WAL and shared-memory files SQLite may keep beside it. A
  // file that does not exist is no error for fs::remove.
  auto remove_copy = [&] {
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(bare_path.string() + suffix);
  };
  // VACUUM INTO refuses a target that already has content, and a run that stopped early may have
  // left its copy here.
  remove_copy();
  // Writes a separate database, so the indexes are dropped only there and lib still has them for
  // the comparison.
  if (!ok(lib->conn.execute("VACUUM INTO ?1", bare_path.string()))) return 1;
  {
    // The inner scope closes the copy's connection before its files are deleted at the end.
    auto bare_db = Db::open(bare_path);
    if (!bare_db || !ok(bare_db->exec("DROP INDEX idx_files_asset; DROP INDEX idx_previews_asset; "
                                      "DROP INDEX idx_recognition_results_asset;"))) {
      std::printf("snapshot: cannot prepare the copy without indexes\n");
      return 1;
    }
    // The connection moves into a second Library, so the same load_event_snapshot can run on the
    // copy.
    Library bare{lib->thumbs_dir, std::move(*bare_db)};
    std::printf("snapshot: without the photo-column indexes, median of %d\n", kRuns);
    for (const auto& [label, event] : {std::pair{"large event", data.big}, std::pair{"small event", data.small}}) {
      // Measured again here, so that both figures of a line are taken right after each other.
      const double with_ms = time_calls([&] { return bool(load_event_snapshot(*lib, event)); });
      const double bare_ms = time_calls([&] { return bool(load_event_snapshot(bare, event)); });
      std::printf("  %-12s load_event_snapshot %9.2f ms, with the indexes %9.2f ms (%.1fx)\n", label, bare_ms,
                  with_ms, bare_ms / with_ms);
    }
  }
  remove_copy();
  return 0;
}
