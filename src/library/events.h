// Events: one race day or competition, with a name, a configuration (collapse
// flag and discipline) and the photos imported into it. Creating, checking,
// naming, listing, configuring and deleting events, choosing the photo of an
// event's tile, and mapping stored thumbnail paths onto the library's current
// thumbnail folder. All operations run on the caller's thread with the
// caller's Library.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/discipline.h"
#include "library/library.h"

namespace pellix {

// One entry of the event list.
struct EventSummary {
  std::string id;
  std::string name;
  std::string created_at;
  std::int64_t photo_count = 0;     // all photos, hidden ones included
  std::int64_t hidden_count = 0;    // photos with hidden = 1
  std::int64_t numbered_count = 0;  // visible photos with at least one confirmed number
  std::int64_t rider_count = 0;     // distinct keys of confirmed numbers on visible photos
};

// The longest event name kept by rename_event, in characters.
inline constexpr std::size_t kEventNameMaxChars = 120;

// Creates an event with the given name (unchecked), optional date and
// location, and the collapse flag; answers its new id. Its discipline is
// "moto" until set_event_discipline is called.
Result<std::string> create_event(Library& lib, std::string_view name, std::optional<std::string_view> event_date,
                                 std::optional<std::string_view> location, bool collapse_leading_zeros);

// Success when the event exists, else EventNotFound.
Result<void> require_event(Library& lib, std::string_view event_id);

// The event's name, or none when there is no such event.
Result<std::optional<std::string>> get_event_name(Library& lib, std::string_view event_id);

// Stores the discipline in the event's configuration (other members kept),
// removes the event's "routine" numbers and runs the burst routine again.
// No transaction: a failure of the last two steps leaves the new discipline
// stored. Unknown event: EventNotFound.
Result<void> set_event_discipline(Library& lib, std::string_view event_id, Discipline discipline);

// Renames the event to the trimmed name cut to 120 characters. Blank name:
// Message "Scrivi il nome dell'evento."; unknown event: EventNotFound.
Result<void> rename_event(Library& lib, std::string_view event_id, std::string_view name);

// Every event with its counts, newest first (same second: the later insert first).
Result<std::vector<EventSummary>> list_events(Library& lib);

// The photo shown on the event's tile: the first visible photo with a
// thumbnail, photos with a confirmed number first, then in import order; none
// when no photo qualifies or the event does not exist.
Result<std::optional<std::string>> pick_event_cover(Library& lib, std::string_view event_id);

// Deletes the event and every row that belongs to it, child tables first, in
// one transaction; then removes its photos' cached files: previews inside the
// thumbnail folder, "analysis/{id}.jpg", the face pictures "faces/{face id}.jpg"
// and the "view" and "gallery" entries whose names begin with a photo id.
// Failed file removals are ignored. Unknown event: EventNotFound, nothing
// deleted.
Result<void> delete_event(Library& lib, std::string_view event_id);

// A stored (absolute) preview path mapped onto the current thumbnail folder:
// unchanged when it lies inside thumbs_dir; else thumbs_dir joined with its
// file name when that is an existing regular file; else unchanged.
std::string resolve_thumb_path(const Library& lib, std::string_view stored_path);

}  // namespace pellix
