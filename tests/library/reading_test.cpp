/*
 * Runs the steps that follow a photo reading against a temporary library and checks the rows they
 * leave: cloud tasks, recognition results, numbers and the scene. Each fixture test starts with
 * its own library and one event, then seeds photos for its cases. Whether a photo is locked, and
 * which task states it already has, steers what gets written. The partial-number rule is checked
 * first as a plain function over texts and counts, then through the database, where its answer
 * moves numbers to review and queues cloud tasks.
 */
#include "library/reading.h"

#include <gtest/gtest.h>

#include "support/seed.h"

namespace pellix {
namespace {

using test::NumberRow;
using test::NumberSeed;
using test::PhotoSeed;

class ReadingSteps : public ::testing::Test {
 protected:
  // Declaration order matters: lib refers into tmp and event is inserted through lib, so
  // reordering would use a member before it is built.
  test::TempLibrary tmp;
  Library& lib = tmp.lib();
  std::string event = test::insert_event(lib);

  std::vector<std::string> task_states(const std::string& photo) {
    return test::check(lib.conn.query_texts("SELECT state FROM cloud_tasks WHERE asset_id = ?1 ORDER BY rowid", photo));
  }
  std::int64_t results_of(const std::string& photo) {
    return test::count(lib, "SELECT COUNT(*) FROM recognition_results WHERE asset_id = ?1", photo);
  }
};

TEST_F(ReadingSteps, ManualLock) {
  const auto open = test::insert_photo(lib, event);
  const auto locked = test::insert_photo(lib, event, PhotoSeed{.manual_lock = true});
  EXPECT_FALSE(test::check(asset_manual_lock(lib, open)));
  EXPECT_TRUE(test::check(asset_manual_lock(lib, locked)));
  auto missing = asset_manual_lock(lib, "no-such-photo");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::AssetNotFound);
}

TEST_F(ReadingSteps, QueueCloudTaskAddsOnlyWhenNoneWaits) {
  struct Case {
    std::vector<std::string> before;
    std::vector<std::string> after;
  };
  // pending_authorization and failed both count as waiting, so such a photo gets no second task.
  // done and skipped_locked are final: with only those present a new row is appended and the old
  // ones stay.
  const std::vector<Case> cases = {
      {{}, {"pending_authorization"}},
      {{"pending_authorization"}, {"pending_authorization"}},
      {{"failed"}, {"failed"}},
      {{"done", "skipped_locked"}, {"done", "skipped_locked", "pending_authorization"}},
  };
  for (const auto& c : cases) {
    const auto photo = test::insert_photo(lib, event);
    for (const auto& s : c.before) test::insert_cloud_task(lib, photo, s);
    test::check(queue_cloud_task(lib, photo));
    // The second call must find the row added by the first; otherwise a photo without tasks would
    // end with two pending_authorization entries instead of one.
    test::check(queue_cloud_task(lib, photo));
    EXPECT_EQ(task_states(photo), c.after) << testing::PrintToString(c.before);
  }
}

TEST_F(ReadingSteps, StoreOnlineResultOnOpenAndLockedPhotos) {
  const RecognitionResult reading{RecognitionStatus::Confirmed, "svc-2", {{"31", "31", 9000, true}}, {}, "race"};

  const auto open = test::insert_photo(lib, event);
  test::insert_cloud_task(lib, open, "failed");
  EXPECT_EQ(test::check(store_online_result(lib, event, open, reading)), "CONFIRMED");
  EXPECT_EQ(test::numbers_of(lib, open), (std::vector<NumberRow>{{"31", "31", "auto_cloud", "confirmed", false}}));
  EXPECT_EQ(test::text(lib, "SELECT engine FROM recognition_results WHERE asset_id = ?1", open), "cloud");
  EXPECT_EQ(task_states(open), std::vector<std::string>{"done"});

  // No waiting task: the final state is written as a new task.
  const auto fresh = test::insert_photo(lib, event);
  const RecognitionResult nothing{RecognitionStatus::Unknown, "svc-2", {}, {}, std::nullopt};
  EXPECT_EQ(test::check(store_online_result(lib, event, fresh, nothing)), "UNKNOWN");
  EXPECT_EQ(task_states(fresh), std::vector<std::string>{"done"});

  const auto locked = test::insert_photo(lib, event, PhotoSeed{.manual_lock = true, .scene = "people"});
  test::insert_number(lib, locked, NumberSeed{.display = "8", .origin = "manual", .locked = true});
  test::insert_cloud_task(lib, locked, "pending_authorization");
  EXPECT_EQ(test::check(store_online_result(lib, event, locked, reading)), "manual_lock");
  // No result row is expected at all, whereas apply_recognition_result on a locked photo keeps one
  // with applied 0. The lock must therefore be noticed before a result is stored.
  EXPECT_EQ(results_of(locked), 0);
  EXPECT_EQ(test::numbers_of(lib, locked), (std::vector<NumberRow>{{"8", "8", "manual", "confirmed", true}}));
  EXPECT_EQ(test::text(lib, "SELECT scene FROM assets WHERE id = ?1", locked), "people");
  EXPECT_EQ(task_states(locked), std::vector<std::string>{"skipped_locked"});

  auto missing = store_online_result(lib, event, "no-such-photo", reading);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::AssetNotFound);
  EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM cloud_tasks WHERE asset_id = 'no-such-photo'"), 0);
}

TEST_F(ReadingSteps, ReadFailureRecordsResultAndKeepsNumbers) {
  const auto open = test::insert_photo(lib, event);
  test::insert_number(lib, open, NumberSeed{.display = "12", .origin = "auto_cloud"});
  test::check(record_read_failure(lib, event, open));
  auto st = test::check(lib.conn.prepare(
      "SELECT status, engine, engine_version, applied FROM recognition_results WHERE asset_id = ?1"));
  st.bind_all(open);
  ASSERT_TRUE(test::check(st.step()));
  EXPECT_EQ(st.text(0), "PROCESSING_ERROR");
  EXPECT_EQ(st.text(1), "none");
  EXPECT_EQ(st.text(2), "");
  // applied is 1 although no number changed: the flag follows the photo's lock, not whether
  // numbers were written.
  EXPECT_EQ(st.int64(3), 1);
  EXPECT_EQ(test::numbers_of(lib, open), (std::vector<NumberRow>{{"12", "12", "auto_cloud", "confirmed", false}}));

  const auto locked = test::insert_photo(lib, event, PhotoSeed{.manual_lock = true});
  test::check(record_read_failure(lib, event, locked));
  EXPECT_EQ(results_of(locked), 0);

  EXPECT_EQ(record_read_failure(lib, event, "no-such-photo").error().kind, AppErrorKind::AssetNotFound);
}

TEST(PartialNumber, Table) {
  struct Case {
    NumberStatsRow row;
    std::vector<NumberStatsRow> others;
    bool partial;
  };
  const std::vector<Case> cases = {
      {{"12", 2}, {{"112", 10}}, true},         // contained in a longer, more frequent number
      {{"128", 1}, {{"123", 5}}, true},         // one character differs
      {{"12", 3}, {{"112", 10}}, false},        // on more than two photos
      {{"1", 1}, {{"21", 1}}, false},           // equal counts
      {{"12", 1}, {{"12", 4}}, false},          // the same text is neither longer nor one apart
      {{"129", 1}, {{"321", 5}}, false},        // same length, two characters differ
      {{"12", 1}, {{"1X2", 5}}, false},         // longer but not contiguous
      {{"", 1}, {{"7", 2}}, true},              // the empty text is in everything
      {{"", 1}, {{"", 2}}, false},              // same length only counts when non-zero
      {{"A\u00c91", 1}, {{"A\u00c81", 3}}, true},  // one two-byte character differs
      {{"\u00c9", 1}, {{"AB", 3}}, false},      // same bytes, characters line up differently
      {{"5", 2}, {{"15", 2}, {"51", 3}}, true}, // any more frequent row will do
  };
  for (const auto& c : cases) {
    auto all = c.others;
    // The list includes the row itself, as full statistics would. It cannot match itself, because
    // a match needs a higher photo count.
    all.push_back(c.row);
    EXPECT_EQ(is_partial_of_frequent_number(c.row, all), c.partial)
        << "'" << c.row.display_number << "' on " << c.row.photos;
  }
}

TEST_F(ReadingSteps, DemotionMovesAutomaticNumbersOfPartialPhotos) {
  // 112 on three photos (one of them by hand, which counts too).
  for (const char* origin : {"auto_local", "auto_cloud", "manual"}) {
    const auto p = test::insert_photo(lib, event);
    test::insert_number(lib, p, NumberSeed{.display = "112", .origin = origin, .locked = std::string(origin) == "manual"});
  }
  // Partial 12 beside 45, a face number, a hand-set and a routine number.
  const auto partial = test::insert_photo(lib, event);
  test::insert_number(lib, partial, NumberSeed{.display = "12", .origin = "auto_local"});
  test::insert_number(lib, partial, NumberSeed{.display = "45", .origin = "auto_cloud"});
  test::insert_number(lib, partial, NumberSeed{.display = "77", .origin = "face"});
  test::insert_number(lib, partial, NumberSeed{.display = "8", .origin = "manual", .locked = true});
  test::insert_number(lib, partial, NumberSeed{.display = "9", .origin = "routine"});
  // 12 set by hand elsewhere: counted, but its photo keeps it.
  const auto by_hand = test::insert_photo(lib, event);
  test::insert_number(lib, by_hand, NumberSeed{.display = "12", .origin = "manual", .locked = true});
  // 128 on one photo against 123 on two: routine copies of 128 do not count.
  const auto other = test::insert_photo(lib, event);
  test::insert_number(lib, other, NumberSeed{.display = "128", .origin = "auto_local"});
  for (int i = 0; i < 2; ++i) {
    const auto p = test::insert_photo(lib, event);
    test::insert_number(lib, p, NumberSeed{.display = "123", .origin = "auto_local"});
    // If the two routine copies counted, 128 would be on 3 photos, over the limit of two, and its
    // photo would not be demoted. Without them it stands at 1 against 2 for 123.
    const auto q = test::insert_photo(lib, event);
    test::insert_number(lib, q, NumberSeed{.display = "128", .origin = "routine"});
  }
  // Numbers of another event never count.
  const auto elsewhere = test::insert_photo(lib, test::insert_event(lib));
  test::insert_number(lib, elsewhere, NumberSeed{.display = "12", .origin = "auto_local"});
  // A failed task is already waiting, so demotion must not queue another for this photo.
  test::insert_cloud_task(lib, other, "failed");

  // 12 is on two photos, partial and by_hand, against three for 112, so it counts as partial.
  // by_hand is still missing from the returned list, because its only number is manual.
  const auto demoted = test::check(demote_partial_numbers(lib, event));
  EXPECT_EQ(demoted, (std::vector<std::string>{partial, other}));
  // One partial number takes the photo's other automatic numbers along: 45 and 77 are not partial
  // themselves, yet they go to review with 12.
  EXPECT_EQ(test::numbers_of(lib, partial), (std::vector<NumberRow>{{"12", "12", "auto_local", "review", false},
                                                                     {"45", "45", "auto_cloud", "review", false},
                                                                     {"77", "77", "face", "review", false},
                                                                     {"8", "8", "manual", "confirmed", true},
                                                                     {"9", "9", "routine", "confirmed", false}}));
  EXPECT_EQ(test::numbers_of(lib, by_hand), (std::vector<NumberRow>{{"12", "12", "manual", "confirmed", true}}));
  EXPECT_EQ(test::numbers_of(lib, elsewhere), (std::vector<NumberRow>{{"12", "12", "auto_local", "confirmed", false}}));
  EXPECT_EQ(task_states(partial), std::vector<std::string>{"pending_authorization"});
  EXPECT_EQ(task_states(other), std::vector<std::string>{"failed"});
  EXPECT_TRUE(task_states(by_hand).empty());

  // Nothing partial is left, so a second call changes nothing.
  EXPECT_TRUE(test::check(demote_partial_numbers(lib, event)).empty());
}

}  // namespace
}  // namespace pellix
