/*
 * Stores a reader's answer for a photo in the database and answers small queries on results and
 * cloud tasks. apply_recognition_result reads the event's settings first, then opens a transaction
 * and inserts the result row, whose id the later number and observation rows carry. The photo's
 * manual lock decides whether anything beyond that row is written. The cloud task functions open
 * no transaction, so a caller that stores a result and then moves its task makes two separate
 * changes.
 */
#include "library/results_store.h"

#include <fmt/format.h>

#include "library/number_rules.h"
#include "library/policy.h"

namespace pellix {

namespace {

// {"score_bp":S,"competitive":B}, keys in this order, no spaces.
std::string evidence_json(const NumberItem& item) {
  // The doubled braces are fmt's escape for literal ones. Score 87 without competitive gives
  // {"score_bp":87,"competitive":false}.
  return fmt::format(R"({{"score_bp":{},"competitive":{}}})", item.score, item.competitive ? "true" : "false");
}

}  // namespace

std::string_view recognition_status_text(RecognitionStatus s) {
  switch (s) {
    case RecognitionStatus::Confirmed:
      return "CONFIRMED";
    case RecognitionStatus::ReviewRequired:
      return "REVIEW_REQUIRED";
    case RecognitionStatus::Unknown:
      return "UNKNOWN";
    case RecognitionStatus::ProcessingError:
      return "PROCESSING_ERROR";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler can
  // warn when a new status is not handled.
  return "UNKNOWN";
}

std::optional<RecognitionStatus> parse_recognition_status(std::string_view text) {
  // Matches against the texts written above, so both directions agree. A new status must join this
  // list too, or its stored text would parse to none.
  for (auto s : {RecognitionStatus::Confirmed, RecognitionStatus::ReviewRequired, RecognitionStatus::Unknown,
                 RecognitionStatus::ProcessingError}) {
    if (recognition_status_text(s) == text) return s;
  }
  return std::nullopt;
}

Result<std::string> apply_recognition_result(Library& lib, std::string_view event_id, std::string_view asset_id,
                                             std::string_view engine, const RecognitionResult& result) {
  auto discipline = get_event_discipline(lib, event_id);
  if (!discipline) return fail(discipline.error());
  const std::string policy = policy_version(*discipline);
  const std::string now = now_utc_text();
  const std::string result_id = new_uuid_v4();
  auto collapse = get_collapse_flag(lib, event_id);
  if (!collapse) return fail(collapse.error());

  // The promise that a failure stores nothing rests on each error return below leaving before the
  // commit.
  auto tx = Transaction::begin(lib.conn);
  if (!tx) return fail(tx.error());

  std::int64_t manual_lock = 0;
  {
    auto row = lib.conn.required_row(AppError::asset_not_found(),
                                     "SELECT manual_lock FROM assets WHERE id = ?1 AND event_id = ?2", asset_id,
                                     event_id);
    if (!row) return fail(row.error());
    manual_lock = row->int64(0);
  }

  if (auto r = lib.conn.execute(
          "INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, applied, "
          "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
          result_id, asset_id, engine, result.engine_version, policy, recognition_status_text(result.status),
          manual_lock == 0, now);
      !r)
    return fail(r.error());

  // The commit is needed here as well, or the record of a locked photo's reading would be lost.
  // Scene and numbers are not touched.
  if (manual_lock != 0) {
    if (auto r = tx->commit(); !r) return fail(r.error());
    return result_id;
  }

  // Does not depend on the status: a scene that is given is stored even when no number was read.
  if (result.scene) {
    if (auto r = lib.conn.execute("UPDATE assets SET scene = ?1 WHERE id = ?2", *result.scene, asset_id); !r)
      return fail(r.error());
  }

  // A failed reading tells nothing about the photo, so its numbers stay.
  if (result.status != RecognitionStatus::ProcessingError) {
    // Must run before the new numbers are written, because write_item skips any key it still
    // finds. With status Unknown nothing follows, so only the locked numbers remain.
    if (auto r = lib.conn.execute("DELETE FROM asset_numbers WHERE asset_id = ?1 AND locked_manual = 0", asset_id); !r)
      return fail(r.error());
  }

  if (result.status == RecognitionStatus::Confirmed || result.status == RecognitionStatus::ReviewRequired) {
    const std::string_view origin =
        engine == engine_name::kCloud ? number_origin::kAutoCloud : number_origin::kAutoLocal;
    auto write_item = [&](const NumberItem& item, bool accepted) -> Result<void> {
      const std::string key = make_grouping_key(item.text, *collapse);
      // A key already held is a hand-set number or an earlier item of this result.
      auto held = lib.conn.query_int(
          "SELECT locked_manual FROM asset_numbers WHERE asset_id = ?1 AND grouping_key = ?2", asset_id, key);
      if (!held) return fail(held.error());
      // Tests whether a row was found, not its value: a row with locked_manual 0 also counts as
      // held. The skipped item leaves no observation either.
      if (*held) return {};
      const std::string_view state = accepted ? number_state::kConfirmed : number_state::kReview;
      if (auto r = lib.conn.execute(
              "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, "
              "locked_manual, result_id, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 0, ?8, ?9)",
              new_uuid_v4(), asset_id, event_id, item.text, key, origin, state, result_id, now);
          !r)
        return fail(r.error());
      if (auto r = lib.conn.execute(
              "INSERT INTO number_observations (id, result_id, raw_text, normalized_text, grouping_key, "
              "evidence_json, uncalibrated_score, accepted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
              new_uuid_v4(), result_id, item.text, item.text, key, evidence_json(item), static_cast<double>(item.score),
              accepted);
          !r)
        return fail(r.error());
      return {};
    };
    // Accepted items go first, so a key found in both lists is stored as confirmed and its review
    // item is skipped.
    for (const auto& item : result.accepted) {
      if (auto r = write_item(item, true); !r) return fail(r.error());
    }
    for (const auto& item : result.review) {
      if (auto r = write_item(item, false); !r) return fail(r.error());
    }
  }

  if (auto r = tx->commit(); !r) return fail(r.error());
  return result_id;
}

Result<void> set_cloud_task_state(Library& lib, std::string_view asset_id, std::string_view state) {
  const std::string now = now_utc_text();
  // Updating first keeps created_at, so a task that fails again holds its place in
  // list_pending_cloud_tasks. Tasks in other states are left alone, and a new one is inserted when
  // no waiting task was changed.
  auto changed = lib.conn.execute(
      "UPDATE cloud_tasks SET state = ?1, updated_at = ?2 "
      "WHERE asset_id = ?3 AND state IN ('pending_authorization', 'failed')",
      state, now, asset_id);
  if (!changed) return fail(changed.error());
  if (*changed > 0) return {};
  auto inserted = lib.conn.execute(
      "INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
      new_uuid_v4(), asset_id, state, now);
  if (!inserted) return fail(inserted.error());
  return {};
}

Result<std::optional<LatestRecognition>> latest_recognition_status(Library& lib, std::string_view asset_id) {
  // Orders by rowid, not created_at, so two results with the same time text still have a definite
  // newest one.
  auto row = lib.conn.first_row(
      "SELECT status, engine FROM recognition_results WHERE asset_id = ?1 ORDER BY rowid DESC LIMIT 1", asset_id);
  if (!row) return fail(row.error());
  if (!*row) return std::optional<LatestRecognition>{};
  return std::optional<LatestRecognition>{LatestRecognition{(*row)->text(0), (*row)->text(1)}};
}

Result<std::vector<std::string>> list_pending_cloud_tasks(Library& lib, std::string_view event_id) {
  // A photo can have several waiting tasks; grouping gives it one entry, placed by its oldest
  // task. Failed tasks are listed too and so get another try.
  return lib.conn.query_texts(
      "SELECT cloud_tasks.asset_id FROM cloud_tasks JOIN assets ON assets.id = cloud_tasks.asset_id "
      "WHERE assets.event_id = ?1 AND assets.manual_lock = 0 "
      "AND cloud_tasks.state IN ('pending_authorization', 'failed') "
      "GROUP BY cloud_tasks.asset_id ORDER BY MIN(cloud_tasks.created_at), MIN(cloud_tasks.rowid)",
      event_id);
}

}  // namespace pellix
