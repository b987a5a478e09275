// Race-number keys and an event's number rules. A race number is shown as the
// rider wears it (display number) and grouped by its key, so that 007 and 7
// count as one rider when the event asks for it.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/discipline.h"
#include "library/library.h"

namespace pellix {

// What one event allows for race numbers.
struct NumberRules {
  std::set<std::string> rider_keys;  // grouping keys of the rider list
  Discipline discipline = Discipline::Moto;
  bool collapse_leading_zeros = false;
};

// ASCII letters and digits only, in order, letters upper-cased.
std::string normalize_number_text(std::string_view text);

// With collapse on, an all-digit non-empty text loses its leading zeros
// ("000" gives "0"); otherwise the text is the key unchanged.
std::string make_grouping_key(std::string_view display_number, bool collapse);

// 1..n digits, or one capital letter then 1..n digits, or 1..n digits then one
// capital letter.
bool is_valid_number(std::string_view text, std::size_t max_digits);

// The ASCII digits of the text, in order.
std::string digits_only(std::string_view text);

// Orders riders by display number: those beginning with a digit first, then by
// the value of all digits (no digits or overflow: largest), then by text bytes,
// then by input position.
struct RiderSortKey {
  bool not_digit_first = true;
  std::uint64_t value = UINT64_MAX;
  std::string text;
  std::size_t position = 0;

  auto operator<=>(const RiderSortKey&) const = default;
};

RiderSortKey rider_sort_key(std::string_view display_number, std::size_t position);

// One sort key per display number, in input order.
std::vector<RiderSortKey> rider_sort_keys(const std::vector<std::string>& display_numbers);

// The event's discipline; a configuration naming none known gives Moto.
// Unknown event: EventNotFound.
Result<Discipline> get_event_discipline(Library& lib, std::string_view event_id);

// The event's collapse flag (text scan of its configuration).
Result<bool> get_collapse_flag(Library& lib, std::string_view event_id);

// Rider keys, discipline and collapse flag of an event.
Result<NumberRules> load_number_rules(Library& lib, std::string_view event_id);

// The event's stored configuration text. Unknown event: EventNotFound.
Result<std::string> read_event_config(Library& lib, std::string_view event_id);

// Reads a discipline from a stored configuration text: the "discipline" member
// matched trimmed and ASCII case-insensitively; anything else gives Moto.
Discipline discipline_from_config(std::string_view config_json);

}  // namespace pellix
