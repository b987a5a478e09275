/*
 * Checks the event operations on a library in a temporary folder: creating, renaming, changing the
 * discipline, listing, choosing a cover, resolving thumbnail paths and deleting. A test seeds rows
 * through the support helpers, calls the function under test, then reads the tables or the disk
 * directly, so that stored state is checked as well as return values. The two deletion tests share
 * one seeding helper and compare a map of row counts taken before and after the call. Expected
 * failures are told apart by error kind, and lookups that find nothing are expected to succeed
 * with an empty optional.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "library/events.h"
#include "library/number_rules.h"
#include "support/seed.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::NumberSeed;
using test::PhotoSeed;

// Repeats a whole string, where std::string(n, c) can repeat only one byte; the rename test needs
// this for a letter that takes two bytes in UTF-8. A count of zero or less gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Folders are made first because an ofstream does not create them and would fail without a word.
// The stream is a temporary, so the file is closed and on disk when the statement ends.
void touch(const fs::path& p) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << "x";
}

// GoogleTest builds a new fixture for each test, so rows and files of one test are not seen by the
// next.
class Events : public ::testing::Test {
 protected:
  test::TempLibrary tmp;
  // Refers into tmp, so it must stay declared after it: members are initialised in declaration
  // order.
  Library& lib = tmp.lib();

  // An absent value becomes an empty string, which makes the comparison in the test fail instead
  // of reading an empty optional.
  std::string config_of(const std::string& event) {
    return test::text(lib, "SELECT config_json FROM events WHERE id = ?1", event).value_or("");
  }
};

TEST_F(Events, CreateStoresTheRow) {
  auto id = create_event(lib, "Gara", "2024-05-01", std::nullopt, true);
  ASSERT_TRUE(id);
  EXPECT_TRUE(is_uuid_text(*id));
  // The two timestamps are compared inside SQL and come back as 1 in column 5, so the test does
  // not need to know the time of creation.
  auto st = *lib.conn.prepare(
      "SELECT name, event_date, location, sport, config_json, created_at = updated_at FROM events WHERE id = ?1");
  st.bind_all(*id);
  ASSERT_TRUE(*st.step());
  EXPECT_EQ(st.text(0), "Gara");
  EXPECT_EQ(st.opt_text(1), "2024-05-01");
  EXPECT_TRUE(st.is_null(2));
  EXPECT_EQ(st.text(3), "motorcycle");
  EXPECT_EQ(st.text(4), R"({"collapse_leading_zeros":true})");
  EXPECT_EQ(st.int64(5), 1);

  // Creation accepts an empty name, although rename_event refuses one.
  auto off = create_event(lib, "", std::nullopt, "Monza", false);
  ASSERT_TRUE(off);
  EXPECT_EQ(config_of(*off), R"({"collapse_leading_zeros":false})");

  // require_event turns an unknown id into an EventNotFound error; a freshly made UUID serves as
  // the id that no row has.
  EXPECT_TRUE(require_event(lib, *id));
  auto missing = require_event(lib, new_uuid_v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::EventNotFound);

  EXPECT_EQ(get_event_name(lib, *id).value(), "Gara");
  // Here an unknown id is no error: the call succeeds and holds an empty optional.
  EXPECT_EQ(get_event_name(lib, new_uuid_v4()).value(), std::nullopt);
}

// The discipline is merged into the stored JSON. Other keys survive, text that does not parse or
// is not an object is replaced by a new object, and the output is compact with its keys in
// alphabetical order. In the last case "auto" becomes "aviation" while the nested object and the
// array keep their content.
TEST_F(Events, SetDisciplineRewritesTheConfiguration) {
  struct Case {
    std::string before;
    Discipline discipline;
    std::string after;
  } cases[] = {
      {R"({"collapse_leading_zeros":true})", Discipline::Cycling,
       R"({"collapse_leading_zeros":true,"discipline":"cycling"})"},
      {"not json", Discipline::Kart, R"({"discipline":"kart"})"},
      {R"(["x"])", Discipline::Moto, R"({"discipline":"moto"})"},
      {R"({ "zeta" : [1, 2], "discipline" : "auto", "alpha" : {"b":1} })", Discipline::Aviation,
       R"({"alpha":{"b":1},"discipline":"aviation","zeta":[1,2]})"},
  };
  for (const auto& c : cases) {
    const auto event = test::insert_event(lib, {.config_json = c.before});
    ASSERT_TRUE(set_event_discipline(lib, event, c.discipline)) << c.before;
    EXPECT_EQ(config_of(event), c.after);
    // Reads the value back through the public getter, so writing and parsing must agree on the
    // name of each discipline used here.
    EXPECT_EQ(get_event_discipline(lib, event).value(), c.discipline);
  }
  auto missing = set_event_discipline(lib, new_uuid_v4(), Discipline::Gymnastics);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::EventNotFound);
}

// Photos a, b and c are five seconds apart; a and c show 7 and b has no number. Gymnastics must
// fill b from its neighbours, and a change to another discipline must take that number away again.
TEST_F(Events, DisciplineChangeRebuildsRoutineNumbers) {
  const auto event = test::insert_event(lib);
  auto photo = [&](const char* at) { return test::insert_photo(lib, event, PhotoSeed{.captured_at = at}); };
  const auto a = photo("2024-05-01T10:00:00");
  const auto b = photo("2024-05-01T10:00:05");
  const auto c = photo("2024-05-01T10:00:10");
  test::insert_number(lib, a, NumberSeed{.display = "7"});
  test::insert_number(lib, c, NumberSeed{.display = "7"});
  // A stale routine number elsewhere, left by an earlier routine run.
  const auto d = photo("2024-05-01T11:00:00");
  test::insert_number(lib, d, NumberSeed{.display = "3", .origin = "routine"});
  // Counts only rows of origin "routine", so the numbers seeded on a and c do not enter into it.
  auto routine_on = [&](const std::string& id) {
    return test::count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE asset_id = ?1 AND origin = 'routine'", id);
  };

  ASSERT_TRUE(set_event_discipline(lib, event, Discipline::Gymnastics));
  EXPECT_EQ(routine_on(b), 1);
  // The stale row goes even though nothing replaces it: a rebuild clears old routine numbers of
  // the event and does not just add new ones.
  EXPECT_EQ(routine_on(d), 0);

  ASSERT_TRUE(set_event_discipline(lib, event, Discipline::Running));
  EXPECT_EQ(routine_on(b), 0);
  // Three numbers were seeded, on a, c and d. The two left are those of a and c, which shows that
  // the rebuild touches routine rows only.
  EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE event_id = ?1", event), 2);
}

// Names are trimmed first and then cut to 120 characters. In the third case 125 letters of two
// bytes each become 120 letters, or 240 bytes; cutting before trimming would spend two characters
// on the leading spaces and leave 118 letters.
TEST_F(Events, Rename) {
  const auto event = test::insert_event(lib, {.name = "Prima", .created_at = "2024-01-01T00:00:00Z"});
  struct Case {
    std::string in, stored;
  } cases[] = {
      {"  Gara di Monza \t", "Gara di Monza"},
      {std::string(130, 'x'), std::string(120, 'x')},
      // Characters, not bytes, and Unicode white space at both ends.
      {"  " + repeat("\u00E8", 125) + "\u3000", repeat("\u00E8", 120)},
      {"\u00A0Nome\u2003", "Nome"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(rename_event(lib, event, c.in)) << c.in;
    EXPECT_EQ(get_event_name(lib, event).value(), c.stored);
  }
  // Four renames have succeeded by now, yet updated_at still has its seeded value: a rename does
  // not count as an update of the event.
  EXPECT_EQ(test::text(lib, "SELECT updated_at FROM events WHERE id = ?1", event), "2024-01-01T00:00:00Z");

  // A name that is blank after trimming is refused with a message for the user. The third one
  // holds an ideographic space and a newline, so a check for ASCII blanks alone would let it
  // through.
  for (const char* blank : {"", "   ", "\u3000\n"}) {
    auto r = rename_event(lib, event, blank);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppErrorKind::Message);
    EXPECT_EQ(describe_app_error(r.error()), "Scrivi il nome dell'evento.");
  }
  auto missing = rename_event(lib, new_uuid_v4(), "Nome");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::EventNotFound);
}

TEST_F(Events, ListOrderAndCounts) {
  const auto older = test::insert_event(lib, {.name = "older", .created_at = "2024-05-01T09:00:00Z"});
  const auto first = test::insert_event(lib, {.name = "first", .created_at = "2024-05-02T09:00:00Z"});
  // Has the same creation time as the event before it, so that the order of ties is tested too:
  // the one inserted later is listed first.
  const auto second = test::insert_event(lib, {.name = "second", .created_at = "2024-05-02T09:00:00Z"});

  // first: p1 (7, 12), p2 (7), p3 (review 9), p4 hidden (33), p5 nothing.
  const auto p1 = test::insert_photo(lib, first);
  test::insert_number(lib, p1, NumberSeed{.display = "7"});
  test::insert_number(lib, p1, NumberSeed{.display = "12", .origin = "manual", .locked = true});
  const auto p2 = test::insert_photo(lib, first);
  test::insert_number(lib, p2, NumberSeed{.display = "7", .origin = "routine"});
  const auto p3 = test::insert_photo(lib, first);
  test::insert_number(lib, p3, NumberSeed{.display = "9", .state = "review"});
  const auto p4 = test::insert_photo(lib, first, PhotoSeed{.hidden = true});
  test::insert_number(lib, p4, NumberSeed{.display = "33"});
  test::insert_photo(lib, first);
  // Gives the oldest event a hidden photo and nothing else, to show that its counts stay apart
  // from those of the other events.
  test::insert_photo(lib, older, PhotoSeed{.hidden = true});

  auto list = list_events(lib);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, second);
  EXPECT_EQ((*list)[1].id, first);
  EXPECT_EQ((*list)[2].id, older);

  const EventSummary& s = (*list)[1];
  EXPECT_EQ(s.name, "first");
  EXPECT_EQ(s.created_at, "2024-05-02T09:00:00Z");
  // All five photos count here, the hidden p4 included.
  EXPECT_EQ(s.photo_count, 5);
  EXPECT_EQ(s.hidden_count, 1);
  // Only p1 and p2 count: p3 has a number still in review, p4 is hidden and p5 has none.
  EXPECT_EQ(s.numbered_count, 2);
  // Distinct numbers are counted, not rows: 7 on p1 and p2 is one rider and 12 is the other. The 9
  // in review and the 33 on a hidden photo are left out.
  EXPECT_EQ(s.rider_count, 2);

  const EventSummary& o = (*list)[2];
  EXPECT_EQ(o.photo_count, 1);
  EXPECT_EQ(o.hidden_count, 1);
  EXPECT_EQ(o.numbered_count, 0);
  EXPECT_EQ(o.rider_count, 0);
  // An event without photos must still be listed, with zero counts, and not drop out of the query.
  EXPECT_EQ((*list)[0].photo_count, 0);
}

// A cover needs a visible photo with a thumbnail, and one with an accepted number is preferred.
// The first photos each miss one of these conditions, so a condition dropped from the query would
// change the result.
TEST_F(Events, PickCover) {
  const auto event = test::insert_event(lib);
  const auto plain = test::insert_photo(lib, event);
  test::insert_thumb(lib, plain, false);
  const auto hidden = test::insert_photo(lib, event, PhotoSeed{.hidden = true});
  test::insert_thumb(lib, hidden, false);
  test::insert_number(lib, hidden, NumberSeed{.display = "1"});
  const auto no_thumb = test::insert_photo(lib, event);
  test::insert_number(lib, no_thumb, NumberSeed{.display = "2"});
  const auto other_kind = test::insert_photo(lib, event);
  // A preview of another kind does not stand in for a thumbnail, so this photo is passed over
  // despite its number.
  test::insert_preview(lib, other_kind, {.path = "/x/big.jpg", .kind = "large"});
  test::insert_number(lib, other_kind, NumberSeed{.display = "3"});
  const auto review = test::insert_photo(lib, event);
  test::insert_thumb(lib, review, false);
  test::insert_number(lib, review, NumberSeed{.display = "4", .state = "review"});

  // No photo meets every condition yet, so the visible one with a thumbnail but no number is used.
  // Numbers 1 to 4 belong to photos that are hidden, lack a thumbnail or are still in review.
  EXPECT_EQ(pick_event_cover(lib, event).value(), plain);

  const auto numbered = test::insert_photo(lib, event);
  test::insert_thumb(lib, numbered, false);
  test::insert_number(lib, numbered, NumberSeed{.display = "5"});
  const auto numbered_later = test::insert_photo(lib, event);
  test::insert_thumb(lib, numbered_later, false);
  test::insert_number(lib, numbered_later, NumberSeed{.display = "6"});
  // Two photos now qualify, with numbers 5 and 6, and the one inserted first wins.
  EXPECT_EQ(pick_event_cover(lib, event).value(), numbered);

  // Neither an event without photos nor an unknown id is an error; both give an empty optional.
  EXPECT_EQ(pick_event_cover(lib, test::insert_event(lib)).value(), std::nullopt);
  EXPECT_EQ(pick_event_cover(lib, new_uuid_v4()).value(), std::nullopt);
}

// A stored path outside the current thumbnail folder is looked up there by its file name. The new
// path is used only if a regular file is found; otherwise the stored text comes back unchanged.
TEST_F(Events, ResolveThumbPath) {
  const fs::path thumbs = lib.thumbs_dir;
  touch(thumbs / "present.jpg");
  // Makes the name "view" exist as a folder, so a test for mere existence would wrongly redirect
  // "/old/place/view" to it.
  fs::create_directories(thumbs / "view");
  const std::string inside_missing = (thumbs / "gone.jpg").string();
  struct Case {
    std::string stored, expected;
  } cases[] = {
      {inside_missing, inside_missing},                                  // inside: unchanged, even when missing
      {"/old/place/library.thumbs/present.jpg", (thumbs / "present.jpg").string()},  // moved library
      {"/old/place/library.thumbs/absent.jpg", "/old/place/library.thumbs/absent.jpg"},
      {"/old/place/view", "/old/place/view"},  // a folder of that name is no file
      {"/old/place/", "/old/place/"},          // no file name
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_thumb_path(lib, c.stored), c.expected) << c.stored;
}

// An event with a row in every table that refers to it, and its cached files.
struct SeededEvent {
  std::string event;
  std::vector<std::string> photos;
};

// Builds one event with two photos and their dependent rows. Parents come before the rows that
// need their ids: the person before the faces, each photo before its result, and the result before
// its observation. Originals are placed in outside_dir, apart from the cache.
SeededEvent seed_full_event(Library& lib, const fs::path& outside_dir) {
  SeededEvent s;
  s.event = test::insert_event(lib);
  const std::string person = test::insert_person(lib, s.event, "Anna", "7");
  for (int i = 0; i < 2; ++i) {
    const std::string p = test::insert_photo(lib, s.event);
    s.photos.push_back(p);
    test::insert_file(lib, p, {.path = (outside_dir / (p + ".jpg")).string()});
    test::insert_thumb(lib, p);
    const std::string result = test::insert_result(lib, p);
    test::insert_observation(lib, result, "7");
    test::insert_number(lib, p, NumberSeed{.display = "7", .result_id = result});
    test::insert_correction(lib, p, "assign", "7");
    test::insert_cloud_task(lib, p, "pending_authorization");
    test::insert_analysis_job(lib, s.event, p);
    test::insert_face(lib, p, person);
    // These three cache files are named after the photo id, and no preview row is added for them
    // here, so deletion has to find them by name.
    touch(lib.thumbs_dir / "analysis" / (p + ".jpg"));
    touch(lib.thumbs_dir / "view" / (p + "_bw_1600.jpg"));
    touch(lib.thumbs_dir / "view" / (p + ".raw.jpg"));
    touch(outside_dir / (p + ".jpg"));
  }
  test::insert_rider(lib, s.event, "7", "Anna", "Team", "A");
  test::insert_cover(lib, s.event, "7", s.photos[0]);
  test::insert_export_job(lib, s.event);
  return s;
}

// Must list each table that seed_full_event fills: a table left out here would not be checked for
// rows that remain after a deletion.
constexpr const char* kTables[] = {"events", "assets", "files", "previews", "analysis_jobs", "recognition_results",
                                   "number_observations", "asset_numbers", "manual_corrections", "cloud_tasks",
                                   "export_jobs", "riders", "covers", "people", "faces"};

// Returns a map so that two states can be compared with one equality check, which also prints the
// differing table on failure. The table name is joined into the text because SQL cannot bind it as
// a parameter.
std::map<std::string, std::int64_t> table_counts(Library& lib) {
  std::map<std::string, std::int64_t> out;
  for (const char* t : kTables) out[t] = test::count(lib, std::string("SELECT COUNT(*) FROM ") + t);
  return out;
}

// The counts are taken while only the first event exists. The second event is seeded after that
// and deleted, so equal counts mean that its rows are all gone and that the first event lost none.
TEST_F(Events, DeleteRemovesRowsAndOwnCachedFiles) {
  const fs::path outside = tmp.dir() / "photos";
  const SeededEvent keep = seed_full_event(lib, outside);
  const auto kept_counts = table_counts(lib);
  const SeededEvent gone = seed_full_event(lib, outside);

  // Previews that must never be deleted: an original outside the thumbnail
  // folder, and paths that only look inside it.
  const fs::path original = outside / "original.jpg";
  // The name of this folder begins with that of the thumbnail folder. Comparing the paths as plain
  // text prefixes, without a separator, would take the file for a cached one.
  const fs::path sibling_dir = tmp.dir() / "library.thumbs-other" / "x.jpg";
  touch(original);
  touch(sibling_dir);
  // Starts with the thumbnail folder as text but climbs out of it through "..", so the path must
  // be normalised before the check.
  const std::string sneaky = (lib.thumbs_dir / ".." / "photos" / "sneaky.jpg").string();
  touch(outside / "sneaky.jpg");
  test::insert_preview(lib, gone.photos[0], {.path = original.string()});
  test::insert_preview(lib, gone.photos[0], {.path = sneaky});
  test::insert_preview(lib, gone.photos[1], {.path = sibling_dir.string()});
  // A thumbnail recorded at an older location of the library, present here now.
  touch(lib.thumbs_dir / "moved.jpg");
  // The recorded folder is not the current one, but the file name is found in it; the file must be
  // removed from there, by the same rule as in ResolveThumbPath.
  test::insert_preview(lib, gone.photos[1], {.path = "/old/place/library.thumbs/moved.jpg"});
  // Files of the photo in other cache folders stay.
  touch(lib.thumbs_dir / "faces" / (gone.photos[0] + ".jpg"));

  ASSERT_TRUE(delete_event(lib, gone.event));

  EXPECT_EQ(table_counts(lib), kept_counts);
  EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM events WHERE id = ?1", keep.event), 1);
  for (const auto& p : gone.photos) {
    EXPECT_FALSE(fs::exists(lib.thumbs_dir / (p + ".jpg")));
    EXPECT_FALSE(fs::exists(lib.thumbs_dir / "analysis" / (p + ".jpg")));
    EXPECT_FALSE(fs::exists(lib.thumbs_dir / "view" / (p + "_bw_1600.jpg")));
    EXPECT_FALSE(fs::exists(lib.thumbs_dir / "view" / (p + ".raw.jpg")));
    // The file row of the photo points here, and still the original stays: deleting an event
    // removes cached files, not photographs.
    EXPECT_TRUE(fs::exists(outside / (p + ".jpg")));
  }
  EXPECT_FALSE(fs::exists(lib.thumbs_dir / "moved.jpg"));
  EXPECT_TRUE(fs::exists(original));
  EXPECT_TRUE(fs::exists(outside / "sneaky.jpg"));
  EXPECT_TRUE(fs::exists(sibling_dir));
  EXPECT_TRUE(fs::exists(lib.thumbs_dir / "faces" / (gone.photos[0] + ".jpg")));
  // The cache files of the other event lie in the same folders, so this shows that files are
  // chosen by photo id and not by folder.
  for (const auto& p : keep.photos) {
    EXPECT_TRUE(fs::exists(lib.thumbs_dir / (p + ".jpg")));
    EXPECT_TRUE(fs::exists(lib.thumbs_dir / "analysis" / (p + ".jpg")));
    EXPECT_TRUE(fs::exists(lib.thumbs_dir / "view" / (p + "_bw_1600.jpg")));
  }
}

TEST_F(Events, DeleteUnknownOrFailingChangesNothing) {
  const fs::path outside = tmp.dir() / "photos";
  const SeededEvent s = seed_full_event(lib, outside);
  const auto before = table_counts(lib);

  auto missing = delete_event(lib, new_uuid_v4());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::EventNotFound);
  EXPECT_EQ(table_counts(lib), before);

  // A face of another event's photo still points at this event's person, so
  // the deletion fails at the people and everything is rolled back.
  const std::string other = test::insert_event(lib);
  const std::string person =
      test::text(lib, "SELECT id FROM people WHERE event_id = ?1", s.event).value_or("");
  test::insert_face(lib, test::insert_photo(lib, other), person);
  // Counted anew, because the setup of this failure has itself added an event, a photo and a face.
  const auto with_other = table_counts(lib);
  auto failed = delete_event(lib, s.event);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AppErrorKind::Sqlite);
  // A transaction left open would make the next BEGIN on this connection fail.
  EXPECT_FALSE(lib.conn.in_transaction());
  EXPECT_EQ(table_counts(lib), with_other);
  // Removed files cannot be rolled back, so they may go only after the database has accepted the
  // deletion.
  for (const auto& p : s.photos) {
    EXPECT_TRUE(fs::exists(lib.thumbs_dir / (p + ".jpg")));
    EXPECT_TRUE(fs::exists(lib.thumbs_dir / "analysis" / (p + ".jpg")));
  }
}

}  // namespace
}  // namespace pellix
