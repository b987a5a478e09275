// The photo list of an event (GET /api/assets): one row per photo with its
// numbers, status, files, look, quality and people, the event's number groups
// and its totals; and small derivations over a photo list that other routes
// and jobs use. Read-only; runs on the request thread with its Library.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "library/library.h"
#include "library/photos.h"
#include "library/riders.h"

namespace pellix {

// {"assets", "groups", "stats"} for the event; with a non-empty number only
// the visible photos confirmed under its grouping key get rows, while the
// totals (but `hidden`) still count the whole event. EventNotFound for an
// unknown event; library errors unchanged.
Result<nlohmann::json> list_event_assets(Library& lib, std::string_view event_id, std::string_view number);

// One number group row: class, cover, display_number, grouping_key, name,
// photos, team. `rider` and `cover` are null when absent.
nlohmann::json rider_group_row_json(const RiderCount& count, const Rider* rider, const std::string* cover);

// The event's number group rows in count_rider_photos order.
Result<nlohmann::json> rider_groups_json(Library& lib, std::string_view event_id);

// The ids of all photos, in order.
std::vector<std::string> asset_ids_of(const std::vector<AssetRecord>& assets);
// The ids of the photos without a look, in order.
std::vector<std::string> asset_ids_without_look(const std::vector<AssetRecord>& assets);
// The ids of the photos that are not hidden, in order.
std::vector<std::string> visible_asset_ids(const std::vector<AssetRecord>& assets);
// Photo id -> look name, for the photos that have a look.
std::unordered_map<std::string, std::string> looks_by_asset(const std::vector<AssetRecord>& assets);

// The status of a photo in the list: "CONFIRMED", "REVIEW_REQUIRED",
// "UNKNOWN", "UNANALYZED" or "ERROR".
std::string_view photo_status(bool manual_lock, bool has_confirmed, bool has_candidates,
                              const std::optional<std::string>& last_status);

// A file extension as the list shows it: leading "." removed, upper-cased
// with full Unicode case mapping.
std::string format_of_extension(std::string_view extension);

}  // namespace pellix
