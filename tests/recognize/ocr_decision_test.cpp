/*
 * Table tests for the step that turns OCR candidates into a recognition result, and for the box
 * overlap check its rules lean on. Each row hands decide_ocr_result a list of candidates with
 * text, confidence, box and flags, and states the status and the two lists that must come back.
 * Small helpers build the candidates and flatten the result lists into short strings, so texts,
 * scores, the competitive mark and the order are compared in one go. No image is read and no
 * program runs, so a failure here points at the rules themselves.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "recognize/tesseract.h"

namespace pellix {
namespace {

// With every flag false by default, a row names just what it departs from. Designated initializers
// must follow the declaration order, so moving a field here stops the rows from compiling.
struct Flags {
  bool bright = false, edge = false, agreed = false, clutter = false;
};

// Candidates left at the default box lie on exactly the same spot, so a row that needs two
// separate numbers gives at least one of them its own box.
OcrCandidate cand(std::string text, float conf, Flags f, OcrBox box = {100, 100, 40, 20}) {
  OcrCandidate c;
  c.text = std::move(text);
  c.box = box;
  c.confidence = conf;
  c.on_bright = f.bright;
  c.near_edge = f.edge;
  c.agreed = f.agreed;
  c.edge_clutter = f.clutter;
  return c;
}

// "text:score:c" (competitive) or "text:score" per item.
std::string items(const std::vector<NumberItem>& v) {
  std::string s;
  for (const auto& i : v) {
    if (!s.empty()) s += ' ';
    s += i.text + ":" + std::to_string(i.score) + (i.competitive ? ":c" : "");
    // The flattened string has no place for raw_text, so it is compared here for each item; a
    // mismatch fails the running test but lets it go on.
    EXPECT_EQ(i.raw_text, i.text);
  }
  return s;
}

constexpr Flags kPlate{.bright = true, .agreed = true};  // a region read alike by both passes
constexpr Flags kDark{.agreed = true};                    // an agreed word on a dark ground

TEST(OcrDecision, CasesFromTheRules) {
  // Base box for the two overlap rows. Against it, a box starting at x 7 sends both clear numbers
  // to review, while one starting at x 8 lets both be confirmed.
  const OcrBox a{0, 0, 10, 10};
  struct Case {
    const char* name;
    Discipline discipline;
    std::vector<OcrCandidate> in;
    RecognitionStatus status;
    // Both strings follow the order of the result lists, so sorting is tested too: by falling
    // score, then by text as characters, which puts 40 before 9. A confirmed row expects an empty
    // review even when weaker numbers were present: 9 at 90 makes 40 and 8, both at 55, disappear.
    std::string accepted, review;
  } cases[] = {
      {"plate read alike is clear at 90", Discipline::Moto, {cand("12", 90, kPlate)},
       RecognitionStatus::Confirmed, "12:90:c", ""},
      {"disagreeing passes: 68 capped to 55", Discipline::Moto, {cand("12", 45, {.bright = true})},
       RecognitionStatus::ReviewRequired, "", "12:55"},
      {"disagreeing passes near the border: 53", Discipline::Moto, {cand("12", 45, {.bright = true, .edge = true})},
       RecognitionStatus::ReviewRequired, "", "12:53"},
      {"weak at 45 is dropped", Discipline::Moto, {cand("12", 30, {})}, RecognitionStatus::Unknown, "", ""},
      {"clear beside a strong 65", Discipline::Moto, {cand("34", 70, kDark), cand("12", 90, kPlate, {500, 0, 40, 20})},
       RecognitionStatus::ReviewRequired, "", "12:90:c 34:65:c"},
      {"two clear at IoU exactly 0.15", Discipline::Moto,
       {cand("12", 90, kPlate, a), cand("34", 90, kPlate, {7, 0, 13, 10})}, RecognitionStatus::ReviewRequired, "",
       "12:90:c 34:90:c"},
      {"two clear below IoU 0.15", Discipline::Moto,
       {cand("34", 90, kPlate, a), cand("12", 90, kPlate, {8, 0, 13, 10})}, RecognitionStatus::Confirmed,
       "12:90:c 34:90:c", ""},
      {"moto 125 on dark is weak", Discipline::Moto, {cand("125", 90, kDark)}, RecognitionStatus::ReviewRequired, "",
       "125:55"},
      {"moto 125 on light is clear", Discipline::Moto, {cand("125", 90, kPlate)}, RecognitionStatus::Confirmed,
       "125:90:c", ""},
      {"125 on dark outside moto", Discipline::Cycling, {cand("125", 90, kDark)}, RecognitionStatus::Confirmed,
       "125:75:c", ""},
      {"single character, light, agreed, c 85", Discipline::Moto, {cand("7", 85, kPlate)},
       RecognitionStatus::Confirmed, "7:90:c", ""},
      {"single character at c 70", Discipline::Moto, {cand("7", 70, kPlate)}, RecognitionStatus::ReviewRequired, "",
       "7:55"},
      {"single character on dark", Discipline::Moto, {cand("7", 90, kDark)}, RecognitionStatus::ReviewRequired, "",
       "7:55"},
      {"uncertain forms 12O and I123; A12 is not", Discipline::Moto,
       {cand("12O", 90, kPlate), cand("I123", 90, kPlate, {300, 0, 40, 20}), cand("A12", 90, kPlate, {600, 0, 40, 20})},
       RecognitionStatus::Confirmed, "A12:90:c", ""},
      {"edge clutter and refused texts are skipped", Discipline::Moto,
       {cand("12", 90, {.agreed = true, .clutter = true}), cand("12345", 90, kPlate), cand("ABC", 90, kPlate)},
       RecognitionStatus::Unknown, "", ""},
      {"near-edge word: base score alone", Discipline::Moto,
       {cand("12", 65, {.edge = true, .agreed = true}), cand("34", 55, {.edge = true, .agreed = true})},
       RecognitionStatus::ReviewRequired, "", "12:50"},
      {"NaN confidence counts as low", Discipline::Moto, {cand("12", std::nanf(""), kPlate)},
       RecognitionStatus::ReviewRequired, "", "12:60:c"},
      {"equal strong score makes a weak entry strong", Discipline::Moto,
       {cand("12", 45, {.bright = true, .edge = true}), cand("12", 45, kDark)}, RecognitionStatus::ReviewRequired,
       "", "12:53:c"},
      {"higher score replaces, ties sort by text", Discipline::Moto,
       {cand("9", 45, {.bright = true}), cand("40", 45, {.bright = true}), cand("9", 85, kPlate),
        cand("8", 45, {.bright = true})},
       RecognitionStatus::Confirmed, "9:90:c", ""},
      {"weak entries sorted by score then text", Discipline::Moto,
       {cand("9", 45, {.bright = true}), cand("40", 45, {.bright = true}), cand("33", 45, {.bright = true, .edge = true})},
       RecognitionStatus::ReviewRequired, "", "40:55 9:55 33:53"},
      {"nothing at all", Discipline::Moto, {}, RecognitionStatus::Unknown, "", ""},
  };
  for (const auto& c : cases) {
    // Fresh rules for each row keep one row's discipline from reaching the next; the other fields
    // stay at their defaults.
    NumberRules rules;
    rules.discipline = c.discipline;
    const RecognitionResult r = decide_ocr_result(c.in, "tesseract 5.3.0", rules);
    // These are EXPECT checks tagged with the row name, so one wrong row neither hides the others
    // nor leaves its origin unclear.
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(items(r.accepted), c.accepted) << c.name;
    EXPECT_EQ(items(r.review), c.review) << c.name;
    EXPECT_EQ(r.engine_version, "tesseract 5.3.0") << c.name;
    EXPECT_FALSE(r.scene.has_value()) << c.name;
  }
}

// The limit of 0.15 is inclusive. Boxes 10 and 13 wide sharing 3 columns of height 10 give 30 /
// (100 + 130 - 30) = 0.15, which overlaps; sharing 2 columns gives 20 / 210, about 0.095, which
// does not.
TEST(OcrDecision, BoxesOverlapByIntersectionOverUnion) {
  EXPECT_TRUE(ocr_boxes_overlap({0, 0, 10, 10}, {7, 0, 13, 10}));    // 30 / 200
  EXPECT_FALSE(ocr_boxes_overlap({0, 0, 10, 10}, {8, 0, 13, 10}));   // 20 / 210
  EXPECT_FALSE(ocr_boxes_overlap({0, 0, 10, 10}, {10, 0, 10, 10}));  // touching
  // Two empty boxes have a union of zero, so the ratio is undefined; the answer has to be false.
  EXPECT_FALSE(ocr_boxes_overlap({0, 0, 0, 0}, {0, 0, 0, 0}));
}

}  // namespace
}  // namespace pellix
