// The photos of an event (rows of `assets`) and their files (rows of `files`):
// listing, visibility, looks and thumbnails, and the changes made by hand
// (display name, hiding, manual order, look).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "library/library.h"

namespace pellix {

// One photo as list_assets returns it.
struct AssetRecord {
  std::string id;
  std::optional<std::string> content_hash;
  std::optional<std::int64_t> width;
  std::optional<std::int64_t> height;
  bool manual_lock = false;
  bool hidden = false;
  std::optional<std::string> display_name;
  std::optional<std::string> edit_preset;
  std::optional<std::string> quality_json;
  std::optional<std::string> scene;
};

// One file of a photo.
struct FileRecord {
  std::string role;  // "original" or "sibling"
  std::string path;  // absolute path
  std::string filename;
  std::string extension;
  std::int64_t byte_size = 0;  // NULL reads as 0
};

// The event's photos: manually ordered ones first by position, then the rest
// in import order. Hidden photos included; an unknown event gives none.
Result<std::vector<AssetRecord>> list_assets(Library& lib, std::string_view event_id);

// Every file of a photo, by file name then path.
Result<std::vector<FileRecord>> list_files(Library& lib, std::string_view asset_id);

// The records whose path is an existing regular file now (links followed), in order.
std::vector<FileRecord> keep_existing_files(std::vector<FileRecord> files);

// Whether the photo belongs to the event and is not hidden.
Result<bool> is_asset_visible_in_event(Library& lib, std::string_view event_id, std::string_view asset_id);

// The photo's look name, or none. Unknown photo: AssetNotFound.
Result<std::optional<std::string>> get_asset_preset(Library& lib, std::string_view asset_id);

// The photo's oldest thumbnail, mapped onto the current thumbnail folder; none without one.
Result<std::optional<std::filesystem::path>> get_thumb_path(Library& lib, std::string_view asset_id);

// Sets the display name (trimmed, first 120 characters; blank removes it).
// Unknown photo: AssetNotFound.
Result<void> rename_photo(Library& lib, std::string_view asset_id, std::string_view name);

// Hides or shows the photos of the event (showing clears the reason), then
// runs the burst routine. Answers the number of rows matched.
Result<std::int64_t> set_photos_hidden(Library& lib, std::string_view event_id,
                                       const std::vector<std::string>& asset_ids, bool hidden,
                                       std::optional<std::string_view> reason);

// Gives the listed photos the positions 0, 1, 2 … and clears every other
// position of the event. Ids of other events are ignored.
Result<void> set_photo_order(Library& lib, std::string_view event_id, const std::vector<std::string>& asset_ids);

// Sets (or with none removes) the look of the listed photos, or of every photo
// of the event when the list is empty; photos whose thumbnail the look leaves
// visibly unchanged are passed over. Answers the number of rows changed.
// Unknown look: Message "Effetto sconosciuto: {}".
Result<std::int64_t> set_photos_look(Library& lib, std::string_view event_id,
                                     const std::vector<std::string>& asset_ids,
                                     std::optional<std::string_view> preset);

}  // namespace pellix
