/*
 * Rebuilds an event's routine numbers by carrying a confirmed key over the unnumbered photos
 * between two photos that share it. propagate_burst_numbers deletes the old routine rows, reads
 * the visible photos in time order, classes each through classify_burst_photo and hands the list
 * to walk_burst_runs, which works without the database. The positions that come back index both
 * the photo list and the list of ids, so the two must be filled in step.
 */
#include "library/burst_routine.h"

#include "library/number_rules.h"

namespace pellix {

BurstPhotoClass classify_burst_photo(std::int64_t confirmed_count, const std::optional<std::string>& min_confirmed_key,
                                     std::int64_t number_count, std::int64_t manual_lock) {
  // With a count of one, the smallest key is also the only key.
  if (confirmed_count == 1) return {BurstClass::Known, min_confirmed_key.value_or(std::string())};
  if (confirmed_count >= 2) return {BurstClass::Ambiguous, {}};
  if (manual_lock != 0 || number_count > 0) return {BurstClass::Blocked, {}};
  return {BurstClass::Free, {}};
}

std::vector<BurstAssignment> walk_burst_runs(const std::vector<BurstPhoto>& photos) {
  std::vector<BurstAssignment> out;
  // The key of the last Known photo of the current run, when there is one.
  std::string anchor;
  // Kept apart from the text, so a Known photo with an empty key still counts as an anchor.
  bool has_anchor = false;
  // Positions of Free photos seen since the anchor; they get its key only if the same key returns
  // before the run ends.
  std::vector<std::size_t> held;
  for (std::size_t k = 0; k < photos.size(); ++k) {
    const BurstPhotoClass& c = photos[k].cls;
    if (k > 0 && photos[k].time_ms - photos[k - 1].time_ms > kBurstMaxGapMs) {
      // A pause: this photo starts a fresh run and is never held itself.
      held.clear();
      has_anchor = c.kind == BurstClass::Known;
      anchor = has_anchor ? c.key : std::string();
      continue;
    }
    switch (c.kind) {
      case BurstClass::Blocked:
        break;
      case BurstClass::Free:
        if (has_anchor) held.push_back(k);
        break;
      case BurstClass::Known:
        // Known 7, Free, Blocked, Free, Known 7 gives 7 to positions 1 and 3. If the last key is
        // 8, nothing is assigned and 8 becomes the anchor.
        if (has_anchor && anchor == c.key) {
          for (std::size_t pos : held) out.push_back({pos, c.key});
        }
        held.clear();
        anchor = c.key;
        has_anchor = true;
        break;
      case BurstClass::Ambiguous:
        held.clear();
        has_anchor = false;
        anchor.clear();
        break;
    }
  }
  return out;
}

Result<void> propagate_burst_numbers(Library& lib, std::string_view event_id) {
  auto discipline = get_event_discipline(lib, event_id);
  if (!discipline) return fail(discipline.error());
  if (*discipline != Discipline::Gymnastics) return {};

  auto tx = Transaction::begin(lib.conn);
  if (!tx) return fail(tx.error());

  // This must precede the read: the counts below do not filter by origin, so old routine numbers
  // would make their photos look Known.
  if (auto r = lib.conn.execute("DELETE FROM asset_numbers WHERE event_id = ?1 AND origin = 'routine'", event_id); !r)
    return fail(r.error());

  // Capture times in whole milliseconds: SQLite keeps times as integer
  // milliseconds internally, so rounding julianday back to them is exact and
  // gaps compare without floating-point error.
  std::vector<std::string> ids;
  std::vector<BurstPhoto> photos;
  auto read = lib.conn.for_each_row(
      "SELECT a.id, CAST(ROUND(julianday(a.captured_at) * 86400000.0) AS INTEGER), a.manual_lock, "
      "(SELECT COUNT(*) FROM asset_numbers n WHERE n.asset_id = a.id AND n.state = 'confirmed'), "
      "(SELECT MIN(n.grouping_key) FROM asset_numbers n WHERE n.asset_id = a.id AND n.state = 'confirmed'), "
      "(SELECT COUNT(*) FROM asset_numbers n WHERE n.asset_id = a.id) "
      "FROM assets a WHERE a.event_id = ?1 AND a.hidden = 0 AND julianday(a.captured_at) IS NOT NULL "
      "ORDER BY 2, a.rowid",
      [&](Stmt& st) {
        ids.push_back(st.text(0));
        photos.push_back({st.int64(1), classify_burst_photo(st.int64(3), st.opt_text(4), st.int64(5), st.int64(2))});
      },
      event_id);
  if (!read) return read;

  const auto assignments = walk_burst_runs(photos);
  if (!assignments.empty()) {
    const std::string now = now_utc_text();
    // Copies the display number from a row of the event that already has the key; LIMIT 1 adds one
    // row however many photos share it.
    auto insert = lib.conn.prepare(
        "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, "
        "locked_manual, updated_at) "
        "SELECT ?1, ?2, event_id, display_number, grouping_key, 'routine', 'confirmed', 0, ?5 "
        "FROM asset_numbers WHERE event_id = ?3 AND grouping_key = ?4 LIMIT 1");
    if (!insert) return fail(insert.error());
    for (const auto& a : assignments) {
      insert->reset();
      insert->bind_all(new_uuid_v4(), ids[a.position], event_id, a.key, now);
      if (auto r = insert->run(); !r) return fail(r.error());
    }
  }
  return tx->commit();
}

}  // namespace pellix
