// The reading runs of an event's photos.
//
// read_event_numbers reads a list of photos: first online, in batches of up
// to four sent at once, while the product web service answers; then every
// photo left, one by one on this computer, with the vision reader when one
// starts and with Tesseract otherwise. Every answer is stored at once, photos
// locked by hand are never read, and partial readings of frequent numbers go
// back to review at the end. check_pending_online sends again the photos that
// wait for an online reading.
//
// Both runs execute on the caller's (job) thread with the caller's Library.
// Only run_online_batch adds threads: up to four per batch, which touch
// neither the database nor the progress callback and are all joined before
// any answer is stored.
//
// The readers are reached through EventReaders, so a run can be driven by
// scripted readers; the overloads without it use the real readers and the
// service at site_base_url().
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/services.h"
#include "cloud/online.h"
#include "library/library.h"
#include "library/number_rules.h"
#include "library/reading.h"
#include "library/results_store.h"
#include "vision/vision.h"

namespace pellix {

// Why the online phase ended early: the OnlineError that stopped it.
struct StopReason {
  int kind = 0;  // 0 offline, 1 limit, 3 service error on a whole batch, 4 refused
  std::string message;

  bool operator==(const StopReason&) const = default;
};

// What a run did.
struct EventReadReport {
  // Photos per outcome: "CONFIRMED", "REVIEW_REQUIRED", "UNKNOWN" and
  // "manual_lock"; a text appears only when a photo had it (after a
  // demotion "CONFIRMED" and "REVIEW_REQUIRED" may appear with 0).
  std::map<std::string, std::uint64_t> counts;
  std::uint64_t errors = 0;   // photos whose local reading failed
  std::uint64_t online = 0;   // online answers stored (locked ones included)
  std::uint64_t offline = 0;  // photos read on this computer, locked ones not counted
  std::optional<std::string> reader;   // "vision" or "basic"; none without a local phase
  std::optional<StopReason> stopped;   // set when the service ended the online phase
};

// The prepared image of a photo sent online: a path, or why there is none.
using PreparedImage = Result<std::filesystem::path>;

// One online answer.
using OnlineAnswer = OnlineResult<OnlineReading>;

// The readers a run uses and the web service's base address.
struct EventReaders {
  std::string site_base_url;
  // May run on several threads at once.
  std::function<OnlineAnswer(const PreparedImage& prepared, const NumberRules& rules, const OnlineOptions& options)>
      read_photo_online;
  // None when no vision reader can run; dropping the reader stops its server.
  std::function<std::optional<VisionReader>(const std::filesystem::path& db_path)> start_vision_reader;
  // Starts the preparation of the photo at the path in the background; never fails.
  std::function<void(VisionReader& reader, const std::filesystem::path& path)> prefetch_vision_image;
  std::function<Result<RecognitionResult>(VisionReader& reader, const std::filesystem::path& path,
                                          const NumberRules& rules)>
      read_photo_with_vision;
  std::function<Result<RecognitionResult>(const std::filesystem::path& path, const NumberRules& rules)>
      read_photo_with_tesseract;
};

// The real readers, sending to `base_url`.
EventReaders real_event_readers(std::string base_url = site_base_url());

// Reads the listed photos of the event (in the given order) and answers what
// happened. db_path is only handed to start_vision_reader. progress gets
// (0, total) first and (done, total) after each photo; the last call of a run
// that ends normally is (total, total).
// Errors (the report is then lost; what was stored stays): those of
// load_number_rules, of asset_manual_lock in the online phase (AssetNotFound
// for a photo deleted meanwhile), of store_online_result and of
// demote_partial_numbers. Failed readings never end the run.
Result<EventReadReport> read_event_numbers(Library& lib, std::string_view event_id,
                                           const std::vector<std::string>& asset_ids,
                                           const std::filesystem::path& db_path, const JobProgress& progress);
Result<EventReadReport> read_event_numbers(Library& lib, std::string_view event_id,
                                           const std::vector<std::string>& asset_ids,
                                           const std::filesystem::path& db_path, const JobProgress& progress,
                                           const EventReaders& readers);

// Photos sent online again by check_pending_online.
struct PendingOnlineCounts {
  std::uint64_t done = 0;    // answers stored
  std::uint64_t failed = 0;  // photos whose re-reading failed; they wait again
};

// Sends the event's photos that wait for an online reading, in batches of up
// to four. A photo whose reading failed gets the task state "failed" and a
// line "{id}: {message}" on standard error. When the service stops answering
// (kinds 0, 1, 4, or 3 on a whole batch) the call ends after that batch with
// Message carrying the online error's message; photos handled before keep
// what was stored. Other errors: those of load_number_rules,
// list_pending_cloud_tasks, store_online_result and set_cloud_task_state.
Result<PendingOnlineCounts> check_pending_online(Library& lib, std::string_view event_id, const JobProgress& progress);
Result<PendingOnlineCounts> check_pending_online(Library& lib, std::string_view event_id, const JobProgress& progress,
                                                 const EventReaders& readers);

// store_online_result of library/reading.h for an online answer.
Result<std::string> store_online_result(Library& lib, std::string_view event_id, std::string_view asset_id,
                                        const OnlineReading& reading);

// Reads one photo on this computer (vision with a reader, Tesseract without;
// no second attempt with the other), stores the result and queues a cloud
// task for an "UNKNOWN" or "REVIEW_REQUIRED" one. Answers the outcome, or
// "manual_lock" for a locked photo, which is not read. Errors: those of
// asset_manual_lock, prepare_analysis_image, load_number_rules, the reader,
// apply_recognition_result and queue_cloud_task.
Result<std::string> read_photo_locally(Library& lib, std::string_view event_id, std::string_view asset_id,
                                       VisionReader* reader);
Result<std::string> read_photo_locally(Library& lib, std::string_view event_id, std::string_view asset_id,
                                       VisionReader* reader, const EventReaders& readers);

// Reads the batch online, one thread per photo, and answers in batch order
// once all have ended. A reader that throws, or a thread that cannot start,
// gives that photo kind 2 "errore interno".
std::vector<OnlineAnswer> run_online_batch(const std::vector<PreparedImage>& batch, const NumberRules& rules);
std::vector<OnlineAnswer> run_online_batch(const std::vector<PreparedImage>& batch, const NumberRules& rules,
                                           const EventReaders& readers);

}  // namespace pellix
