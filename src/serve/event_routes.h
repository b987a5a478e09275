// The events collection of the local UI server: the list of event tiles with
// their counts (GET /api/events) and the creation of an event (POST
// /api/events). Runs on the request thread with its Library.
#pragma once

#include <cstdint>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "library/library.h"
#include "serve/answers.h"

namespace pellix {

// Visible photos of the event not locked by hand that wait for a reading
// (`unread`) or for a decision (`review`).
struct EventWorkCounts {
  std::int64_t unread = 0;
  std::int64_t review = 0;
};

// The counts in one query: a photo with a candidate is review; else one with
// a confirmed number counts nowhere; else one without any reading is unread;
// else its newest reading's status "REVIEW_REQUIRED" makes it review.
Result<EventWorkCounts> count_event_work(Library& lib, std::string_view event_id);

// {"events": [...]} with one tile per event, newest first.
Result<nlohmann::json> list_events_json(Library& lib);

// Creates the event the body names; answers {"id": new id}.
Result<nlohmann::json> create_event_from_body(Library& lib, std::string_view body);

}  // namespace pellix
