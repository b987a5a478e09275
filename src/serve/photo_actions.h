// Actions on one photo answered by the router: numbers set by hand, the
// release of the hand lock and showing the photo's file in the file manager.
// Runs on the request thread with its Library.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "library/library.h"
#include "library/photos.h"

namespace pellix {

// The first file whose role is exactly "original", or none.
std::optional<FileRecord> find_original_file(const std::vector<FileRecord>& files);

// POST /api/assign: event_id, asset_id, numbers; answers {"ok":true}.
Result<nlohmann::json> assign_route(Library& lib, std::string_view body);
// POST /api/unlock: asset_id.
Result<nlohmann::json> unlock_route(Library& lib, std::string_view body);
// POST /api/reveal: asset_id; shows its original (else first) file.
Result<nlohmann::json> reveal_route(Library& lib, std::string_view body);

}  // namespace pellix
