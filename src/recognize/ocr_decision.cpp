// Scoring and merging of OCR candidates, and the parsing of Tesseract's output.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "base/text.h"
#include "library/policy.h"
#include "recognize/tesseract.h"

namespace pellix {
namespace {

// Texts that uncertain() distrusts for Moto when they lie off a bright background. The whole text
// must match, so "125" is caught and "1125" is not.
constexpr std::string_view kMotoSizes[] = {"85",  "125", "150",  "250",  "300",  "350",  "450",
                                           "500", "650", "1000", "1100", "1200", "1250", "1300"};

// Lower limits are inclusive: 80 gives 60 points, 79.9 gives 50. decide_ocr_result adds at most
// 30, so a candidate below confidence 60 ends at 68 or less and cannot reach the 75 needed for a
// clear entry.
std::int32_t base_score(float c) {
  if (c >= 80.0f) return 60;
  if (c >= 60.0f) return 50;
  if (c >= 40.0f) return 38;
  return 30;  // also NaN
}

// 2 to 5 characters: digits with one "I" or "O" as first or last character.
bool digits_with_io_letter(std::string_view t) {
  // The minimum of two characters keeps front() and back() valid and leaves at least one digit, so
  // all_of is not true for an empty rest. "O12" and "12I" match; "O1I" and "1O2" do not.
  if (t.size() < 2 || t.size() > 5) return false;
  const auto io = [](char c) { return c == 'I' || c == 'O'; };
  const bool first = io(t.front()), last = io(t.back());
  if (first == last) return false;  // none, or two letters
  const std::string_view digits = first ? t.substr(1) : t.substr(0, t.size() - 1);
  return std::all_of(digits.begin(), digits.end(), is_ascii_digit);
}

// A true answer makes the candidate weak in decide_ocr_result: it can be offered for review but
// cannot confirm a number by itself.
bool uncertain(const OcrCandidate& c, Discipline d) {
  if (c.near_edge || !c.agreed) return true;
  if (digits_with_io_letter(c.text)) return true;
  if (d == Discipline::Moto && !c.on_bright)
    return std::find(std::begin(kMotoSizes), std::end(kMotoSizes), c.text) != std::end(kMotoSizes);
  return false;
}

// Widened before multiplying, so large 32-bit sides do not overflow.
std::int64_t area(const OcrBox& b) { return static_cast<std::int64_t>(b.width) * b.height; }

// Succeeds only when the number takes up the whole text: "12px", " 12" and an empty text fail.
// After "12px" out already holds 12, so callers must not use it on failure.
template <class T>
bool parse_whole(std::string_view s, T& out) {
  const char* end = s.data() + s.size();
  auto [p, ec] = std::from_chars(s.data(), end, out);
  return ec == std::errc{} && p == end;
}

// Keeps empty fields, so positions stay fixed: n tabs give n + 1 fields. The views point into the
// caller's line and must not outlive it.
std::vector<std::string_view> split_tabs(std::string_view line) {
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return fields;
}

// The fallback also covers numbers outside 32 bits and fractions such as "12.5".
std::int32_t parse_i32_or(std::string_view s, std::int32_t fallback) {
  std::int32_t v = 0;
  return parse_whole(s, v) ? v : fallback;
}

// Splits at Unicode white space.
std::vector<std::string_view> split_white(std::string_view s) {
  std::vector<std::string_view> pieces;
  std::size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    // Decode one scalar value (a broken byte counts as one non-space).
    const unsigned char b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length; a stray continuation byte counts as 1. The next
    // line does the same for a sequence cut off by the end of the text, so no read passes it.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + len > s.size()) len = 1;
    char32_t cp = b;
    if (len > 1) {
      // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. For C2
      // A0 this gives 2, and the loop makes it 0xA0, the no-break space.
      cp = b & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    }
    if (is_unicode_white_space(cp)) {
      // Closes the open piece before the space. With no open piece nothing is added, so runs of
      // spaces give no empty pieces.
      if (start != std::string_view::npos) pieces.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string_view::npos) pieces.push_back(s.substr(start));
  return pieces;
}

bool is_ascii_alnum(char c) {
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

}  // namespace

// The margins are 8 % of the width and 12 % of the height on each side. In a 1000 × 500 photo, a
// centre at x = 79 or y = 59 is near the edge.
bool near_photo_edge(double cx, double cy, std::int32_t w, std::int32_t h) {
  return cx < 0.08 * w || cx > 0.92 * w || cy < 0.12 * h || cy > 0.88 * h;
}

// Edges are summed in 64 bits, and touching boxes count as apart. Two 10 × 10 boxes shifted by 5
// share 50 of 150 pixels (0.33) and overlap; shifted by 8 they share 20 of 180 (0.11) and do not.
bool ocr_boxes_overlap(const OcrBox& a, const OcrBox& b) {
  const std::int64_t ow = std::max<std::int64_t>(
      0, std::min<std::int64_t>(std::int64_t{a.left} + a.width, std::int64_t{b.left} + b.width) -
             std::max<std::int64_t>(a.left, b.left));
  const std::int64_t oh = std::max<std::int64_t>(
      0, std::min<std::int64_t>(std::int64_t{a.top} + a.height, std::int64_t{b.top} + b.height) -
             std::max<std::int64_t>(a.top, b.top));
  const std::int64_t inter = ow * oh;
  const std::int64_t uni = area(a) + area(b) - inter;
  if (inter <= 0 || uni <= 0) return false;
  return static_cast<double>(inter) / static_cast<double>(uni) >= 0.15;
}

RecognitionResult decide_ocr_result(const std::vector<OcrCandidate>& candidates, std::string_view version,
                                    const NumberRules& rules) {
  std::vector<OcrEntry> entries;
  for (const OcrCandidate& c : candidates) {
    if (c.edge_clutter || !accepts_number(rules, c.text)) continue;
    std::int32_t score = base_score(c.confidence);
    score += (c.near_edge ? 0 : 15) + (c.on_bright ? 15 : 0);
    // A single character is strong only with every sign in its favour; otherwise it is treated as
    // weak whatever uncertain() says.
    const bool single_lifted = !c.near_edge && c.on_bright && c.agreed && c.confidence >= 80.0f;
    const bool weak = uncertain(c, rules.discipline) || (c.text.size() == 1 && !single_lifted);
    bool strong = true;
    if (weak) {
      // Weak candidates are dropped below 50 and capped at 55, so they can reach review but not
      // the 75 of a clear entry. Off a bright background and away from the edge, confidence 45
      // gives 38 + 15 = 53 and stays; confidence 30 gives 45 and goes.
      if (score < 50) continue;
      score = std::min(score, 55);
      strong = false;
    }
    const bool clear = strong && score >= 75;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const OcrEntry& e) { return e.text == c.text; });
    if (it == entries.end()) {
      entries.push_back(OcrEntry{c.text, c.text, c.box, score, strong, clear});
    } else if (score > it->score) {
      // Box, score and flags change together, so the entry describes one candidate.
      it->box = c.box;
      it->score = score;
      it->strong = strong;
      it->clear = clear;
    } else if (score == it->score && strong && !it->strong) {
      // On equal scores the strong reading wins, but the box of the earlier candidate stays.
      it->strong = true;
      it->clear = clear;
    }
  }
  // Texts are unique after merging, so score and then text give a full order that does not depend
  // on the order of the candidates.
  std::stable_sort(entries.begin(), entries.end(), [](const OcrEntry& a, const OcrEntry& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.text < b.text;
  });

  // These lists point into entries, which must not grow or be reordered from here on.
  std::vector<const OcrEntry*> clear, competing, review;
  for (const OcrEntry& e : entries) {
    if (e.clear) clear.push_back(&e);
    // Strong entries from 50 to 74 compete with the clear ones and block confirmation; weak ones
    // do not. A strong entry of 45 falls into no list.
    if (e.strong && !e.clear && e.score >= 50) competing.push_back(&e);
    if (!e.clear && e.score >= 50) review.push_back(&e);
  }

  const auto item = [](const OcrEntry* e) { return NumberItem{e->text, e->raw_text, e->score, e->strong}; };
  RecognitionResult r;
  r.engine_version = std::string(version);
  if (!clear.empty()) {
    bool overlap = false;
    // Entries differ in text, so two clear ones in the same place are rival readings of one spot
    // and need a person to choose.
    for (std::size_t i = 0; i < clear.size() && !overlap; ++i)
      for (std::size_t j = i + 1; j < clear.size() && !overlap; ++j)
        overlap = ocr_boxes_overlap(clear[i]->box, clear[j]->box);
    if (competing.empty() && !overlap) {
      r.status = RecognitionStatus::Confirmed;
      for (const OcrEntry* e : clear) r.accepted.push_back(item(e));
    } else {
      r.status = RecognitionStatus::ReviewRequired;
      for (const OcrEntry* e : clear) r.review.push_back(item(e));
      for (const OcrEntry* e : competing) r.review.push_back(item(e));
    }
  } else if (!review.empty()) {
    r.status = RecognitionStatus::ReviewRequired;
    for (const OcrEntry* e : review) r.review.push_back(item(e));
  } else {
    r.status = RecognitionStatus::Unknown;
  }
  return r;
}

std::vector<TesseractWord> parse_tesseract_tsv(std::string_view output) {
  const std::string text = to_valid_utf8(output);
  std::vector<TesseractWord> words;
  std::size_t pos = 0;
  // With <=, text ending in a newline gives one last empty line, which is skipped; pos then passes
  // the size and ends the loop.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string_view line(text.data() + pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    const auto f = split_tabs(line);
    if (f.size() < 12) continue;
    const std::string_view word = trim_unicode(f[11]);
    if (word.empty()) continue;
    float conf = -1.0f;
    // Reset because a failed parse may have left a number behind. The column header "conf" ends as
    // -1 here and is skipped, as are the rows that Tesseract itself marks with -1.
    if (!parse_whole(f[10], conf)) conf = -1.0f;
    if (conf < 0.0f) continue;
    words.push_back(TesseractWord{std::string(word), conf, parse_i32_or(f[6], 0), parse_i32_or(f[7], 0),
                                  std::max(parse_i32_or(f[8], 1), 1), std::max(parse_i32_or(f[9], 1), 1)});
  }
  return words;
}

std::vector<std::string> parse_crop_text(std::string_view output, const NumberRules& rules) {
  const std::string text = to_valid_utf8(output);
  std::vector<std::string> out;
  for (std::string_view raw : split_white(text)) {
    std::string piece(trim_unicode(raw));
    for (char& ch : piece)
      if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    std::string_view p = piece;
    while (!p.empty() && p.front() == '|') p.remove_prefix(1);
    while (!p.empty() && p.back() == '|') p.remove_suffix(1);
    // Drops the whole piece, so "12:30" does not yield the numbers 12 and 30.
    if (p.find_first_of("/:") != std::string_view::npos) continue;
    // One closing full stop is forgiven: "12." gives 12, while "1.5" and "12.." are dropped by the
    // next check.
    if (!p.empty() && p.back() == '.') p.remove_suffix(1);
    if (p.find('.') != std::string_view::npos) continue;
    std::size_t i = 0;
    // Each run of ASCII letters and digits is judged alone, so "12-34" offers 12 and 34.
    while (i < p.size()) {
      if (!is_ascii_alnum(p[i])) {
        ++i;
        continue;
      }
      std::size_t j = i;
      while (j < p.size() && is_ascii_alnum(p[j])) ++j;
      std::string run = normalize_number_text(p.substr(i, j - i));
      i = j;
      if (rules.discipline == Discipline::Aviation && std::none_of(run.begin(), run.end(), is_ascii_digit)) continue;
      if (!accepts_number(rules, run)) continue;
      if (std::find(out.begin(), out.end(), run) == out.end()) out.push_back(std::move(run));
    }
  }
  return out;
}

}  // namespace pellix
