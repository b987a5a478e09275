/*
 * Turns race-number texts into stored and comparable forms, and reads the settings that govern
 * them from the database. Raw text is normalised first, then checked for shape, then reduced to a
 * grouping key; the shape check and the key expect normalised text, since lower-case letters fail
 * the one and pass unchanged through the other. The event settings come from one stored
 * configuration text, which the discipline and collapse lookups both go through.
 */
#include "library/number_rules.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "library/policy.h"

namespace pellix {

Result<std::string> read_event_config(Library& lib, std::string_view event_id) {
  auto row = lib.conn.required_row(AppError::event_not_found(), "SELECT config_json FROM events WHERE id = ?1",
                                   event_id);
  if (!row) return fail(row.error());
  return row->text(0);
}

// Works byte by byte, so spaces, hyphens and non-ASCII characters vanish rather than split the
// text: "12-a" becomes "12A". Text without a usable character gives an empty string.
std::string normalize_number_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (is_ascii_digit(c) || is_ascii_upper(c)) {
      out += c;
    } else if (c >= 'a' && c <= 'z') {
      out += static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

std::string make_grouping_key(std::string_view display_number, bool collapse) {
  if (!collapse || display_number.empty()) return std::string(display_number);
  for (char c : display_number)
    if (!is_ascii_digit(c)) return std::string(display_number);
  // With collapse on, "007" gives "7" while "A07" has already been returned unchanged. All zeros
  // must be handled apart, because substr throws when given npos.
  const std::size_t first = display_number.find_first_not_of('0');
  if (first == std::string_view::npos) return "0";
  return std::string(display_number.substr(first));
}

bool is_valid_number(std::string_view t, std::size_t n) {
  auto all_digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (!is_ascii_digit(c)) return false;
    return true;
  };
  if (t.empty()) return false;
  if (all_digits(t)) return t.size() <= n;
  if (t.size() < 2) return false;
  // A leading capital settles the outcome here, so "A12B" fails on its rest "12B" and never
  // reaches the trailing-letter case. The letter does not count towards n: with n = 4, "A1234"
  // passes.
  if (is_ascii_upper(t.front())) {
    const auto rest = t.substr(1);
    return all_digits(rest) && rest.size() <= n;
  }
  if (is_ascii_upper(t.back())) {
    const auto rest = t.substr(0, t.size() - 1);
    return all_digits(rest) && rest.size() <= n;
  }
  return false;
}

std::string digits_only(std::string_view text) {
  std::string out;
  for (char c : text)
    if (is_ascii_digit(c)) out += c;
  return out;
}

RiderSortKey rider_sort_key(std::string_view display_number, std::size_t position) {
  RiderSortKey key;
  key.not_digit_first = display_number.empty() || !is_ascii_digit(display_number.front());
  std::uint64_t value = 0;
  bool any = false;
  bool overflow = false;
  for (char c : display_number) {
    // Letters are skipped, not treated as an end: "12A3" has the value 123.
    if (!is_ascii_digit(c)) continue;
    any = true;
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, because unsigned arithmetic would wrap silently. value * 10 + d
    // fits exactly when value is at most (UINT64_MAX - d) / 10.
    if (value > (UINT64_MAX - d) / 10) overflow = true;
    else value = value * 10 + d;
  }
  key.value = (any && !overflow) ? value : UINT64_MAX;
  key.text = std::string(display_number);
  key.position = position;
  return key;
}

std::vector<RiderSortKey> rider_sort_keys(const std::vector<std::string>& display_numbers) {
  std::vector<RiderSortKey> keys;
  keys.reserve(display_numbers.size());
  for (std::size_t i = 0; i < display_numbers.size(); ++i) keys.push_back(rider_sort_key(display_numbers[i], i));
  return keys;
}

Discipline discipline_from_config(std::string_view config_json) {
  // With exceptions turned off, malformed JSON comes back as a discarded value, so a damaged
  // configuration falls back to Moto instead of throwing.
  const auto doc = nlohmann::json::parse(config_json, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return Discipline::Moto;
  const auto it = doc.find("discipline");
  if (it == doc.end() || !it->is_string()) return Discipline::Moto;
  return parse_discipline(it->get_ref<const std::string&>()).value_or(Discipline::Moto);
}

Result<Discipline> get_event_discipline(Library& lib, std::string_view event_id) {
  auto cfg = read_event_config(lib, event_id);
  if (!cfg) return fail(cfg.error());
  return discipline_from_config(*cfg);
}

Result<bool> get_collapse_flag(Library& lib, std::string_view event_id) {
  auto cfg = read_event_config(lib, event_id);
  if (!cfg) return fail(cfg.error());
  return config_collapse_leading_zeros(*cfg);
}

Result<NumberRules> load_number_rules(Library& lib, std::string_view event_id) {
  NumberRules rules;
  // An unknown event merely yields no rider keys here; the configuration read below is what
  // reports EventNotFound.
  auto keys = lib.conn.query_texts("SELECT grouping_key FROM riders WHERE event_id = ?1", event_id);
  if (!keys) return fail(keys.error());
  rules.rider_keys.insert(keys->begin(), keys->end());
  auto cfg = read_event_config(lib, event_id);
  if (!cfg) return fail(cfg.error());
  rules.discipline = discipline_from_config(*cfg);
  rules.collapse_leading_zeros = config_collapse_leading_zeros(*cfg);
  return rules;
}

}  // namespace pellix
