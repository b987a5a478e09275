/*
 * Stores the numbers a person gives a photo by hand, together with a log of those decisions.
 * assign_numbers_by_hand does the central work: it checks the whole list, then replaces the
 * photo's numbers and locks them in one transaction. decide_review turns a choice among candidates
 * into such a list and passes it on, while allow_reanalysis takes the locks off again. Both
 * writing paths call propagate_burst_numbers for the event, after their own transaction has
 * committed.
 */
#include "library/manual_numbers.h"

#include <algorithm>
#include <set>
#include <utility>

#include "base/util.h"
#include "library/burst_routine.h"
#include "library/number_rules.h"
#include "library/policy.h"
#include "library/snapshot.h"

namespace pellix {

namespace {

// Drops the value of a successful statement and passes on an error, for callers that need only
// success or failure.
Result<void> done(const Result<std::int64_t>& r) {
  if (!r) return fail(r.error());
  return {};
}

// The locked numbers left from an earlier assignment whose key is not kept.
Result<void> delete_numbers_not_kept(Library& lib, std::string_view asset_id, const std::set<std::string>& kept) {
  // The ids are gathered first so that no row is deleted while the query still walks the table.
  std::vector<std::string> stale;
  auto r = lib.conn.for_each_row(
      "SELECT id, grouping_key FROM asset_numbers WHERE asset_id = ?1",
      [&](Stmt& st) {
        if (!kept.contains(st.text(1))) stale.push_back(st.text(0));
      },
      asset_id);
  if (!r) return r;
  for (const auto& id : stale) {
    if (auto d = lib.conn.execute("DELETE FROM asset_numbers WHERE id = ?1", id); !d) return fail(d.error());
  }
  return {};
}

}  // namespace

// UNIQUE (asset_id, grouping_key) allows one match at most; the result is empty when the photo
// does not have the key.
Result<std::optional<std::string>> find_number_id(Library& lib, std::string_view asset_id,
                                                  std::string_view grouping_key) {
  return lib.conn.query_text("SELECT id FROM asset_numbers WHERE asset_id = ?1 AND grouping_key = ?2", asset_id,
                             grouping_key);
}

// The photo must not hold the key yet, or the unique constraint rejects the row; the caller looks
// it up with find_number_id first.
Result<void> insert_manual_number(Library& lib, std::string_view id, std::string_view asset_id,
                                  std::string_view event_id, std::string_view display_number,
                                  std::string_view grouping_key, std::string_view updated_at) {
  return done(lib.conn.execute(
      "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, "
      "locked_manual, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 'manual', 'confirmed', 1, ?6)",
      id, asset_id, event_id, display_number, grouping_key, updated_at));
}

// The grouping key stays as it is, so only the spelling may change, such as \"7\" to \"07\" where
// both share a key. Setting the origin to 'manual' also lets the update pass the trigger that
// guards locked rows.
Result<void> update_number_to_manual(Library& lib, std::string_view display_number, std::string_view updated_at,
                                     std::string_view id) {
  return done(lib.conn.execute(
      "UPDATE asset_numbers SET display_number = ?1, origin = 'manual', state = 'confirmed', locked_manual = 1, "
      "updated_at = ?2 WHERE id = ?3",
      display_number, updated_at, id));
}

// Adds a row each time, so earlier corrections of the same number remain in the log.
Result<void> insert_assign_correction(Library& lib, std::string_view id, std::string_view asset_id,
                                      std::string_view display_number, std::string_view grouping_key,
                                      std::string_view created_at) {
  return done(lib.conn.execute(
      "INSERT INTO manual_corrections (id, asset_id, action, display_number, grouping_key, created_at) "
      "VALUES (?1, ?2, 'assign', ?3, ?4, ?5)",
      id, asset_id, display_number, grouping_key, created_at));
}

// The result is empty for an unknown photo, so one query answers both whether it exists and which
// event owns it.
Result<std::optional<std::string>> fetch_asset_event(Library& lib, std::string_view asset_id) {
  return lib.conn.query_text("SELECT event_id FROM assets WHERE id = ?1", asset_id);
}

Result<void> assign_numbers_by_hand(Library& lib, std::string_view event_id, std::string_view asset_id,
                                    const std::vector<std::string>& typed) {
  auto rules = load_number_rules(lib, event_id);
  if (!rules) return fail(rules.error());
  std::vector<std::pair<std::string, std::string>> checked;  // (display, key)
  // The whole list is checked before anything is written, so one invalid number leaves the photo
  // as it was.
  for (const auto& text : typed) {
    auto pair = validate_typed_number(*rules, text);
    if (!pair) return fail(pair.error());
    checked.push_back(std::move(*pair));
  }
  std::set<std::string> kept_keys;
  std::vector<std::pair<std::string, std::string>> kept;
  for (auto& pair : checked) {
    // The first spelling of a key wins: if \"07\" and \"7\" both have the key \"7\", only \"07\"
    // is kept. The key is copied into the set before the pair is moved.
    if (kept_keys.insert(pair.second).second) kept.push_back(std::move(pair));
  }

  auto owner = fetch_asset_event(lib, asset_id);
  if (!owner) return fail(owner.error());
  // A photo of another event gets the same answer as one that does not exist.
  if (!*owner || **owner != event_id) return fail(AppError::asset_not_found());

  const std::string now = now_utc_text();
  {
    // The block ends this transaction before the burst step starts.
    auto tx = Transaction::begin(lib.conn);
    if (!tx) return fail(tx.error());
    if (auto r = lib.conn.execute("UPDATE assets SET manual_lock = 1 WHERE id = ?1", asset_id); !r)
      return fail(r.error());
    // Unlocked rows go even when their key was typed; such a number is inserted again below with a
    // new id. Only rows locked earlier are left for the update.
    if (auto r = lib.conn.execute("DELETE FROM asset_numbers WHERE asset_id = ?1 AND locked_manual = 0", asset_id);
        !r)
      return fail(r.error());
    // An empty list is a decision too: it is logged as 'verify_unknown', and the photo stays
    // locked without numbers.
    if (kept.empty()) {
      auto r = lib.conn.execute(
          "INSERT INTO manual_corrections (id, asset_id, action, created_at) VALUES (?1, ?2, 'verify_unknown', ?3)",
          new_uuid_v4(), asset_id, now);
      if (!r) return fail(r.error());
    }
    for (const auto& [display, key] : kept) {
      auto existing = find_number_id(lib, asset_id, key);
      if (!existing) return fail(existing.error());
      auto written = *existing ? update_number_to_manual(lib, display, now, **existing)
                               : insert_manual_number(lib, new_uuid_v4(), asset_id, event_id, display, key, now);
      if (!written) return written;
      if (auto r = insert_assign_correction(lib, new_uuid_v4(), asset_id, display, key, now); !r) return r;
    }
    // With 12 locked, 34 unlocked and 34 and 56 typed, the old 34 was deleted, 34 and 56 were
    // inserted as manual, and 12 goes here. The photo then holds exactly the kept keys.
    if (auto r = delete_numbers_not_kept(lib, asset_id, kept_keys); !r) return r;
    if (auto r = tx->commit(); !r) return r;
  }
  // An error from here reaches the caller although the assignment itself is already committed.
  return propagate_burst_numbers(lib, event_id);
}

Result<void> decide_review(Library& lib, std::string_view event_id, std::string_view asset_id,
                           const std::optional<std::string>& typed) {
  auto candidates = list_review_candidates(lib, asset_id);
  if (!candidates) return fail(candidates.error());
  auto confirmed = list_confirmed_numbers(lib, asset_id);
  if (!confirmed) return fail(confirmed.error());
  auto collapse = get_collapse_flag(lib, event_id);
  if (!collapse) return fail(collapse.error());

  if (typed) {
    // Typed text and candidates are compared by key, so \"07\" finds the candidate \"7\" when the
    // event collapses leading zeros.
    const std::string typed_key = make_grouping_key(normalize_number_text(*typed), *collapse);
    auto chosen = std::find_if(candidates->begin(), candidates->end(), [&](const std::string& c) {
      return make_grouping_key(c, *collapse) == typed_key;
    });
    if (chosen == candidates->end())
      return fail(AppError::message("Quel numero non è tra i candidati di questa foto."));
    // The candidate's own spelling is stored, not the typed one. With 12 confirmed and 34 chosen,
    // the list passed on is 12 and 34, and both end up locked as manual.
    confirmed->push_back(*chosen);
    return assign_numbers_by_hand(lib, event_id, asset_id, *confirmed);
  }
  if (candidates->empty()) return fail(AppError::message("Questa foto non ha candidati da scartare."));
  // Without a choice, only the confirmed numbers are assigned. If there are none, the empty list
  // logs the photo as 'verify_unknown'.
  return assign_numbers_by_hand(lib, event_id, asset_id, *confirmed);
}

Result<void> allow_reanalysis(Library& lib, std::string_view asset_id) {
  auto event = fetch_asset_event(lib, asset_id);
  if (!event) return fail(event.error());
  if (!*event) return fail(AppError::asset_not_found());
  const std::string now = now_utc_text();
  {
    auto tx = Transaction::begin(lib.conn);
    if (!tx) return fail(tx.error());
    if (auto r = lib.conn.execute("UPDATE assets SET manual_lock = 0 WHERE id = ?1", asset_id); !r)
      return fail(r.error());
    // The numbers keep their origin and state, but the trigger no longer guards them and a later
    // assignment deletes them as unlocked. The photo's own lock is lifted in the same transaction,
    // so the two cannot disagree after a failure.
    if (auto r = lib.conn.execute("UPDATE asset_numbers SET locked_manual = 0, updated_at = ?1 WHERE asset_id = ?2",
                                  now, asset_id);
        !r)
      return fail(r.error());
    auto r = lib.conn.execute(
        "INSERT INTO manual_corrections (id, asset_id, action, created_at) VALUES (?1, ?2, 'allow_reanalysis', ?3)",
        new_uuid_v4(), asset_id, now);
    if (!r) return fail(r.error());
    if (auto c = tx->commit(); !c) return c;
  }
  return propagate_burst_numbers(lib, **event);
}

}  // namespace pellix
