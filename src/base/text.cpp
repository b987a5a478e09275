/*
 * Walks UTF-8 text scalar by scalar through decode_at, which reports a broken sequence as length
 * 0. Each caller gives that 0 its own meaning: validation stops, trimming and counting treat the
 * byte as one non-space character, and repair writes a replacement. Trimming and cutting return
 * views into the caller's bytes, which must outlive them, while trim_and_cut returns its own copy.
 */
#include "base/text.h"

namespace pellix {
namespace {

// Decodes one scalar value at s[i]; returns its length in bytes, or 0 when the
// sequence there is not valid UTF-8.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  std::size_t len;
  char32_t cp;
  // The smallest value that needs this length. The bytes C0 80 decode to 0, below the 0x80 of a
  // two-byte form, and so are refused as overlong.
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + len - 1]; a sequence cut off by the end of
  // the text counts as broken.
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

// Length of the scalar (or broken byte) at i.
std::size_t step_at(std::string_view s, std::size_t i) {
  char32_t c;
  const std::size_t n = decode_at(s, i, c);
  // Never 0, so loops that advance by this step always end.
  return n == 0 ? 1 : n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decode_at(s, i, c);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c;
    const std::size_t n = decode_at(s, begin, c);
    if (n == 0 || !is_unicode_white_space(c)) break;
    begin += n;
  }
  // Walk forward, remembering where the last non-space scalar ended.
  std::size_t end = begin;
  // Scalars can only be decoded from their first byte, hence no backward walk. For " a b " begin
  // is 1 and end stops at 4, giving "a b".
  for (std::size_t i = begin; i < s.size();) {
    char32_t c;
    std::size_t n = decode_at(s, i, c);
    const bool space = n != 0 && is_unicode_white_space(c);
    if (n == 0) n = 1;
    i += n;
    if (!space) end = i;
  }
  return s.substr(begin, end - begin);
}

std::size_t count_scalars(std::string_view s) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < s.size(); i += step_at(s, i)) ++count;
  return count;
}

std::string_view cut_scalars(std::string_view s, std::size_t max_scalars) {
  std::size_t i = 0;
  for (std::size_t n = 0; i < s.size() && n < max_scalars; ++n) i += step_at(s, i);
  return s.substr(0, i);
}

std::string trim_and_cut(std::string_view s, std::size_t max_scalars) {
  return std::string(cut_scalars(trim_unicode(s), max_scalars));
}

std::string to_valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    const std::size_t n = decode_at(s, i, c);
    if (n == 0) {
      // U+FFFD in UTF-8, once per broken byte: a text ending in the cut-off pair E2 82 gets two of
      // them, so the result can outgrow the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace pellix
