// The catalog route group of the local UI server: settings and studio
// profile, photo and event edits, rider lists, review decisions and clean-up
// suggestions. Runs on the request thread with its Library.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "library/snapshot.h"
#include "quality/quality.h"
#include "serve/answers.h"
#include "serve/server.h"

namespace pellix {

// The program version the page and the service are told.
inline constexpr std::string_view kProgramVersion = "0.5.1";

// One entry of the looks list: the look's name and the label the page shows.
struct LookChoice {
  std::string_view id;
  std::string_view name;
};

// The six looks in the page's order: auto, vivid, sport, warm, cool, bw.
const std::vector<LookChoice>& look_choices();

// The looks list as [{"id","name"}...].
nlohmann::json presets_json();

// {"candidates","filename","id","numbers","thumb"} of one photo to review.
nlohmann::json review_row_json(const ReviewItem& item);

// {"id","reasons"} of one clean-up suggestion.
nlohmann::json cleanup_row_json(const CleanupCandidate& candidate);

// The group's answer or error for a request it owns; none (not mine) for any
// other method or path.
std::optional<Result<UiAnswer>> handle_catalog_routes(ServerState& state, std::string_view method,
                                                      std::string_view path, std::string_view query,
                                                      std::string_view body);

}  // namespace pellix
