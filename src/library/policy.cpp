/*
 * Judges texts against an event's discipline and rider list, with separate paths for readers and
 * for typing by hand. A reader's text is normalised and then passed through the acceptance rules,
 * some of which demand a listed rider. A typed number is checked for shape alone, so it may be
 * accepted where the same text from a reader is refused. Both paths share the normalisation and
 * shape helpers.
 */
#include "library/policy.h"

#include "base/text.h"

namespace pellix {
namespace {

bool has_digit(std::string_view s) {
  for (char c : s)
    if (is_ascii_digit(c)) return true;
  return false;
}

// Compares grouping keys rather than texts: with collapse on, "007" finds a rider stored under key
// "7".
bool registered(const NumberRules& rules, std::string_view norm) {
  return rules.rider_keys.contains(make_grouping_key(norm, rules.collapse_leading_zeros));
}

bool is_motor(Discipline d) { return discipline_code(d) <= 4; }

// Aviation registrations: 1 to 7 of A–Z/0–9 with a digit, or at least 4 characters.
bool is_registration_form(std::string_view s) {
  if (s.empty() || s.size() > 7) return false;
  for (char c : s)
    if (!is_ascii_upper(c) && !is_ascii_digit(c)) return false;
  // "A1" passes through its digit and "ABCD" through its length, while "ABC" has neither.
  return has_digit(s) || s.size() >= 4;
}

}  // namespace

// The order of the tests matters. "2024" has a valid shape in every discipline, so the year test
// must come first to require a listed rider; the same holds for "1000" in Moto.
bool accepts_number(const NumberRules& rules, std::string_view t) {
  const std::size_t n = t.size();
  const Discipline d = rules.discipline;
  // Year-like numbers.
  if (n == 4 && is_ascii_digit(t[0]) && is_ascii_digit(t[1]) && is_ascii_digit(t[2]) && is_ascii_digit(t[3]) &&
      (t.starts_with("19") || t.starts_with("20")))
    return registered(rules, t);
  // Engine sizes, motorcycles only.
  if (d == Discipline::Moto && (t == "1000" || t == "1100" || t == "1200" || t == "1250" || t == "1300"))
    return registered(rules, t);
  if (is_motor(d)) return is_valid_number(t, 4);
  if (d != Discipline::Aviation) return is_valid_number(t, 5);
  // Aviation short form: a letter other than N and 1 to 3 digits.
  if (n >= 2 && n <= 4 && is_ascii_upper(t[0]) && t[0] != 'N') {
    bool digits = true;
    for (std::size_t i = 1; i < n; ++i) digits = digits && is_ascii_digit(t[i]);
    if (digits) return registered(rules, t);
  }
  return is_registration_form(t);
}

std::optional<std::string> normalize_candidate(const NumberRules& rules, std::string_view raw) {
  std::string norm = normalize_number_text(raw);
  // The hyphen must be looked for in the raw text, because normalising removes it. In Aviation
  // "D-EABC" gives "DEABC", whereas a raw "DEABC" is refused as a plain word.
  if (rules.discipline == Discipline::Aviation && raw.find('-') == std::string_view::npos && !has_digit(norm))
    return std::nullopt;
  if (!accepts_number(rules, norm)) return std::nullopt;
  return norm;
}

std::vector<std::string> filter_candidate_numbers(const NumberRules& rules,
                                                  const std::vector<std::string>& raw_texts) {
  std::vector<std::string> out;
  for (const auto& raw : raw_texts) {
    auto norm = normalize_candidate(rules, raw);
    if (!norm) continue;
    bool seen = false;
    // Repeats are compared as normalised texts, not by grouping key, so "07" and "7" both stay
    // even when collapse is on.
    for (const auto& o : out) seen = seen || o == *norm;
    if (!seen) out.push_back(std::move(*norm));
  }
  return out;
}

Result<std::pair<std::string, std::string>> validate_typed_number(const NumberRules& rules,
                                                                  std::string_view typed) {
  std::string norm = normalize_number_text(typed);
  const Discipline d = rules.discipline;
  const bool valid = is_motor(d) ? is_valid_number(norm, 4)
                     : d == Discipline::Aviation ? is_registration_form(norm)
                                                 : is_valid_number(norm, 5);
  if (!valid) return fail(AppError::invalid_manual_number(std::string(typed), d));
  // The key is built before norm is moved into the result. The error above carries the text as
  // typed, not the normalised form.
  std::string key = make_grouping_key(norm, rules.collapse_leading_zeros);
  return std::pair{std::move(norm), std::move(key)};
}

std::optional<Discipline> parse_discipline(std::string_view text) {
  const std::string_view trimmed = trim_unicode(text);
  for (std::size_t code = 0; code < kDisciplineNames.size(); ++code)
    if (iequals_ascii(trimmed, kDisciplineNames[code])) return static_cast<Discipline>(code);
  return std::nullopt;
}

std::string policy_version(Discipline d) {
  if (d == Discipline::Moto) return "motorcycle-v1-2026-10-22";
  return std::string(discipline_name(d)) + "-v1-2026-11-12";
}

}  // namespace pellix
