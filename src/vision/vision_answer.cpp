// From the model's tokens to numbers and a result: words and confidences,
// the pack test, the two-pass merge, the prompts and the request body.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/text.h"
#include "library/policy.h"
#include "vision/vision.h"

namespace pellix {

namespace {

// Compared with ">", so eight candidates are still treated as separate numbers and the ninth makes
// a pack.
constexpr std::size_t kPackMoreThan = 8;
constexpr std::size_t kPackSameText = 3;
constexpr int kMaxTokens = 48;
// Accepted and review items get the same score; only the list an item lands in tells them apart.
constexpr std::int64_t kVisionScore = 90;

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The value of an unsigned 32-bit decimal text: digits only (leading zeros
// allowed, an optional "+"), or none.
std::optional<std::uint32_t> parse_u32(std::string_view s) {
  // Only one plus is dropped: a lone "+" leaves an empty text and gives none, and "++5" fails at
  // the second plus.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (!is_ascii_digit(c)) return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after each digit, so v is at most 4294967295 before the next multiplication and 64
    // bits cannot wrap, however long the text is.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}

std::vector<std::string> texts_of(const std::vector<VisionCandidate>& candidates) {
  std::vector<std::string> out;
  out.reserve(candidates.size());
  for (const auto& c : candidates) out.push_back(c.text);
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

NumberItem vision_item(const std::string& text) { return NumberItem{text, text, kVisionScore, true}; }

}  // namespace

// Words are built byte by byte across token borders, so the tokens "1" and "23," give one word,
// "123". A word's confidence is the lowest probability among the tokens that gave it a digit, or
// in aviation a letter too. normalize_candidate can turn a word down, and then it leaves no
// candidate.
std::vector<VisionCandidate> numbers_from_tokens(const std::vector<StreamToken>& tokens, const NumberRules& rules) {
  const bool aviation = rules.discipline == Discipline::Aviation;
  std::vector<VisionCandidate> out;
  std::string word;
  float confidence = 1.0f;
  bool has_letter = false;
  const auto finish_word = [&] {
    if (!word.empty()) {
      if (auto norm = normalize_candidate(rules, word)) out.push_back(VisionCandidate{std::move(*norm), confidence});
    }
    // The reset also runs for an empty or rejected word, so no letter flag or low confidence leaks
    // into the next one.
    word.clear();
    confidence = 1.0f;
    has_letter = false;
  };
  for (const auto& token : tokens) {
    const float p = token.probability;
    for (char c : token.text) {
      const bool digit = is_ascii_digit(c), letter = is_ascii_letter(c);
      if (digit || letter) {
        word.push_back(c);
        has_letter = has_letter || letter;
        // A NaN compares false and never lowers the confidence.
        if ((digit || aviation) && p < confidence) confidence = p;
      } else if (aviation && c == '-' && has_letter) {
        // A dash joins only after a letter of the same word: "I-ABCD" stays whole, while "12-34"
        // becomes 12 and 34. It never lowers the confidence.
        word.push_back(c);
      } else {
        finish_word();
      }
    }
  }
  // An answer may end without a separator; without this call its last number would be lost.
  finish_word();
  return out;
}

// Keeps the order of first appearance and the highest confidence of each text: 12 (0.5), 7 (0.9),
// 12 (0.8) becomes 12 (0.8), 7 (0.9).
std::vector<VisionCandidate> merge_duplicate_numbers(const std::vector<VisionCandidate>& candidates) {
  std::vector<VisionCandidate> out;
  // The keys are views into the input, which does not change here. Views into out would dangle
  // when the vector grows.
  std::map<std::string_view, std::size_t> index;
  for (const auto& c : candidates) {
    // out.size() is the slot the push_back below fills; for a known text the stored index stays as
    // it was.
    auto [it, fresh] = index.try_emplace(c.text, out.size());
    if (fresh) {
      out.push_back(c);
      continue;
    }
    float& kept = out[it->second].confidence;
    // A NaN gives way to a real number and never replaces one.
    if (!std::isnan(c.confidence) && (std::isnan(kept) || c.confidence > kept)) kept = c.confidence;
  }
  return out;
}

// Any one of three signs is enough: too many candidates, one text repeated, or three consecutive
// values. Callers pass the list before merging duplicates, because a merged list could no longer
// show a repeated text.
bool looks_like_pack(const std::vector<VisionCandidate>& candidates) {
  if (candidates.size() > kPackMoreThan) return true;
  std::map<std::string_view, std::size_t> counts;
  for (const auto& c : candidates)
    if (++counts[c.text] >= kPackSameText) return true;
  // A set of values makes "07" and "7" one entry and ignores the order of reading. Texts that are
  // not plain 32-bit numbers, such as registrations, take no part in the search for runs.
  std::set<std::uint32_t> values;
  for (const auto& [text, n] : counts)
    if (auto v = parse_u32(text)) values.insert(*v);
  for (const std::uint32_t v : values) {
    // The bound keeps v + 2 from wrapping to 0 or 1. Reading 14, 12, 13 returns true at v = 12.
    if (v <= UINT32_MAX - 2 && values.contains(v + 1) && values.contains(v + 2)) return true;
  }
  return false;
}

// A text in both lists counts as confident only. One item to review is enough for ReviewRequired,
// even beside accepted ones, and two empty lists give Unknown.
RecognitionResult build_vision_result(const std::vector<std::string>& confident,
                                      const std::vector<std::string>& uncertain) {
  RecognitionResult r;
  r.engine_version = std::string(kVisionEngineVersion);
  for (const auto& t : confident) r.accepted.push_back(vision_item(t));
  for (const auto& t : uncertain)
    if (!contains(confident, t)) r.review.push_back(vision_item(t));
  r.status = !r.review.empty()     ? RecognitionStatus::ReviewRequired
             : !r.accepted.empty() ? RecognitionStatus::Confirmed
                                   : RecognitionStatus::Unknown;
  return r;
}

// Numbers seen in both passes are confident, those seen in one are uncertain. First {12, 45} and
// second {45, 7} accept 45 and send 12 and 7 to review.
RecognitionResult merge_vision_passes(const std::vector<VisionCandidate>& first,
                                      const std::vector<VisionCandidate>& second) {
  const std::vector<std::string> a = texts_of(merge_duplicate_numbers(first));
  // A second answer that looks like a pack confirms nothing, so every number of the first pass
  // goes to review.
  if (looks_like_pack(second)) return build_vision_result({}, a);
  const std::vector<std::string> b = texts_of(merge_duplicate_numbers(second));
  std::vector<std::string> confident, uncertain;
  for (const auto& t : a) (contains(b, t) ? confident : uncertain).push_back(t);
  for (const auto& t : b)
    if (!contains(a, t)) uncertain.push_back(t);
  // The order is that of text, not of value: "12" comes before "7".
  std::sort(uncertain.begin(), uncertain.end());
  uncertain.erase(std::unique(uncertain.begin(), uncertain.end()), uncertain.end());
  return build_vision_result(confident, uncertain);
}

// The prompts ask for commas between numbers because numbers_from_tokens ends a word at any such
// separator.
std::string_view vision_prompt(Discipline d) {
  switch (d) {
    case Discipline::Moto:
      return "This is a motorsport photo. Which race numbers are painted on the motorcycles or riders (front plate, "
             "side panel, fairing, bib)? Ignore sponsor logos, lap boards, timing screens and engine sizes. Answer "
             "only with the numbers you can actually read, separated by commas, or NONE.";
    case Discipline::Auto:
    case Discipline::Kart:
    case Discipline::Rally:
    case Discipline::Motocross:
      return "This is a motorsport photo. Which race numbers are painted on the vehicles or worn by the competitors "
             "(front plate, side panel, door, bonnet, bib)? Ignore sponsor logos, lap boards and timing screens. "
             "Answer only with the numbers you can actually read, separated by commas, or NONE.";
    case Discipline::Aviation:
      return "This is an aviation photo. Which aircraft registrations or air-race numbers are painted on the "
             "aircraft? A registration is the country's letters, a dash, then letters or digits. Ignore airline "
             "names, logos and other text. Answer only with the registrations or numbers you can actually read, "
             "separated by commas, or NONE.";
    // These share the general prompt after the switch.
    case Discipline::Running:
    case Discipline::Cycling:
    case Discipline::Triathlon:
    case Discipline::Gymnastics:
    case Discipline::Other:
      break;
  }
  return "This is a sports photo. Which competition numbers do the athletes wear or carry (bib, number plate on the "
         "bike, helmet, swim cap, saddle cloth, body marking, the back of a leotard)? Ignore event names, years, "
         "distances, sponsor logos, timing clocks and scores on scoreboards. Answer only with the numbers you can "
         "actually read, separated by commas, or NONE.";
}

std::string vision_request_body(std::string_view model_name, std::string_view jpeg, const NumberRules& rules) {
  using nlohmann::json;  // keys sorted at every level
  json text_part = {{"text", vision_prompt(rules.discipline)}, {"type", "text"}};
  json image_part = {{"image_url", {{"url", "data:image/jpeg;base64," + base64_encode(jpeg)}}},
                     {"type", "image_url"}};
  json message = {{"content", json::array({std::move(text_part), std::move(image_part)})}, {"role", "user"}};
  // StreamCollector depends on two of these fields: "stream" makes the answer arrive line by line,
  // and "logprobs" supplies the token probabilities behind each confidence.
  json body = {{"logprobs", true},
               {"max_tokens", kMaxTokens},
               {"messages", json::array({std::move(message)})},
               {"model", model_name},
               {"stream", true},
               {"temperature", 0},
               {"top_logprobs", 1}};
  // With the replace handler, invalid UTF-8 in the model name becomes a replacement character; the
  // default handler would throw.
  return body.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace pellix
