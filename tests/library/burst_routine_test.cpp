/*
 * Checks how a number seen on two photos of a burst is passed on to the photos between them. The
 * pure tests feed walk_burst_runs a time-ordered list of classified photos and compare the index
 * and key pairs it returns, and feed classify_burst_photo the counts that decide a photo's class.
 * The database tests seed an event, run propagate_burst_numbers and read the stored numbers back,
 * covering what the walk does not see: hidden photos, unreadable times, earlier routine rows and
 * the event's discipline.
 */
#include "library/burst_routine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/seed.h"

namespace pellix {
namespace {

using test::NumberRow;
using test::NumberSeed;
using test::PhotoSeed;

// Seconds are cut to whole milliseconds. The 20.001 s case writes its 25001 directly, so that no
// rounding of a double can touch the limit.
BurstPhoto known(double s, std::string key) {
  return {static_cast<std::int64_t>(s * 1000), {BurstClass::Known, std::move(key)}};
}
BurstPhoto free_at(double s) { return {static_cast<std::int64_t>(s * 1000), {BurstClass::Free, {}}}; }
BurstPhoto blocked(double s) { return {static_cast<std::int64_t>(s * 1000), {BurstClass::Blocked, {}}}; }
BurstPhoto ambiguous(double s) { return {static_cast<std::int64_t>(s * 1000), {BurstClass::Ambiguous, {}}}; }

// Pauses are measured between neighbours, not from the anchor, so a run may last longer than 20 s:
// in the bridging case 0, 5, 20 and 35 s are 5, 15 and 15 s apart. The closing Known photo also
// anchors the next run, which is why the chained case yields both 1 and 3.
TEST(BurstWalk, RunsOfPhotos) {
  struct Case {
    const char* name;
    std::vector<BurstPhoto> photos;
    // Index in photos and the key it receives. In the two-key case the photo at index 3 lies
    // between a 7 and a 9 and gets nothing, while 5 and 6 lie between two 9s.
    std::vector<BurstAssignment> expected;
  } cases[] = {
      {"frees between two equal keys", {known(0, "7"), free_at(5), free_at(10), known(15, "7")}, {{1, "7"}, {2, "7"}}},
      {"pause of 21 s splits", {known(0, "7"), free_at(5), free_at(10), known(31, "7")}, {}},
      {"pause of exactly 20 s holds", {known(0, "7"), free_at(5), free_at(10), known(30, "7")}, {{1, "7"}, {2, "7"}}},
      {"pause of 20.001 s splits", {known(0, "7"), free_at(5), {25001, {BurstClass::Known, "7"}}}, {}},
      {"blocked photo passed over",
       {known(0, "7"), free_at(1), blocked(2), free_at(3), known(4, "7")},
       {{1, "7"}, {3, "7"}}},
      {"key change drops held", {known(0, "7"), free_at(1), known(2, "9"), free_at(3), known(4, "9")}, {{3, "9"}}},
      {"ambiguous clears anchor", {known(0, "7"), ambiguous(1), free_at(2), known(3, "7")}, {}},
      {"same time, nothing between", {known(0, "7"), known(0, "7")}, {}},
      {"unclosed run gives nothing", {known(0, "7"), free_at(1), free_at(2)}, {}},
      {"keys compare as bytes", {known(0, "7"), free_at(1), known(2, "07")}, {}},
      {"chained runs", {known(0, "7"), free_at(1), known(2, "7"), free_at(3), known(4, "7")}, {{1, "7"}, {3, "7"}}},
      {"two keys, runs close in order",
       {known(0, "7"), free_at(1), known(2, "7"), free_at(3), known(4, "9"), free_at(5), free_at(6), known(7, "9")},
       {{1, "7"}, {5, "9"}, {6, "9"}}},
      // A photo after a pause starts afresh: a Known one anchors, a Free one is not held.
      {"known after pause anchors", {known(0, "7"), known(30, "7"), free_at(35), known(40, "7")}, {{2, "7"}}},
      {"free after pause not held", {known(0, "7"), free_at(25), known(30, "7")}, {}},
      // The blocked photo's own time counts for the gap.
      {"blocked photo ends a run by its time", {known(0, "7"), free_at(5), blocked(30), known(35, "7")}, {}},
      {"blocked photo bridges pauses", {known(0, "7"), free_at(5), blocked(20), known(35, "7")}, {{1, "7"}}},
      {"free before any anchor ignored",
       {free_at(0), ambiguous(1), free_at(2), known(3, "7"), free_at(4), known(5, "7")},
       {{4, "7"}}},
      {"empty list", {}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(walk_burst_runs(c.photos), c.expected) << c.name;
}

TEST(BurstWalk, Classify) {
  struct Case {
    std::int64_t confirmed;
    // Empty when no number is confirmed. With two confirmed numbers it holds just one of them,
    // here "12", so the result is Ambiguous and carries no key.
    std::optional<std::string> min_key;
    // Confirmed and review numbers together; with none confirmed, a value above 0 blocks the
    // photo.
    std::int64_t all;
    // A locked photo with one confirmed number is still Known, but without numbers the lock makes
    // it Blocked instead of Free.
    std::int64_t lock;
    BurstPhotoClass expected;
  } cases[] = {
      {1, "7", 1, 0, {BurstClass::Known, "7"}},
      {1, "7", 3, 1, {BurstClass::Known, "7"}},  // locked, with review numbers too
      {2, "12", 2, 0, {BurstClass::Ambiguous, {}}},
      {0, std::nullopt, 1, 0, {BurstClass::Blocked, {}}},  // review number only
      {0, std::nullopt, 0, 1, {BurstClass::Blocked, {}}},  // locked, marked as without number
      {0, std::nullopt, 0, 0, {BurstClass::Free, {}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(classify_burst_photo(c.confirmed, c.min_key, c.all, c.lock), c.expected)
        << c.confirmed << " " << c.all << " " << c.lock;
}

// A capture time text ms milliseconds after 10:17:03.250 on a fixed day.
std::string at_ms(std::int64_t ms) {
  // Milliseconds since midnight of 1 May; ms = 0 gives 37,023,250. The parts below are cut from
  // this integer, so at_ms(20000) is exactly 10:17:23.250, and a sum past midnight moves on to the
  // next day.
  const std::int64_t t = 10 * 3600000LL + 17 * 60000LL + 3250 + ms;
  return fmt::format("2024-05-{:02}T{:02}:{:02}:{:02}.{:03}", 1 + t / 86400000, (t / 3600000) % 24, (t / 60000) % 60,
                     (t / 1000) % 60, t % 1000);
}

class BurstDb : public ::testing::Test {
 protected:
  test::TempLibrary tmp;
  // Members are initialised in the order they are declared: lib refers into tmp, and event is
  // inserted through lib.
  Library& lib = tmp.lib();
  std::string event = test::insert_event_with(lib, "gymnastics");

  std::string photo(std::int64_t ms, std::optional<std::string> number = std::nullopt, PhotoSeed seed = {}) {
    seed.captured_at = at_ms(ms);
    const std::string id = test::insert_photo(lib, event, seed);
    if (number) test::insert_number(lib, id, NumberSeed{.display = *number});
    return id;
  }
  std::int64_t routine_count() {
    return test::count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE event_id = ?1 AND origin = 'routine'", event);
  }
};

TEST_F(BurstDb, ExactTwentySecondsStayOneRunAndAMillisecondMoreSplits) {
  // Long chains at uneven clock times, so a floating-point gap test would fail
  // some of the exact 20 s steps.
  constexpr int kSteps = 40;
  std::vector<std::string> exact, longer;
  exact.push_back(photo(0, "7"));
  // 39 free photos between two anchors, 800 s from end to end, with each pause right at the limit.
  for (int i = 1; i < kSteps; ++i) exact.push_back(photo(i * 20'000LL));
  exact.push_back(photo(kSteps * 20'000LL, "7"));

  // An hour on, far past the end of the first chain at 800 s, so the two chains cannot join.
  const std::int64_t base = 3'600'000;
  longer.push_back(photo(base, "9"));
  // At 20,001 ms the run already ends at the first step, so no photo of this chain may get the 9.
  for (int i = 1; i < kSteps; ++i) longer.push_back(photo(base + i * 20'001LL));
  longer.push_back(photo(base + kSteps * 20'001LL, "9"));

  ASSERT_TRUE(propagate_burst_numbers(lib, event));
  for (int i = 1; i < kSteps; ++i) {
    EXPECT_EQ(test::numbers_of(lib, exact[i]), (std::vector<NumberRow>{{"7", "7", "routine", "confirmed", false}}))
        << "exact step " << i << " at " << at_ms(i * 20'000LL);
    EXPECT_TRUE(test::numbers_of(lib, longer[i]).empty()) << "longer step " << i;
  }
  // The count also catches numbers written to photos that the loop does not look at, such as the
  // anchors.
  EXPECT_EQ(routine_count(), kSteps - 1);
  EXPECT_EQ(test::count(lib,
                        "SELECT COUNT(*) FROM asset_numbers WHERE origin = 'routine' AND (result_id IS NOT NULL "
                        "OR locked_manual != 0)"),
            0);
}

TEST_F(BurstDb, HiddenUntimedAndLockedPhotos) {
  // A(7) B(free) H(hidden) X and Y(no readable time) L(locked, no number) D(7), 5 s apart.
  photo(0, "7");
  // B is 10 s from the locked L, and L is 5 s from D, so the run holds without H.
  const auto b = photo(5'000);
  const auto h = photo(10'000, std::nullopt, PhotoSeed{.hidden = true});
  const auto x = test::insert_photo(lib, event, PhotoSeed{.captured_at = "not a time"});
  const auto y = test::insert_photo(lib, event);
  const auto l = photo(15'000, std::nullopt, PhotoSeed{.manual_lock = true});
  photo(20'000, "7");
  ASSERT_TRUE(propagate_burst_numbers(lib, event));
  EXPECT_EQ(test::numbers_of(lib, b), (std::vector<NumberRow>{{"7", "7", "routine", "confirmed", false}}));
  for (const auto& id : {h, x, y, l}) EXPECT_TRUE(test::numbers_of(lib, id).empty());
  EXPECT_EQ(routine_count(), 1);
}

TEST_F(BurstDb, HiddenPhotoDoesNotBridgeAPause) {
  // B to D is 30 s once H takes no part.
  photo(0, "7");
  const auto b = photo(5'000);
  // Were H counted, the pauses would be 15 s and 15 s and b would get the 7.
  photo(20'000, std::nullopt, PhotoSeed{.hidden = true});
  photo(35'000, "7");
  ASSERT_TRUE(propagate_burst_numbers(lib, event));
  EXPECT_TRUE(test::numbers_of(lib, b).empty());
  EXPECT_EQ(routine_count(), 0);
}

TEST_F(BurstDb, RecomputedFromScratch) {
  photo(0, "7");
  const auto b = photo(5'000);
  const auto d = photo(10'000, "7");
  ASSERT_TRUE(propagate_burst_numbers(lib, event));
  ASSERT_TRUE(propagate_burst_numbers(lib, event));
  EXPECT_EQ(routine_count(), 1);
  EXPECT_EQ(test::numbers_of(lib, b).size(), 1u);

  // The anchor's number changes: the old routine number goes, no new one comes.
  test::exec(lib, "UPDATE asset_numbers SET display_number = '8', grouping_key = '8' WHERE asset_id = ?1", d);
  // The anchors now hold 7 and 8, so the run gives b nothing, and the row from the earlier calls
  // has to go.
  ASSERT_TRUE(propagate_burst_numbers(lib, event));
  EXPECT_TRUE(test::numbers_of(lib, b).empty());
  EXPECT_EQ(routine_count(), 0);
}

TEST_F(BurstDb, CopiesTheDisplayTextOfTheKey) {
  const std::string e = test::insert_event_with(lib, "gymnastics", true);
  auto ph = [&](std::int64_t ms) { return test::insert_photo(lib, e, PhotoSeed{.captured_at = at_ms(ms)}); };
  // Runs are matched by the key "7", but a stored row also needs a display text, which comes from
  // the anchors' "007".
  test::insert_number(lib, ph(0), NumberSeed{.display = "007", .key = "7"});
  const auto b = ph(1'000);
  test::insert_number(lib, ph(2'000), NumberSeed{.display = "007", .key = "7"});
  ASSERT_TRUE(propagate_burst_numbers(lib, e));
  EXPECT_EQ(test::numbers_of(lib, b), (std::vector<NumberRow>{{"007", "7", "routine", "confirmed", false}}));
}

TEST(BurstRoutine, OnlyGymnasticsEvents) {
  test::TempLibrary tmp;
  Library& lib = tmp.lib();
  // b lies between two 7s, 1 s from each, and would get the number in a gymnastics event.
  for (const char* discipline : {"moto", "running", "aviation"}) {
    const std::string e = test::insert_event_with(lib, discipline);
    const auto a = test::insert_photo(lib, e, PhotoSeed{.captured_at = at_ms(0)});
    test::insert_number(lib, a, NumberSeed{.display = "7"});
    const auto b = test::insert_photo(lib, e, PhotoSeed{.captured_at = at_ms(1'000)});
    const auto c = test::insert_photo(lib, e, PhotoSeed{.captured_at = at_ms(2'000)});
    test::insert_number(lib, c, NumberSeed{.display = "7"});
    // An earlier routine number stays untouched outside gymnastics.
    const auto d = test::insert_photo(lib, e, PhotoSeed{.captured_at = at_ms(3'000)});
    test::insert_number(lib, d, NumberSeed{.display = "5", .origin = "routine"});

    // Another discipline counts as success without work, whereas the unknown event at the end is
    // an error.
    ASSERT_TRUE(propagate_burst_numbers(lib, e)) << discipline;
    EXPECT_TRUE(test::numbers_of(lib, b).empty()) << discipline;
    EXPECT_EQ(test::numbers_of(lib, d).size(), 1u) << discipline;
  }
  auto missing = propagate_burst_numbers(lib, new_uuid_v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::EventNotFound);
}

}  // namespace
}  // namespace pellix
