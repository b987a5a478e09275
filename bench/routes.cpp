// Route speed through the real UI server: GET /api/assets on an event of
// 20,000 photos (two files, a number, a reading and a thumbnail each, a few
// hundred riders) and GET /api/events, next to the sqlite3 shell giving the
// same rows with one query each (`sqlite3 -json`, output discarded). Also the
// one-number lists: the studio's (?number=) and the rider kiosk's, beside the
// same query kept to that number's photos.
//
//   bench_routes [photo count]   (default 20000)
//
// The library is generated once under $PELLIX_BENCH_DIR (default
// /tmp/pellix-bench-routes) and reused by later runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/sqlite.h"
#include "base/util.h"
#include "library/library.h"
#include "serve/server.h"
#include "support/http_clients.h"
#include "support/process.h"
#include "support/ui_server.h"

namespace fs = std::filesystem;
using namespace pellix;

namespace {

// The sample size also shapes the p95. With 20 sorted times it is the second largest, while with
// fewer than 20 it would simply be the maximum.
constexpr int kRequests = 20;
// Riders get the keys 1 to 300 while photo numbers run to 400, so about a quarter of the numbers
// have no rider row.
constexpr int kRiders = 300;
// These come on top of the large event, so the library holds four events. Neither this count nor
// kRiders is part of the directory name, so a new value takes effect only once the stored library
// is deleted.
constexpr int kSmallEvents = 3;

double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Both values are milliseconds. The default of -1 marks a failed run, which main tests for before
// any ratio is printed.
struct Figures {
  double median = -1, p95 = -1;
};

// Median and p95 of kRequests calls after one warm-up; negative on failure.
template <class F>
Figures time_calls(F&& call) {
  // The warm-up is not timed, but a failure in it already ends the measurement. A successful run
  // therefore makes kRequests + 1 calls.
  if (!call()) return {};
  std::vector<double> ms;
  for (int i = 0; i < kRequests; ++i) {
    const auto start = std::chrono::steady_clock::now();
    if (!call()) return {};
    ms.push_back(ms_since(start));
  }
  // Both figures are read by position, so the times must be in ascending order first.
  std::sort(ms.begin(), ms.end());
  // The p95 uses the nearest rank, rounded up by the + 99. For 20 times, (1900 + 99) / 100 is 19,
  // and less 1 gives index 18. The median is index 10, the upper of the two middle values.
  return {ms[ms.size() / 2], ms[(ms.size() * 95 + 99) / 100 - 1]};
}

// Prints the error where it happens, so callers only need to pass false upwards. The value inside
// a successful result is not looked at.
bool ok(const Result<std::int64_t>& r) {
  if (!r) std::printf("  %s\n", describe_app_error(r.error()).c_str());
  return bool(r);
}

// Inserts through the caller's connection and leaves the commit to the caller. The first failed
// insert returns false, and the rows written so far then stay uncommitted.
bool fill_event(Library& lib, const std::string& event, int photos, std::mt19937& rng) {
  const std::string now = now_utc_text();
  // Gives 0 to n - 1, so roll(n) == 0 is true once in n on average. The generator is shared by
  // reference, so each event continues the same sequence of draws.
  auto roll = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  for (int i = 0; i < photos; ++i) {
    // One id ties together the photo's rows in all the tables filled below, so the assets row goes
    // in first.
    const std::string asset = new_uuid_v4();
    if (!ok(lib.conn.execute("INSERT INTO assets (id, event_id, content_hash, captured_at, import_status, "
                             "created_at, hidden, edit_preset) VALUES (?1, ?2, ?3, ?4, 'indexed', ?4, ?5, ?6)",
                             asset, event, new_uuid_v4(), now, roll(100) == 0,
                             roll(4) == 0 ? std::optional<std::string>("warm") : std::nullopt)))
      return false;
    // Paths are only stored as text and no image is written. Photo 0 gets IMG_0.JPG and IMG_0.CR3
    // under a folder named after the first eight characters of the event id.
    const std::string stem = "/photos/" + event.substr(0, 8) + "/IMG_" + std::to_string(i);
    for (int f = 0; f < 2; ++f) {
      const std::string path = stem + (f ? ".CR3" : ".JPG");
      if (!ok(lib.conn.execute("INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, "
                               "byte_size) VALUES (?1, ?2, ?3, ?4, 'present', ?5, ?6, ?7)",
                               new_uuid_v4(), asset, f ? "original" : "sibling", path,
                               fs::path(path).filename().string(), f ? ".cr3" : ".jpg", 1000 + i)))
        return false;
    }
    // This row is what makes the list query return a thumbnail address for the photo. The picture
    // itself is not created.
    if (!ok(lib.conn.execute("INSERT INTO previews (id, asset_id, kind, path, source, created_at) "
                             "VALUES (?1, ?2, 'thumb', ?3, 'local_raster', ?4)",
                             new_uuid_v4(), asset, (lib.thumbs_dir / (asset + ".jpg")).string(), now)))
      return false;
    // One draw decides both the reading's status and the number's state. Of ten values, 0 to 6
    // give CONFIRMED, 7 and 8 REVIEW_REQUIRED, and 9 UNKNOWN.
    const int pick = roll(10);
    const char* status = pick < 7 ? "CONFIRMED" : pick < 9 ? "REVIEW_REQUIRED" : "UNKNOWN";
    if (!ok(lib.conn.execute("INSERT INTO recognition_results (id, asset_id, engine, engine_version, "
                             "policy_version, status, applied, created_at) VALUES (?1, ?2, 'vision', 'b', 'b', ?3, 1, ?4)",
                             new_uuid_v4(), asset, status, now)))
      return false;
    // The number's state splits the same draw at 8, so 80% of photos are confirmed and 20% are in
    // review. With pick 7 the reading says REVIEW_REQUIRED but the number is confirmed, and the
    // list query reports CONFIRMED because it looks at numbers before readings.
    const std::string number = std::to_string(1 + roll(400));
    if (!ok(lib.conn.execute("INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, "
                             "origin, state, updated_at) VALUES (?1, ?2, ?3, ?4, ?4, 'auto_local', ?5, ?6)",
                             new_uuid_v4(), asset, event, number, pick < 8 ? "confirmed" : "review", now)))
      return false;
  }
  return true;
}

// Sets db and big for the caller, from a stored library if there is one and from a new one
// otherwise. The library handle is local, so it is closed before main starts the server on the
// same database.
bool generate(const fs::path& dir, int photos, fs::path& db, std::string& big) {
  db = dir / "library.sqlite";
  const fs::path ids = dir / "event.txt";
  // The id file is written last, after the commit, so its presence means the library was
  // completed. Without it the directory counts as a leftover from an interrupted run and is
  // rebuilt.
  if (fs::exists(ids)) {
    std::ifstream(ids) >> big;
    // An id file with nothing in it is a failure, not a reason to generate again.
    return !big.empty();
  }
  std::printf("generating a library of %d photos in %s ...\n", photos, dir.c_str());
  std::fflush(stdout);
  // Clears whatever an unfinished run left behind, so that the inserts start from an empty
  // database.
  fs::remove_all(dir);
  auto lib = open_library(db);
  if (!lib) return false;
  // The fixed seed keeps the mix of states, looks and numbers the same from one generation to the
  // next. The ids do not come from this generator.
  std::mt19937 rng(11);
  // One transaction spans all events and riders. Otherwise SQLite would commit every insert on its
  // own, which is far slower for this many rows.
  auto tx = Transaction::begin(lib->conn);
  if (!tx) return false;
  big = new_uuid_v4();
  // Pass 0 makes the large event and passes 1 to kSmallEvents make events of 100 photos each. The
  // created_at dates rise with e, so the large event is the oldest and comes last in the
  // newest-first event list.
  for (int e = 0; e <= kSmallEvents; ++e) {
    const std::string id = e == 0 ? big : new_uuid_v4();
    if (!ok(lib->conn.execute("INSERT INTO events (id, name, config_json, created_at, updated_at) "
                              "VALUES (?1, 'Bench', '{\"discipline\":\"moto\"}', ?2, ?2)",
                              id, "2026-01-0" + std::to_string(e + 1))))
      return false;
    if (!fill_event(*lib, id, e == 0 ? photos : 100, rng)) return false;
  }
  // Only the large event gets riders, keyed by the same plain digits that its photo numbers use as
  // grouping_key.
  for (int k = 1; k <= kRiders; ++k) {
    if (!ok(lib->conn.execute("INSERT INTO riders (event_id, grouping_key, name, team) VALUES (?1, ?2, ?3, 'Team')",
                              big, std::to_string(k), "Rider " + std::to_string(k))))
      return false;
  }
  // The commit must succeed before the id file is written, or a later run would reuse a library
  // that has no rows.
  if (!tx->commit()) return false;
  std::ofstream(ids) << big << "\n";
  return true;
}

// The photo rows of /api/assets in list order: each table grouped by photo,
// then joined.
// With a number, only the photos carrying it confirmed.
std::string photo_rows_sql(const std::string& event, const std::string& number = "") {
  // The shell gets the statement as finished text with no bound parameters, so the values are
  // placed in quotes here. Callers pass a generated id and plain digits, neither of which contains
  // a quote.
  const std::string e = "'" + event + "'";
  // The condition refers to a.id, so it fits only where assets carries the alias a. An empty
  // number leaves it out and the query covers the whole event.
  const std::string only =
      number.empty() ? std::string()
                     : " AND a.id IN (SELECT asset_id FROM asset_numbers WHERE event_id = " + e +
                           " AND grouping_key = '" + number + "' AND state = 'confirmed')";
  // The number filter is needed twice. In ev it narrows the grouped tables, and in the last WHERE
  // it narrows the rows themselves. With the first alone, the left joins would still return every
  // other photo of the event, with empty lists. The inner ORDER BY sets the order of the arrays,
  // so the first filename of photo 0 is IMG_0.CR3, ahead of IMG_0.JPG.
  return "WITH ev AS (SELECT id FROM assets a WHERE event_id = " + e + only + "), "
         "n AS (SELECT asset_id, "
         "  json_group_array(display_number) FILTER (WHERE state = 'confirmed') AS numbers, "
         "  json_group_array(display_number) FILTER (WHERE state = 'review') AS review "
         "  FROM (SELECT asset_id, display_number, state FROM asset_numbers WHERE event_id = " + e +
         "        AND asset_id IN (SELECT id FROM ev) ORDER BY asset_id, display_number) GROUP BY asset_id), "
         "f AS (SELECT asset_id, json_group_array(filename) ->> '$[0]' AS first, "
         "  json_group_array(upper(ltrim(extension, '.'))) AS formats "
         "  FROM (SELECT asset_id, filename, extension FROM files WHERE asset_id IN (SELECT id FROM ev) "
         "        ORDER BY asset_id, filename, path) GROUP BY asset_id), "
         // Bare columns of a MAX() aggregate come from the row holding the maximum.
         "r AS (SELECT asset_id, status, engine, MAX(rowid) FROM recognition_results "
         "  WHERE asset_id IN (SELECT id FROM ev) GROUP BY asset_id), "
         "t AS (SELECT DISTINCT asset_id FROM previews WHERE kind = 'thumb' AND asset_id IN (SELECT id FROM ev)), "
         "p AS (SELECT asset_id, json_group_array(DISTINCT person_id) AS people FROM faces "
         "  WHERE person_id IS NOT NULL AND asset_id IN (SELECT id FROM ev) GROUP BY asset_id) "
         "SELECT a.display_name, r.engine, COALESCE(f.first, '') AS filename, COALESCE(f.formats, '[]') AS formats, "
         "  a.hidden, a.id, a.edit_preset AS look, a.manual_lock, COALESCE(n.numbers, '[]') AS numbers, "
         "  COALESCE(p.people, '[]') AS people, a.quality_json AS quality, COALESCE(n.review, '[]') AS review_numbers, "
         "  a.scene, CASE "
         "    WHEN a.manual_lock AND n.numbers <> '[]' THEN 'CONFIRMED' WHEN a.manual_lock THEN 'UNKNOWN' "
         "    WHEN n.review <> '[]' THEN 'REVIEW_REQUIRED' WHEN n.numbers <> '[]' THEN 'CONFIRMED' "
         "    WHEN r.status IS NULL THEN 'UNANALYZED' WHEN r.status = 'PROCESSING_ERROR' THEN 'ERROR' "
         "    WHEN r.status = 'REVIEW_REQUIRED' THEN 'REVIEW_REQUIRED' ELSE 'UNKNOWN' END AS status, "
         "  CASE WHEN t.asset_id IS NOT NULL THEN '/thumbs/' || a.id || '?look=' || COALESCE(a.edit_preset, '') END "
         "    AS thumb "
         "FROM assets a LEFT JOIN n ON n.asset_id = a.id LEFT JOIN f ON f.asset_id = a.id "
         "LEFT JOIN r ON r.asset_id = a.id LEFT JOIN t ON t.asset_id = a.id LEFT JOIN p ON p.asset_id = a.id "
         "WHERE a.event_id = " + e + only + " ORDER BY a.sort_order IS NULL, a.sort_order, a.rowid";
}

// The counts of /api/events, every event in one query.
constexpr const char* kEventCountsSql =
    "WITH n AS (SELECT asset_id, MAX(state = 'review') AS cand, MAX(state = 'confirmed') AS conf "
    "  FROM asset_numbers GROUP BY asset_id), "
    "r AS (SELECT asset_id, status, MAX(rowid) FROM recognition_results GROUP BY asset_id), "
    "k AS (SELECT m.event_id, COUNT(DISTINCT m.grouping_key) AS riders FROM asset_numbers m "
    "  JOIN assets a ON a.id = m.asset_id WHERE m.state = 'confirmed' AND a.hidden = 0 GROUP BY m.event_id) "
    "SELECT e.id, e.name, COUNT(a.id) AS photos, TOTAL(a.hidden) AS hidden, "
    "  TOTAL(a.hidden = 0 AND n.conf = 1) AS confirmed_photos, COALESCE(k.riders, 0) AS riders, "
    "  TOTAL(a.hidden = 0 AND a.manual_lock = 0 AND n.asset_id IS NULL AND r.asset_id IS NULL) AS unread, "
    "  TOTAL(a.hidden = 0 AND a.manual_lock = 0 AND (n.cand = 1 OR (COALESCE(n.conf, 0) = 0 "
    "        AND r.status = 'REVIEW_REQUIRED'))) AS review "
    "FROM events e LEFT JOIN assets a ON a.event_id = e.id LEFT JOIN n ON n.asset_id = a.id "
    "LEFT JOIN r ON r.asset_id = a.id LEFT JOIN k ON k.event_id = e.id "
    "GROUP BY e.id ORDER BY e.created_at DESC, e.rowid DESC";

// The ratio compares medians only, and the p95 values are printed for information. The sqlite3
// times include starting the shell process, which is not subtracted here.
void report(const char* what, Figures ours, Figures peer) {
  std::printf("  %-16s median %8.2f ms  p95 %8.2f ms   sqlite3 median %8.2f ms  p95 %8.2f ms   ratio %.2f "
              "(target <= 1.50)\n",
              what, ours.median, ours.p95, peer.median, peer.p95, ours.median / peer.median);
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::atoi(argv[1]) : 20000;
  if (!test::tool_installed("sqlite3")) {
    std::printf("routes: the sqlite3 shell is not installed\n");
    return 1;
  }
  const char* env = std::getenv("PELLIX_BENCH_DIR");
  // The photo count is part of the directory name, so runs with different counts keep separate
  // libraries.
  const fs::path dir = fs::path(env ? env : "/tmp/pellix-bench-routes") / ("lib-" + std::to_string(photos));
  fs::path db;
  std::string event;
  if (!generate(dir, photos, db, event)) {
    std::printf("routes: cannot generate the library\n");
    return 1;
  }

  // Port 0 lets the system choose a free port, so requests take their address from base_url().
  test::TestUiServer server(build_server_state(db, "127.0.0.1:0"));
  const std::vector<std::string> headers = {"X-Pellix-Token: " + server.token()};
  std::size_t asset_bytes = 0, event_bytes = 0;
  // Stores the body size of the latest call, so after a measurement it holds the size of the last
  // response. Any status other than 200 is printed and counts as a failed call.
  auto get = [&](const std::string& target, std::size_t& bytes) {
    auto r = test::http_request("GET", server.base_url() + target, headers);
    bytes = r.body.size();
    if (r.status != 200) std::printf("  %s: %ld %s\n", target.c_str(), r.status, r.body.substr(0, 200).c_str());
    return r.status == 200;
  };
  const Figures assets = time_calls([&] { return get("/api/assets?event=" + event, asset_bytes); });
  const Figures events = time_calls([&] { return get("/api/events", event_bytes); });
  // The number lies within both the photo numbers and the rider keys. With 20,000 photos, 80% of
  // them confirmed over 400 numbers, it matches about 40.
  const std::string number = "17";
  std::size_t one_bytes = 0, rider_bytes = 0;
  // The studio requests are all measured before the rider kiosk is started below.
  const Figures one = time_calls([&] { return get("/api/assets?event=" + event + "&number=" + number, one_bytes); });
  // The raw strings supply the JSON quotes around the id, so the id is inserted without escaping.
  const std::string pin_body = R"({"event_id":")" + event + R"(","pin":"2468"})";
  auto post = [&](const std::string& target, const std::string& body) {
    std::vector<std::string> h = headers;
    h.push_back("Content-Type: application/json");
    auto r = test::http_request("POST", server.base_url() + target, h, body);
    if (r.status != 200) std::printf("  %s: %ld %s\n", target.c_str(), r.status, r.body.substr(0, 200).c_str());
    return r.status == 200;
  };
  // The kiosk has to be running for the next measurement. Its request carries no event, as the
  // event was named in this start call.
  if (!post("/api/rider/start", pin_body)) return 1;
  const Figures rider = time_calls([&] { return get("/api/assets?number=" + number, rider_bytes); });
  // Ends the kiosk with the pin it was started with, once its figures are taken.
  if (!post("/api/rider/stop", R"({"pin":"2468"})")) return 1;

  const std::string rows_sql = photo_rows_sql(event);
  std::size_t peer_bytes = 0;
  // The output is captured so that its size can be printed next to the server's response size.
  const Figures assets_peer = time_calls([&] {
    auto out = test::run_capture({"sqlite3", "-json", db.string(), rows_sql});
    if (out) peer_bytes = out->size();
    return out.has_value();
  });
  // This one query is the yardstick for both the studio's and the rider's list, since both ask for
  // the same number.
  const std::string one_sql = photo_rows_sql(event, number);
  std::size_t one_peer_bytes = 0;
  const Figures one_peer = time_calls([&] {
    auto out = test::run_capture({"sqlite3", "-json", db.string(), one_sql});
    if (out) one_peer_bytes = out->size();
    return out.has_value();
  });
  // Only success matters here, as no byte count is printed for the shell's event list.
  const Figures events_peer = time_calls([&] { return test::run_quiet({"sqlite3", "-json", db.string(), kEventCountsSql}); });
  // A single failed series stops the report, because a median of -1 would produce a meaningless
  // ratio.
  if (assets.median < 0 || events.median < 0 || one.median < 0 || rider.median < 0 || one_peer.median < 0 || assets_peer.median < 0 || events_peer.median < 0) {
    std::printf("routes: a run failed\n");
    return 1;
  }
  std::printf("routes: one event of %d photos and %d riders plus %d small events; %d requests each\n", photos,
              kRiders, kSmallEvents, kRequests);
  report("GET /api/assets", assets, assets_peer);
  std::printf("  %-16s %zu bytes; sqlite3 -json photo rows %zu bytes\n", "", asset_bytes, peer_bytes);
  report("GET /api/events", events, events_peer);
  report("one number", one, one_peer);
  std::printf("  %-16s %zu bytes; sqlite3 -json photo rows %zu bytes\n", "", one_bytes, one_peer_bytes);
  report("rider one number", rider, one_peer);
  std::printf("  %-16s %zu bytes\n", "", rider_bytes);
  return 0;
}
