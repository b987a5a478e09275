/*
 * Runs whole exports against temporary libraries: a scene seeds an event with photos, files and
 * numbers, export_event writes to a folder, and the tests compare names, bytes and counts there.
 * Folders are named by a prefix and the number, or Unknown for photos without one. Repeated
 * exports into the same folder show what is recognised as already present and what gets a new
 * name, so the order of runs within those tests matters.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include "base/util.h"
#include "studio/export.h"
#include "support/image_fixtures.h"
#include "support/seed.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::check;
using test::TempLibrary;

// Every file under the folder with its bytes, by relative path.
std::map<std::string, std::string> files_under(const fs::path& root) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // An unreadable file is kept as "?" rather than dropped, so it shows up as a difference.
    if (!e.is_directory()) out[fs::relative(e.path(), root).string()] = read_file(e.path()).value_or("?");
  }
  return out;
}

// Kept apart from the test fixture so that the table test can create a fresh one for each case.
// Members are initialised in declaration order: the library must exist before the event is
// inserted into it.
struct Scene {
  TempLibrary t;
  Library& lib = t.lib();
  std::string event = test::insert_event(lib);
  fs::path dest = t.dir() / "out";
  const std::string jpeg = test::make_jpeg(test::quadrant_image(64, 48));
  // The embedded picture is 200 pixels wide and the plain JPEG 64, so the width of a render tells
  // which of them it was made from.
  const std::string raw = test::make_fake_raw({test::make_jpeg(test::quadrant_image(200, 150))});

  // A photo with files (name → bytes; empty bytes: recorded but missing) and confirmed numbers.
  std::string photo(const std::vector<std::pair<std::string, std::string>>& files,
                    const std::vector<std::string>& numbers, test::PhotoSeed seed = {}) {
    const auto id = test::insert_photo(lib, event, seed);
    for (const auto& [name, bytes] : files) {
      // The start of the photo id gives each photo its own source folder, so two photos can have
      // files of the same name without overwriting each other.
      const auto path = t.dir() / "src" / id.substr(0, 8) / name;
      if (!bytes.empty()) test::write_bytes(path, bytes);
      test::insert_file(lib, id, {.path = path.string()});
    }
    for (const auto& n : numbers) test::insert_number(lib, id, {.display = n});
    return id;
  }
  ExportReport run(ExportKind kind, std::optional<std::vector<std::string>> numbers = std::nullopt) {
    return check(export_event(lib, event, dest, numbers, kind, nullptr));
  }
};

struct ExportEvent : ::testing::Test, Scene {};

TEST_F(ExportEvent, KindsNumbersAndFolders) {
  struct Case {
    const char* what;
    std::function<void(Scene&)> setup;
    ExportKind kind;
    std::optional<std::vector<std::string>> numbers;
    std::set<std::string> files;
    std::vector<std::string> errors;
  };
  auto img1 = [](Scene& f) { f.photo({{"IMG_1.JPG", f.jpeg}, {"IMG_1.CR2", f.raw}}, {"7", "12"}); };
  // Takes img1 by value, since the function is stored in the table and must carry what it calls.
  auto with_unnumbered = [img1](Scene& f) {
    img1(f);
    f.photo({{"IMG_2.jpg", f.jpeg}}, {});
  };
  // Extensions come out in lower case, and each file is repeated in the folder of every number:
  // two files and the numbers 7 and 12 give four paths. A photo without a file of the requested
  // kind is reported by name, while hidden photos and photos whose files are all missing add no
  // error.
  const std::vector<Case> cases = {
      {"all", img1, ExportKind::All, std::nullopt,
       {"Rider_7/IMG_1.jpg", "Rider_7/IMG_1.cr2", "Rider_12/IMG_1.jpg", "Rider_12/IMG_1.cr2"}, {}},
      {"jpeg", img1, ExportKind::Jpeg, std::nullopt, {"Rider_7/IMG_1.jpg", "Rider_12/IMG_1.jpg"}, {}},
      {"raw", img1, ExportKind::Raw, std::nullopt, {"Rider_7/IMG_1.cr2", "Rider_12/IMG_1.cr2"}, {}},
      {"looks without a look", img1, ExportKind::Looks, std::nullopt, {"Rider_7/IMG_1.jpg", "Rider_12/IMG_1.jpg"}, {}},
      {"unknown", with_unnumbered, ExportKind::Jpeg, std::nullopt,
       {"Rider_7/IMG_1.jpg", "Rider_12/IMG_1.jpg", "Unknown/IMG_2.jpg"}, {}},
      {"filter", with_unnumbered, ExportKind::All, std::vector<std::string>{"7"},
       {"Rider_7/IMG_1.jpg", "Rider_7/IMG_1.cr2"}, {}},
      {"same names",
       [](Scene& f) {
         f.photo({{"IMG_3.jpg", f.jpeg}}, {"5"});
         // Same name and number but different bytes, so the second photo has to get the suffix
         // (2).
         f.photo({{"IMG_3.jpg", f.raw}}, {"5"});
       },
       ExportKind::All, std::nullopt, {"Rider_5/IMG_3.jpg", "Rider_5/IMG_3 (2).jpg"}, {}},
      {"name given by hand",
       [](Scene& f) { f.photo({{"IMG_9.jpg", f.jpeg}, {"IMG_9.nef", f.raw}}, {"3"}, {.display_name = "a/b:c"}); },
       ExportKind::All, std::nullopt, {"Rider_3/a-b-c.jpg", "Rider_3/a-b-c.nef"}, {}},
      {"no file of the kind",
       [](Scene& f) {
         f.photo({{"IMG_4.CR2", f.raw}}, {"4"});
         // The CR2 is recorded without bytes and does not exist on disk, yet causes no error,
         // because the JPEG satisfies the request.
         f.photo({{"IMG_5.JPG", f.jpeg}, {"IMG_5.CR2", ""}}, {"4"});
       },
       ExportKind::Jpeg, std::nullopt, {"Rider_4/IMG_5.jpg"}, {"IMG_4.CR2: nessun file JPEG"}},
      {"no RAW", [](Scene& f) { f.photo({{"IMG_5.JPG", f.jpeg}}, {"4"}); }, ExportKind::Raw, std::nullopt, {},
       {"IMG_5.JPG: nessun file RAW"}},
      {"hidden and missing photos pass silently",
       [](Scene& f) {
         f.photo({{"h.jpg", f.jpeg}}, {"1"}, {.hidden = true});
         f.photo({{"m.jpg", ""}}, {"1"});
       },
       ExportKind::All, std::nullopt, {}, {}},
  };
  for (const auto& c : cases) {
    // A new scene starts with an empty destination, which is why nothing can be already present
    // and the number of copies must equal the number of files found.
    Scene f;
    c.setup(f);
    const auto report = f.run(c.kind, c.numbers);
    std::set<std::string> names;
    for (const auto& [name, bytes] : files_under(f.dest)) names.insert(name);
    EXPECT_EQ(names, c.files) << c.what;
    EXPECT_EQ(report.copied, c.files.size()) << c.what;
    EXPECT_EQ(report.already, 0u) << c.what;
    EXPECT_EQ(report.errors, c.errors) << c.what;
  }
}

TEST_F(ExportEvent, ExportingAgain) {
  photo({{"IMG_1.JPG", jpeg}, {"IMG_1.CR2", raw}}, {"7", "12"});
  // One photo with two files and two numbers makes four copies.
  EXPECT_EQ(run(ExportKind::All).copied, 4u);
  const auto first = files_under(dest);
  const auto again = run(ExportKind::All);
  EXPECT_EQ(again.copied, 0u);
  EXPECT_EQ(again.already, 4u);
  // Comparing the bytes as well as the names shows that the second run neither added nor altered a
  // file.
  EXPECT_EQ(files_under(dest), first);

  // Two photos named alike: the first is found, the second compared with it only.
  photo({{"IMG_3.jpg", jpeg}}, {"5"});
  photo({{"IMG_3.jpg", raw}}, {"5"});
  EXPECT_EQ(run(ExportKind::Jpeg).copied, 2u);
  test::write_bytes(dest / "Rider_5/IMG_3.jpg", jpeg);  // unchanged
  const auto third = run(ExportKind::Jpeg);
  // The second photo is compared only with IMG_3.jpg, which holds other bytes. Its own earlier
  // copy under (2) is not recognised, so it is written again as (3).
  EXPECT_EQ(third.copied, 1u);
  EXPECT_EQ(third.already, 3u);  // IMG_1.jpg twice and IMG_3.jpg
  EXPECT_EQ(files_under(dest)["Rider_5/IMG_3 (3).jpg"], raw);

  // A changed file is never replaced.
  test::write_bytes(dest / "Rider_7/IMG_1.jpg", "edited");
  // The edited file no longer matches its source, so IMG_1 goes to (2) in Rider_7 while the copy
  // in Rider_12 still counts as present. The second IMG_3 is written once more, now as (4).
  const auto changed = run(ExportKind::Jpeg);
  EXPECT_EQ(files_under(dest)["Rider_7/IMG_1.jpg"], "edited");
  EXPECT_EQ(files_under(dest)["Rider_7/IMG_1 (2).jpg"], jpeg);
  EXPECT_EQ(changed.copied, 2u);  // IMG_1 (2).jpg and IMG_3 (4).jpg
}

TEST_F(ExportEvent, LooksOnRawOnlyPhotos) {
  const auto plain = photo({{"IMG_4.CR2", raw}}, {"4"});
  const auto bw = photo({{"IMG_6.CR2", raw}}, {"6"}, {.edit_preset = std::string("bw")});
  photo({{"IMG_7.jpg", jpeg}}, {"6"}, {.edit_preset = std::string("vivid")});
  // A RAW without a look is copied unchanged; the photos with bw and vivid are rendered to JPEG,
  // even the one that has only a RAW.
  EXPECT_EQ(run(ExportKind::Looks).copied, 3u);
  auto out = files_under(dest);
  EXPECT_EQ(out["Rider_4/IMG_4.cr2"], raw);
  const Image grey = check(decode_jpeg(out["Rider_6/IMG_6.jpg"]));
  // 200 is the width of the picture embedded in the RAW, so the render was made from that.
  EXPECT_EQ(grey.width, 200u);
  // Pixels are three bytes each. Grey means equal channels, with a tolerance of 2 for the loss in
  // JPEG encoding.
  for (std::size_t i = 0; i < grey.pixels.size(); i += 3) {
    ASSERT_NEAR(grey.pixels[i], grey.pixels[i + 1], 2);
    ASSERT_NEAR(grey.pixels[i + 1], grey.pixels[i + 2], 2);
  }
  // The bytes must differ because the look was applied, while the width below stays that of the
  // source.
  EXPECT_NE(out["Rider_6/IMG_7.jpg"], jpeg);
  EXPECT_EQ(check(decode_jpeg(out["Rider_6/IMG_7.jpg"])).width, 64u);

  // Renders are never taken as already present.
  const auto again = run(ExportKind::Looks);
  // Both renders are written again under new names; only the plain RAW copy is found unchanged.
  EXPECT_EQ(again.copied, 2u);
  EXPECT_EQ(again.already, 1u);
  out = files_under(dest);
  EXPECT_TRUE(out.contains("Rider_6/IMG_6 (2).jpg"));
  EXPECT_TRUE(out.contains("Rider_6/IMG_7 (2).jpg"));
  (void)plain;
  (void)bw;
}

TEST_F(ExportEvent, PrefixesProgressAndErrors) {
  photo({{"a.jpg", jpeg}}, {"7"});
  photo({{"b.jpg", jpeg}}, {"8"});
  photo({{"c.jpg", jpeg}}, {});
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const JobProgress progress = [&](std::uint64_t d, std::uint64_t n) { calls.emplace_back(d, n); };
  // A missing setting and an empty one both fall back to Rider_; a stored text replaces the whole
  // prefix, with no separator added.
  for (const auto& [stored, folder] : std::vector<std::pair<std::optional<std::string>, std::string>>{
           {std::nullopt, "Rider_7"}, {"", "Rider_7"}, {"Team_", "Team_7"}}) {
    test::exec(lib, "DELETE FROM settings");
    if (stored) test::exec(lib, "INSERT INTO settings (key, value) VALUES ('folder_prefix', ?1)", *stored);
    // Without this the second round would find its Rider_7 files already present and report fewer
    // than three copies.
    fs::remove_all(dest);
    calls.clear();
    // Neither "new" nor "deep" exists yet, so the export has to create the whole chain of folders.
    const auto report = check(export_event(lib, event, dest / "new" / "deep", std::nullopt, ExportKind::All, progress));
    EXPECT_EQ(report.copied, 3u);
    EXPECT_TRUE(fs::is_regular_file(dest / "new" / "deep" / folder / "a.jpg")) << folder;
    EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  }

  auto missing = export_event(lib, "no-such-event", dest, std::nullopt, ExportKind::All, progress);
  // An unknown event is an error, unlike an event without photos, which succeeds below with zero
  // copies.
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::EventNotFound);

  // Nothing to copy: one progress call.
  const auto empty_event = test::insert_event(lib);
  // Drops the calls recorded by the last round, so that the comparison below sees this export
  // alone.
  calls.clear();
  const auto nothing = check(export_event(lib, empty_event, dest, std::nullopt, ExportKind::All, progress));
  EXPECT_EQ(nothing.copied, 0u);
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

}  // namespace
}  // namespace pellix
