/*
 * Checks the snapshot of an event's photos and the review list. The tests seed numbers, readings,
 * files and previews, then compare load_event_snapshot with expected values and, at several
 * points, with the single-photo functions that answer the same question, so the two routes cannot
 * drift apart there. A last test reads the query plans of the snapshot's statements, because a
 * lost index would slow them without changing a result.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "library/photos.h"
#include "library/snapshot.h"
#include "support/seed.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::NumberSeed;
using test::PhotoSeed;
using Texts = std::vector<std::string>;

class Snapshot : public ::testing::Test {
 protected:
  // Must stay first: lib refers into tmp, and event is inserted through lib.
  test::TempLibrary tmp;
  Library& lib = tmp.lib();
  std::string event = test::insert_event(lib);
};

// A photo with no number, reading, file or preview gets no entry, so "nothing" is absent and
// callers must expect a missing key. The five entries are thumbs, read_twice, numbered, files_only
// and inside.
TEST_F(Snapshot, FoldsNumbersReadingsFilesAndThumbnails) {
  const auto thumbs = test::insert_photo(lib, event);
  const auto read_twice = test::insert_photo(lib, event);
  const auto numbered = test::insert_photo(lib, event);
  const auto nothing = test::insert_photo(lib, event);
  const auto files_only = test::insert_photo(lib, event);
  const auto other_event = test::insert_photo(lib, test::insert_event(lib));

  // Two thumbnails: the older one wins. A stored path from another folder is
  // mapped onto the current thumbnail folder when the file is there.
  ASSERT_TRUE(write_file_atomic(tmp.thumbs_dir() / "first.jpg", "x"));
  test::insert_preview(lib, thumbs, {.path = "/old/place/library.thumbs/first.jpg"});
  test::insert_preview(lib, thumbs, {.path = (tmp.thumbs_dir() / "second.jpg").string()});
  test::insert_preview(lib, thumbs, {.path = "/x/view.jpg", .kind = "view"});
  // One inside the current folder is kept as stored, file or not.
  const auto inside = test::insert_photo(lib, event);
  const std::string inside_path = (tmp.thumbs_dir() / "missing.jpg").string();
  test::insert_preview(lib, inside, {.path = inside_path});

  test::insert_result(lib, read_twice, {.status = "CONFIRMED", .engine = "cloud"});
  // The later reading gives the last status and engine even though it was not applied.
  test::insert_result(lib, read_twice, {.status = "NEEDS_REVIEW", .engine = "tesseract", .applied = false});

  // Numbers come back in text order, so 12 precedes 7 although 7 is smaller and was inserted
  // first.
  test::insert_number(lib, numbered, {.display = "7"});
  test::insert_number(lib, numbered, {.display = "12"});
  test::insert_number(lib, numbered, {.display = "30", .state = "review"});
  test::insert_number(lib, numbered, {.display = "4", .state = "review"});

  // Two files share the name IMG_2.jpg, so the path decides between them: /p/a comes before /p/b,
  // the reverse of their insertion.
  test::insert_file(lib, files_only, {.path = "/p/b/IMG_2.jpg", .byte_size = 20});
  test::insert_file(lib, files_only, {.path = "/p/a/IMG_2.jpg", .role = "sibling"});
  test::insert_file(lib, files_only, {.path = "/p/IMG_1.CR3", .byte_size = 10});
  test::insert_number(lib, other_event, {.display = "9"});
  test::insert_file(lib, other_event, {.path = "/p/other.jpg"});

  const EventSnapshot snap = test::check(load_event_snapshot(lib, event));
  EXPECT_EQ(snap.size(), 5u);
  EXPECT_EQ(snap.at(inside).thumb, inside_path);
  EXPECT_FALSE(snap.contains(nothing));
  EXPECT_FALSE(snap.contains(other_event));

  const AssetSnapshot& t = snap.at(thumbs);
  EXPECT_EQ(t.thumb, (tmp.thumbs_dir() / "first.jpg").string());
  // The single-photo lookup must map the old path in the same way.
  EXPECT_EQ(t.thumb, test::check(get_thumb_path(lib, thumbs))->string());
  EXPECT_TRUE(t.confirmed.empty() && t.review.empty() && t.files.empty() && !t.last_status);

  const AssetSnapshot& r = snap.at(read_twice);
  EXPECT_EQ(r.last_status, "NEEDS_REVIEW");
  EXPECT_EQ(r.last_engine, "tesseract");
  EXPECT_FALSE(r.thumb);

  const AssetSnapshot& n = snap.at(numbered);
  EXPECT_EQ(n.confirmed, (Texts{"12", "7"}));
  EXPECT_EQ(n.review, (Texts{"30", "4"}));
  EXPECT_FALSE(n.last_status || n.last_engine);
  EXPECT_EQ(test::check(list_confirmed_numbers(lib, numbered)), (Texts{"12", "7"}));
  EXPECT_EQ(test::check(list_review_candidates(lib, numbered)), (Texts{"30", "4"}));
  // An unknown photo gives an empty list, not an error.
  EXPECT_EQ(test::check(list_confirmed_numbers(lib, "no-such-photo")), Texts{});
  EXPECT_EQ(test::check(list_review_candidates(lib, "no-such-photo")), Texts{});

  const AssetSnapshot& f = snap.at(files_only);
  ASSERT_EQ(f.files.size(), 3u);
  EXPECT_EQ(f.files[0].filename, "IMG_1.CR3");
  EXPECT_EQ(f.files[0].byte_size, 10);
  EXPECT_EQ(f.files[1].path, "/p/a/IMG_2.jpg");
  EXPECT_EQ(f.files[1].role, "sibling");
  EXPECT_EQ(f.files[1].byte_size, 0);  // NULL
  EXPECT_EQ(f.files[2].path, "/p/b/IMG_2.jpg");
  EXPECT_EQ(f.files[2].byte_size, 20);
  EXPECT_EQ(f.files[2].extension, test::check(list_files(lib, files_only))[2].extension);

  EXPECT_TRUE(test::check(load_event_snapshot(lib, "no-such-event")).empty());
}

// Only visible photos with at least one review number are listed, which rules out hidden,
// confirmed_only and plain. Photos with a manual position lead and the rest follow in import
// order: placed, first, no_files. Position 0 is a real position, not the same as none.
TEST_F(Snapshot, ReviewItemsFollowTheListOrder) {
  const auto first = test::insert_photo(lib, event);
  const auto hidden = test::insert_photo(lib, event, {.hidden = true});
  const auto confirmed_only = test::insert_photo(lib, event);
  const auto no_files = test::insert_photo(lib, event, {.edit_preset = "warm"});
  const auto placed = test::insert_photo(lib, event, {.sort_order = 0});
  const auto plain = test::insert_photo(lib, event);

  test::insert_number(lib, first, {.display = "5", .state = "review"});
  test::insert_number(lib, first, {.display = "51"});
  test::insert_file(lib, first, {.path = "/p/z.jpg"});
  // B.CR2 sorts before z.jpg and becomes the item's file name, although it is a sibling and was
  // added later.
  test::insert_file(lib, first, {.path = "/p/B.CR2", .role = "sibling"});
  test::insert_number(lib, hidden, {.display = "8", .state = "review"});
  test::insert_number(lib, confirmed_only, {.display = "9"});
  test::insert_file(lib, confirmed_only, {.path = "/p/c.jpg"});
  test::insert_number(lib, no_files, {.display = "3", .state = "review"});
  test::insert_number(lib, no_files, {.display = "30", .state = "review"});
  test::insert_number(lib, placed, {.display = "2", .state = "review"});
  test::insert_file(lib, plain, {.path = "/p/plain.jpg"});

  const auto items = test::check(list_review_items(lib, event));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].asset_id, placed);  // manual position first
  EXPECT_EQ(items[0].filename, "");
  EXPECT_EQ(items[0].review, Texts{"2"});
  EXPECT_EQ(items[1].asset_id, first);
  EXPECT_EQ(items[1].filename, "B.CR2");
  EXPECT_EQ(items[1].confirmed, Texts{"51"});
  EXPECT_EQ(items[1].review, Texts{"5"});
  EXPECT_FALSE(items[1].edit_preset);
  EXPECT_EQ(items[2].asset_id, no_files);
  EXPECT_EQ(items[2].filename, "");
  EXPECT_EQ(items[2].review, (Texts{"3", "30"}));
  EXPECT_EQ(items[2].edit_preset, "warm");

  EXPECT_TRUE(test::check(list_review_items(lib, "no-such-event")).empty());
}

// Both functions depend on the previews table, so its loss must surface as a Sqlite error from
// either, not as a result without thumbnails.
TEST_F(Snapshot, FailsWithSqliteWhenATableIsGone) {
  test::insert_number(lib, test::insert_photo(lib, event), {.display = "1", .state = "review"});
  test::exec(lib, "DROP TABLE previews");
  auto snap = load_event_snapshot(lib, event);
  ASSERT_FALSE(snap);
  EXPECT_EQ(snap.error().kind, AppErrorKind::Sqlite);
  auto items = list_review_items(lib, event);
  ASSERT_FALSE(items);
  EXPECT_EQ(items.error().kind, AppErrorKind::Sqlite);
}

// Each per-photo step of the snapshot's statements goes through an index on
// the photo column instead of scanning its table.
TEST_F(Snapshot, StatementsSearchThePhotoTablesByIndex) {
  // Listed in the order of detail::snapshot_queries, because the loop pairs them by position. A
  // new or moved statement needs the same change here.
  const std::vector<std::string> wanted = {
      "idx_asset_numbers_event_key", "idx_recognition_results_asset", "idx_files_asset", "idx_previews_asset"};
  const auto& queries = detail::snapshot_queries();
  ASSERT_EQ(queries.size(), wanted.size());
  for (std::size_t i = 0; i < queries.size(); ++i) {
    std::string plan;
    // EXPLAIN QUERY PLAN returns the plan instead of the statement's rows; column 3 holds the
    // readable detail that starts with SEARCH or SCAN.
    test::check(lib.conn.for_each_row(std::string("EXPLAIN QUERY PLAN ") + std::string(queries[i]),
                                      [&](Stmt& st) { plan += st.text(3) + "\n"; }));
    SCOPED_TRACE(plan);
    EXPECT_NE(plan.find(wanted[i]), std::string::npos);
    // No full pass over a per-photo table (the grouped sub-query "l" is fine).
    std::istringstream lines(plan);
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with("SCAN ")) continue;
      // Takes the word after SCAN: "SCAN l" and "SCAN l USING INDEX x" both give "l". With no
      // further blank, find returns npos and substr simply stops at the end of the line.
      const std::string table = line.substr(5, line.find(' ', 5) - 5);
      EXPECT_EQ(table, "l") << line;
    }
  }
}

}  // namespace
}  // namespace pellix
