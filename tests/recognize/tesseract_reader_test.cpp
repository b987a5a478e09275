/*
 * Tests the local reader from finding the Tesseract program to the final numbers of a photo. Most
 * tests run a fake program, copied into a scratch folder, whose answers come from small files
 * beside it and which logs its calls; that way both the result and the exact runs can be checked.
 * A photo reading asks for the version first, then makes two full-image passes in modes 11 and 6,
 * then two passes in modes 7 and 13 for a light region. Failures must end the reading with the
 * right error and leave no temporary image behind. The last test uses the installed Tesseract on
 * drawn plates.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/text.h"
#include "recognize/tesseract.h"
#include "support/scoped_env.h"
#include "support/image_fixtures.h"
#include "support/plates.h"
#include "support/scratch_dir.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::ScratchDir;

// The fake program at "tesseract/tesseract" in a scratch program folder.
class FakeTesseract {
 public:
  // The folder has to exist before the copy, and the nested name matters: the locator looks for
  // "tesseract/tesseract" under the program folder.
  FakeTesseract() {
    fs::create_directories(folder());
    fs::copy_file(PELLIX_FAKE_TESSERACT, folder() / "tesseract");
  }
  fs::path folder() const { return dir_ / "tesseract"; }
  // The install folder list is left empty so that a Tesseract installed on the machine cannot be
  // picked up from there in place of the fake.
  TesseractPlaces places() const { return TesseractPlaces{dir_.path(), {}}; }
  // Steers the fake through files in its own folder. The names used below carry the kind of pass,
  // in some cases the mode, and the part replaced: "tsv-11.out" is the output of a full-image pass
  // in mode 11, "crop.code" the exit status of a region pass.
  void set(const std::string& name, const std::string& content) const { test::write_bytes(folder() / name, content); }
  // One map of key=value fields per call, in call order.
  std::vector<std::vector<std::string>> calls() const {
    // Tests read the fields by position: 0 is argv, 1 is tessdata, 2 is image_mode for a file or
    // stdin_bytes for a crop, and 3 is image_present. If the log does not exist the result is
    // empty, meaning no calls.
    std::vector<std::vector<std::string>> out;
    std::ifstream in(folder() / "calls.log");
    for (std::string line; std::getline(in, line);) {
      std::vector<std::string> fields;
      std::istringstream ls(line);
      for (std::string f; std::getline(ls, f, '\t');) fields.push_back(f);
      out.push_back(fields);
    }
    return out;
  }
  const ScratchDir& dir() const { return dir_; }

 private:
  ScratchDir dir_;
};

// Builds one row with the twelve columns of kTsvHeader, the first six fixed. The confidence is
// passed as text so that a test can write values that are not numbers.
std::string tsv_line(int left, int top, int w, int h, const std::string& conf, const std::string& text) {
  return "5\t1\t1\t1\t1\t1\t" + std::to_string(left) + "\t" + std::to_string(top) + "\t" + std::to_string(w) + "\t" +
         std::to_string(h) + "\t" + conf + "\t" + text + "\n";
}

// Upright copies left in a folder.
int upright_copies(const fs::path& dir) {
  // Adds a bool per entry, so n grows by one for each file name with the prefix.
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with("pellix-upright-");
  return n;
}

constexpr const char* kTsvHeader =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext\n";

NumberRules rules_for(Discipline d = Discipline::Moto) {
  NumberRules r;
  r.discipline = d;
  return r;
}

// A dark textured photo without light areas.
void write_dark_photo(const fs::path& path, std::uint32_t w = 1000, std::uint32_t h = 800,
                      std::optional<std::uint16_t> orientation = std::nullopt) {
  // No plates are drawn, so the reader finds no light region and makes no region passes. Without
  // an orientation the file is written with no such tag at all, which is a different case from a
  // tag holding 1.
  Image img = test::draw_plate_photo(w, h, {});
  if (orientation) {
    test::ExifSpec spec;
    spec.ifd0.push_back(test::tiff_short(test::kTagOrientation, {*orientation}));
    test::write_bytes(path, test::make_jpeg_with_exif(img, spec));
  } else {
    test::write_bytes(path, test::make_jpeg(img));
  }
}

// The scratch tree is filled step by step, from the weakest place to the strongest, so each new
// file must win over those already there. The resulting preference is the Resources folder under
// P, then D's own "tesseract" folder, then the install folders in order, then the bare name.
TEST(TesseractLocate, BesideTheProgramThenInstallFoldersThenPath) {
  ScratchDir dir;
  const fs::path app = dir / "app" / "bin";  // D; its parent P is "app"
  const fs::path usr_local = dir / "usr-local", usr = dir / "usr";
  fs::create_directories(usr_local / "tesseract");  // a folder, not a program
  test::write_bytes(usr / "tesseract", "x");

  // With no folders to search, the bare name is returned and the lookup is left to PATH, with no
  // extra environment.
  EXPECT_EQ(locate_tesseract(TesseractPlaces{std::nullopt, {}}).program, "tesseract");
  EXPECT_TRUE(locate_tesseract(TesseractPlaces{std::nullopt, {}}).env.empty());

  // usr_local comes first in the list but holds just a directory called "tesseract", so the search
  // must move on to usr.
  auto cmd = locate_tesseract(TesseractPlaces{app, {usr_local, usr}});
  EXPECT_EQ(cmd.program, usr / "tesseract");
  EXPECT_TRUE(cmd.env.empty());

  test::write_bytes(app / "tesseract" / "tesseract", "x");
  cmd = locate_tesseract(TesseractPlaces{app, {usr}});
  EXPECT_EQ(cmd.program, app / "tesseract" / "tesseract");
  ASSERT_EQ(cmd.env.size(), 1u);
  // A bundled program needs TESSDATA_PREFIX to find its language data; one from an install folder
  // gets no such setting.
  EXPECT_EQ(cmd.env[0], (std::pair<std::string, std::string>{"TESSDATA_PREFIX", (app / "tesseract" / "tessdata").string()}));

  // The program from the previous step is still in place, so this also proves the order. Here the
  // program sits in "bin" and its data folder is a sibling of "bin", not of the program file.
  test::write_bytes(dir / "app" / "Resources" / "tesseract" / "bin" / "tesseract", "x");
  cmd = locate_tesseract(TesseractPlaces{app, {usr}});
  EXPECT_EQ(cmd.program, dir / "app" / "Resources" / "tesseract" / "bin" / "tesseract");
  ASSERT_EQ(cmd.env.size(), 1u);
  EXPECT_EQ(cmd.env[0].second, (dir / "app" / "Resources" / "tesseract" / "tessdata").string());
}

TEST(TesseractReader, NotInstalledWritesNothing) {
  ScratchDir tmp, photos;
  // Orientation 6 would call for an upright copy. The temporary folder staying empty therefore
  // shows that the program is checked before the copy is written.
  write_dark_photo(photos / "turned.jpg", 400, 300, 6);
  test::ScopedEnv path("PATH", "");
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  auto r = read_photo_with_tesseract(photos / "turned.jpg", rules_for(), TesseractPlaces{std::nullopt, {}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, AppErrorKind::Message);
  EXPECT_EQ(r.error().text,
            "Tesseract non è installato. La lettura locale non è partita e nessun numero è stato assegnato.");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST(TesseractReader, VersionText) {
  ScratchDir photos;
  write_dark_photo(photos / "p.jpg", 400, 300);
  struct Case {
    // Unset keeps the fake's built-in answer, while an empty string makes it print nothing, for
    // which the version falls back to plain "tesseract". Of several lines just the first is used,
    // trimmed: "  tesseract 5.9.1 \r" becomes "tesseract 5.9.1".
    std::optional<std::string> out;
    // A non-zero exit status fails the reading even when the printed version looks good, as in the
    // last row.
    std::optional<std::string> code;
    std::string version;  // empty: the failure
  } cases[] = {
      {std::nullopt, std::nullopt, "tesseract 5.3.0"},
      {"  tesseract 5.9.1 \r\n leptonica\n", std::nullopt, "tesseract 5.9.1"},
      {"", std::nullopt, "tesseract"},
      {"tesseract 5.3.0\n", "1", ""},
  };
  for (const auto& c : cases) {
    FakeTesseract fake;
    if (c.out) fake.set("version.out", *c.out);
    if (c.code) fake.set("version.code", *c.code);
    auto r = read_photo_with_tesseract(photos / "p.jpg", rules_for(), fake.places());
    if (c.version.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, "Tesseract non ha risposto. Nessun numero è stato assegnato.");
      // The single call is the version query: no image pass may follow once it has failed.
      EXPECT_EQ(fake.calls().size(), 1u);
    } else {
      ASSERT_TRUE(r) << describe_app_error(r.error());
      EXPECT_EQ(r->engine_version, c.version);
      EXPECT_EQ(r->status, RecognitionStatus::Unknown);
    }
  }
}

TEST(TesseractReader, FullImagePassesReadTheFileOrAPrivateUprightCopy) {
  ScratchDir tmp, photos;
  test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  write_dark_photo(photos / "plain.jpg", 400, 300);
  write_dark_photo(photos / "one.jpg", 400, 300, 1);
  write_dark_photo(photos / "turned.jpg", 400, 300, 6);
  // No tag and orientation 1 both mean the pixels are already upright, so Tesseract gets the
  // original path. Orientation 6 must go through a turned copy.
  for (const char* name : {"plain.jpg", "one.jpg", "turned.jpg"}) {
    FakeTesseract fake;
    auto r = read_photo_with_tesseract(photos / name, rules_for(), fake.places());
    ASSERT_TRUE(r) << describe_app_error(r.error());
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 3u) << name;  // no light region: no region pass
    EXPECT_EQ(calls[0][0], "argv=--version");
    EXPECT_EQ(calls[0][1], "tessdata=" + (fake.folder() / "tessdata").string());
    for (int i : {1, 2}) {
      const std::string argv = calls[i][0];
      // "argv=" is 5 characters long, so this takes the text from there to the first space, which
      // is the image path.
      const std::string image = argv.substr(5, argv.find(' ') - 5);
      EXPECT_EQ(argv, "argv=" + image + " stdout --oem 1 --psm " + (i == 1 ? "11" : "6") + " tsv");
      // The fake logs this while it runs, so the copy existed during the pass even though it is
      // gone by the time the test looks.
      EXPECT_EQ(calls[i][3], "image_present=1") << name;
      if (std::string(name) == "turned.jpg") {
        EXPECT_EQ(fs::path(image).parent_path(), tmp.path());
        const std::string file = fs::path(image).filename().string();
        EXPECT_TRUE(file.starts_with("pellix-upright-") && file.ends_with(".png")) << file;
        // The prefix "pellix-upright-" is 15 characters long and a UUID text is 36, so this cuts
        // out the part that keeps copies from colliding.
        EXPECT_TRUE(is_uuid_text(file.substr(15, 36))) << file;
        // The copy holds the user's photo in a shared temporary folder, so no one but the owner
        // may read or write it.
        EXPECT_EQ(calls[i][2], "image_mode=600");
        EXPECT_FALSE(fs::exists(image));
      } else {
        EXPECT_EQ(image, (photos / name).string());
      }
    }
    EXPECT_EQ(upright_copies(tmp.path()), 0) << name;
  }
}

TEST(TesseractReader, FailuresEndTheReadingAndRemoveTheCopy) {
  ScratchDir tmp, photos;
  // A turned photo is needed here: an upright one would make no copy, and the removal check would
  // prove nothing.
  write_dark_photo(photos / "turned.jpg", 400, 300, 6);
  test::write_bytes(photos / "broken.jpg", "not a jpeg");
  {
    test::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    FakeTesseract fake;
    fake.set("tsv.code", "1");
    // The program's error output must reach the user's message unchanged, including its line
    // break.
    fake.set("tsv.err", "Error during processing.\n");
    auto r = read_photo_with_tesseract(photos / "turned.jpg", rules_for(), fake.places());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppErrorKind::Message);
    EXPECT_EQ(r.error().text,
              "Tesseract non ha letto l'immagine. Nessun numero è stato assegnato. Error during processing.\n");
    EXPECT_EQ(fake.calls().size(), 2u);  // mode 6 never ran
    EXPECT_EQ(upright_copies(tmp.path()), 0);

    auto broken = read_photo_with_tesseract(photos / "broken.jpg", rules_for(), fake.places());
    ASSERT_FALSE(broken);
    // A photo that cannot be decoded is an Image error, unlike the Message error of a failed pass,
    // so callers can tell the two apart.
    EXPECT_EQ(broken.error().kind, AppErrorKind::Image);
  }
  {
    // The temporary folder cannot take the copy: an Image error, no pass runs.
    FakeTesseract fake;
    test::ScopedEnv tmpdir("TMPDIR", (tmp / "missing").string());
    auto r = read_photo_with_tesseract(photos / "turned.jpg", rules_for(), fake.places());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppErrorKind::Image);
    // The one call is the version query, which comes before the copy is attempted.
    EXPECT_EQ(fake.calls().size(), 1u);
  }
}

TEST(TesseractReader, FullImagePassOutput) {
  ScratchDir photos;
  write_dark_photo(photos / "p.jpg", 400, 300);
  FakeTesseract fake;
  // Three of these rows survive, in their original order. Rows with fewer than twelve fields,
  // empty text, or a confidence that is negative or not a number are dropped. The A7 row shows the
  // repairs: left "L" becomes 0, top -7 is kept, width 0 and height "H" become 1, confidence 0 is
  // accepted, and the thirteenth field is ignored.
  fake.set("tsv-11.out", std::string(kTsvHeader) +
                             "1\t1\t0\t0\t0\t0\t0\t0\t400\t300\t-1\t\n" +  // page line
                             tsv_line(10, 20, 30, 40, "96.5", " 12 ") +
                             "5\t1\t1\t1\t1\t1\t10\t20\t30\t40\t90\n" +  // 11 fields
                             "\n" +
                             tsv_line(10, 20, 30, 40, "abc", "x") +       // confidence not a number
                             tsv_line(10, 20, 30, 40, "-1", "y") +
                             tsv_line(10, 20, 30, 40, "50", "   ") +       // empty text
                             "5\t1\t1\t1\t1\t1\tL\t-7\t0\tH\t0\tA7\textra\n" +  // bad and small numbers
                             tsv_line(1, 2, 3, 4, "12.5", "7B"));
  // Text on the error stream alone is no failure; with exit status 0 the words are still used.
  fake.set("tsv.err", "warning text\n");
  auto words = run_tesseract_file(photos / "p.jpg", 11, fake.places());
  ASSERT_TRUE(words) << describe_app_error(words.error());
  const std::vector<TesseractWord> expected{
      {"12", 96.5f, 10, 20, 30, 40},
      {"A7", 0.0f, 0, -7, 1, 1},
      {"7B", 12.5f, 1, 2, 3, 4},
  };
  EXPECT_EQ(*words, expected);

  // Nothing to run.
  test::ScopedEnv path("PATH", "");
  auto none = run_tesseract_file(photos / "p.jpg", 11, TesseractPlaces{std::nullopt, {}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text.starts_with("Tesseract non è partito: ")) << none.error().text;
  // The message must go on past the fixed prefix, so that the reason for the failed start is not
  // lost.
  EXPECT_GT(none.error().text.size(), std::string("Tesseract non è partito: ").size());
}

TEST(TesseractReader, RegionPassText) {
  const std::string png = *encode_png(Image(40, 20, 1));
  struct Case {
    std::string out;
    Discipline discipline;
    // Expected numbers in order of first appearance, in capitals and without repeats: "a7 7A 12
    // a7" gives A7, 7A, 12. One closing full stop is tolerated, two are not. Digits joined by a
    // point, colon or slash give nothing rather than pieces, so 12.5 yields neither 12 nor 5. The
    // five-digit 99999 is refused, and "x-1." leaves just 1.
    std::vector<std::string> numbers;
  } cases[] = {
      {"12.\n", Discipline::Moto, {"12"}},
      {"12.5\n", Discipline::Moto, {}},
      {"1:23\n", Discipline::Moto, {}},
      {"4/5\n", Discipline::Moto, {}},
      {"|A-12|\n", Discipline::Moto, {"12"}},
      {"|A-12|\n", Discipline::Aviation, {"12"}},  // a run without a digit is dropped
      {"a7 7A 12 a7\n\n 99999 x-1.\n", Discipline::Moto, {"A7", "7A", "12", "1"}},
      {"12..\n", Discipline::Moto, {}},
      {"", Discipline::Moto, {}},
  };
  for (const auto& c : cases) {
    FakeTesseract fake;
    fake.set("crop-7.out", c.out);
    auto numbers = run_tesseract_crop(png, 7, rules_for(c.discipline), fake.places());
    ASSERT_TRUE(numbers) << describe_app_error(numbers.error());
    EXPECT_EQ(*numbers, c.numbers) << c.out;
    const auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0][0], "argv=stdin stdout --oem 1 --psm 7");
    // The image goes in through standard input; the equal byte count shows that it arrived whole.
    EXPECT_EQ(calls[0][2], "stdin_bytes=" + std::to_string(png.size()));
  }
}

TEST(TesseractReader, RegionPassFailures) {
  const std::string png = *encode_png(Image(40, 20, 1));
  {
    FakeTesseract fake;
    fake.set("crop.code", "1");
    auto r = run_tesseract_crop(png, 13, rules_for(), fake.places());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppErrorKind::Message);
    EXPECT_EQ(r.error().text, "Tesseract non ha letto la tabella. Nessun numero è stato assegnato.");
    // The fake refuses input that is not a PNG.
    auto not_png = run_tesseract_crop("GIF89a", 7, rules_for(), FakeTesseract().places());
    ASSERT_FALSE(not_png);
    EXPECT_EQ(not_png.error().text, "Tesseract non ha letto la tabella. Nessun numero è stato assegnato.");
  }
  {
    // A crop larger than the pipe buffer to a program that never reads it.
    FakeTesseract fake;
    fake.set("crop.noread", "");
    // 4 MiB of padding makes the write outlast the pipe, so it breaks when the program exits. That
    // must come back as an Io error and not end the test process with a signal.
    const std::string big = png + std::string(4 << 20, '\0');
    auto r = run_tesseract_crop(big, 7, rules_for(), fake.places());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, AppErrorKind::Io);
    EXPECT_EQ(fake.calls().size(), 1u);
  }
  test::ScopedEnv path("PATH", "");
  auto none = run_tesseract_crop(png, 7, rules_for(), TesseractPlaces{std::nullopt, {}});
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().text.starts_with("Tesseract non è partito: ")) << none.error().text;
}

TEST(TesseractReader, RegionsAndWords) {
  ScratchDir photos;
  const Image img = test::draw_plate_photo(1600, 1200, {{"27", 300, 400, 300, 180}});
  test::write_bytes(photos / "p.jpg", test::make_jpeg(img, 92));
  const auto upright = open_image_oriented(photos / "p.jpg");
  ASSERT_TRUE(upright);
  // The region is measured on the decoded file, not on the drawing, because JPEG compression may
  // shift the border and the words below are placed to the pixel.
  const auto regions = find_bright_regions(*upright);
  ASSERT_EQ(regions.size(), 1u);
  const BrightRegion r = regions[0];
  const int cy = r.top + r.height / 2;

  FakeTesseract fake;
  // Modes 7 and 13 give the same text for the region, so 27 counts as agreed and scores 90.
  fake.set("crop-7.out", "27\n");
  fake.set("crop-13.out", "27\n");
  // "55" is centred exactly on the region's left border: skipped. "66" is
  // centred two pixels outside, on the dark ground: a clear word of 75.
  const std::string words = std::string(kTsvHeader) + tsv_line(r.left - 1, cy - 20, 2, 40, "95", "55") +
                            tsv_line(r.left - 3, cy - 20, 2, 40, "95", "66");
  fake.set("tsv-11.out", words);
  // Both full-image modes return the same words; that agreement is what lets 66 be confirmed.
  fake.set("tsv-6.out", words);
  auto result = read_photo_with_tesseract(photos / "p.jpg", rules_for(), fake.places());
  ASSERT_TRUE(result) << describe_app_error(result.error());
  EXPECT_EQ(result->status, RecognitionStatus::Confirmed);
  ASSERT_EQ(result->accepted.size(), 2u);
  EXPECT_EQ(result->accepted[0].text, "27");
  EXPECT_EQ(result->accepted[0].score, 90);
  EXPECT_EQ(result->accepted[1].text, "66");
  EXPECT_EQ(result->accepted[1].score, 75);
  EXPECT_EQ(fake.calls().size(), 5u);  // version, two full-image passes, two region passes

  // The passes disagree: both numbers at confidence 45, in review at 55.
  fake.set("crop-13.out", "28\n");
  // Mode 11 now finds nothing while mode 6 still reports 66. Seen by one pass alone, it must drop
  // out, which leaves exactly two entries in review.
  fake.set("tsv-11.out", kTsvHeader);
  result = read_photo_with_tesseract(photos / "p.jpg", rules_for(), fake.places());
  ASSERT_TRUE(result);
  EXPECT_EQ(result->status, RecognitionStatus::ReviewRequired);
  ASSERT_EQ(result->review.size(), 2u);
  EXPECT_EQ(result->review[0].text + ":" + std::to_string(result->review[0].score), "27:55");
  EXPECT_EQ(result->review[1].text + ":" + std::to_string(result->review[1].score), "28:55");
}

// Few words near the border are judged one by one, but three of them are treated as clutter and
// ignored together. The first two rows sit on either side of that limit; the third shows that a
// central word is still confirmed at 75 while the border words vanish.
TEST(TesseractReader, EdgeClutter) {
  ScratchDir photos;
  write_dark_photo(photos / "p.jpg", 1000, 1000);  // near the edge: x < 80 or > 920, y < 120 or > 880
  const std::string central = tsv_line(480, 480, 40, 40, "95", "10");
  // Centre x is 10 + 40 / 2 = 30, below 80, so this word is near the left edge. The next has its
  // centre at y 950, above 880, and the third at (970, 30), beyond both limits.
  const std::string edge_a = tsv_line(10, 480, 40, 40, "90", "21");   // kept at 55
  const std::string edge_b = tsv_line(480, 930, 40, 40, "65", "22");  // kept at 50
  const std::string edge_c = tsv_line(950, 10, 40, 40, "95", "23");
  struct Case {
    std::string words;
    RecognitionStatus status;
    std::string numbers;  // accepted, or review when none is accepted
  } cases[] = {
      {edge_a + edge_b, RecognitionStatus::ReviewRequired, "21:55 22:50"},
      {edge_a + edge_b + edge_c, RecognitionStatus::Unknown, ""},
      {central + edge_a + edge_b + edge_c, RecognitionStatus::Confirmed, "10:75"},
  };
  for (const auto& c : cases) {
    FakeTesseract fake;
    // Both modes get identical words, so they count as agreed and position is left as the deciding
    // factor.
    fake.set("tsv-11.out", kTsvHeader + c.words);
    fake.set("tsv-6.out", kTsvHeader + c.words);
    auto r = read_photo_with_tesseract(photos / "p.jpg", rules_for(), fake.places());
    ASSERT_TRUE(r) << describe_app_error(r.error());
    EXPECT_EQ(r->status, c.status);
    std::string got;
    // Falls back to the review list when nothing was accepted, so one expected string serves both
    // outcomes.
    for (const auto& i : r->accepted.empty() ? r->review : r->accepted)
      got += (got.empty() ? "" : " ") + i.text + ":" + std::to_string(i.score);
    EXPECT_EQ(got, c.numbers);
  }
}

// Real Tesseract on drawn plates, upright and stored turned (orientation 6).
TEST(TesseractReader, ReadsDrawnPlatesWithRealTesseract) {
  ScratchDir photos;
  const Image img = test::draw_plate_photo(1600, 1200, {{"58", 250, 350, 300, 180}, {"314", 1000, 650, 330, 180}}, 7);
  test::write_bytes(photos / "upright.jpg", test::make_jpeg(img, 92));
  test::ExifSpec spec;
  spec.ifd0.push_back(test::tiff_short(test::kTagOrientation, {6}));
  // Orientation 6 asks for a clockwise quarter turn on display. Storing the pixels turned by 270
  // degrees cancels it, so both files show the same picture and must give the same numbers.
  test::write_bytes(photos / "turned.jpg", test::make_jpeg_with_exif(rotate270(img), spec, 92));
  // No program folder is given, so the search goes straight to the usual system folders and then
  // to PATH.
  const TesseractPlaces system{std::nullopt, {"/usr/local/bin", "/usr/bin"}};
  for (const char* name : {"upright.jpg", "turned.jpg"}) {
    auto r = read_photo_with_tesseract(photos / name, rules_for(), system);
    ASSERT_TRUE(r) << name << ": " << describe_app_error(r.error());
    EXPECT_TRUE(r->engine_version.starts_with("tesseract ")) << r->engine_version;
    EXPECT_EQ(r->status, RecognitionStatus::Confirmed) << name;
    std::vector<std::string> accepted;
    for (const auto& i : r->accepted) {
      accepted.push_back(i.text);
      EXPECT_EQ(i.score, 90) << name << " " << i.text;
      EXPECT_TRUE(i.competitive);
    }
    // Sorted as text, so "314" comes before "58"; the check does not depend on the order in which
    // the reader lists them.
    std::sort(accepted.begin(), accepted.end());
    EXPECT_EQ(accepted, (std::vector<std::string>{"314", "58"})) << name;
  }
}

}  // namespace
}  // namespace pellix
