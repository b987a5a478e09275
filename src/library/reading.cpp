/*
 * Stores the outcome of readings and sends doubtful numbers back for review. Online results and
 * read failures check the photo's manual lock first, then go through the same storing routine, so
 * numbers set by hand are left alone. The demotion pass works over a whole event: it counts
 * confirmed numbers, picks out rare ones that resemble more frequent ones, moves the photos'
 * unlocked numbers to review and queues a cloud task for each photo.
 */
#include "library/reading.h"

#include <algorithm>
#include <unordered_set>

namespace pellix {

namespace {

// The text cut into UTF-8 characters: each lead byte with the continuation
// bytes after it.
std::vector<std::string_view> utf8_characters(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  // The loop runs one step past the last byte so that the final character is closed as well. Bytes
  // of the form 10xxxxxx continue a character and never start a new one. Empty text gives an empty
  // list.
  for (std::size_t i = 1; i <= s.size(); ++i) {
    if (i == s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      out.push_back(s.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

bool differ_in_one_character(std::string_view a, std::string_view b) {
  const auto ca = utf8_characters(a);
  const auto cb = utf8_characters(b);
  const std::size_t common = std::min(ca.size(), cb.size());
  // Characters that one text has beyond the other count as differences. Comparison is by position,
  // so "123" and "128" differ once, but "123" and "231" three times.
  std::size_t differences = std::max(ca.size(), cb.size()) - common;
  for (std::size_t i = 0; i < common; ++i) {
    if (ca[i] != cb[i]) ++differences;
  }
  return differences == 1;
}

}  // namespace

Result<bool> asset_manual_lock(Library& lib, std::string_view asset_id) {
  auto lock = lib.conn.query_int("SELECT manual_lock FROM assets WHERE id = ?1", asset_id);
  if (!lock) return fail(lock.error());
  if (!*lock) return fail(AppError::asset_not_found());
  return **lock == 1;
}

// A waiting or failed task already covers the photo, so repeated calls add no second one. Tasks in
// other states, such as a finished one, do not prevent a new entry.
Result<void> queue_cloud_task(Library& lib, std::string_view asset_id) {
  auto waiting = lib.conn.query_int(
      "SELECT 1 FROM cloud_tasks WHERE asset_id = ?1 AND state IN ('pending_authorization', 'failed')", asset_id);
  if (!waiting) return fail(waiting.error());
  if (*waiting) return {};
  auto inserted = lib.conn.execute(
      "INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)",
      new_uuid_v4(), asset_id, cloud_state::kPendingAuthorization, now_utc_text());
  if (!inserted) return fail(inserted.error());
  return {};
}

Result<std::string> store_online_result(Library& lib, std::string_view event_id, std::string_view asset_id,
                                        const RecognitionResult& reading) {
  auto locked = asset_manual_lock(lib, asset_id);
  if (!locked) return fail(locked.error());
  if (*locked) {
    // The task is closed even though the reading is dropped; otherwise it would keep its earlier
    // state.
    if (auto r = set_cloud_task_state(lib, asset_id, cloud_state::kSkippedLocked); !r) return fail(r.error());
    return std::string(kManualLockOutcome);
  }
  if (auto r = apply_recognition_result(lib, event_id, asset_id, engine_name::kCloud, reading); !r)
    return fail(r.error());
  // Marked done only after the result has been stored, so an error while storing does not leave a
  // finished task without its reading.
  if (auto r = set_cloud_task_state(lib, asset_id, cloud_state::kDone); !r) return fail(r.error());
  return std::string(recognition_status_text(reading.status));
}

Result<void> record_read_failure(Library& lib, std::string_view event_id, std::string_view asset_id) {
  // A failed reading of a locked photo is ignored and reported as success, leaving the photo as it
  // is.
  auto locked = asset_manual_lock(lib, asset_id);
  if (!locked) return fail(locked.error());
  if (*locked) return {};
  RecognitionResult failed;
  failed.status = RecognitionStatus::ProcessingError;
  if (auto r = apply_recognition_result(lib, event_id, asset_id, engine_name::kNone, failed); !r)
    return fail(r.error());
  return {};
}

// A number on one or two photos is suspect when a number on more photos contains it or differs
// from it in one character. With "12" on 1 photo and "123" on 6, "12" is partial; "128" on 2
// photos is too. The strict comparison of counts also keeps a row from matching itself.
bool is_partial_of_frequent_number(const NumberStatsRow& row, const std::vector<NumberStatsRow>& all) {
  if (row.photos > 2) return false;
  const std::string_view r = row.display_number;
  return std::any_of(all.begin(), all.end(), [&](const NumberStatsRow& other) {
    if (other.photos <= row.photos) return false;
    const std::string_view o = other.display_number;
    if (o.size() > r.size() && o.find(r) != std::string_view::npos) return true;
    return !r.empty() && o.size() == r.size() && differ_in_one_character(o, r);
  });
}

Result<std::vector<std::string>> demote_partial_numbers(Library& lib, std::string_view event_id) {
  // Counts are read in full before anything is changed, so demoting one number cannot alter the
  // verdict on another. Numbers of origin "manual" count as evidence here, but the later
  // statements never demote them.
  std::vector<NumberStatsRow> stats;
  auto listed = lib.conn.for_each_row(
      "SELECT display_number, COUNT(*) FROM asset_numbers "
      "WHERE event_id = ?1 AND state = 'confirmed' AND origin <> 'routine' GROUP BY grouping_key",
      [&](Stmt& st) { stats.push_back({st.text(0), st.int64(1)}); }, event_id);
  if (!listed) return fail(listed.error());

  std::vector<std::string> photos;
  std::unordered_set<std::string> seen;
  for (const auto& row : stats) {
    if (!is_partial_of_frequent_number(row, stats)) continue;
    auto found = lib.conn.for_each_row(
        "SELECT asset_id FROM asset_numbers WHERE event_id = ?1 AND display_number = ?2 AND state = 'confirmed' "
        "AND locked_manual = 0 AND origin NOT IN ('manual', 'routine') ORDER BY rowid",
        [&](Stmt& st) {
          std::string id = st.text(0);
          // A photo carrying several partial numbers is listed once, at its first appearance, and
          // so is updated and queued once.
          if (seen.insert(id).second) photos.push_back(std::move(id));
        },
        event_id, row.display_number);
    if (!found) return fail(found.error());
  }

  const std::string now = now_utc_text();
  for (const auto& photo : photos) {
    // Works per photo, not per number: the photo's other confirmed numbers go to review too,
    // unless they are locked or of origin "manual" or "routine".
    if (auto r = lib.conn.execute(
            "UPDATE asset_numbers SET state = 'review', updated_at = ?1 WHERE asset_id = ?2 AND state = 'confirmed' "
            "AND locked_manual = 0 AND origin NOT IN ('manual', 'routine')",
            now, photo);
        !r)
      return fail(r.error());
    if (auto r = queue_cloud_task(lib, photo); !r) return fail(r.error());
  }
  return photos;
}

}  // namespace pellix
