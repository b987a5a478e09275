// The store of reading results. Every reader's answer for a photo ends here as
// one row of recognition_results, the photo's numbers (those not locked by
// hand replaced by the numbers read), one observation per number written, and
// the photo's scene. A photo locked by hand keeps its numbers and scene; the
// result is only recorded. Also the small queries of the reading runs on
// results and cloud tasks. All operations run on the caller's thread with the
// caller's Library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.h"

namespace pellix {

// The status of a result. ProcessingError is written only for a failed reading.
enum class RecognitionStatus {
  Confirmed,       // "CONFIRMED": the reader is sure of its accepted numbers
  ReviewRequired,  // "REVIEW_REQUIRED": some numbers need a person's check
  Unknown,         // "UNKNOWN": no usable number was read
  ProcessingError, // "PROCESSING_ERROR": the reading of the photo failed
};

// The stored text of a status.
std::string_view recognition_status_text(RecognitionStatus s);

// The status of a stored text; none for any other text.
std::optional<RecognitionStatus> parse_recognition_status(std::string_view text);

// One number read.
struct NumberItem {
  std::string text;      // normalised by the reader; becomes the display number
  std::string raw_text;  // the reader's raw form (readers set it to text; not stored)
  std::int64_t score = 0;  // confidence on the reader's own scale
  bool competitive = false;
};

// One reader's answer for a photo.
struct RecognitionResult {
  RecognitionStatus status = RecognitionStatus::Unknown;
  std::string engine_version;      // model id or version text; empty for a failed reading
  std::vector<NumberItem> accepted;  // stored with state "confirmed"
  std::vector<NumberItem> review;    // stored with state "review"
  std::optional<std::string> scene;  // "race", "people", "pack"; none keeps the stored scene
};

// Engine names stored with a result. "cloud" gives numbers of origin
// "auto_cloud", every other name "auto_local".
namespace engine_name {
inline constexpr std::string_view kCloud = "cloud";
inline constexpr std::string_view kVision = "vision";
inline constexpr std::string_view kTesseract = "tesseract";
inline constexpr std::string_view kNone = "none";
}  // namespace engine_name

// Stores a result for a photo of the event in one transaction and answers the
// new result's id. On an unlocked photo the scene is set (when given) and the
// numbers not locked by hand are replaced by the result's accepted and review
// numbers (first of several items with the same grouping key wins; a key held
// by a hand-set number is skipped). A "PROCESSING_ERROR" result says nothing
// about the photo and leaves its numbers in place. A photo locked by hand gets
// only the result row, with applied = 0.
// Unknown event: EventNotFound; unknown photo or photo of another event:
// AssetNotFound; nothing is stored on any failure.
Result<std::string> apply_recognition_result(Library& lib, std::string_view event_id, std::string_view asset_id,
                                             std::string_view engine, const RecognitionResult& result);

// Moves the photo's waiting cloud tasks ("pending_authorization" or "failed")
// to `state` ("done", "skipped_locked" or "failed"); when there is none, adds a
// new task in that state.
Result<void> set_cloud_task_state(Library& lib, std::string_view asset_id, std::string_view state);

// Status text and engine name of a photo's newest result.
struct LatestRecognition {
  std::string status;
  std::string engine;
};

// The photo's newest result (applied or not), or none when it has none.
Result<std::optional<LatestRecognition>> latest_recognition_status(Library& lib, std::string_view asset_id);

// Ids of the event's unlocked photos that wait for an online reading, one per
// photo, oldest waiting task first.
Result<std::vector<std::string>> list_pending_cloud_tasks(Library& lib, std::string_view event_id);

}  // namespace pellix
