// The online reader: one photo is sent to the product web service as a
// reduced upright JPEG with the event's discipline, and the service's answer
// becomes a RecognitionResult (stored by the reading run with the engine name
// "cloud"). Every call builds its own client and upload and keeps nothing, so
// any number of calls may run on different threads at once.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/number_rules.h"
#include "library/results_store.h"

namespace pellix {

// The failure of one online reading. Its text form is the message alone.
struct OnlineError {
  // What the reading run does next.
  static constexpr int kUnreachable = 0;  // the service cannot be reached
  static constexpr int kRefusing = 1;     // no further readings for now (402, 429)
  static constexpr int kThisPhoto = 2;    // read this photo on the computer instead
  static constexpr int kService = 3;      // any other status of 400 or above
  static constexpr int kForbidden = 4;    // the request was refused (401, 403)

  int kind = kUnreachable;
  std::string message;

  bool operator==(const OnlineError&) const = default;
};

// The success of one online reading; result.scene is the service's scene.
struct OnlineReading {
  RecognitionResult result;
};

template <class T>
using OnlineResult = std::expected<T, OnlineError>;

// Where and how long a request goes.
struct OnlineOptions {
  std::string base_url;  // the service's base address, without trailing "/"
  std::chrono::milliseconds time_limit{90'000};  // the whole exchange, answer body included
};

// The service at site_base_url() with the 90 s limit.
OnlineOptions default_online_options();

// Reads the photo whose prepared image (a path, or the preparation's error)
// is given. Preparation and upload failures are kind 2 with the error's
// technical text.
OnlineResult<OnlineReading> read_photo_online(const Result<std::filesystem::path>& prepared, const NumberRules& rules,
                                              const OnlineOptions& options = default_online_options());

// The upload: the photo upright (EXIF orientation), fitted into 1024 × 1024
// when its longer side passes 1024 (never enlarged), as JPEG quality 80. The
// decoder is chosen by the file's extension. Errors: AppError Image.
Result<std::string> make_upload_jpeg(const std::filesystem::path& path);

// POSTs the JPEG (Base64) with the discipline ("moto" sends none) to
// "{base}/api/v1/analysis" and reads the answer.
OnlineResult<OnlineReading> request_online_reading(std::string_view jpeg, const NumberRules& rules,
                                                   const OnlineOptions& options = default_online_options());

// The result of the service's clear and review texts: each list normalised and
// filtered by the rules, review without the clear numbers; "REVIEW_REQUIRED"
// when any review number is left, else "CONFIRMED" when any clear number,
// else "UNKNOWN". Scores 9000 (clear) and 6000 (review); no scene.
RecognitionResult build_online_result(const std::vector<std::string>& clear_texts,
                                      const std::vector<std::string>& review_texts, std::string_view model,
                                      const NumberRules& rules);

// The reading of an answer whose status and whole body arrived.
OnlineResult<OnlineReading> interpret_online_answer(long status, std::string_view body, const NumberRules& rules);

}  // namespace pellix
