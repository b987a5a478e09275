/*
 * Pins down how the text a vision model streams back becomes race numbers with a status. Token
 * streams are first cut into candidates, each with a confidence. Candidate lists are then screened
 * for implausible packs, stripped of duplicates, or compared between two passes to decide what is
 * accepted and what goes to review. The request body and the prompts sent to the model are checked
 * as well. The tests share only small builders and no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vision/vision.h"

namespace pellix {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Only the discipline varies between cases; every other rule keeps its default.
NumberRules rules_for(Discipline d) {
  NumberRules r;
  r.discipline = d;
  return r;
}

// Order and repeats are kept as written, because the pack and merge tests depend on both.
std::vector<VisionCandidate> cands(std::initializer_list<std::pair<const char*, float>> list) {
  std::vector<VisionCandidate> out;
  for (const auto& [t, c] : list) out.push_back({t, c});
  return out;
}

// Drops everything but the text and keeps the order, so comparing the result also checks how the
// items are sorted.
std::vector<std::string> texts(const std::vector<NumberItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.text);
  return out;
}

// Words run across token boundaries: "1" at 0.999 and "2" at 0.98 give "12" at the lower 0.98,
// while the ", " at 0.1 touches neither neighbour. A word starts at 1.0 and is only lowered, so
// "3" with a NaN confidence stays at 1.0. In aviation letters lower it too, which is why "AB" at
// 0.1 pulls "AB12" down to 0.1.
TEST(NumbersFromTokens, WordsAndConfidences) {
  struct Case {
    const char* name;
    Discipline discipline;
    std::vector<StreamToken> tokens;
    std::vector<VisionCandidate> want;
  };
  const Case cases[] = {
      {"two numbers, lowest digit token each", Discipline::Moto,
       {{"1", 0.999f}, {"2", 0.98f}, {", ", 0.1f}, {"34", 0.997f}},
       {{"12", 0.98f}, {"34", 0.997f}}},
      {"a token giving several characters counts once", Discipline::Moto, {{"7, 8", 0.5f}}, {{"7", 0.5f}, {"8", 0.5f}}},
      {"a letter does not lower outside aviation", Discipline::Moto, {{"A", 0.1f}, {"12", 0.99f}}, {{"A12", 0.99f}}},
      {"a letter lowers in aviation", Discipline::Aviation, {{"AB", 0.1f}, {"12", 0.99f}}, {{"AB12", 0.1f}}},
      {"aviation keeps a hyphen after a letter, which lowers nothing", Discipline::Aviation,
       {{"I", 0.9f}, {"-", 0.01f}, {"ABCD", 0.8f}}, {{"IABCD", 0.8f}}},
      {"aviation: a hyphen after digits only ends the word", Discipline::Aviation, {{"12-AB", 0.7f}}, {{"12", 0.7f}}},
      {"elsewhere the hyphen splits letters and digits", Discipline::Running, {{"AB-12", 0.9f}}, {{"12", 0.9f}}},
      {"aviation reads the same text as one word", Discipline::Aviation, {{"AB-12", 0.9f}}, {{"AB12", 0.9f}}},
      {"NaN never lowers", Discipline::Moto, {{"1", kNaN}, {"2", 0.5f}, {" 3", kNaN}}, {{"12", 0.5f}, {"3", 1.0f}}},
      {"non-ASCII characters split words", Discipline::Moto, {{"12\xc3\xa9" "34", 0.9f}}, {{"12", 0.9f}, {"34", 0.9f}}},
      {"rejected words are dropped, repeats kept", Discipline::Moto, {{"NONE", 0.2f}}, {}},
      {"repeats kept in reading order", Discipline::Moto, {{"7", 0.3f}, {", 7", 0.6f}}, {{"7", 0.3f}, {"7", 0.6f}}},
      {"confidence resets between words", Discipline::Moto, {{"5", 0.2f}, {" ", 1.0f}, {"6", 1.0f}},
       {{"5", 0.2f}, {"6", 1.0f}}},
      {"lower case is normalised", Discipline::Moto, {{"12b", 1.0f}}, {{"12B", 1.0f}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numbers_from_tokens(c.tokens, rules_for(c.discipline)), c.want) << c.name;
  }
}

// Three separate triggers, each tested on both sides of its limit: more than eight entries, one
// value three times, or three consecutive values in any order. The long lists use odd numbers so
// that no run can trigger first. Runs compare numeric values: "07", "7", "8" holds only 7 and 8,
// while "06", "7", "8" is a run. 4294967296 does not fit in 32 unsigned bits and does not count
// towards a run, yet a run ending at 4294967295 still does.
TEST(LooksLikePack, CountsRepeatsAndRuns) {
  struct Case {
    std::vector<VisionCandidate> list;
    bool pack;
  };
  const Case cases[] = {
      {cands({{"1", 1}, {"3", 1}, {"5", 1}, {"7", 1}, {"9", 1}, {"11", 1}, {"13", 1}, {"15", 1}}), false},
      {cands({{"1", 1}, {"3", 1}, {"5", 1}, {"7", 1}, {"9", 1}, {"11", 1}, {"13", 1}, {"15", 1}, {"17", 1}}), true},
      {cands({{"7", 1}, {"7", 1}}), false},
      {cands({{"7", 1}, {"12", 1}, {"7", 1}, {"7", 1}}), true},
      {cands({{"21", 1}, {"22", 1}, {"23", 1}}), true},
      {cands({{"23", 1}, {"21", 1}, {"40", 1}, {"22", 1}}), true},
      {cands({{"21", 1}, {"22", 1}, {"24", 1}}), false},
      // "07" and "7" are one value.
      {cands({{"07", 1}, {"7", 1}, {"8", 1}}), false},
      {cands({{"06", 1}, {"7", 1}, {"8", 1}}), true},
      {cands({{"A1", 1}, {"A2", 1}, {"A3", 1}}), false},
      {cands({{"4294967294", 1}, {"4294967295", 1}, {"4294967296", 1}}), false},
      {cands({{"4294967293", 1}, {"4294967294", 1}, {"4294967295", 1}}), true},
      {{}, false},
  };
  // These cases have no name, so the index identifies the failing one.
  for (std::size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(looks_like_pack(cases[i].list), cases[i].pack) << i;
}

// A number keeps the place where it was first seen but takes its largest confidence: "7" stays
// ahead of "12" and rises from 0.5 to 0.8. NaN must not win, whether it comes later or first.
TEST(MergeDuplicateNumbers, FirstOrderLargestConfidence) {
  EXPECT_EQ(merge_duplicate_numbers(cands({{"7", 0.5f}, {"12", 0.9f}, {"7", 0.8f}, {"7", kNaN}, {"7", 0.6f}})),
            cands({{"7", 0.8f}, {"12", 0.9f}}));
  const auto nan_first = merge_duplicate_numbers(cands({{"7", kNaN}, {"7", 0.3f}}));
  // Stops here on a wrong size, since the next line indexes the first element.
  ASSERT_EQ(nan_first.size(), 1u);
  EXPECT_FLOAT_EQ(nan_first[0].confidence, 0.3f);
  EXPECT_TRUE(merge_duplicate_numbers({}).empty());
}

// Every item gets the same score of 90, whichever list it lands in.
TEST(BuildVisionResult, StatusAndItems) {
  const auto confirmed = build_vision_result({"12", "34"}, {});
  EXPECT_EQ(confirmed.status, RecognitionStatus::Confirmed);
  EXPECT_EQ(confirmed.engine_version, "qwen3-vl-2b-q4");
  EXPECT_FALSE(confirmed.scene);
  ASSERT_EQ(confirmed.accepted.size(), 2u);
  for (const auto& item : confirmed.accepted) {
    EXPECT_EQ(item.raw_text, item.text);
    EXPECT_EQ(item.score, 90);
    EXPECT_TRUE(item.competitive);
  }
  EXPECT_EQ(texts(confirmed.accepted), (std::vector<std::string>{"12", "34"}));

  // "12" is in both lists and acceptance wins, so only "7" is left to review.
  const auto review = build_vision_result({"12"}, {"12", "7"});
  EXPECT_EQ(review.status, RecognitionStatus::ReviewRequired);
  EXPECT_EQ(texts(review.accepted), std::vector<std::string>{"12"});
  EXPECT_EQ(texts(review.review), std::vector<std::string>{"7"});
  EXPECT_EQ(review.review[0].score, 90);

  // The status follows what remains after that removal: the review list ends up empty, so the
  // result is confirmed.
  EXPECT_EQ(build_vision_result({"5"}, {"5"}).status, RecognitionStatus::Confirmed);
  const auto none = build_vision_result({}, {});
  EXPECT_EQ(none.status, RecognitionStatus::Unknown);
  EXPECT_EQ(none.engine_version, "qwen3-vl-2b-q4");
}

// Only numbers read in both passes are accepted; the rest go to review without repeats. Confidence
// plays no part, as the agreeing pair at 0 shows. A pack in the second pass cancels the agreement,
// so "7" goes to review although both passes contain it. Sorting is by bytes, not value, which
// puts "100" before "9".
TEST(MergeVisionPasses, AgreementConfirms) {
  struct Case {
    const char* name;
    std::vector<VisionCandidate> first, second;
    RecognitionStatus status;
    std::vector<std::string> accepted, review;
  };
  const Case cases[] = {
      {"shared number confirmed, others sorted", cands({{"7", 1}, {"12", 0.2f}}), cands({{"12", 0.1f}, {"9", 1}}),
       RecognitionStatus::ReviewRequired, {"12"}, {"7", "9"}},
      {"second pass a pack: all of the first to review", cands({{"7", 0.5f}}),
       cands({{"7", 1}, {"7", 1}, {"7", 1}}), RecognitionStatus::ReviewRequired, {}, {"7"}},
      {"byte order, repeats removed", cands({{"9", 1}, {"10", 1}, {"9", 1}}), cands({{"10", 1}, {"100", 1}, {"100", 1}}),
       RecognitionStatus::ReviewRequired, {"10"}, {"100", "9"}},
      {"both agree fully", cands({{"5", 0}, {"6", 0}}), cands({{"6", 0}, {"5", 0}}), RecognitionStatus::Confirmed,
       {"5", "6"}, {}},
      {"nothing either time", {}, {}, RecognitionStatus::Unknown, {}, {}},
  };
  for (const auto& c : cases) {
    const auto r = merge_vision_passes(c.first, c.second);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(texts(r.accepted), c.accepted) << c.name;
    EXPECT_EQ(texts(r.review), c.review) << c.name;
    EXPECT_FALSE(r.scene) << c.name;
  }
}

// The whole string is compared, so key order, spacing and escaping all count. The quote in the
// model name must come out escaped, and the four image bytes become "/9j/2Q==" with two padding
// characters. Adjacent raw literals join without line breaks.
TEST(VisionRequestBody, ExactBytes) {
  const std::string body =
      vision_request_body("m\"1", std::string("\xff\xd8\xff\xd9", 4), rules_for(Discipline::Kart));
  EXPECT_EQ(body,
            R"({"logprobs":true,"max_tokens":48,"messages":[{"content":[{"text":"This is a motorsport photo. )"
            R"(Which race numbers are painted on the vehicles or worn by the competitors (front plate, side panel, )"
            R"(door, bonnet, bib)? Ignore sponsor logos, lap boards and timing screens. Answer only with the numbers )"
            R"(you can actually read, separated by commas, or NONE.","type":"text"},{"image_url":{"url":)"
            R"("data:image/jpeg;base64,/9j/2Q=="},"type":"image_url"}],"role":"user"}],"model":"m\"1",)"
            R"("stream":true,"temperature":0,"top_logprobs":1})");
}

// Disciplines share a prompt by group: one for Kart and its kin, one for Running and its kin, and
// separate ones for Moto and Aviation. A new wording for one member therefore has to apply to its
// whole group.
TEST(VisionPrompt, OnePerDisciplineGroup) {
  const std::string moto(vision_prompt(Discipline::Moto));
  EXPECT_TRUE(moto.starts_with("This is a motorsport photo. Which race numbers are painted on the motorcycles"));
  EXPECT_TRUE(moto.ends_with("engine sizes. Answer only with the numbers you can actually read, separated by "
                             "commas, or NONE."));
  for (auto d : {Discipline::Auto, Discipline::Rally, Discipline::Motocross})
    EXPECT_EQ(vision_prompt(d), vision_prompt(Discipline::Kart));
  for (auto d : {Discipline::Cycling, Discipline::Triathlon, Discipline::Gymnastics, Discipline::Other})
    EXPECT_EQ(vision_prompt(d), vision_prompt(Discipline::Running));
  EXPECT_TRUE(std::string(vision_prompt(Discipline::Running)).starts_with("This is a sports photo."));
  EXPECT_TRUE(std::string(vision_prompt(Discipline::Aviation)).starts_with("This is an aviation photo."));
  EXPECT_NE(vision_prompt(Discipline::Moto), vision_prompt(Discipline::Kart));
  EXPECT_NE(vision_prompt(Discipline::Running), vision_prompt(Discipline::Aviation));
  EXPECT_FALSE(std::string(vision_prompt(Discipline::Aviation)).ends_with("\n"));
}

}  // namespace
}  // namespace pellix
