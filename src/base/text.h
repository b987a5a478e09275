// UTF-8 helpers. Lengths and cuts are in Unicode scalar values; trimming uses
// the full Unicode White_Space set. Inputs that are not valid UTF-8 are
// handled byte-wise where a sequence is broken (a broken byte counts as one).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pellix {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates).
bool is_valid_utf8(std::string_view s);

// True when the scalar value is in Unicode's White_Space property.
bool is_unicode_white_space(char32_t c);

// The text without White_Space characters at either end.
std::string_view trim_unicode(std::string_view s);

// Number of scalar values in the text.
std::size_t count_scalars(std::string_view s);

// The first max_scalars scalar values of the text (never splits a sequence).
std::string_view cut_scalars(std::string_view s, std::size_t max_scalars);

// Trims, then keeps at most max_scalars scalar values.
std::string trim_and_cut(std::string_view s, std::size_t max_scalars);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// ASCII character classes.
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }

// ASCII-only case-insensitive equality.
bool iequals_ascii(std::string_view a, std::string_view b);

// ASCII lower-case copy.
std::string to_lower_ascii(std::string_view s);

}  // namespace pellix
