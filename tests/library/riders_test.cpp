/*
 * Checks how rider names, photo counts, photo lists and covers are read and written for an event.
 * The tests seed photos, numbers, files and thumbnails straight into a temporary library, call the
 * queries and compare the results or the stored rows. Two distinctions run through them: a
 * confirmed number counts where a review candidate does not, and the grouping key identifies a
 * rider while the display text keeps its own spelling. set_rider_cover stores a choice, which
 * pick_rider_covers later weighs against the other photos.
 */
#include <gtest/gtest.h>

#include "library/riders.h"
#include "support/seed.h"

namespace pellix {
namespace {

using test::NumberSeed;
using test::PhotoSeed;
using Riders = std::map<std::string, Rider>;

// The event collapses leading zeros, which the " 07 " lookup for the event relies on. The members
// are initialised in this order: lib refers into tmp, and event is inserted through lib.
class RiderQueries : public ::testing::Test {
 protected:
  test::TempLibrary tmp;
  Library& lib = tmp.lib();
  std::string event = test::insert_event_with(lib, "moto", true);
};

// Blanking a name deletes the row only when no team or class is left: 2 disappears, while 1 and 3
// stay with an empty name. U+3000 is the ideographic space, so trimming goes beyond ASCII. The key
// is not normalised here, so "007" gets a row of its own even though the event collapses zeros.
TEST_F(RiderQueries, SetNameTrimsCutsAndBlanks) {
  test::insert_rider(lib, event, "1", "Con squadra", "Team A");
  test::insert_rider(lib, event, "2", "Solo nome");
  test::insert_rider(lib, event, "3", "Con classe", std::nullopt, "MX1");
  test::insert_rider(lib, event, "4", "Vecchio", "Team B", "MX2");
  const std::string long_name(125, 'x');

  ASSERT_TRUE(set_rider_name(lib, event, "1", " \t "));
  ASSERT_TRUE(set_rider_name(lib, event, "2", "\u3000"));
  ASSERT_TRUE(set_rider_name(lib, event, "3", ""));
  ASSERT_TRUE(set_rider_name(lib, event, "4", "  Nuovo  "));
  ASSERT_TRUE(set_rider_name(lib, event, "5", "   "));  // no row stays none
  ASSERT_TRUE(set_rider_name(lib, event, "007", long_name));  // the key as given
  EXPECT_EQ(test::check(load_riders(lib, event)),
            (Riders{{"007", {std::string(120, 'x'), {}, {}}},
                    {"1", {"", "Team A", {}}},
                    {"3", {"", {}, "MX1"}},
                    {"4", {"Nuovo", "Team B", "MX2"}}}));
  EXPECT_TRUE(test::check(load_riders(lib, test::insert_event(lib))).empty());
}

// Counts are kept per key and display text, so "07" and "7" give two rows under key 7. Number keys
// come first in numeric order and then letters: 7, 12, 100, B, where plain text order would put
// 100 ahead of 12. Number 12 is on three photos but one is hidden, which leaves 2 and removes A1
// altogether.
TEST_F(RiderQueries, CountsFollowTheRiderOrder) {
  auto photo = [&](std::vector<std::string> confirmed, bool hidden = false, std::vector<std::string> review = {}) {
    const auto id = test::insert_photo(lib, event, PhotoSeed{.hidden = hidden});
    for (const auto& n : confirmed) test::insert_number(lib, id, NumberSeed{.display = n, .key = n == "07" ? "7" : n});
    for (const auto& n : review) test::insert_number(lib, id, NumberSeed{.display = n, .state = "review"});
    return id;
  };
  photo({"100"});
  photo({"12", "7"});
  photo({"12"});
  photo({"07"});
  photo({"12", "A1"}, true);  // hidden: left out
  photo({}, false, {"5"});     // candidates do not count
  photo({"B"});
  const std::vector<RiderCount> want = {
      {"7", "07", 1}, {"7", "7", 1}, {"12", "12", 2}, {"100", "100", 1}, {"B", "B", 1}};
  EXPECT_EQ(test::check(count_rider_photos(lib, event)), want);
}

// Three of the six photos qualify: the hidden one, the one without files and the mere candidate
// drop out. Placed photos come first by position, 1 before 3, then the unplaced one.
TEST_F(RiderQueries, PhotosOfOneRider) {
  const auto later = test::insert_photo(lib, event);
  const auto placed = test::insert_photo(lib, event, PhotoSeed{.sort_order = 3});
  const auto hidden = test::insert_photo(lib, event, PhotoSeed{.hidden = true});
  const auto no_files = test::insert_photo(lib, event);
  const auto candidate = test::insert_photo(lib, event);
  const auto first_placed = test::insert_photo(lib, event, PhotoSeed{.sort_order = 1});
  for (const auto& id : {later, placed, hidden, no_files, first_placed})
    test::insert_number(lib, id, NumberSeed{.display = id == placed ? "07" : "7", .key = "7"});
  test::insert_number(lib, candidate, NumberSeed{.display = "7", .state = "review"});
  for (const auto& id : {later, placed, hidden, candidate, first_placed}) {
    test::insert_file(lib, id, {.path = "/p/" + id + "/z.jpg"});
    // The sibling is inserted second but its path sorts first, and that is the file the list
    // shows.
    test::insert_file(lib, id, {.path = "/p/" + id + "/a.CR3", .role = "sibling"});
  }
  const std::vector<RiderPhoto> want = {{first_placed, "/p/" + first_placed + "/a.CR3", "7"},
                                        {placed, "/p/" + placed + "/a.CR3", "07"},
                                        {later, "/p/" + later + "/a.CR3", "7"}};
  EXPECT_EQ(test::check(list_rider_photos(lib, event, " 07 ", true)), want);
  EXPECT_EQ(test::check(list_rider_photos_for_event(lib, event, " 07 ")), want);
  // Without collapsing, the key no longer becomes "7". The photo displayed as "07" does not match
  // either, because the lookup goes by key.
  EXPECT_TRUE(test::check(list_rider_photos(lib, event, " 07 ", false)).empty());
  auto missing = list_rider_photos_for_event(lib, "no-such-event", "7");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::EventNotFound);
}

TEST_F(RiderQueries, CoverNeedsTheConfirmedNumber) {
  const auto a = test::insert_photo(lib, event);
  const auto b = test::insert_photo(lib, event, PhotoSeed{.hidden = true});
  const auto c = test::insert_photo(lib, event);
  test::insert_number(lib, a, {.display = "7"});
  test::insert_number(lib, b, {.display = "7"});
  test::insert_number(lib, c, {.display = "7", .state = "review"});
  test::insert_number(lib, c, {.display = "8"});
  auto cover = [&] { return test::text(lib, "SELECT asset_id FROM covers WHERE event_id = ?1 AND grouping_key = '7'", event); };

  ASSERT_TRUE(set_rider_cover(lib, event, "7", a));
  EXPECT_EQ(cover(), a);
  ASSERT_TRUE(set_rider_cover(lib, event, "7", b));  // hidden photos may be chosen
  EXPECT_EQ(cover(), b);
  // The refusals: c has 7 only as a candidate, "07" is not normalised to 7, a has no 8, and the
  // last photo does not exist. All give the same message and leave cover b in place.
  for (const auto& [key, photo] : std::vector<std::pair<std::string, std::string>>{
           {"7", c}, {"07", a}, {"8", a}, {"7", "no-such-photo"}}) {
    auto r = set_rider_cover(lib, event, key, photo);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().kind, AppErrorKind::Message);
    EXPECT_EQ(r.error().text, "Questa foto non ha quel numero confermato.");
    EXPECT_EQ(cover(), b);
  }
}

// A chosen cover outweighs both a single number and sharpness, and a single number outweighs
// sharpness. Hidden photos and those without a thumbnail are out of the running, even when chosen.
// Apart from the import order case and the two without a cover, the winner is not the first photo
// inserted, so insertion order alone cannot pass.
TEST_F(RiderQueries, PickCoversByTheRanking) {
  // The defaults describe a visible photo with a thumbnail and 7 as its only number, so a case
  // names just what differs.
  struct Photo {
    std::vector<std::string> confirmed = {"7"};
    std::vector<std::string> review = {};
    std::optional<std::string> scene = {};
    std::optional<double> sharpness = {};
    std::optional<std::int64_t> sort_order = {};
    bool hidden = false;
    bool thumb = true;
    bool chosen = false;
  };
  struct Case {
    const char* label;
    std::vector<Photo> photos;
    int winner;  // index into photos; -1: no cover for key 7
  };
  const Case cases[] = {
      {"chosen cover beats a sharper solo photo",
       {{.sharpness = 90.0}, {.confirmed = {"7", "8"}, .sharpness = 10.0, .chosen = true}}, 1},
      {"solo beats a group", {{.confirmed = {"7", "8"}, .sharpness = 90.0}, {.sharpness = 10.0}}, 1},
      {"no candidates beats candidates", {{.review = {"9"}}, {}}, 1},
      {"race before people before pack", {{.scene = "pack"}, {.scene = "people"}, {.scene = "race"}}, 2},
      {"people before pack", {{.scene = "pack"}, {.scene = "people"}}, 1},
      {"unknown scene counts as race", {{.scene = "people"}, {.scene = "other"}}, 1},
      {"measured before unmeasured", {{}, {.sharpness = 0.5}}, 1},
      {"sharper first", {{.sharpness = 20.0}, {.sharpness = 40.0}, {.sharpness = 30.0}}, 1},
      {"placed before unplaced", {{}, {.sort_order = 9}}, 1},
      {"lower position first", {{.sort_order = 5}, {.sort_order = 2}}, 1},
      {"import order last", {{}, {}}, 0},
      {"hidden chosen cover ignored", {{.hidden = true, .chosen = true}, {.confirmed = {"7", "8"}}}, 1},
      {"chosen cover without thumbnail ignored", {{.thumb = false, .chosen = true}, {.scene = "pack"}}, 1},
      {"no thumbnail, no cover", {{.thumb = false}, {.thumb = false}}, -1},
      {"candidates only, no cover", {{.confirmed = {}, .review = {"7"}}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto e = test::insert_event(lib);
    std::vector<std::string> ids;
    for (const auto& p : c.photos) {
      PhotoSeed seed{.hidden = p.hidden, .sort_order = p.sort_order, .scene = p.scene};
      // Sharpness alone is enough for the ranking, so the other figures are left out of the JSON.
      if (p.sharpness) seed.quality_json = R"({"sharpness":)" + std::to_string(*p.sharpness) + "}";
      const auto id = test::insert_photo(lib, e, seed);
      for (const auto& n : p.confirmed) test::insert_number(lib, id, {.display = n});
      for (const auto& n : p.review) test::insert_number(lib, id, {.display = n, .state = "review"});
      if (p.thumb) test::insert_thumb(lib, id, false);
      if (p.chosen) test::insert_cover(lib, e, "7", id);
      ids.push_back(id);
    }
    const auto covers = test::check(pick_rider_covers(lib, e));
    if (c.winner < 0) {
      EXPECT_FALSE(covers.contains("7"));
    } else {
      ASSERT_TRUE(covers.contains("7"));
      EXPECT_EQ(covers.at("7"), ids[c.winner]);
    }
  }
}

// Ranking runs per key: the pair photo loses key 8 to the solo one but still covers 7, where it
// has no rival. An unknown event gives an empty map here, not the EventNotFound error of
// list_rider_photos_for_event.
TEST_F(RiderQueries, PickCoversGivesOneEntryPerKey) {
  const auto solo8 = test::insert_photo(lib, event);
  const auto pair = test::insert_photo(lib, event);
  test::insert_number(lib, solo8, {.display = "8"});
  test::insert_number(lib, pair, {.display = "7"});
  test::insert_number(lib, pair, {.display = "8"});
  for (const auto& id : {solo8, pair}) test::insert_thumb(lib, id, false);
  EXPECT_EQ(test::check(pick_rider_covers(lib, event)),
            (std::map<std::string, std::string>{{"7", pair}, {"8", solo8}}));
  EXPECT_TRUE(test::check(pick_rider_covers(lib, "no-such-event")).empty());
}

}  // namespace
}  // namespace pellix
