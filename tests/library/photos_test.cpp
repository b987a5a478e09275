/*
 * Covers the calls that list, order, rename, hide and restyle photos, and those that find their
 * files and thumbnails, each test on its own temporary library. Calls that take an event and a
 * list of ids skip photos of other events without an error, and the hiding and look calls return
 * how many photos they matched or changed. Hiding and showing also rerun the burst routine, so
 * they can add or remove numbers on photos that were not in the list.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "library/photos.h"
#include "support/image_fixtures.h"
#include "support/seed.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::check;
using test::count;
using test::PhotoSeed;
using test::TempLibrary;

// Reduces the records to their ids so that one comparison checks both content and order.
std::vector<std::string> ids_of(const std::vector<AssetRecord>& assets) {
  std::vector<std::string> out;
  for (const auto& a : assets) out.push_back(a.id);
  return out;
}

TEST(Photos, ListingOrderAndManualPositions) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  const auto other = test::insert_event(lib);
  const auto a = test::insert_photo(lib, event);
  const auto b = test::insert_photo(lib, event, PhotoSeed{.hidden = true});
  const auto c = test::insert_photo(lib, event);
  const auto d = test::insert_photo(lib, event);
  const auto foreign = test::insert_photo(lib, other);

  EXPECT_EQ(ids_of(check(list_assets(lib, event))), (std::vector<std::string>{a, b, c, d}));
  // d first, then c; the repeated d keeps its last position; a foreign id is ignored.
  ASSERT_TRUE(set_photo_order(lib, event, {d, foreign, c, d}));
  EXPECT_EQ(ids_of(check(list_assets(lib, event))), (std::vector<std::string>{c, d, a, b}));
  EXPECT_EQ(count(lib, "SELECT sort_order FROM assets WHERE id = ?1", d), 3);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM assets WHERE id = ?1 AND sort_order IS NULL", foreign), 1);
  // An empty list clears the manual positions, which brings back the default order.
  ASSERT_TRUE(set_photo_order(lib, event, {}));
  EXPECT_EQ(ids_of(check(list_assets(lib, event))), (std::vector<std::string>{a, b, c, d}));
  EXPECT_TRUE(check(list_assets(lib, "no-such-event")).empty());

  const auto listed = check(list_assets(lib, event));
  // The second entry is b: hidden photos stay in the listing and are only flagged.
  EXPECT_TRUE(listed[1].hidden);
  EXPECT_FALSE(listed[0].manual_lock);
}

TEST(Photos, RenamePhoto) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto photo = test::insert_photo(lib, test::insert_event(lib));
  auto name = [&] { return test::text(lib, "SELECT display_name FROM assets WHERE id = ?1", photo); };

  ASSERT_TRUE(rename_photo(lib, photo, "  Arrivo \u00A0"));
  EXPECT_EQ(name(), "Arrivo");
  ASSERT_TRUE(rename_photo(lib, photo, "  Arrivo \u00A0"));  // twice is fine
  // Names are cut to 120 characters without an error.
  ASSERT_TRUE(rename_photo(lib, photo, std::string(200, 'x')));
  EXPECT_EQ(name(), std::string(120, 'x'));
  std::string accented;
  // Each è takes two bytes in UTF-8, so 130 of them are 260 bytes; a limit counted in bytes would
  // leave 60 characters instead of 120.
  for (int i = 0; i < 130; ++i) accented += "\u00E8";
  ASSERT_TRUE(rename_photo(lib, photo, accented));
  EXPECT_EQ(name()->size(), 240u);  // 120 characters of two bytes, never a cut inside one
  ASSERT_TRUE(rename_photo(lib, photo, " \t "));
  // A name of blanks alone is stored as NULL, not as an empty text.
  EXPECT_EQ(name(), std::nullopt);

  auto missing = rename_photo(lib, "nope", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::AssetNotFound);
}

TEST(Photos, HidingAndShowing) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  const auto other = test::insert_event(lib);
  const auto a = test::insert_photo(lib, event);
  const auto b = test::insert_photo(lib, event);
  const auto foreign = test::insert_photo(lib, other);

  // Three ids are given but 2 is returned, because foreign belongs to the other event and is left
  // alone.
  EXPECT_EQ(check(set_photos_hidden(lib, event, {a, b, foreign}, true, "mossa")), 2);
  EXPECT_EQ(test::text(lib, "SELECT hidden_reason FROM assets WHERE id = ?1", a), "mossa");
  EXPECT_FALSE(check(is_asset_visible_in_event(lib, event, a)));
  EXPECT_TRUE(check(is_asset_visible_in_event(lib, other, foreign)));
  // Visibility needs both conditions: the photo is not hidden and it belongs to the event asked
  // about.
  EXPECT_FALSE(check(is_asset_visible_in_event(lib, event, foreign)));
  // Already hidden rows still count as matched.
  EXPECT_EQ(check(set_photos_hidden(lib, event, {a}, true, "mossa")), 1);
  // Showing clears the reason even when one is given.
  EXPECT_EQ(check(set_photos_hidden(lib, event, {a}, false, "ignored")), 1);
  EXPECT_EQ(test::text(lib, "SELECT hidden_reason FROM assets WHERE id = ?1", a), std::nullopt);
  EXPECT_TRUE(check(is_asset_visible_in_event(lib, event, a)));
  // Here an empty list means no photos, whereas set_photos_look takes it as the whole event.
  EXPECT_EQ(check(set_photos_hidden(lib, event, {}, true, std::nullopt)), 0);
}

TEST(Photos, HidingRerunsTheBurstRoutine) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event_with(lib, "gymnastics");
  const auto first = test::insert_photo(lib, event, PhotoSeed{.captured_at = "2026-05-01T10:00:00.000"});
  const auto middle = test::insert_photo(lib, event, PhotoSeed{.captured_at = "2026-05-01T10:00:05.000"});
  const auto last = test::insert_photo(lib, event, PhotoSeed{.captured_at = "2026-05-01T10:00:10.000"});
  // The middle photo has no number of its own; the first and the last, five seconds to either
  // side, hold the same 12.
  test::insert_number(lib, first, {.display = "12"});
  test::insert_number(lib, last, {.display = "12"});

  // Showing photos (nothing hidden yet) runs the routine: the middle photo gets 12.
  ASSERT_TRUE(set_photos_hidden(lib, event, {}, false, std::nullopt));
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE asset_id = ?1 AND origin = 'routine'", middle), 1);
  // Hiding the last photo leaves no closing frame, so the routine number goes.
  ASSERT_TRUE(set_photos_hidden(lib, event, {last}, true, std::nullopt));
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM asset_numbers WHERE origin = 'routine'"), 0);
}

TEST(Photos, FilesAndThumbnails) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto photo = test::insert_photo(lib, test::insert_event(lib));
  const fs::path dir = t.dir() / "photos";
  // Something does exist at this path, so a plain existence test would wrongly keep it.
  fs::create_directories(dir / "IMG_2.JPG");  // a folder where a file was
  test::write_bytes(dir / "IMG_1.CR2", "raw");
  test::write_bytes(dir / "IMG_1.JPG", "jpg");
  test::insert_file(lib, photo, {.path = (dir / "IMG_1.JPG").string(), .role = "sibling"});
  test::insert_file(lib, photo, {.path = (dir / "IMG_1.CR2").string(), .byte_size = 3});
  // This path is never written to disk; only its row exists.
  test::insert_file(lib, photo, {.path = (dir / "IMG_0.JPG").string()});  // deleted since
  test::insert_file(lib, photo, {.path = (dir / "IMG_2.JPG").string()});

  // The rows come back in name order, not in the order of insertion, and the disk is not
  // consulted, so all four are listed.
  const auto files = check(list_files(lib, photo));
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[0].filename, "IMG_0.JPG");
  EXPECT_EQ(files[1].filename, "IMG_1.CR2");
  EXPECT_EQ(files[1].byte_size, 3);
  EXPECT_EQ(files[2].byte_size, 0);  // NULL reads as 0
  const auto present = keep_existing_files(files);
  // IMG_0.JPG has nothing on disk and IMG_2.JPG is a folder, so both drop out; the others keep
  // their order.
  ASSERT_EQ(present.size(), 2u);
  EXPECT_EQ(present[0].filename, "IMG_1.CR2");
  EXPECT_EQ(present[1].filename, "IMG_1.JPG");

  EXPECT_EQ(check(get_thumb_path(lib, photo)), std::nullopt);
  test::insert_preview(lib, photo, {.path = (t.thumbs_dir() / "older.jpg").string()});
  test::insert_preview(lib, photo, {.path = (t.thumbs_dir() / "newer.jpg").string()});
  // With several previews, the one inserted first is returned.
  EXPECT_EQ(check(get_thumb_path(lib, photo)), t.thumbs_dir() / "older.jpg");

  EXPECT_EQ(check(get_asset_preset(lib, photo)), std::nullopt);
  // An unknown photo is an error, which sets it apart from a known photo that has no look.
  EXPECT_EQ(get_asset_preset(lib, "nope").error().kind, AppErrorKind::AssetNotFound);
}

TEST(Photos, LooksSkipPhotosTheyLeaveUnchanged) {
  TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  const auto colourful = test::insert_photo(lib, event);
  const auto black = test::insert_photo(lib, event, PhotoSeed{.edit_preset = "warm"});
  const auto no_thumb = test::insert_photo(lib, event);
  const auto broken = test::insert_photo(lib, event);
  const auto hidden = test::insert_photo(lib, event, PhotoSeed{.hidden = true});
  const auto foreign = test::insert_photo(lib, test::insert_event(lib));

  // Writes the image and registers it as the photo's preview, the picture that decides whether a
  // look would change anything.
  auto thumb = [&](const std::string& id, const std::string& bytes) {
    const fs::path p = t.thumbs_dir() / (id + ".jpg");
    test::write_bytes(p, bytes);
    test::insert_preview(lib, id, {.path = p.string()});
  };
  thumb(colourful, test::make_jpeg(test::photo_like_image(64, 48, 7)));
  thumb(black, test::make_jpeg(Image(64, 48, 3)));  // all black: no look changes it
  thumb(broken, "not a jpeg");
  auto preset = [&](const std::string& id) {
    return test::text(lib, "SELECT edit_preset FROM assets WHERE id = ?1", id);
  };

  // The black photo keeps its earlier look and is not counted; a repeated id counts twice.
  EXPECT_EQ(check(set_photos_look(lib, event, {colourful, black, no_thumb, broken, colourful, foreign}, "bw")), 4);
  EXPECT_EQ(preset(colourful), "bw");
  EXPECT_EQ(preset(black), "warm");
  EXPECT_EQ(preset(no_thumb), "bw");
  EXPECT_EQ(preset(broken), "bw");
  EXPECT_EQ(preset(foreign), std::nullopt);

  // An empty list and no look: every photo of the event, hidden ones too.
  EXPECT_EQ(check(set_photos_look(lib, event, {}, std::nullopt)), 5);
  EXPECT_EQ(count(lib, "SELECT COUNT(*) FROM assets WHERE event_id = ?1 AND edit_preset IS NOT NULL", event), 0);
  EXPECT_EQ(check(set_photos_look(lib, event, {}, "sport")), 4);  // all but the black one
  EXPECT_EQ(preset(hidden), "sport");

  // Look names are case-sensitive, and an unknown one is refused before anything is written, so
  // "sport" stays.
  auto unknown = set_photos_look(lib, event, {colourful}, "BW");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(describe_app_error(unknown.error()), "Effetto sconosciuto: BW");
  EXPECT_EQ(preset(colourful), "sport");
}

}  // namespace
}  // namespace pellix
