/*
 * Builds the JSON photo list of an event and some plain id and look extracts from its asset
 * records. list_event_assets reads assets, snapshot and people separately and joins them by photo
 * id, keeping the order of list_assets. photo_status gives the status for both the rows and the
 * totals, so the two agree. A failed read ends the call with its error, so callers do not get a
 * partial list.
 */
#include "serve/photo_list.h"

#include <glib.h>

#include <memory>
#include <unordered_set>

#include "library/events.h"
#include "library/number_rules.h"
#include "faces/people.h"
#include "library/results_store.h"
#include "library/snapshot.h"

namespace pellix {

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

// Text that does not parse becomes null: with exceptions off the parser returns a discarded value,
// which must not end up inside a row.
nlohmann::json parse_quality(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  nlohmann::json parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  return parsed.is_discarded() ? nlohmann::json(nullptr) : parsed;
}

}  // namespace

std::string format_of_extension(std::string_view extension) {
  std::size_t i = 0;
  while (i < extension.size() && extension[i] == '.') ++i;
  const std::string_view rest = extension.substr(i);
  // Nothing left after the dots gives an empty string, as for "."; "..jpg" goes on as "jpg" and
  // comes out as "JPG".
  if (rest.empty()) return {};
  // The view need not end in a zero byte, so the length is passed; glib allocates the result,
  // hence g_free.
  std::unique_ptr<gchar, decltype(&g_free)> up(g_utf8_strup(rest.data(), static_cast<gssize>(rest.size())), g_free);
  return up ? std::string(up.get()) : std::string(rest);
}

// The order of the tests is the rule: a manual lock hides open candidates and errors, and without
// one an open candidate outweighs a confirmed number, so a photo with both reads REVIEW_REQUIRED.
// last_status counts only for an unlocked photo with neither. The views returned point at string
// literals and outlive the arguments.
std::string_view photo_status(bool manual_lock, bool has_confirmed, bool has_candidates,
                              const std::optional<std::string>& last_status) {
  if (manual_lock) return has_confirmed ? "CONFIRMED" : "UNKNOWN";
  if (has_candidates) return "REVIEW_REQUIRED";
  if (has_confirmed) return "CONFIRMED";
  if (!last_status) return "UNANALYZED";
  if (*last_status == "PROCESSING_ERROR") return "ERROR";
  if (*last_status == "REVIEW_REQUIRED") return "REVIEW_REQUIRED";
  return "UNKNOWN";
}

nlohmann::json rider_group_row_json(const RiderCount& count, const Rider* rider, const std::string* cover) {
  nlohmann::json row = nlohmann::json::object();
  row["class"] = rider && rider->rider_class ? nlohmann::json(*rider->rider_class) : nlohmann::json(nullptr);
  row["cover"] = cover ? nlohmann::json(*cover) : nlohmann::json(nullptr);
  row["display_number"] = count.display_number;
  row["grouping_key"] = count.grouping_key;
  // An empty stored name counts as no name and becomes null.
  row["name"] = rider && !rider->name.empty() ? nlohmann::json(rider->name) : nlohmann::json(nullptr);
  row["photos"] = count.photo_count;
  row["team"] = rider && rider->team ? nlohmann::json(*rider->team) : nlohmann::json(nullptr);
  return row;
}

// The counts drive the rows: riders and covers are only looked up by grouping key, so a rider
// without counted photos gets no row, and a count without a rider gets null class, name and team.
Result<nlohmann::json> rider_groups_json(Library& lib, std::string_view event_id) {
  auto riders = load_riders(lib, event_id);
  if (!riders) return fail(riders.error());
  auto covers = pick_rider_covers(lib, event_id);
  if (!covers) return fail(covers.error());
  auto counts = count_rider_photos(lib, event_id);
  if (!counts) return fail(counts.error());
  nlohmann::json rows = nlohmann::json::array();
  for (const RiderCount& c : *counts) {
    const auto r = riders->find(c.grouping_key);
    const auto k = covers->find(c.grouping_key);
    rows.push_back(rider_group_row_json(c, r == riders->end() ? nullptr : &r->second,
                                        k == covers->end() ? nullptr : &k->second));
  }
  return rows;
}

Result<nlohmann::json> list_event_assets(Library& lib, std::string_view event_id, std::string_view number) {
  auto name = get_event_name(lib, event_id);
  if (!name) return fail(name.error());
  if (!*name) return fail(AppError::event_not_found());

  // With a number only its photos become rows, so only theirs are read in
  // full; the counts cover the whole event from a narrower read.
  std::optional<std::unordered_set<std::string>> filter;
  std::string key;
  if (!number.empty()) {
    auto collapse = get_collapse_flag(lib, event_id);
    if (!collapse) return fail(collapse.error());
    auto photos = list_rider_photos(lib, event_id, number, *collapse);
    if (!photos) return fail(photos.error());
    // Engaged before the loop, so a number with no photos gives an empty set and no rows; a
    // disengaged filter would let the whole event through.
    filter.emplace();
    for (RiderPhoto& p : *photos) filter->insert(std::move(p.asset_id));
    key = make_grouping_key(normalize_number_text(number), *collapse);
  }

  auto snapshot = filter ? load_number_snapshot(lib, event_id, key) : load_event_snapshot(lib, event_id);
  if (!snapshot) return fail(snapshot.error());
  auto people = photo_people(lib, event_id);
  if (!people) return fail(people.error());
  auto assets = list_assets(lib, event_id);
  if (!assets) return fail(assets.error());

  std::int64_t total = 0, confirmed = 0, review = 0, unknown = 0, locked = 0, hidden = 0;
  // Locked photos are counted beside their status, and UNANALYZED and ERROR raise only the total.
  // One locked confirmed photo and one unanalysed photo give total 2, confirmed 1, locked 1.
  auto count = [&](bool manual_lock, std::string_view status) {
    ++total;
    if (manual_lock) ++locked;
    if (status == "CONFIRMED") {
      ++confirmed;
    } else if (status == "REVIEW_REQUIRED") {
      ++review;
    } else if (status == "UNKNOWN") {
      ++unknown;
    }
  };
  // The row loop skips other numbers' photos, so with a filter the totals come from here and the
  // loop does not count again.
  if (filter) {
    auto states = list_asset_states(lib, event_id);
    if (!states) return fail(states.error());
    for (const AssetState& s : *states) {
      count(s.manual_lock, photo_status(s.manual_lock, s.has_confirmed, s.has_review, s.last_status));
    }
  }

  nlohmann::json rows = nlohmann::json::array();
  for (AssetRecord& a : *assets) {
    if (filter && !filter->contains(a.id)) continue;
    AssetSnapshot snap;
    // Taking the node out of the map lets its lists be moved. A photo without an entry keeps the
    // empty snap: no numbers, files or thumbnail.
    if (auto node = snapshot->extract(a.id)) snap = std::move(node.mapped());

    const std::string_view status =
        photo_status(a.manual_lock, !snap.confirmed.empty(), !snap.review.empty(), snap.last_status);
    if (!filter) count(a.manual_lock, status);
    if (a.hidden) ++hidden;

    nlohmann::json formats = nlohmann::json::array();
    for (const FileRecord& f : snap.files) formats.push_back(format_of_extension(f.extension));
    nlohmann::json people_ids = nlohmann::json::array();
    if (auto p = people->find(a.id); p != people->end()) {
      for (std::string& id : p->second) people_ids.push_back(std::move(id));
    }

    nlohmann::json row = nlohmann::json::object();
    row["display_name"] = text_or_null(a.display_name);
    row["engine"] = text_or_null(snap.last_engine);
    row["filename"] = snap.files.empty() ? std::string() : snap.files.front().filename;
    row["formats"] = std::move(formats);
    row["hidden"] = a.hidden;
    row["id"] = a.id;
    row["look"] = text_or_null(a.edit_preset);
    row["manual_lock"] = a.manual_lock;
    // Moved only now, because the status above had to test both lists for being empty first.
    row["numbers"] = std::move(snap.confirmed);
    row["people"] = std::move(people_ids);
    row["quality"] = parse_quality(a.quality_json);
    row["review_numbers"] = std::move(snap.review);
    row["scene"] = text_or_null(a.scene);
    row["status"] = status;
    // Photo "a1" with look "x" gives "/thumbs/a1?look=x"; without a look the value after "=" is
    // empty.
    row["thumb"] = snap.thumb ? nlohmann::json("/thumbs/" + a.id + "?look=" + a.edit_preset.value_or(""))
                              : nlohmann::json(nullptr);
    rows.push_back(std::move(row));
  }

  auto groups = rider_groups_json(lib, event_id);
  if (!groups) return fail(groups.error());
  auto pending = list_pending_cloud_tasks(lib, event_id);
  if (!pending) return fail(pending.error());

  nlohmann::json stats = nlohmann::json::object();
  stats["cloud_pending"] = pending->size();
  stats["confirmed"] = confirmed;
  stats["hidden"] = hidden;
  stats["locked"] = locked;
  stats["review"] = review;
  stats["total"] = total;
  stats["unknown"] = unknown;

  nlohmann::json out = nlohmann::json::object();
  out["assets"] = std::move(rows);
  out["groups"] = std::move(*groups);
  out["stats"] = std::move(stats);
  return out;
}

std::vector<std::string> asset_ids_of(const std::vector<AssetRecord>& assets) {
  std::vector<std::string> out;
  out.reserve(assets.size());
  for (const AssetRecord& a : assets) out.push_back(a.id);
  return out;
}

std::vector<std::string> asset_ids_without_look(const std::vector<AssetRecord>& assets) {
  std::vector<std::string> out;
  for (const AssetRecord& a : assets) {
    if (!a.edit_preset) out.push_back(a.id);
  }
  return out;
}

std::vector<std::string> visible_asset_ids(const std::vector<AssetRecord>& assets) {
  std::vector<std::string> out;
  for (const AssetRecord& a : assets) {
    if (!a.hidden) out.push_back(a.id);
  }
  return out;
}

std::unordered_map<std::string, std::string> looks_by_asset(const std::vector<AssetRecord>& assets) {
  std::unordered_map<std::string, std::string> out;
  for (const AssetRecord& a : assets) {
    // emplace keeps the first look if an id occurs twice.
    if (a.edit_preset) out.emplace(a.id, *a.edit_preset);
  }
  return out;
}

}  // namespace pellix
