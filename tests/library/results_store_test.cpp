/*
 * Applies recognition results to a temporary library and reads the outcome back with plain SQL:
 * the result row, the photo's numbers, an observation for each number written, and the photo's
 * scene. The photo's lock, the reading's status, the engine and the event's key collapsing each
 * change which of these writes happen or what they hold. A refused or failing call must leave all
 * four as they were. Further tests cover the newest status of a photo, changes of cloud task
 * state, the list of photos waiting for the cloud and the text form of the statuses.
 */
#include "library/results_store.h"

#include <gtest/gtest.h>

#include "library/policy.h"
#include "support/seed.h"

namespace pellix {
namespace {

using test::NumberRow;
using test::NumberSeed;
using test::PhotoSeed;

// Both text fields get the same string, so item("007") hands over 007 as it is; the collapsed key
// 7 expected later has to come from the store.
NumberItem item(std::string text, std::int64_t score = 5000, bool competitive = false) {
  return NumberItem{text, text, score, competitive};
}

RecognitionResult reading(RecognitionStatus status, std::vector<NumberItem> accepted = {},
                          std::vector<NumberItem> review = {}, std::optional<std::string> scene = std::nullopt) {
  return RecognitionResult{status, "model-1", std::move(accepted), std::move(review), std::move(scene)};
}

class ResultsStore : public ::testing::Test {
 protected:
  test::TempLibrary tmp;
  Library& lib = tmp.lib();
  std::string event = test::insert_event_with(lib, "cycling");

  // SQL cannot bind a table name, so it is joined into the statement; pass only fixed names. The
  // count covers the whole library, not one photo.
  std::int64_t rows(const char* table) { return test::count(lib, std::string("SELECT COUNT(*) FROM ") + table); }
  std::optional<std::string> scene_of(const std::string& asset) {
    return test::text(lib, "SELECT scene FROM assets WHERE id = ?1", asset);
  }
};

TEST_F(ResultsStore, WritesResultNumbersAndObservations) {
  // 12 is accepted and 45 left for review, so one call shows both paths: accepted items become
  // confirmed numbers, review items become numbers in state review. The negative score of 45 must
  // pass through unchanged.
  const auto photo = test::insert_photo(lib, event);
  auto id = apply_recognition_result(
      lib, event, photo, engine_name::kVision,
      reading(RecognitionStatus::ReviewRequired, {item("12", 9000, true)}, {item("45", -3)}, "race"));
  ASSERT_TRUE(id) << describe_app_error(id.error());

  auto st = *lib.conn.prepare(
      "SELECT asset_id, engine, engine_version, policy_version, status, applied, model_id, superseded_by "
      "FROM recognition_results WHERE id = ?1");
  st.bind_all(*id);
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.text(0), photo);
  EXPECT_EQ(st.text(1), "vision");
  EXPECT_EQ(st.text(2), "model-1");
  EXPECT_EQ(st.text(3), policy_version(Discipline::Cycling));
  EXPECT_EQ(st.text(4), "REVIEW_REQUIRED");
  EXPECT_EQ(st.int64(5), 1);
  EXPECT_TRUE(st.is_null(6));
  EXPECT_TRUE(st.is_null(7));

  EXPECT_EQ(test::numbers_of(lib, photo), (std::vector<NumberRow>{{"12", "12", "auto_local", "confirmed", false},
                                                                  {"45", "45", "auto_local", "review", false}}));
  EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE result_id = ?1 AND event_id = ?2", *id, event),
            2);
  EXPECT_EQ(scene_of(photo), "race");

  auto obs = *lib.conn.prepare(
      "SELECT raw_text, normalized_text, grouping_key, evidence_json, uncalibrated_score, accepted, bbox_json "
      "FROM number_observations WHERE result_id = ?1 ORDER BY accepted DESC");
  obs.bind_all(*id);
  ASSERT_TRUE(*obs.step());
  EXPECT_EQ(obs.text(0), "12");
  EXPECT_EQ(obs.text(1), "12");
  EXPECT_EQ(obs.text(2), "12");
  // Compared as raw text, so key order and the absence of spaces are part of the expectation.
  EXPECT_EQ(obs.text(3), R"({"score_bp":9000,"competitive":true})");
  EXPECT_EQ(obs.real(4), 9000.0);
  EXPECT_EQ(obs.int64(5), 1);
  EXPECT_TRUE(obs.is_null(6));
  ASSERT_TRUE(*obs.step());
  EXPECT_EQ(obs.text(3), R"({"score_bp":-3,"competitive":false})");
  EXPECT_EQ(obs.int64(5), 0);
  EXPECT_FALSE(*obs.step());
}

TEST_F(ResultsStore, LockedPhotoKeepsEverything) {
  const auto photo = test::insert_photo(lib, event, PhotoSeed{.manual_lock = true, .scene = "race"});
  test::insert_number(lib, photo, NumberSeed{.display = "23", .origin = "manual", .locked = true});
  // This number is not locked itself; it survives because the lock covers the whole photo.
  test::insert_number(lib, photo, NumberSeed{.display = "8", .origin = "routine"});
  const auto before = test::numbers_of(lib, photo);

  auto id = apply_recognition_result(lib, event, photo, engine_name::kCloud,
                                     reading(RecognitionStatus::Confirmed, {item("45")}, {}, "pack"));
  ASSERT_TRUE(id);
  // A locked photo still gets its result row, marked with applied 0, while numbers, observations
  // and scene are left alone. store_online_result differs here and records no row for such a
  // photo.
  EXPECT_EQ(test::count(lib, "SELECT applied FROM recognition_results WHERE id = ?1", *id), 0);
  EXPECT_EQ(rows("recognition_results"), 1);
  EXPECT_EQ(test::numbers_of(lib, photo), before);
  EXPECT_EQ(rows("number_observations"), 0);
  EXPECT_EQ(scene_of(photo), "race");
}

TEST_F(ResultsStore, StatusDecidesWhatHappensToTheNumbers) {
  // Every status on a photo with an automatic, a routine, a face and a hand-set number.
  struct Case {
    RecognitionStatus status;
    // Rows are listed in text order, not insertion order: 11, 5, 6, 23 go in and 11, 23, 5, 6 come
    // out.
    std::vector<NumberRow> expected;
  } cases[] = {
      {RecognitionStatus::Unknown, {{"23", "23", "manual", "confirmed", true}}},
      {RecognitionStatus::Confirmed,
       {{"23", "23", "manual", "confirmed", true}, {"45", "45", "auto_local", "confirmed", false}}},
      {RecognitionStatus::ReviewRequired,
       {{"23", "23", "manual", "confirmed", true}, {"45", "45", "auto_local", "confirmed", false}}},
      // A failed reading says nothing about the photo: its numbers stay.
      {RecognitionStatus::ProcessingError,
       {{"11", "11", "auto_cloud", "confirmed", false},
        {"23", "23", "manual", "confirmed", true},
        {"5", "5", "routine", "confirmed", false},
        {"6", "6", "face", "review", false}}},
  };
  for (const auto& c : cases) {
    const std::string name(recognition_status_text(c.status));
    const auto photo = test::insert_photo(lib, event, PhotoSeed{.scene = "race"});
    test::insert_number(lib, photo, NumberSeed{.display = "11", .origin = "auto_cloud"});
    test::insert_number(lib, photo, NumberSeed{.display = "5", .origin = "routine"});
    test::insert_number(lib, photo, NumberSeed{.display = "6", .origin = "face", .state = "review"});
    test::insert_number(lib, photo, NumberSeed{.display = "23", .origin = "manual", .locked = true});

    // The hand-set 23 is skipped; 45 is written. The items count only for the
    // statuses that carry numbers.
    auto id = apply_recognition_result(lib, event, photo, engine_name::kTesseract,
                                       reading(c.status, {item("23"), item("45")}, {}, "pack"));
    ASSERT_TRUE(id) << name;
    // Unknown clears 11, 5 and 6 and writes nothing, although the reading carries 45. Confirmed
    // and ReviewRequired clear the same three and add 45. ProcessingError leaves all four numbers
    // in place.
    EXPECT_EQ(test::numbers_of(lib, photo), c.expected) << name;
    EXPECT_EQ(test::text(lib, "SELECT status FROM recognition_results WHERE id = ?1", *id), name);
    EXPECT_EQ(test::count(lib, "SELECT applied FROM recognition_results WHERE id = ?1", *id), 1) << name;
    // One observation, not two: the item 23 gives way to the manual 23, so only 45 is recorded.
    // For the other two statuses no item is recorded.
    const bool carries = c.status == RecognitionStatus::Confirmed || c.status == RecognitionStatus::ReviewRequired;
    EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM number_observations WHERE result_id = ?1", *id), carries ? 1 : 0)
        << name;
    EXPECT_EQ(
        test::count(lib, "SELECT COUNT(*) FROM number_observations WHERE result_id = ?1 AND raw_text = '23'", *id), 0)
        << name;
    // The scene follows the reading whatever the status, so even a ProcessingError replaces race
    // with pack.
    EXPECT_EQ(scene_of(photo), "pack") << name;
  }
}

TEST_F(ResultsStore, NoSceneKeepsTheStoredOne) {
  const auto photo = test::insert_photo(lib, event, PhotoSeed{.scene = "race"});
  // The reading has no scene, and that must not be written as null over race.
  ASSERT_TRUE(apply_recognition_result(lib, event, photo, engine_name::kVision, reading(RecognitionStatus::Unknown)));
  EXPECT_EQ(scene_of(photo), "race");
}

TEST_F(ResultsStore, CollapsedKeysKeepTheFirstItem) {
  const std::string collapsing = test::insert_event_with(lib, "moto", true);
  const auto photo = test::insert_photo(lib, collapsing);
  // With collapsing on, 007, 7 and 07 all get the key 7. Accepted items come before review items,
  // each in list order, so 007 wins: the row shows 007 under key 7 as confirmed, and the other two
  // leave neither a number nor an observation.
  auto id =
      apply_recognition_result(lib, collapsing, photo, engine_name::kVision,
                               reading(RecognitionStatus::ReviewRequired, {item("007"), item("7")}, {item("07")}));
  ASSERT_TRUE(id) << describe_app_error(id.error());
  EXPECT_EQ(test::numbers_of(lib, photo), (std::vector<NumberRow>{{"007", "7", "auto_local", "confirmed", false}}));
  EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM number_observations WHERE result_id = ?1", *id), 1);
  EXPECT_EQ(test::text(lib, "SELECT grouping_key FROM number_observations WHERE result_id = ?1", *id), "7");

  // Without collapsing, 007 and 7 are two numbers.
  const auto other = test::insert_photo(lib, event);
  ASSERT_TRUE(apply_recognition_result(lib, event, other, engine_name::kVision,
                                       reading(RecognitionStatus::Confirmed, {item("007"), item("7")})));
  EXPECT_EQ(test::numbers_of(lib, other).size(), 2u);
}

// Of the engines listed, only the cloud one gives auto_cloud; the others, kNone included, give
// auto_local. The engine column keeps the exact name, so vision and tesseract can still be told
// apart there.
TEST_F(ResultsStore, EngineGivesTheOrigin) {
  struct Case {
    std::string_view engine;
    std::string origin;
  } cases[] = {{engine_name::kCloud, "auto_cloud"},
               {engine_name::kVision, "auto_local"},
               {engine_name::kTesseract, "auto_local"},
               {engine_name::kNone, "auto_local"}};
  for (const auto& c : cases) {
    const auto photo = test::insert_photo(lib, event);
    ASSERT_TRUE(
        apply_recognition_result(lib, event, photo, c.engine, reading(RecognitionStatus::Confirmed, {item("9")})));
    EXPECT_EQ(test::text(lib, "SELECT origin FROM asset_numbers WHERE asset_id = ?1", photo), c.origin) << c.engine;
    EXPECT_EQ(test::text(lib, "SELECT engine FROM recognition_results WHERE asset_id = ?1", photo),
              std::string(c.engine));
  }
}

TEST_F(ResultsStore, RefusedCallsStoreNothing) {
  const auto photo = test::insert_photo(lib, event);
  test::insert_number(lib, photo, NumberSeed{.display = "11"});
  const std::string other_event = test::insert_event(lib);
  // The third case pairs an existing event with an existing photo of a different event. It must be
  // reported as a missing photo, just like an unknown id.
  struct Case {
    std::string event_id, asset_id;
    AppErrorKind kind;
  } cases[] = {
      {new_uuid_v4(), photo, AppErrorKind::EventNotFound},
      {event, new_uuid_v4(), AppErrorKind::AssetNotFound},
      {other_event, photo, AppErrorKind::AssetNotFound},
  };
  for (const auto& c : cases) {
    auto r = apply_recognition_result(lib, c.event_id, c.asset_id, engine_name::kVision,
                                      reading(RecognitionStatus::Confirmed, {item("45")}, {}, "pack"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }
  // Checked once after all three calls, so a write leaked by any of them would show: a result row,
  // a 45 in place of or beside the 11, or the scene pack.
  EXPECT_EQ(rows("recognition_results"), 0);
  EXPECT_EQ(test::numbers_of(lib, photo).size(), 1u);
  EXPECT_FALSE(scene_of(photo));
}

TEST_F(ResultsStore, FailureInsideRollsEverythingBack) {
  const auto photo = test::insert_photo(lib, event, PhotoSeed{.scene = "race"});
  test::insert_number(lib, photo, NumberSeed{.display = "11"});
  // The trigger fails the call at its first observation. RAISE(ABORT) undoes only the current
  // statement, so whatever the call wrote before it would stay unless the store rolls back its
  // transaction. Being TEMP, the trigger belongs to this connection and goes away with it.
  test::exec(lib,
             "CREATE TEMP TRIGGER refuse_observation BEFORE INSERT ON number_observations "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = apply_recognition_result(lib, event, photo, engine_name::kVision,
                                    reading(RecognitionStatus::Confirmed, {item("45")}, {}, "pack"));
  ASSERT_FALSE(r);
  EXPECT_EQ(describe_app_error(r.error()), "sqlite: refused");
  // A transaction left open would take in later writes on the same connection or make the next
  // BEGIN fail.
  EXPECT_FALSE(lib.conn.in_transaction());
  EXPECT_EQ(rows("recognition_results"), 0);
  EXPECT_EQ(test::numbers_of(lib, photo), (std::vector<NumberRow>{{"11", "11", "auto_local", "confirmed", false}}));
  EXPECT_EQ(scene_of(photo), "race");
}

TEST_F(ResultsStore, LatestStatusIsTheNewestRow) {
  const auto photo = test::insert_photo(lib, event);
  auto none = latest_recognition_status(lib, photo);
  // A photo without results is a success holding an empty optional, not an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  ASSERT_TRUE(apply_recognition_result(lib, event, photo, engine_name::kCloud, reading(RecognitionStatus::Confirmed)));
  // Locking the photo makes the next result unapplied, so the test also shows that the newest row
  // counts even when its applied is 0.
  test::exec(lib, "UPDATE assets SET manual_lock = 1 WHERE id = ?1", photo);
  ASSERT_TRUE(
      apply_recognition_result(lib, event, photo, engine_name::kNone, reading(RecognitionStatus::ProcessingError)));
  auto latest = latest_recognition_status(lib, photo);
  ASSERT_TRUE(latest && *latest);
  EXPECT_EQ((*latest)->status, "PROCESSING_ERROR");
  EXPECT_EQ((*latest)->engine, "none");
}

TEST_F(ResultsStore, CloudTaskState) {
  const auto waiting = test::insert_photo(lib, event);
  test::insert_cloud_task(lib, waiting, "pending_authorization");
  test::insert_cloud_task(lib, waiting, "failed");
  const auto finished = test::insert_photo(lib, event);
  test::insert_cloud_task(lib, finished, "done");
  const auto fresh = test::insert_photo(lib, event);

  // Both waiting rows, pending_authorization and failed, are updated in place, so the total stays
  // at 2.
  ASSERT_TRUE(set_cloud_task_state(lib, waiting, cloud_state::kDone));
  EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM cloud_tasks WHERE asset_id = ?1 AND state = 'done'", waiting), 2);
  EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM cloud_tasks WHERE asset_id = ?1", waiting), 2);

  // done is final, so the old row is kept and a new one is added in state failed. Equal created_at
  // and updated_at mark it as inserted, not updated.
  ASSERT_TRUE(set_cloud_task_state(lib, finished, cloud_state::kFailed));
  EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM cloud_tasks WHERE asset_id = ?1", finished), 2);
  EXPECT_EQ(test::count(lib,
                        "SELECT COUNT(*) FROM cloud_tasks WHERE asset_id = ?1 AND state = 'failed' "
                        "AND created_at = updated_at",
                        finished),
            1);

  ASSERT_TRUE(set_cloud_task_state(lib, fresh, cloud_state::kSkippedLocked));
  EXPECT_EQ(test::text(lib, "SELECT state FROM cloud_tasks WHERE asset_id = ?1", fresh), "skipped_locked");
}

TEST_F(ResultsStore, PendingCloudTasks) {
  auto photo = [&](bool locked = false) { return test::insert_photo(lib, event, PhotoSeed{.manual_lock = locked}); };
  // late goes in first but carries the later time, so the expected order of early before late
  // cannot come from insertion order.
  const auto late = photo();
  test::insert_cloud_task(lib, late, "pending_authorization", "2024-05-01T10:00:09Z");
  const auto early = photo();
  test::insert_cloud_task(lib, early, "failed", "2024-05-01T10:00:05Z");
  // Two waiting rows for one photo must yield a single entry in the list.
  test::insert_cloud_task(lib, early, "pending_authorization", "2024-05-01T10:00:01Z");
  // The rows that must be left out, for finished tasks, a locked photo and another event, carry
  // the earliest time, so a leaked one would stand out by its early place in the list.
  const auto done = photo();
  test::insert_cloud_task(lib, done, "done", "2024-05-01T10:00:00Z");
  test::insert_cloud_task(lib, done, "skipped_locked", "2024-05-01T10:00:00Z");
  const auto locked = photo(true);
  test::insert_cloud_task(lib, locked, "pending_authorization", "2024-05-01T10:00:00Z");
  const std::string other_event = test::insert_event(lib);
  test::insert_cloud_task(lib, test::insert_photo(lib, other_event), "pending_authorization", "2024-05-01T10:00:00Z");

  auto pending = list_pending_cloud_tasks(lib, event);
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (std::vector<std::string>{early, late}));
}

TEST(RecognitionStatusText, RoundTrip) {
  for (auto s : {RecognitionStatus::Confirmed, RecognitionStatus::ReviewRequired, RecognitionStatus::Unknown,
                 RecognitionStatus::ProcessingError})
    EXPECT_EQ(parse_recognition_status(recognition_status_text(s)), s);
  EXPECT_EQ(recognition_status_text(RecognitionStatus::ReviewRequired), "REVIEW_REQUIRED");
  // Parsing is case-sensitive: lower-case confirmed is a state of a number, not a recognition
  // status.
  EXPECT_FALSE(parse_recognition_status("confirmed"));
}

}  // namespace
}  // namespace pellix
