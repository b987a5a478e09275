/*
 * Exercises the three calls that change a photo's numbers by hand, assign_numbers_by_hand,
 * decide_review and allow_reanalysis, against a temporary library. Tests seed events, photos and
 * numbers with the support helpers, make a call, then read back the number rows, the photo's
 * manual_lock and the log in manual_corrections. A successful assignment or review decision locks
 * the photo, even when it ends up without numbers; the release clears the lock but keeps the
 * numbers. A refused or failed call must leave rows and lock as they were.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "library/manual_numbers.h"
#include "support/seed.h"

namespace pellix {
namespace {

using test::NumberRow;
using test::NumberSeed;
using test::PhotoSeed;
using Rows = std::vector<NumberRow>;
using Texts = std::vector<std::string>;

// Builds the row a hand assignment is expected to leave: origin manual, confirmed and locked. The
// key defaults to the display text, so manual("07") stands for 07 kept apart from 7, while
// manual("07", "7") is the same text grouped under 7.
NumberRow manual(std::string display, std::string key = "") {
  if (key.empty()) key = display;
  return NumberRow{display, key, "manual", "confirmed", true};
}

class ManualNumbers : public ::testing::Test {
 protected:
  // Must stay declared before lib: members are initialised in declaration order and lib refers
  // into tmp. GoogleTest builds a new fixture object for each test, so no rows carry over between
  // tests.
  test::TempLibrary tmp;
  Library& lib = tmp.lib();

  // "action display" per correction of the photo, in insertion order.
  Texts corrections(const std::string& asset) {
    Texts out;
    // The grouping key follows as a third word, and NULL reads as '-', so a correction that
    // concerns no single number comes out as "verify_unknown - -".
    test::check(lib.conn.for_each_row(
        "SELECT action, COALESCE(display_number, '-'), COALESCE(grouping_key, '-') FROM manual_corrections "
        "WHERE asset_id = ?1 ORDER BY rowid",
        [&](Stmt& st) { out.push_back(st.text(0) + " " + st.text(1) + " " + st.text(2)); }, asset));
    return out;
  }
  // Reads the lock on the photo itself, which is stored apart from the lock flag that is the last
  // value of a NumberRow.
  bool locked(const std::string& asset) {
    return test::count(lib, "SELECT manual_lock FROM assets WHERE id = ?1", asset) == 1;
  }
};

TEST_F(ManualNumbers, AssignReplacesThePhotosNumbers) {
  struct Case {
    const char* label;
    bool collapse;
    std::vector<NumberSeed> before;
    Texts typed;
    Rows after;
    Texts corrections;
  };
  // With collapse on, 7 and 07 share the key 7, so one row and one correction remain and the text
  // typed first is the one displayed. With it off they are two keys: the rows come back as 07, 7
  // while the corrections keep the typed order 7, 07. An empty list removes confirmed numbers and
  // candidates alike and logs one verify_unknown.
  const Case cases[] = {
      {"7 and 07 with collapse", true, {}, {"7", "07"}, {manual("7")}, {"assign 7 7"}},
      {"07 first keeps its text", true, {}, {" 07", "7"}, {manual("07", "7")}, {"assign 07 7"}},
      {"7 and 07 without collapse", false, {}, {"7", "07"}, {manual("07"), manual("7")},
       {"assign 7 7", "assign 07 07"}},
      {"empty list", false,
       {{.display = "3"}, {.display = "5"}, {.display = "9", .state = "review"}},
       {}, {}, {"verify_unknown - -"}},
      {"typed text is normalised", false, {{.display = "8", .origin = "face"}}, {"a-12"}, {manual("A12")},
       {"assign A12 A12"}},
      {"reader numbers and candidates go", false,
       {{.display = "4", .origin = "auto_cloud"}, {.display = "4B", .state = "review"}, {.display = "6", .origin = "routine"}},
       {"4"}, {manual("4")}, {"assign 4 4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A new event and photo per case, because the collapse setting belongs to the event and the
    // corrections are read per photo.
    const auto event = test::insert_event_with(lib, "moto", c.collapse);
    const auto photo = test::insert_photo(lib, event);
    for (const auto& n : c.before) test::insert_number(lib, photo, n);
    ASSERT_TRUE(assign_numbers_by_hand(lib, event, photo, c.typed));
    EXPECT_EQ(test::numbers_of(lib, photo), c.after);
    EXPECT_EQ(corrections(photo), c.corrections);
    // Holds for the empty list too: having no numbers is also a decision made by hand.
    EXPECT_TRUE(locked(photo));
  }
}

TEST_F(ManualNumbers, ReassignKeepsTheRowOfAKeptKey) {
  const auto event = test::insert_event_with(lib, "moto");
  const auto photo = test::insert_photo(lib, event);
  ASSERT_TRUE(assign_numbers_by_hand(lib, event, photo, {"12", "14"}));
  // The row id is remembered to tell an update in place from a delete followed by a new insert,
  // which would show the same display and key.
  const auto id12 = test::text(lib, "SELECT id FROM asset_numbers WHERE asset_id = ?1 AND grouping_key = '12'", photo);
  // A marker no real timestamp equals, so the later check sees the update without depending on the
  // clock's resolution.
  test::exec(lib, "UPDATE asset_numbers SET updated_at = 'earlier' WHERE asset_id = ?1", photo);

  ASSERT_TRUE(assign_numbers_by_hand(lib, event, photo, {"12"}));
  EXPECT_EQ(test::numbers_of(lib, photo), Rows{manual("12")});
  EXPECT_EQ(test::text(lib, "SELECT id FROM asset_numbers WHERE asset_id = ?1", photo), id12);
  EXPECT_NE(test::text(lib, "SELECT updated_at FROM asset_numbers WHERE asset_id = ?1", photo), "earlier");
  // The log only grows: 12 is logged again although its row was kept, and dropping 14 leaves no
  // entry of its own.
  EXPECT_EQ(corrections(photo), (Texts{"assign 12 12", "assign 14 14", "assign 12 12"}));

  // A kept key takes the new display text; an empty list clears the locked rows.
  test::exec(lib, "UPDATE events SET config_json = ?2 WHERE id = ?1", event, R"({"collapse_leading_zeros":true})");
  // Collapsing is now on, so 012 gets the key 12 and matches the row stored earlier. That row
  // keeps its id and only its display changes to 012.
  ASSERT_TRUE(assign_numbers_by_hand(lib, event, photo, {"012"}));
  EXPECT_EQ(test::numbers_of(lib, photo), Rows{manual("012", "12")});
  EXPECT_EQ(test::text(lib, "SELECT id FROM asset_numbers WHERE asset_id = ?1", photo), id12);
  ASSERT_TRUE(assign_numbers_by_hand(lib, event, photo, {}));
  EXPECT_EQ(test::numbers_of(lib, photo), Rows{});
  EXPECT_TRUE(locked(photo));
}

TEST_F(ManualNumbers, RefusedCallsWriteNothing) {
  const auto event = test::insert_event_with(lib, "moto");
  const auto photo = test::insert_photo(lib, event);
  const auto elsewhere = test::insert_photo(lib, test::insert_event_with(lib, "moto"));
  test::insert_number(lib, photo, {.display = "5", .origin = "auto_local"});
  // The other event's photo holds a 5 as well, so a write that reached the wrong photo would show
  // up below.
  test::insert_number(lib, elsewhere, {.display = "5"});

  struct Case {
    const char* label;
    std::string event, photo;
    Texts typed;
    AppErrorKind kind;
    std::string text;
  };
  // In the first case 12 is valid and precedes the bad text, so storing numbers one at a time
  // without undoing them would leave a 12 behind. The error carries the offending text alone, not
  // the whole list.
  const Case cases[] = {
      {"six digits among valid ones", event, photo, {"12", "123456", "14"}, AppErrorKind::InvalidManualNumber,
       "123456"},
      {"no digit", event, photo, {"AB"}, AppErrorKind::InvalidManualNumber, "AB"},
      {"photo of another event", event, elsewhere, {"12"}, AppErrorKind::AssetNotFound, ""},
      {"unknown photo", event, "no-such-photo", {"12"}, AppErrorKind::AssetNotFound, ""},
      {"unknown event", "no-such-event", photo, {"12"}, AppErrorKind::EventNotFound, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto r = assign_numbers_by_hand(lib, c.event, c.photo, c.typed);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().text, c.text);
    if (c.kind == AppErrorKind::InvalidManualNumber) {
      EXPECT_EQ(r.error().discipline, Discipline::Moto);
    }
    // Both photos are checked after each case; they are shared by the whole table, so a stray
    // write would also fail the cases that follow.
    EXPECT_EQ(test::numbers_of(lib, photo), (Rows{{"5", "5", "auto_local", "confirmed", false}}));
    EXPECT_EQ(test::numbers_of(lib, elsewhere), (Rows{{"5", "5", "auto_local", "confirmed", false}}));
    EXPECT_FALSE(locked(photo));
    EXPECT_FALSE(locked(elsewhere));
    // Counts the whole table rather than one photo's entries, so a correction logged under an
    // unknown id is caught too.
    EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM manual_corrections"), 0);
  }
}

TEST_F(ManualNumbers, ADatabaseFailureRollsEverythingBack) {
  const auto event = test::insert_event_with(lib, "moto");
  const auto photo = test::insert_photo(lib, event);
  test::insert_number(lib, photo, {.display = "5", .state = "review"});
  // Makes SQLite itself fail on key 14 after the input has passed validation. RAISE(ABORT) undoes
  // only the failing statement and leaves the transaction open, so the called code has to roll
  // back the rest.
  test::exec(lib,
             "CREATE TRIGGER refuse_14 BEFORE INSERT ON asset_numbers WHEN NEW.grouping_key = '14' "
             "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = assign_numbers_by_hand(lib, event, photo, {"12", "14"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppErrorKind::Sqlite);
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(lib.conn.in_transaction());
  EXPECT_EQ(test::numbers_of(lib, photo), (Rows{{"5", "5", "auto_local", "review", false}}));
  EXPECT_FALSE(locked(photo));
  EXPECT_EQ(corrections(photo), Texts{});
}

TEST_F(ManualNumbers, ReviewDecisions) {
  struct Case {
    const char* label;
    bool collapse;
    Texts confirmed, candidates;
    // A text confirms the candidate it matches; nullopt rejects the candidates.
    std::optional<std::string> typed;
    Rows after;      // when it succeeds
    // Stays empty for the cases that succeed; the loop tests its first character to pick the
    // branch.
    const char* error = "";
  };
  const char* not_a_candidate = "Quel numero non è tra i candidati di questa foto.";
  const char* nothing_to_reject = "Questa foto non ha candidati da scartare.";
  // Matching goes by grouping key: with collapse, 007 becomes 7 and finds candidate 7; without it
  // the key stays 007 and nothing matches. The candidate's own text is stored, so typing 7 for
  // candidate 07 gives display 07. Confirmed numbers that stay become manual and locked as well.
  const Case cases[] = {
      {"confirm 7 of 7 and 8", false, {}, {"7", "8"}, "7", {manual("7")}},
      {"confirmed numbers stay", false, {"3"}, {"7", "8"}, " 8 ", {manual("3"), manual("8")}},
      {"007 against candidate 7", true, {}, {"7"}, "007", {manual("7")}},
      {"candidate text wins", true, {}, {"07"}, "7", {manual("07", "7")}},
      {"007 without collapse", false, {}, {"7"}, "007", {}, not_a_candidate},
      {"no match", false, {}, {"7", "8"}, "9", {}, not_a_candidate},
      {"reject all", false, {}, {"7", "8"}, std::nullopt, {}},
      {"reject keeps confirmed", false, {"3"}, {"7"}, std::nullopt, {manual("3")}},
      {"nothing to reject", false, {"3"}, {}, std::nullopt, {}, nothing_to_reject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto event = test::insert_event_with(lib, "moto", c.collapse);
    const auto photo = test::insert_photo(lib, event);
    for (const auto& n : c.confirmed) test::insert_number(lib, photo, {.display = n});
    for (const auto& n : c.candidates) test::insert_number(lib, photo, {.display = n, .state = "review"});
    const Rows before = test::numbers_of(lib, photo);
    auto r = decide_review(lib, event, photo, c.typed);
    if (*c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, AppErrorKind::Message);
      EXPECT_EQ(r.error().text, c.error);
      EXPECT_EQ(test::numbers_of(lib, photo), before);
      EXPECT_FALSE(locked(photo));
    } else {
      ASSERT_TRUE(r) << describe_app_error(r.error());
      EXPECT_EQ(test::numbers_of(lib, photo), c.after);
      EXPECT_TRUE(locked(photo));
      // Only a rejection that leaves no number at all is checked for verify_unknown.
      if (c.after.empty()) {
        EXPECT_EQ(corrections(photo), Texts{"verify_unknown - -"});
      }
    }
  }

  // Checks of the event and the photo.
  const auto event = test::insert_event_with(lib, "moto");
  // This photo does have a candidate 7, so only the check that it belongs to the event can refuse
  // the call.
  const auto other = test::insert_photo(lib, test::insert_event_with(lib, "moto"));
  test::insert_number(lib, other, {.display = "7", .state = "review"});
  auto r = decide_review(lib, event, other, "7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppErrorKind::AssetNotFound);
  r = decide_review(lib, "no-such-event", other, "7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppErrorKind::EventNotFound);
  // A confirmed number the format refuses is checked again.
  const auto photo = test::insert_photo(lib, event);
  // The seed helper stores the row directly, so a number that typing would refuse can stand as
  // confirmed. Confirming 7 would keep it as a manual number, and that is why the call fails.
  test::insert_number(lib, photo, {.display = "123456"});
  test::insert_number(lib, photo, {.display = "7", .state = "review"});
  r = decide_review(lib, event, photo, "7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppErrorKind::InvalidManualNumber);
}

TEST_F(ManualNumbers, ReleaseUnlocksAndKeepsTheNumbers) {
  const auto event = test::insert_event_with(lib, "moto");
  const auto photo = test::insert_photo(lib, event);
  ASSERT_TRUE(assign_numbers_by_hand(lib, event, photo, {"21", "4"}));
  ASSERT_TRUE(allow_reanalysis(lib, photo));
  EXPECT_FALSE(locked(photo));
  // Only the lock flag of the rows changes; the origin stays manual.
  EXPECT_EQ(test::numbers_of(lib, photo),
            (Rows{{"21", "21", "manual", "confirmed", false}, {"4", "4", "manual", "confirmed", false}}));
  EXPECT_EQ(corrections(photo), (Texts{"assign 21 21", "assign 4 4", "allow_reanalysis - -"}));
  // Unlocked rows may now take a reader's origin.
  test::exec(lib, "UPDATE asset_numbers SET origin = 'auto_local' WHERE asset_id = ?1", photo);

  auto r = allow_reanalysis(lib, "no-such-photo");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppErrorKind::AssetNotFound);
}

// In gymnastics the burst routine runs after each change: a photo emptied by
// hand blocks the run, and released again it takes the run's number.
TEST_F(ManualNumbers, BurstRoutineFollowsEachChange) {
  const auto event = test::insert_event_with(lib, "gymnastics");
  auto at = [](int s) { return fmt::format("2024-05-01T10:00:{:02}", s); };
  const auto a = test::insert_photo(lib, event, PhotoSeed{.captured_at = at(0)});
  const auto b = test::insert_photo(lib, event, PhotoSeed{.captured_at = at(5)});
  const auto c = test::insert_photo(lib, event, PhotoSeed{.captured_at = at(10)});
  // The outer two photos carry 7 and lie five seconds either side of b, which lets the routine
  // give b their number.
  test::insert_number(lib, a, {.display = "7"});
  test::insert_number(lib, b, {.display = "9", .state = "review"});
  test::insert_number(lib, c, {.display = "7"});

  // A number from the routine is confirmed but not locked.
  const NumberRow routine7{"7", "7", "routine", "confirmed", false};
  ASSERT_TRUE(decide_review(lib, event, b, std::nullopt));  // rejected: locked without numbers
  EXPECT_EQ(test::numbers_of(lib, b), Rows{});
  // The release reruns the routine by itself; the test never calls it directly.
  ASSERT_TRUE(allow_reanalysis(lib, b));
  EXPECT_EQ(test::numbers_of(lib, b), Rows{routine7});
  // Emptying by hand also removes the routine's number, and the new lock stops the rerun from
  // putting it back.
  ASSERT_TRUE(assign_numbers_by_hand(lib, event, b, {}));
  EXPECT_EQ(test::numbers_of(lib, b), Rows{});
}

}  // namespace
}  // namespace pellix
