// An event's rider list (table `riders`: name, team and class per grouping
// key), its import from delimited text, the per-rider photo queries and the
// cover photo of each rider group (table `covers`). Riders and covers are
// stored by grouping key only. Functions run on the caller's thread with the
// caller's Library.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/library.h"

namespace pellix {

// One rider of the list.
struct Rider {
  std::string name;  // "" when unknown
  std::optional<std::string> team;
  std::optional<std::string> rider_class;  // the `class` column

  bool operator==(const Rider&) const = default;
};

// Confirmed numbers of one key and display form on visible photos.
struct RiderCount {
  std::string grouping_key;
  std::string display_number;
  std::int64_t photo_count = 0;

  bool operator==(const RiderCount&) const = default;
};

// One photo of a rider: its smallest file path and the number as shown.
struct RiderPhoto {
  std::string asset_id;
  std::string path;
  std::string display_number;

  bool operator==(const RiderPhoto&) const = default;
};

// What an import did; problems in row order.
struct RiderListReport {
  std::uint64_t added = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
  std::vector<std::string> problems;

  bool operator==(const RiderListReport&) const = default;
};

// {"added", "updated", "skipped", "problems"} in this order.
nlohmann::ordered_json rider_list_report_json(const RiderListReport& report);

// The event's riders by grouping key (byte order); empty without a list.
Result<std::map<std::string, Rider>> load_riders(Library& lib, std::string_view event_id);

// Sets the rider's name (trimmed, first 120 characters) keeping team and
// class; a blank name empties it and removes a row left without team and
// class. The key is used as given.
Result<void> set_rider_name(Library& lib, std::string_view event_id, std::string_view grouping_key,
                            std::string_view name);

// Imports a rider list in one transaction, all or nothing: the first row names
// the columns (number, and at least one of name, team, class); each further
// row adds or updates the rider of its number. Invalid numbers are skipped and
// reported, never fatal. Message errors: "Il file è vuoto.", "Manca la colonna
// del numero (numero, pettorale, number, bib, #).", "Servono nome, squadra o
// classe oltre al numero."; an unknown event gives EventNotFound.
Result<RiderListReport> import_rider_list(Library& lib, std::string_view event_id, std::string_view text);

// Splits delimited text into rows of untrimmed fields. The delimiter is ";"
// when the first line holds more semicolons than commas, else ",". Double
// quotes switch quoting anywhere in a field ("" inside quotes is one quote);
// CR outside quotes is dropped; a final line feed adds no row; a blank line
// gives a row of one empty field. No row is ever empty.
std::vector<std::vector<std::string>> parse_rider_list(std::string_view text);

// Photo counts per (key, display form) of the event's confirmed numbers on
// visible photos, ordered by rider_sort_key of the display form.
Result<std::vector<RiderCount>> count_rider_photos(Library& lib, std::string_view event_id);

// The visible photos with a file that carry the number (any typed or shown
// form, keyed with the given collapse flag) as confirmed, in manual order.
Result<std::vector<RiderPhoto>> list_rider_photos(Library& lib, std::string_view event_id,
                                                  std::string_view number_text, bool collapse_leading_zeros);

// list_rider_photos with the event's own collapse flag.
Result<std::vector<RiderPhoto>> list_rider_photos_for_event(Library& lib, std::string_view event_id,
                                                            std::string_view number_text);

// Makes the photo the cover of the rider group; Message "Questa foto non ha
// quel numero confermato." unless it carries the key as a confirmed number.
Result<void> set_rider_cover(Library& lib, std::string_view event_id, std::string_view grouping_key,
                             std::string_view asset_id);

// Grouping key -> cover photo, for every key with a visible confirmed photo
// that has a thumbnail: the chosen cover first, then solo photos, photos
// without candidates, race scenes, sharper photos, manual order.
Result<std::map<std::string, std::string>> pick_rider_covers(Library& lib, std::string_view event_id);

}  // namespace pellix
