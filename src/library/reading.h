// The database steps of the reading runs: the manual-lock test, storing an
// online answer, recording a failed reading, queueing a photo for a later
// online reading, and sending partial readings of frequent numbers back to
// review. The runs themselves (readers, batches, progress) live in
// recognize/event_reading.h. Everything runs on the caller's thread with the
// caller's Library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.h"
#include "library/results_store.h"

namespace pellix {

// The outcome text of a photo that was skipped because the user locked it.
inline constexpr std::string_view kManualLockOutcome = "manual_lock";

// True when the photo's manual_lock is 1. Unknown photo: AssetNotFound.
Result<bool> asset_manual_lock(Library& lib, std::string_view asset_id);

// Adds a waiting ("pending_authorization") cloud task for the photo unless it
// already has one waiting ("pending_authorization" or "failed").
Result<void> queue_cloud_task(Library& lib, std::string_view asset_id);

// Stores an online answer with the engine name "cloud" and marks the photo's
// cloud task "done"; a locked photo stores nothing and gets "skipped_locked".
// Answers the outcome: the result's status text, or "manual_lock". When only
// the task update fails the result stays stored and the error is answered.
Result<std::string> store_online_result(Library& lib, std::string_view event_id, std::string_view asset_id,
                                        const RecognitionResult& reading);

// Records a "PROCESSING_ERROR" result (engine "none", no numbers, no scene)
// for an unlocked photo; a locked photo gets nothing. The photo's numbers stay
// as they were.
Result<void> record_read_failure(Library& lib, std::string_view event_id, std::string_view asset_id);

// One grouping key of an event's confirmed numbers of any origin but
// "routine": a display text of that key and the number of photos holding it.
struct NumberStatsRow {
  std::string display_number;
  std::int64_t photos = 0;
};

// Whether `row` looks like a partial reading of a more frequent number: it is
// on at most 2 photos and some row on strictly more photos either contains
// its text as a longer byte string, or has the same non-zero byte length and
// differs from it in exactly one character.
bool is_partial_of_frequent_number(const NumberStatsRow& row, const std::vector<NumberStatsRow>& all);

// Sends the event's partial numbers back to review: every photo carrying a
// partial number as a confirmed, automatic (not "manual", not "routine",
// not locked) number gets all such numbers set to "review" and a waiting
// cloud task. Each statement takes effect on its own; the first failure ends
// the call and earlier changes stay. Answers the photos changed, in order of
// discovery, without repeats.
Result<std::vector<std::string>> demote_partial_numbers(Library& lib, std::string_view event_id);

}  // namespace pellix
