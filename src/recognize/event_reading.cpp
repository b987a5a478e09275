/*
 * Drives photos through the online and local readers and stores what they answer. In
 * read_event_numbers a photo leaves the queue in a batch; an answer is stored, a failure of its
 * own moves it to the local list, and a failure of the service ends the online phase, after which
 * the rest of the queue joins that list. read_photo_locally then handles the list one photo at a
 * time. check_pending_online shares the batch sending and the error sorting but has no local
 * phase. Database calls stay on the calling thread, and the threads of run_online_batch fill slots
 * that are read after the join.
 */
#include "recognize/event_reading.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <exception>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "library/analysis_image.h"
#include "recognize/tesseract.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {

// Also bounds the threads running at once, since run_online_batch starts one per photo.
constexpr std::size_t kBatchSize = 4;

// The kind matters: kThisPhoto makes gives_photo_back true, so an internal failure does not stop
// the online phase.
OnlineError internal_error() { return OnlineError{OnlineError::kThisPhoto, "errore interno"}; }

// Whether an online error sends the photo to the next reader instead of
// stopping the online phase.
bool gives_photo_back(const OnlineError& e, bool all_failed) {
  // A service error is blamed on the photo while another photo of the batch got an answer. If
  // three of four succeed, the fourth goes to the next reader; if all four fail, the service
  // errors stop the phase, yet a kThisPhoto error among them still gives its photo back.
  return e.kind == OnlineError::kThisPhoto || (e.kind == OnlineError::kService && !all_failed);
}

// An empty batch does not count as failed, while in a batch of one a single error does.
bool all_answers_failed(const std::vector<OnlineAnswer>& answers) {
  return !answers.empty() && std::none_of(answers.begin(), answers.end(), [](const auto& a) { return a.has_value(); });
}

void report_progress(const JobProgress& progress, std::uint64_t done, std::uint64_t total) {
  if (progress) progress(done, total);
}

}  // namespace

EventReaders real_event_readers(std::string base_url) {
  EventReaders r;
  r.site_base_url = std::move(base_url);
  r.read_photo_online = [](const PreparedImage& prepared, const NumberRules& rules, const OnlineOptions& options) {
    return read_photo_online(prepared, rules, options);
  };
  r.start_vision_reader = [](const fs::path& db_path) { return start_vision_reader(db_path); };
  r.prefetch_vision_image = [](VisionReader& reader, const fs::path& path) { prefetch_vision_image(reader, path); };
  r.read_photo_with_vision = [](VisionReader& reader, const fs::path& path, const NumberRules& rules) {
    return read_photo_with_vision(reader, path, rules);
  };
  r.read_photo_with_tesseract = [](const fs::path& path, const NumberRules& rules) {
    return read_photo_with_tesseract(path, rules);
  };
  return r;
}

std::vector<OnlineAnswer> run_online_batch(const std::vector<PreparedImage>& batch, const NumberRules& rules) {
  return run_online_batch(batch, rules, real_event_readers());
}

std::vector<OnlineAnswer> run_online_batch(const std::vector<PreparedImage>& batch, const NumberRules& rules,
                                           const EventReaders& readers) {
  // Completed before the first thread starts, because all threads read this one object by
  // reference.
  OnlineOptions options = default_online_options();
  options.base_url = readers.site_base_url;
  // Each thread writes only its own slot; the slots are read after every join.
  std::vector<std::optional<OnlineAnswer>> slots(batch.size());
  std::vector<std::thread> threads;
  // With the room reserved, emplace_back does not reallocate. The catch around it matters because
  // an exception leaving this function would destroy joinable threads, which terminates the
  // program.
  threads.reserve(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    try {
      threads.emplace_back([&, i] {
        // An exception that escaped a thread's function would terminate the program, so it becomes
        // an empty slot here.
        try {
          slots[i] = readers.read_photo_online(batch[i], rules, options);
        } catch (...) {
          slots[i].reset();
        }
      });
    } catch (...) {
      // No thread for this photo: its slot stays empty.
    }
  }
  // The threads hold references to batch, rules, options and slots, so none may outlive this call.
  for (auto& t : threads) t.join();
  std::vector<OnlineAnswer> answers;
  answers.reserve(batch.size());
  for (auto& slot : slots) {
    if (slot) {
      answers.push_back(std::move(*slot));
    } else {
      answers.push_back(std::unexpected(internal_error()));
    }
  }
  return answers;
}

Result<std::string> store_online_result(Library& lib, std::string_view event_id, std::string_view asset_id,
                                        const OnlineReading& reading) {
  return store_online_result(lib, event_id, asset_id, reading.result);
}

Result<std::string> read_photo_locally(Library& lib, std::string_view event_id, std::string_view asset_id,
                                       VisionReader* reader) {
  return read_photo_locally(lib, event_id, asset_id, reader, real_event_readers());
}

// The lock is checked first, so a locked photo costs no image preparation or reading. A null
// reader selects Tesseract, and the engine name stored with the result follows the same choice.
Result<std::string> read_photo_locally(Library& lib, std::string_view event_id, std::string_view asset_id,
                                       VisionReader* reader, const EventReaders& readers) {
  auto locked = asset_manual_lock(lib, asset_id);
  if (!locked) return fail(locked.error());
  if (*locked) return std::string(kManualLockOutcome);
  auto path = prepare_analysis_image(lib, asset_id);
  if (!path) return fail(path.error());
  auto rules = load_number_rules(lib, event_id);
  if (!rules) return fail(rules.error());

  const std::string_view engine = reader ? engine_name::kVision : engine_name::kTesseract;
  auto read = reader ? readers.read_photo_with_vision(*reader, *path, *rules)
                     : readers.read_photo_with_tesseract(*path, *rules);
  if (!read) return fail(read.error());
  if (auto r = apply_recognition_result(lib, event_id, asset_id, engine, *read); !r) return fail(r.error());
  // Uncertain readings are queued after the result is stored; a failure to queue is returned as an
  // error although the result has already been applied.
  if (read->status == RecognitionStatus::Unknown || read->status == RecognitionStatus::ReviewRequired) {
    if (auto r = queue_cloud_task(lib, asset_id); !r) return fail(r.error());
  }
  return std::string(recognition_status_text(read->status));
}

Result<EventReadReport> read_event_numbers(Library& lib, std::string_view event_id,
                                           const std::vector<std::string>& asset_ids, const fs::path& db_path,
                                           const JobProgress& progress) {
  return read_event_numbers(lib, event_id, asset_ids, db_path, progress, real_event_readers());
}

Result<EventReadReport> read_event_numbers(Library& lib, std::string_view event_id,
                                           const std::vector<std::string>& asset_ids, const fs::path& db_path,
                                           const JobProgress& progress, const EventReaders& readers) {
  const std::uint64_t total = asset_ids.size();
  std::uint64_t done = 0;
  report_progress(progress, done, total);
  // Called when a photo reaches its final outcome. A photo given back or set aside online is not
  // counted until the local phase has dealt with it.
  auto advance = [&] { report_progress(progress, ++done, total); };

  EventReadReport report;
  std::deque<std::string> queue(asset_ids.begin(), asset_ids.end());
  std::vector<std::string> local;
  // Photos confirmed by this run, kept so that the demotion at the end corrects the counts for
  // these and not for photos confirmed earlier.
  std::set<std::string> confirmed;

  auto rules = load_number_rules(lib, event_id);
  if (!rules) return fail(rules.error());

  const std::string confirmed_text(recognition_status_text(RecognitionStatus::Confirmed));
  const std::string review_text(recognition_status_text(RecognitionStatus::ReviewRequired));
  const std::string lock_text(kManualLockOutcome);

  // Online phase.
  while (!queue.empty() && !report.stopped) {
    std::vector<std::string> taken;
    while (!queue.empty() && taken.size() < kBatchSize) {
      taken.push_back(std::move(queue.front()));
      queue.pop_front();
    }
    std::vector<std::string> sent;
    std::vector<PreparedImage> prepared;
    for (auto& id : taken) {
      // A failed lock check ends the run, whereas a failed preparation travels in the batch as an
      // error for the online reader to answer. prepared and sent grow together, so answers[i]
      // belongs to sent[i].
      auto locked = asset_manual_lock(lib, id);
      if (!locked) return fail(locked.error());
      if (*locked) {
        ++report.counts[lock_text];
        advance();
        continue;
      }
      prepared.push_back(prepare_analysis_image(lib, id));
      sent.push_back(std::move(id));
    }
    // Every photo taken was locked, so there is nothing to send.
    if (sent.empty()) continue;

    auto answers = run_online_batch(prepared, *rules, readers);
    const bool all_failed = all_answers_failed(answers);
    std::vector<std::string> set_aside;
    for (std::size_t i = 0; i < sent.size(); ++i) {
      auto& answer = answers[i];
      if (answer) {
        auto outcome = store_online_result(lib, event_id, sent[i], *answer);
        if (!outcome) return fail(outcome.error());
        if (*outcome == confirmed_text) confirmed.insert(sent[i]);
        ++report.counts[*outcome];
        ++report.online;
        advance();
      } else if (gives_photo_back(answer.error(), all_failed)) {
        local.push_back(std::move(sent[i]));
      } else {
        // The first stopping error is the one reported. The loop still goes through the rest of
        // the batch, so answers that did arrive are stored.
        if (!report.stopped) report.stopped = StopReason{answer.error().kind, answer.error().message};
        set_aside.push_back(std::move(sent[i]));
      }
    }
    // Photos set aside return to the front in their order: if 2 and 3 of a batch 1–4 stop the
    // phase, the queue goes on as 2, 3, 5, 6.
    queue.insert(queue.begin(), std::make_move_iterator(set_aside.begin()),
                 std::make_move_iterator(set_aside.end()));
  }
  // Photos given back by earlier batches are read first, then those the online phase left in the
  // queue.
  local.insert(local.end(), std::make_move_iterator(queue.begin()), std::make_move_iterator(queue.end()));
  queue.clear();

  // Local phase: one reader, or none, for every photo left.
  if (!local.empty()) {
    // Started once for the whole phase, and not at all when no photo is left for it.
    std::optional<VisionReader> vision = readers.start_vision_reader(db_path);
    report.reader = vision ? "vision" : "basic";
    VisionReader* reader = vision ? &*vision : nullptr;
    for (std::size_t i = 0; i < local.size(); ++i) {
      // The last photo has no successor to prefetch. A preparation error for the next photo is
      // ignored here because read_photo_locally prepares it again on its own turn and reports the
      // failure then.
      if (reader && i + 1 < local.size()) {
        // The next photo is prepared while this one is read.
        if (auto next = prepare_analysis_image(lib, local[i + 1])) readers.prefetch_vision_image(*reader, *next);
      }
      auto outcome = read_photo_locally(lib, event_id, local[i], reader, readers);
      if (outcome) {
        // A lock can be set after the online check, so the outcome is tested again; a locked photo
        // enters counts but not offline.
        if (*outcome != lock_text) {
          ++report.offline;
          if (*outcome == confirmed_text) confirmed.insert(local[i]);
        }
        ++report.counts[*outcome];
      } else {
        // A failed reading is counted and recorded, and the run goes on; the outcome of recording
        // it is deliberately dropped.
        ++report.errors;
        (void)record_read_failure(lib, event_id, local[i]);
      }
      advance();
    }
  }  // the vision reader, if any, is dropped here, which stops its server

  // Runs after both phases, so it works on all the results this run has stored.
  auto demoted = demote_partial_numbers(lib, event_id);
  if (!demoted) return fail(demoted.error());
  // With 10 confirmed in this run and 3 photos demoted, 2 of them from this run, d is 2: confirmed
  // falls to 8 and review rises by 2.
  const auto d = static_cast<std::uint64_t>(
      std::count_if(demoted->begin(), demoted->end(), [&](const std::string& id) { return confirmed.contains(id); }));
  if (d > 0) {
    auto& c = report.counts[confirmed_text];
    // The counters are unsigned, so the test stops a wrap below zero. The reference c stays valid
    // when the next line inserts a key, as std::map does not move its elements.
    c = c > d ? c - d : 0;
    report.counts[review_text] += d;
  }
  return report;
}

Result<PendingOnlineCounts> check_pending_online(Library& lib, std::string_view event_id,
                                                 const JobProgress& progress) {
  return check_pending_online(lib, event_id, progress, real_event_readers());
}

Result<PendingOnlineCounts> check_pending_online(Library& lib, std::string_view event_id, const JobProgress& progress,
                                                 const EventReaders& readers) {
  auto rules = load_number_rules(lib, event_id);
  if (!rules) return fail(rules.error());
  auto pending = list_pending_cloud_tasks(lib, event_id);
  if (!pending) return fail(pending.error());
  const std::uint64_t total = pending->size();
  PendingOnlineCounts counts;

  for (std::size_t start = 0; start < pending->size(); start += kBatchSize) {
    // Reported before each batch: 10 waiting photos give 0, 4 and 8, and the call after the loop
    // gives 10.
    report_progress(progress, counts.done + counts.failed, total);
    const std::size_t end = std::min(pending->size(), start + kBatchSize);
    std::vector<PreparedImage> prepared;
    for (std::size_t i = start; i < end; ++i) prepared.push_back(prepare_analysis_image(lib, (*pending)[i]));
    auto answers = run_online_batch(prepared, *rules, readers);
    const bool all_failed = all_answers_failed(answers);
    std::optional<OnlineError> stop;
    for (std::size_t i = start; i < end; ++i) {
      const std::string& id = (*pending)[i];
      // answers is indexed within the batch, pending over the whole list.
      auto& answer = answers[i - start];
      if (answer) {
        if (auto r = store_online_result(lib, event_id, id, *answer); !r) return fail(r.error());
        ++counts.done;
      } else if (gives_photo_back(answer.error(), all_failed)) {
        if (auto r = set_cloud_task_state(lib, id, cloud_state::kFailed); !r) return fail(r.error());
        std::fputs(fmt::format("{}: {}\n", id, answer.error().message).c_str(), stderr);
        ++counts.failed;
      } else if (!stop) {
        // Keeps the first stopping error and finishes the batch, so later answers are still
        // stored. The photos that met such an error get no new task state here.
        stop = answer.error();
      }
    }
    // Returning the error drops counts, though the stored results and task states remain.
    if (stop) return fail(AppError::message(stop->message));
  }
  report_progress(progress, total, total);
  return counts;
}

}  // namespace pellix
