// An event's photo list in a few queries: per photo its confirmed numbers, its
// candidates, its files, its latest reading and its thumbnail; and the photos
// still waiting for a decision. Plain values owned by the caller, read anew on
// every call (the queries share no transaction).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "library/library.h"
#include "library/photos.h"

namespace pellix {

// What the photo list shows of one photo.
struct AssetSnapshot {
  std::vector<std::string> confirmed;  // confirmed display numbers, text order
  std::vector<std::string> review;     // candidate display numbers, text order
  std::vector<FileRecord> files;       // by file name, then path
  // Status and engine of the newest reading (highest rowid, applied or not);
  // both present or both absent.
  std::optional<std::string> last_status;
  std::optional<std::string> last_engine;
  // The oldest thumbnail's path, mapped onto the current thumbnail folder.
  std::optional<std::string> thumb;
};

// Hashing for look-ups by any text type without building a std::string.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Photo id -> snapshot, holding only photos with a number, a reading, a file
// or a thumbnail. Iteration order is unspecified.
using EventSnapshot = std::unordered_map<std::string, AssetSnapshot, TextHash, std::equal_to<>>;

// One photo that needs a decision.
struct ReviewItem {
  std::string asset_id;
  std::string filename;  // of its first file by name; "" without files
  std::vector<std::string> confirmed;
  std::vector<std::string> review;  // never empty
  std::optional<std::string> edit_preset;
};

// The snapshot of an event's photos in four queries; an unknown event gives an
// empty map. Any failure drops the partial result.
Result<EventSnapshot> load_event_snapshot(Library& lib, std::string_view event_id);

// load_event_snapshot kept to the photos of the event that carry the grouping
// key confirmed: their entries are the same as in the whole event's snapshot.
Result<EventSnapshot> load_number_snapshot(Library& lib, std::string_view event_id, std::string_view grouping_key);

// What the photo status needs of one photo.
struct AssetState {
  bool manual_lock = false;
  bool has_confirmed = false;  // a confirmed number of the event
  bool has_review = false;     // a candidate of the event
  std::optional<std::string> last_status;  // of the newest reading (highest rowid)
};

// The state of every photo of the event, in no particular order.
Result<std::vector<AssetState>> list_asset_states(Library& lib, std::string_view event_id);

// The visible photos with at least one candidate, in list_assets order.
Result<std::vector<ReviewItem>> list_review_items(Library& lib, std::string_view event_id);

// The photo's confirmed display numbers, sorted; none for an unknown photo.
Result<std::vector<std::string>> list_confirmed_numbers(Library& lib, std::string_view asset_id);

// The photo's candidate display numbers, sorted; none for an unknown photo.
Result<std::vector<std::string>> list_review_candidates(Library& lib, std::string_view asset_id);

namespace detail {
// The snapshot's four statements in the order they run (numbers, latest
// reading, files, thumbnails), each taking the event id as ?1.
const std::vector<std::string_view>& snapshot_queries();
}  // namespace detail

}  // namespace pellix
