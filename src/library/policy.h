// Per-discipline rules that decide whether a text may stand as a race number
// of an event. Pure functions of an event's NumberRules and a text.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "library/number_rules.h"

namespace pellix {

// Whether an already normalised text is accepted as a number of the event.
bool accepts_number(const NumberRules& rules, std::string_view norm);

// The normalised number a reader's raw text stands for, or none.
std::optional<std::string> normalize_candidate(const NumberRules& rules, std::string_view raw);

// The accepted normalised numbers of the raw texts, first appearance first,
// without repeats.
std::vector<std::string> filter_candidate_numbers(const NumberRules& rules,
                                                  const std::vector<std::string>& raw_texts);

// A number typed by hand: (display number, grouping key), or
// InvalidManualNumber carrying the text as typed and the discipline.
Result<std::pair<std::string, std::string>> validate_typed_number(const NumberRules& rules,
                                                                  std::string_view typed);

// A discipline name from request input (trimmed, ASCII case-insensitive), or
// none for an unknown name.
std::optional<Discipline> parse_discipline(std::string_view text);

// The policy identifier stored with every reading result.
std::string policy_version(Discipline d);

}  // namespace pellix
