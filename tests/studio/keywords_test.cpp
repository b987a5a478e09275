/*
 * Runs write_event_keywords on a temporary library and reads back the .xmp files it leaves beside
 * the photos. A test seeds riders, photos and numbers, starts the job, then compares three
 * results: the returned report, the sidecar bytes and the progress calls gathered by the fixture.
 * Expected bytes mostly come from XmpSidecar::content, so what is fixed here is the choice and
 * order of keywords, not the file format.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "base/util.h"
#include "studio/xmp.h"
#include "support/image_fixtures.h"
#include "support/seed.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::check;
using test::TempLibrary;

// Member order matters: lib refers into t, and event is inserted through lib, so t has to be built
// first.
struct Keywords : ::testing::Test {
  TempLibrary t;
  Library& lib = t.lib();
  std::string event = test::insert_event_with(lib, "moto", true);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  JobProgress progress = [this](std::uint64_t d, std::uint64_t n) { calls.emplace_back(d, n); };

  // Adds one photo with a file per name, both on disk and in the library, so several names make
  // one photo with several files.
  std::string photo(const std::vector<std::string>& names, const std::vector<std::string>& numbers,
                    test::PhotoSeed seed = {}) {
    const auto id = test::insert_photo(lib, event, seed);
    for (const auto& name : names) {
      test::write_bytes(t.dir() / name, "photo bytes");
      test::insert_file(lib, id, {.path = (t.dir() / name).string()});
    }
    for (const auto& n : numbers) test::insert_number(lib, id, {.display = n});
    return id;
  }
  // The placeholder for an absent file makes a failed comparison show "<missing>" instead of
  // ending the test.
  std::string sidecar(const std::string& name) { return read_file(t.dir() / name).value_or("<missing>"); }
};

TEST_F(Keywords, KeywordListsFromNumbersAndRiders) {
  test::insert_rider(lib, event, "7", "Nina", std::string("Team Rosso"));
  test::insert_rider(lib, event, "12", "", std::string("Blu & Co"), std::string("MX2"));
  // The last two texts repeat the number and the name. Repeats are dropped, so IMG_3 gets just
  // "30" and "Rossi".
  test::insert_rider(lib, event, "30", "Rossi", std::string("30"), std::string("Rossi"));
  photo({"a/IMG_1.jpg"}, {"7"});
  // Rider 12 has an empty name, which adds no keyword. No rider has 99, so that number stands
  // alone after the texts of 12.
  photo({"a/IMG_2.jpg"}, {"12", "99"});
  photo({"a/IMG_3.jpg"}, {"30"});
  // 07 and 7 lead to one rider (leading zeros collapsed): its texts appear once.
  const auto both = test::insert_photo(lib, event);
  test::write_bytes(t.dir() / "a/IMG_4.jpg", "x");
  test::insert_file(lib, both, {.path = (t.dir() / "a/IMG_4.jpg").string()});
  test::insert_number(lib, both, {.display = "07", .key = std::string("07")});
  test::insert_number(lib, both, {.display = "7"});

  const auto report = check(write_event_keywords(lib, event, progress));
  EXPECT_EQ(report.written, 4u);
  EXPECT_EQ(report.skipped, 0u);
  EXPECT_TRUE(report.errors.empty());
  EXPECT_EQ(sidecar("a/IMG_1.xmp"), XmpSidecar::content({"7", "Nina", "Team Rosso"}));
  EXPECT_EQ(sidecar("a/IMG_2.xmp"), XmpSidecar::content({"12", "Blu & Co", "MX2", "99"}));
  EXPECT_EQ(sidecar("a/IMG_3.xmp"), XmpSidecar::content({"30", "Rossi"}));
  // "07" and "7" both stay because they differ as text. The rider's texts follow the first of
  // them.
  EXPECT_EQ(sidecar("a/IMG_4.xmp"), XmpSidecar::content({"07", "Nina", "Team Rosso", "7"}));
  // The comparisons above use content() on both sides and would miss lost escaping, so the escaped
  // text is also checked literally.
  EXPECT_NE(sidecar("a/IMG_2.xmp").find("<rdf:li>Blu &amp; Co</rdf:li>"), std::string::npos);
}

TEST_F(Keywords, WhichPhotosGetSidecars) {
  const auto pair = photo({"IMG_0001.CR2", "IMG_0001.JPG"}, {"5"});  // one sidecar for both
  photo({"hidden.jpg"}, {"5"}, {.hidden = true});
  photo({"none.jpg"}, {});
  test::write_bytes(t.dir() / "none.xmp", "kept");
  const auto gone = test::insert_photo(lib, event);
  // Recorded in the library but never written to disk, so this photo has no file to put a sidecar
  // beside.
  test::insert_file(lib, gone, {.path = (t.dir() / "gone.jpg").string()});
  test::insert_number(lib, gone, {.display = "5"});

  const auto report = check(write_event_keywords(lib, event, progress));
  EXPECT_EQ(report.written, 1u);
  EXPECT_EQ(sidecar("IMG_0001.xmp"), XmpSidecar::content({"5"}));
  EXPECT_EQ(sidecar("none.xmp"), "kept");
  EXPECT_FALSE(fs::exists(t.dir() / "hidden.xmp"));
  EXPECT_FALSE(fs::exists(t.dir() / "gone.xmp"));
  // The total is 1: the hidden photo, the one without numbers and the one without a file are not
  // counted. The first call comes before any work is done.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 1}}));

  // A re-run with other numbers replaces ours whole.
  test::exec(lib, "DELETE FROM asset_numbers WHERE asset_id = ?1", pair);
  test::insert_number(lib, pair, {.display = "8"});
  // A null progress callback is accepted. The old sidecar carries our mark, so 8 takes the place
  // of 5 instead of joining it.
  EXPECT_EQ(check(write_event_keywords(lib, event, nullptr)).written, 1u);
  EXPECT_EQ(sidecar("IMG_0001.xmp"), XmpSidecar::content({"8"}));
}

TEST_F(Keywords, SkippedErrorsAndPathOrder) {
  // Inserted out of path order on purpose, so that errors listed as a, then z cannot come from
  // insertion order.
  photo({"z/IMG_1.jpg"}, {"1"});
  photo({"m/IMG_2.jpg"}, {"2"});
  photo({"a/IMG_3.jpg"}, {"3"});
  photo({"b/IMG_4.jpg"}, {"4"});
  photo({"c/IMG_5.jpg"}, {"5"});
  fs::create_directory(t.dir() / "z/IMG_1.xmp");
  fs::create_directory(t.dir() / "a/IMG_3.xmp");
  test::write_bytes(t.dir() / "m/IMG_2.xmp", "<x:xmpmeta>someone else's</x:xmpmeta>");
  // The mark is present, but C3 needs a continuation byte after it and 28 is not one. The file
  // therefore counts as someone else's and is skipped.
  test::write_bytes(t.dir() / "b/IMG_4.xmp", "xmp:CreatorTool=\"Pellix\" \xC3\x28");  // not UTF-8

  const auto report = check(write_event_keywords(lib, event, progress));
  EXPECT_EQ(report.written, 1u);
  EXPECT_EQ(report.skipped, 2u);
  const std::string a = (t.dir() / "a").string(), z = (t.dir() / "z").string();
  EXPECT_EQ(report.errors, (std::vector<std::string>{a + "/IMG_3.jpg: not a plain file: " + a + "/IMG_3.xmp",
                                                     z + "/IMG_1.jpg: not a plain file: " + z + "/IMG_1.xmp"}));
  EXPECT_EQ(sidecar("m/IMG_2.xmp"), "<x:xmpmeta>someone else's</x:xmpmeta>");
  EXPECT_EQ(sidecar("c/IMG_5.xmp"), XmpSidecar::content({"5"}));
  // One starting call plus one for each of the five photos: skipped and failed ones move the
  // progress on too.
  EXPECT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
}

TEST_F(Keywords, EmptyAndUnknownEvents) {
  const auto report = check(write_event_keywords(lib, test::insert_event(lib), progress));
  EXPECT_EQ(report.written + report.skipped + report.errors.size(), 0u);
  // An event without photos still reports once, with a total of zero, whereas an unknown event is
  // an error.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
  auto missing = write_event_keywords(lib, "no-such-event", progress);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::EventNotFound);
}

}  // namespace
}  // namespace pellix
