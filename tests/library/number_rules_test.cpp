/*
 * Checks the text rules for numbers and the discipline policy built on top of them. Raw text is
 * normalised, turned into a grouping key and tested for its form; the policy then weighs
 * discipline and registered riders, and is stricter with numbers read from a photo than with typed
 * ones. One test opens a scratch database to load those rules from a stored event, and the others
 * work on values in memory.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "library/number_rules.h"
#include "library/policy.h"
#include "support/scratch_dir.h"

namespace pellix {
namespace {


// Only ASCII letters and digits survive, with letters put in upper case. Full-width digits and
// accented letters are dropped rather than converted, so a text made of them alone ends up empty.
TEST(NumberKeys, NormalizeNumberText) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  a-12  ", "A12"}, {"N\u00B0 7", "N7"}, {"\uFF11\uFF12", ""}, {"\u00E95", "5"}, {"", ""}, {"7b", "7B"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_number_text(c.in), c.out) << c.in;
}

// Leading zeros go only when the whole text is digits: 007 becomes 7, but 07B stays as it is. A
// text of zeros keeps one of them, so 000 and 0 share a key and neither turns into the empty key.
TEST(NumberKeys, MakeGroupingKey) {
  struct Case {
    std::string in;
    bool collapse;
    std::string out;
  } cases[] = {
      {"007", true, "7"},  {"000", true, "0"},   {"0", true, "0"},     {"", true, ""},
      {"0A7", true, "0A7"}, {"07B", true, "07B"}, {"007", false, "007"}, {"120", true, "120"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_grouping_key(c.in, c.collapse), c.out) << c.in;
}

// The second argument limits the digits, not the length: A1234 has five characters and passes with
// 4. One letter may stand before or after the digits, not both and not between them. Lower case is
// refused, so text has to be normalised first.
TEST(NumberKeys, IsValidNumber) {
  for (const char* ok : {"1234", "A123", "A1234", "1234B", "1", "Z9"}) EXPECT_TRUE(is_valid_number(ok, 4)) << ok;
  for (const char* bad : {"12345", "AB12", "12A3", "A", "", "a123", "A12345", "12BB", "A1B", "-12"})
    EXPECT_FALSE(is_valid_number(bad, 4)) << bad;
  EXPECT_TRUE(is_valid_number("12345", 5));
  EXPECT_EQ(digits_only("A12B3"), "123");
}

TEST(NumberKeys, RiderSortOrder) {
  auto order = [](std::vector<std::string> numbers) {
    auto keys = rider_sort_keys(numbers);
    // std::sort is not stable, so the key itself must settle ties between equal texts by their
    // input position.
    std::sort(keys.begin(), keys.end());
    std::vector<std::string> out;
    for (const auto& k : keys) out.push_back(k.text);
    return out;
  };
  // Texts that start with a digit come first, ordered by the value of those digits and then by
  // text: 010 and 10 are both 10, and 010 is the smaller text. The rest follow at the end.
  EXPECT_EQ(order({"2", "10", "010", "9A", "B1", "X"}),
            (std::vector<std::string>{"2", "9A", "010", "10", "B1", "X"}));
  EXPECT_EQ(order({"X", "A5", "011", "10A", "10", "9"}),
            (std::vector<std::string>{"9", "10", "10A", "011", "A5", "X"}));
  // Overflowing digits sort after every value; equal texts keep input order.
  auto keys = rider_sort_keys({"99999999999999999999999", "5", "", "5"});
  EXPECT_EQ(keys[0].value, UINT64_MAX);
  // An empty text has no first digit, so it is grouped with the texts that start with a letter.
  EXPECT_TRUE(keys[2].not_digit_first);
  EXPECT_LT(keys[1], keys[3]);
  EXPECT_LT(keys[1], keys[0]);
}

TEST(NumberRulesDb, DisciplineCollapseAndRiderKeys) {
  test::ScratchDir dir;
  auto lib = open_library(dir / "library.sqlite");
  ASSERT_TRUE(lib);
  // The name is trimmed and compared whole, ignoring case, so "karting" is not Kart. A missing or
  // unknown name, a value that is not a string, a config that is not an object and broken JSON
  // fall back to Moto instead of failing.
  struct Case {
    std::string config;
    Discipline expected;
  } cases[] = {
      {R"({"collapse_leading_zeros":false})", Discipline::Moto},
      {R"({"discipline":"  Kart "})", Discipline::Kart},
      {R"({"discipline":"KART"})", Discipline::Kart},
      {R"({"discipline":"karting"})", Discipline::Moto},
      {R"({"discipline":7})", Discipline::Moto},
      {R"(["aviation"])", Discipline::Moto},
      {"not json", Discipline::Moto},
      {R"({"collapse_leading_zeros":true,"discipline":"aviation"})", Discipline::Aviation},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Ids follow the position in the table. The checks after the loop use e0 and e7, so a case
    // added before the last one shifts them.
    const std::string id = "e" + std::to_string(i++);
    ASSERT_TRUE(lib->conn.execute(
        "INSERT INTO events (id, name, config_json, created_at, updated_at) VALUES (?1, 'n', ?2, 't', 't')", id,
        c.config));
    auto d = get_event_discipline(*lib, id);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, c.expected) << c.config;
  }
  EXPECT_TRUE(*get_collapse_flag(*lib, "e7"));
  EXPECT_FALSE(*get_collapse_flag(*lib, "e0"));

  ASSERT_TRUE(lib->conn.exec(
      "INSERT INTO riders (event_id, grouping_key, name) VALUES ('e7', '12', 'a'), ('e7', '7', 'b'), ('e7', '7A', 'c')"));
  auto rules = load_number_rules(*lib, "e7");
  ASSERT_TRUE(rules);
  // The keys iterate in text order, which puts 12 before 7.
  EXPECT_EQ(std::vector<std::string>(rules->rider_keys.begin(), rules->rider_keys.end()),
            (std::vector<std::string>{"12", "7", "7A"}));
  EXPECT_EQ(rules->discipline, Discipline::Aviation);
  EXPECT_TRUE(rules->collapse_leading_zeros);

  // A missing event is an error in these three calls, unlike a bad config, which gives defaults.
  for (auto r : {get_event_discipline(*lib, "nope").error(), get_collapse_flag(*lib, "nope").error(),
                 load_number_rules(*lib, "nope").error()})
    EXPECT_EQ(r.kind, AppErrorKind::EventNotFound);
}

// By default there are no riders and no collapsing, so a case shows what the discipline alone
// decides.
NumberRules rules_of(Discipline d, std::set<std::string> riders = {}, bool collapse = false) {
  return NumberRules{std::move(riders), d, collapse};
}

// A registered rider overrides the discipline's refusals: Moto refuses 1999 and 1250 until a rider
// has them, and Aviation does the same with A12. The limits differ too: 12345 is too long for Moto
// but fine for Running, and 1000 is refused for Moto but taken for Auto.
TEST(Policy, AcceptsNumberByDiscipline) {
  struct Case {
    NumberRules rules;
    std::vector<std::string> accepted, refused;
  } cases[] = {
      {rules_of(Discipline::Moto, {"12", "1999"}),
       {"1999", "12", "123", "A123", "123A"},
       {"1998", "2024", "12345", "AB12"}},
      {rules_of(Discipline::Moto), {"1001", "1150"}, {"1000", "1250", "1300"}},
      {rules_of(Discipline::Moto, {"1250"}), {"1250"}, {"1000"}},
      {rules_of(Discipline::Auto), {"1000", "1250"}, {"2019"}},
      {rules_of(Discipline::Running), {"12345", "1000", "A12345"}, {"123456", "2019"}},
      {rules_of(Discipline::Running, {"2019"}), {"2019"}, {}},
      {rules_of(Discipline::Aviation),
       {"N123", "1234", "IABCD", "ABCD", "N1", "DEABC12"},
       {"A12", "12345678", "ABC", "ABCDEFGH", "", "2019"}},
      {rules_of(Discipline::Aviation, {"A12"}), {"A12"}, {"B12"}},
      // Registered forms never begin with 0, so collapsing does not matter for them.
      {rules_of(Discipline::Moto, {"1999"}, true), {"1999"}, {"2000"}},
  };
  for (const auto& c : cases) {
    for (const auto& t : c.accepted)
      EXPECT_TRUE(accepts_number(c.rules, t)) << discipline_name(c.rules.discipline) << " " << t;
    for (const auto& t : c.refused)
      EXPECT_FALSE(accepts_number(c.rules, t)) << discipline_name(c.rules.discipline) << " " << t;
  }
}

TEST(Policy, CandidatesFromReaderTexts) {
  const auto moto = rules_of(Discipline::Moto);
  // Duplicates are removed after cleaning, so " 12 " merges into 12; the order of first appearance
  // is kept, and 007 keeps its zeros.
  EXPECT_EQ(filter_candidate_numbers(moto, {"12", " 12 ", "1 2", "x", "007", "12"}),
            (std::vector<std::string>{"12", "007"}));
  const auto aviation = rules_of(Discipline::Aviation);
  // accepts_number takes IABCD, yet here it passes only when read with its hyphen. The decision
  // therefore needs the raw text, because normalising removes the hyphen.
  EXPECT_EQ(normalize_candidate(aviation, "IABCD"), std::nullopt);
  EXPECT_EQ(normalize_candidate(aviation, "I-ABCD"), "IABCD");
  EXPECT_EQ(normalize_candidate(aviation, "n-123"), "N123");
  EXPECT_EQ(normalize_candidate(moto, "a-12"), "A12");
  EXPECT_EQ(normalize_candidate(moto, "2024"), std::nullopt);
}

// Typed numbers skip refusals meant for reader texts: 1998 passes for Moto with no rider
// registered. The result is a pair of display text and grouping key, so " 007 " with collapse
// gives 007 and 7.
TEST(Policy, ValidateTypedNumber) {
  auto ok = validate_typed_number(rules_of(Discipline::Moto), "1998");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, "1998");
  auto zeros = validate_typed_number(rules_of(Discipline::Moto, {}, true), " 007 ");
  ASSERT_TRUE(zeros);
  EXPECT_EQ(*zeros, (std::pair<std::string, std::string>{"007", "7"}));
  EXPECT_TRUE(validate_typed_number(rules_of(Discipline::Moto), "1000"));    // engine sizes typed are fine
  EXPECT_TRUE(validate_typed_number(rules_of(Discipline::Aviation), "A12"));  // short forms too
  EXPECT_TRUE(validate_typed_number(rules_of(Discipline::Aviation), "i-abcd"));
  EXPECT_TRUE(validate_typed_number(rules_of(Discipline::Cycling), "12345"));

  struct Bad {
    Discipline d;
    std::string typed;
  } bad[] = {{Discipline::Moto, "12 345"}, {Discipline::Running, "123456"}, {Discipline::Aviation, "ABC"},
             {Discipline::Aviation, "ABCDEFGH"}, {Discipline::Kart, ""}};
  for (const auto& b : bad) {
    auto r = validate_typed_number(rules_of(b.d), b.typed);
    ASSERT_FALSE(r) << b.typed;
    EXPECT_EQ(r.error().kind, AppErrorKind::InvalidManualNumber);
    EXPECT_EQ(r.error().text, b.typed);  // as typed, not normalised
    EXPECT_EQ(r.error().discipline, b.d);
    EXPECT_EQ(describe_app_error(r.error()), "invalid manual number: " + b.typed);
  }
}

// An unknown name gives nullopt here, so a caller can tell it from a real Moto;
// discipline_from_config is the step that turns it into Moto. Trimming covers the no-break space
// as well.
TEST(Policy, ParseDisciplineAndPolicyVersion) {
  EXPECT_EQ(parse_discipline("  Aviation \u00A0"), Discipline::Aviation);
  EXPECT_EQ(parse_discipline("MOTO"), Discipline::Moto);
  EXPECT_EQ(parse_discipline("gymnastics"), Discipline::Gymnastics);
  EXPECT_EQ(parse_discipline("bmx"), std::nullopt);
  EXPECT_EQ(parse_discipline(""), std::nullopt);
  EXPECT_EQ(discipline_from_config(R"({"discipline":"bmx"})"), Discipline::Moto);
  // The version strings are pinned in full, so changing one in the policy means changing it here.
  // The Moto string starts with "motorcycle", not with the discipline's name.
  EXPECT_EQ(policy_version(Discipline::Moto), "motorcycle-v1-2026-10-22");
  EXPECT_EQ(policy_version(Discipline::Gymnastics), "gymnastics-v1-2026-11-12");
  EXPECT_EQ(policy_version(Discipline::Running), "running-v1-2026-11-12");
}

}  // namespace
}  // namespace pellix
