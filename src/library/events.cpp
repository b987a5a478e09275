/*
 * Keeps events in the database together with everything that hangs on them, and clears the cached
 * pictures of deleted ones. A change of discipline is written to the configuration first, because
 * the burst routine then asks for the event's discipline again. Deletion runs in three steps:
 * collect photo ids, face ids and preview paths, remove the rows in one transaction, then remove
 * the files. The lists have to be read first, since the rows that name the files are gone
 * afterwards.
 */
#include "library/events.h"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "library/burst_routine.h"
#include "library/number_rules.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {

// The path's components, without the empty one a trailing separator leaves.
std::vector<fs::path> components(const fs::path& p) {
  std::vector<fs::path> out;
  for (const auto& c : p) {
    if (!c.empty()) out.push_back(c);
  }
  return out;
}

// True when `p` has every component of `dir` as its leading components and at
// least one more.
bool lies_below(const fs::path& p, const fs::path& dir) {
  const auto pc = components(p);
  const auto dc = components(dir);
  // Whole components are compared, so "/a/thumbs2/x.jpg" does not lie below "/a/thumbs". The size
  // test comes first and keeps std::equal from reading past the end of pc.
  return pc.size() > dc.size() && std::equal(dc.begin(), dc.end(), pc.begin());
}

// True when the path, made absolute and lexically normalised, still lies
// below the normalised thumbnail folder and keeps no ".." component, so a
// stored path such as "library.thumbs/../photo.jpg" is never taken as ours.
bool is_inside_thumbs(const fs::path& p, const fs::path& thumbs_dir) {
  std::error_code ec;
  fs::path candidate = fs::absolute(p, ec);
  if (ec) return false;
  fs::path folder = fs::absolute(thumbs_dir, ec);
  if (ec) return false;
  // Normalising works on the text alone, so it also handles files that no longer exist; links are
  // not resolved.
  candidate = candidate.lexically_normal();
  folder = folder.lexically_normal();
  for (const auto& c : candidate) {
    if (c == "..") return false;
  }
  return lies_below(candidate, folder);
}

// Child tables cleared per photo of the event, in deletion order.
constexpr const char* kPhotoChildTables[] = {
    "asset_numbers", "manual_corrections", "cloud_tasks", "previews", "files", "analysis_jobs", "faces"};
// Tables cleared per event, in deletion order; assets last.
constexpr const char* kEventChildTables[] = {"export_jobs", "riders", "covers", "people", "assets"};

// Needs only ?1, the event id, so each statement built from it can be run with the same single
// argument.
constexpr std::string_view kEventPhotos = "(SELECT id FROM assets WHERE event_id = ?1)";

Result<void> delete_event_rows(Library& lib, std::string_view event_id) {
  auto tx = Transaction::begin(lib.conn);
  if (!tx) return fail(tx.error());
  auto run = [&](const std::string& sql) -> Result<std::int64_t> { return lib.conn.execute(sql, event_id); };

  const std::string photos(kEventPhotos);
  std::vector<std::string> statements;
  // Observations are reached through their results, so they have to go while the results still
  // exist.
  statements.push_back(
      "DELETE FROM number_observations WHERE result_id IN "
      "(SELECT id FROM recognition_results WHERE asset_id IN " + photos + ")");
  for (const char* table : kPhotoChildTables)
    statements.push_back(std::string("DELETE FROM ") + table + " WHERE asset_id IN " + photos);
  // Clears the links between results first, so the delete that follows does not depend on the
  // order in which rows go.
  statements.push_back("UPDATE recognition_results SET superseded_by = NULL WHERE asset_id IN " + photos);
  statements.push_back("DELETE FROM recognition_results WHERE asset_id IN " + photos);
  for (const char* table : kEventChildTables)
    statements.push_back(std::string("DELETE FROM ") + table + " WHERE event_id = ?1");

  for (const auto& sql : statements) {
    if (auto r = run(sql); !r) return fail(r.error());
  }
  auto deleted = run("DELETE FROM events WHERE id = ?1");
  if (!deleted) return fail(deleted.error());
  // An unknown event shows up only here, after the child deletes have run; returning before the
  // commit keeps them from taking effect.
  if (*deleted == 0) return fail(AppError::event_not_found());
  return tx->commit();
}

}  // namespace

Result<std::string> create_event(Library& lib, std::string_view name, std::optional<std::string_view> event_date,
                                 std::optional<std::string_view> location, bool collapse_leading_zeros) {
  const std::string id = new_uuid_v4();
  const std::string now = now_utc_text();
  const std::string_view config =
      collapse_leading_zeros ? R"({"collapse_leading_zeros":true})" : R"({"collapse_leading_zeros":false})";
  // ?6 fills both time columns, so a new event starts with created_at equal to updated_at.
  auto r = lib.conn.execute(
      "INSERT INTO events (id, name, event_date, location, sport, config_json, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, 'motorcycle', ?5, ?6, ?6)",
      id, name, event_date, location, config, now);
  if (!r) return fail(r.error());
  return id;
}

Result<void> require_event(Library& lib, std::string_view event_id) {
  auto found = lib.conn.query_int("SELECT 1 FROM events WHERE id = ?1", event_id);
  if (!found) return fail(found.error());
  // The check above catches a failed query; this one catches a query that worked but found no row.
  if (!*found) return fail(AppError::event_not_found());
  return {};
}

Result<std::optional<std::string>> get_event_name(Library& lib, std::string_view event_id) {
  return lib.conn.query_text("SELECT name FROM events WHERE id = ?1", event_id);
}

Result<void> set_event_discipline(Library& lib, std::string_view event_id, Discipline discipline) {
  auto config = read_event_config(lib, event_id);
  if (!config) return fail(config.error());

  std::string updated;
  try {
    using nlohmann::json;
    // With exceptions off, unreadable text gives a discarded value, which is not an object. That
    // case, like an array or a plain number, starts over from an empty object; a readable object
    // keeps its other members.
    json value = json::parse(*config, nullptr, /*allow_exceptions=*/false);
    if (!value.is_object()) value = json::object();
    value["discipline"] = std::string(discipline_name(discipline));
    // json keeps members sorted by name; compact output.
    updated = value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return fail(AppError::message(e.what()));
  }

  if (auto r = lib.conn.execute("UPDATE events SET config_json = ?2 WHERE id = ?1", event_id, updated); !r)
    return fail(r.error());
  // Needed although the burst routine deletes these rows too: it returns early for every
  // discipline but gymnastics, so numbers from an earlier gymnastics setting would otherwise stay.
  if (auto r = lib.conn.execute("DELETE FROM asset_numbers WHERE event_id = ?1 AND origin = 'routine'", event_id); !r)
    return fail(r.error());
  return propagate_burst_numbers(lib, event_id);
}

Result<void> rename_event(Library& lib, std::string_view event_id, std::string_view name) {
  const std::string_view trimmed = trim_unicode(name);
  if (trimmed.empty()) return fail(AppError::message("Scrivi il nome dell'evento."));
  // Trimming comes before the cut, so outer blanks do not use up the limit: three spaces and 125
  // letters keep the first 120 letters.
  const std::string_view kept = cut_scalars(trimmed, kEventNameMaxChars);
  auto changed = lib.conn.execute("UPDATE events SET name = ?2 WHERE id = ?1", event_id, kept);
  if (!changed) return fail(changed.error());
  // SQLite counts a matched row as changed even when the new value equals the old one, so zero
  // means that the event does not exist, not that the name was the same.
  if (*changed == 0) return fail(AppError::event_not_found());
  return {};
}

Result<std::vector<EventSummary>> list_events(Library& lib) {
  // The last two counts look at the same rows but count different things. If photo A has confirmed
  // 7 and 12 and photo B has 7, there are two numbered photos and two riders, because the 7 counts
  // once.
  auto st = lib.conn.prepare(
      "SELECT e.id, e.name, e.created_at, "
      "(SELECT COUNT(*) FROM assets a WHERE a.event_id = e.id), "
      "(SELECT COUNT(*) FROM assets a WHERE a.event_id = e.id AND a.hidden = 1), "
      "(SELECT COUNT(DISTINCT n.asset_id) FROM asset_numbers n JOIN assets a ON a.id = n.asset_id "
      " WHERE n.event_id = e.id AND a.hidden = 0 AND n.state = 'confirmed'), "
      "(SELECT COUNT(DISTINCT n.grouping_key) FROM asset_numbers n JOIN assets a ON a.id = n.asset_id "
      " WHERE n.event_id = e.id AND a.hidden = 0 AND n.state = 'confirmed') "
      "FROM events e ORDER BY e.created_at DESC, e.rowid DESC");
  if (!st) return fail(st.error());
  std::vector<EventSummary> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(EventSummary{st->text(0), st->text(1), st->text(2), st->int64(3), st->int64(4), st->int64(5),
                               st->int64(6)});
  }
  return out;
}

Result<std::optional<std::string>> pick_event_cover(Library& lib, std::string_view event_id) {
  // EXISTS gives 1 or 0, so descending order puts photos with a confirmed number first; rowid then
  // settles ties by import order.
  return lib.conn.query_text(
      "SELECT a.id FROM assets a "
      "WHERE a.event_id = ?1 AND a.hidden = 0 "
      "AND EXISTS (SELECT 1 FROM previews p WHERE p.asset_id = a.id AND p.kind = 'thumb') "
      "ORDER BY EXISTS (SELECT 1 FROM asset_numbers n WHERE n.asset_id = a.id AND n.state = 'confirmed') DESC, "
      "a.rowid LIMIT 1",
      event_id);
}

Result<void> delete_event(Library& lib, std::string_view event_id) {
  auto photo_ids = lib.conn.query_texts("SELECT id FROM assets WHERE event_id = ?1", event_id);
  if (!photo_ids) return fail(photo_ids.error());
  auto preview_paths = lib.conn.query_texts(
      "SELECT p.path FROM previews p JOIN assets a ON a.id = p.asset_id WHERE a.event_id = ?1", event_id);
  if (!preview_paths) return fail(preview_paths.error());
  auto face_ids = lib.conn.query_texts(
      "SELECT f.id FROM faces f JOIN assets a ON a.id = f.asset_id WHERE a.event_id = ?1", event_id);
  if (!face_ids) return fail(face_ids.error());

  if (auto r = delete_event_rows(lib, event_id); !r) return fail(r.error());

  // Cached files; every removal failure is ignored.
  std::error_code ec;
  for (const auto& stored : *preview_paths) {
    // The stored path may name an earlier location of the folder, so it is mapped first. A path
    // that still ends up outside the thumbnail folder is left on disk.
    const fs::path resolved(resolve_thumb_path(lib, stored));
    if (is_inside_thumbs(resolved, lib.thumbs_dir)) fs::remove(resolved, ec);
  }

  // Only ids of UUID form reach a file name, so no id can name a path
  // outside the cache folders or, when empty, match every view entry.
  std::set<std::string> ids;
  for (const auto& id : *photo_ids)
    if (is_uuid_text(id)) ids.insert(id);
  for (const auto& id : ids) fs::remove(lib.thumbs_dir / "analysis" / (id + ".jpg"), ec);
  // Face pictures show identifiable people: they go with their event.
  for (const auto& id : *face_ids)
    if (is_uuid_text(id)) fs::remove(lib.thumbs_dir / "faces" / (id + ".jpg"), ec);

  if (ids.empty()) return {};
  // Rendered views and the gallery's watermarked copies of them both begin
  // with the photo id.
  constexpr std::size_t kIdLength = 36;
  // Matches are gathered first and removed after both scans, because it is unspecified whether an
  // open directory iterator notices entries that vanish meanwhile.
  std::vector<fs::path> doomed;
  for (const char* folder : {"view", "gallery"}) {
    fs::directory_iterator it(lib.thumbs_dir / folder, ec);
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      // A name shorter than 36 characters is compared whole and so matches no full id; whatever
      // follows the id in longer names is ignored.
      if (ids.contains(name.substr(0, kIdLength))) doomed.push_back(it->path());
    }
  }
  for (const auto& p : doomed) fs::remove(p, ec);
  return {};
}

std::string resolve_thumb_path(const Library& lib, std::string_view stored_path) {
  const fs::path stored{std::string(stored_path)};
  if (lies_below(stored, lib.thumbs_dir)) return std::string(stored_path);
  // Only the last component is kept, so "/old/thumbs/a.jpg" is looked for as "a.jpg" directly in
  // the current folder, without its former subfolders.
  const fs::path name = stored.filename();
  if (!name.empty()) {
    const fs::path joined = lib.thumbs_dir / name;
    std::error_code ec;
    // A missing file, a folder or a name such as ".." fails this test, and the stored text is
    // returned as it was.
    if (fs::is_regular_file(joined, ec)) return path_text(joined);
  }
  return std::string(stored_path);
}

}  // namespace pellix
