/*
 * Tests the export below the level of an event, in the order the work is done: names are cleaned
 * and files sorted by kind, targets are planned, then the planned copies are written. Planning
 * gets its items and the set of taken paths as arguments, while the copy tests skip planning and
 * build their lists by hand. That lets them set up clashes and failures at chosen targets and
 * check that a failed copy leaves nothing behind.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <set>

#include "base/util.h"
#include "studio/export.h"
#include "support/image_fixtures.h"
#include "support/seed.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using test::TempLibrary;

std::set<std::string> names_under(const fs::path& root) {
  std::set<std::string> out;
  // Iterating a folder that does not exist would throw, so a missing root counts as empty.
  // Directories are skipped below, which means an empty folder left by a failed copy does not show
  // up.
  if (!fs::exists(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_directory()) out.insert(fs::relative(e.path(), root).string());
  }
  return out;
}

TEST(ExportHelpers, SanitizeAndFileKinds) {
  EXPECT_EQ(sanitize_file_name("a/b:c"), "a-b-c");
  // Each forbidden character becomes its own dash: nine in, nine out, with no merging of
  // neighbours.
  EXPECT_EQ(sanitize_file_name("/\\:*?\"<>|"), "---------");
  EXPECT_EQ(sanitize_file_name("Jos\u00E9 (1).x'"), "Jos\u00E9 (1).x'");
  const std::vector<FileRecord> files = {
      {"original", "/a.jpg", "a.JPG", ".jpg"}, {"sibling", "/a.cr2", "a.CR2", ".cr2"},
      {"original", "/b.png", "b.png", ".png"}, {"original", "/c.jpeg", "c.jpeg", ".jpeg"},
      {"original", "/d.tif", "d.tif", ".tif"}, {"original", "/e.JPG", "e.JPG", ".JPG"},
  };
  auto paths = [](const std::vector<FileRecord>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.path);
    return out;
  };
  // The two filters split the list without overlap and keep its order. An extension recorded as
  // ".JPG" does not match, so /e.JPG lands among the non-raster files.
  EXPECT_EQ(paths(keep_raster_files(files)), (std::vector<std::string>{"/a.jpg", "/b.png", "/c.jpeg"}));
  EXPECT_EQ(paths(keep_non_raster_files(files)), (std::vector<std::string>{"/a.cr2", "/d.tif", "/e.JPG"}));
  // The word "both" maps to All, and case matters: "Both" is not recognised.
  EXPECT_EQ(parse_export_kind("both"), ExportKind::All);
  EXPECT_EQ(parse_export_kind("looks"), ExportKind::Looks);
  EXPECT_EQ(parse_export_kind("Both"), std::nullopt);
}

TEST(ExportPlanTest, NamesFoldersAndContentChecks) {
  test::ScratchDir dir;
  const fs::path dest = dir / "out";
  const fs::path src = dir / "src";
  test::write_bytes(src / "a.jpg", "AAAA");
  // Same length as a.jpg on purpose, so that only reading the contents can tell the two apart.
  test::write_bytes(src / "b.jpg", "AAAB");
  test::write_bytes(dest / "R7" / "IMG.jpg", "AAAA");         // same bytes as a.jpg
  test::write_bytes(dest / "R7" / "README", "x");
  // "IMG (2).jpg" is listed here but not on disk, which shows that the planner avoids names in
  // this set even without a file behind them.
  const std::set<fs::path> taken = {dest / "R7" / "IMG.jpg", dest / "R7" / "README", dest / "R7" / "IMG (2).jpg"};

  const std::vector<ExportItem> items = {
      {"p1", src / "a.jpg", "IMG.jpg", {"7", "007"}, std::nullopt},  // already present in R7
      {"p2", src / "b.jpg", "IMG.jpg", {"7"}, std::nullopt},         // same size, last byte differs
      {"p3", src / "a.jpg", "IMG.jpg", {"7"}, "bw"},                 // a look is never already present
      {"p4", src / "a.jpg", "README", {"7"}, std::nullopt},          // no extension
      {"p5", src / "a.jpg", ".jpg", {"7"}, std::nullopt},            // no stem
      {"p6", src / "a.jpg", ".jpg", {"7"}, std::nullopt},
      {"p7", src / "a.jpg", "x.jpg", {}, std::nullopt},
  };
  auto relative_targets = [&](const ExportPlan& plan) {
    std::vector<std::string> out;
    for (const auto& c : plan.copies) out.push_back(c.asset_id + " " + fs::relative(c.target, dest).string());
    return out;
  };
  const auto all = plan_export_copies(items, dest, std::nullopt, false, "R", taken);
  // Only p1 in R7 counts: its wanted name is taken by a file with equal bytes. Its R007 copy is
  // still planned, since each number has its own folder. p2 finds the plain name and (2) taken and
  // gets (3); p3 gets (4) because targets planned earlier in the run count as taken too. A name
  // with no stem is kept while free, then numbered as "photo (2)".
  EXPECT_EQ(all.already, 1u);
  EXPECT_EQ(relative_targets(all),
            (std::vector<std::string>{"p1 R007/IMG.jpg", "p2 R7/IMG (3).jpg", "p3 R7/IMG (4).jpg",
                                      "p4 R7/README (2)", "p5 R7/.jpg", "p6 R7/photo (2).jpg",
                                      "p7 Unknown/x.jpg"}));
  EXPECT_EQ(all.copies[2].look, std::optional<std::string>("bw"));
  EXPECT_EQ(all.copies[1].source, src / "b.jpg");

  // A list keeps the numbers whose key it asks for; photos without one stay out.
  const std::vector<ExportItem> two = {items[0], items[6]};
  // With the flag set, " 007 " is trimmed and loses its zeros, so it selects both "7" and "007";
  // with the flag off, "007" selects only itself. The taken set is empty here, so R7/IMG.jpg is
  // planned although that file exists on disk.
  EXPECT_EQ(relative_targets(plan_export_copies(two, dest, std::vector<std::string>{" 007 "}, true, "R", {})),
            (std::vector<std::string>{"p1 R7/IMG.jpg", "p1 R007/IMG.jpg"}));
  EXPECT_EQ(relative_targets(plan_export_copies(two, dest, std::vector<std::string>{"007"}, false, "R", {})),
            (std::vector<std::string>{"p1 R007/IMG.jpg"}));
  EXPECT_TRUE(plan_export_copies(two, dest, std::vector<std::string>{"8"}, false, "R", {}).copies.empty());
}

struct Copies : ::testing::Test {
  TempLibrary t;
  Library& lib = t.lib();
  fs::path dest = t.dir() / "out";
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  // Captures the fixture, so each call lands in the list above and the tests can compare the whole
  // sequence.
  JobProgress progress = [this](std::uint64_t d, std::uint64_t n) { calls.emplace_back(d, n); };

  ExportCopy copy_of(const std::string& name, std::string_view bytes, const std::string& target) {
    const auto src = t.dir() / "src" / name;
    // Empty bytes mean that no source is written, which gives a copy whose source does not exist.
    if (!bytes.empty()) test::write_bytes(src, bytes);
    return {"p", src, dest / target, std::nullopt};
  }
};

TEST_F(Copies, WritesEachCopyWithProgress) {
  const std::string big(3 << 20, 'x');
  const std::vector<ExportCopy> copies = {copy_of("a.jpg", "alpha", "R7/a.jpg"), copy_of("b.cr2", big, "R7/b.cr2"),
                                          copy_of("a.jpg", "alpha", "Unknown/a.jpg")};
  // No renderer is needed as long as no copy in the list carries a look.
  EXPECT_TRUE(copy_export_files(copies, lib, nullptr, progress).empty());
  // Progress is reported once before the first copy and once after each, so three copies give four
  // calls; an empty list gives the single call 0 of 0.
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 3}, {1, 3}, {2, 3}, {3, 3}}));
  EXPECT_EQ(read_file(dest / "R7/b.cr2").value_or(""), big);
  EXPECT_EQ(names_under(dest), (std::set<std::string>{"R7/a.jpg", "R7/b.cr2", "Unknown/a.jpg"}));
  calls.clear();
  EXPECT_TRUE(copy_export_files({}, lib, nullptr, progress).empty());
  EXPECT_EQ(calls, (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{0, 0}}));
}

TEST_F(Copies, FailuresLeaveNoPartialFiles) {
  test::write_bytes(dest / "R1/late.jpg", "theirs");  // appeared after planning
  // A regular file in the place of a parent folder makes the copy to Blocked/x.jpg fail with
  // ENOTDIR.
  test::write_bytes(dest / "Blocked", "a file where a folder should be");
  const std::vector<ExportCopy> copies = {
      copy_of("late.jpg", "ours", "R1/late.jpg"),
      copy_of("gone.jpg", "", "R1/gone.jpg"),
      copy_of("x.jpg", "x", "Blocked/x.jpg"),
      {"p", t.dir() / "src/x.jpg", dest / "R1/look.jpg", "bw"},
      copy_of("ok.jpg", "fine", "R1/ok.jpg"),
  };
  // Writes four bytes before it fails, so there is a partial target that has to be removed.
  ExportRenderer renderer = [](Library&, const ExportCopy&, int fd) -> std::optional<std::string> {
    if (::write(fd, "half", 4) != 4) return "short write";
    return "cannot encode";
  };
  const auto failures = copy_export_files(copies, lib, renderer, progress);
  const std::string src = (t.dir() / "src").string();
  // One failure does not stop the rest: ok.jpg comes last and is still written. A clash names the
  // target, a read or render failure names the source, and the folder failure carries only the
  // system text.
  EXPECT_EQ(failures, (std::vector<std::string>{
                          (dest / "R1/late.jpg").string() + ": esiste già, non sovrascritto",
                          src + "/gone.jpg: " + AppError::io(ENOENT).text,
                          AppError::io(ENOTDIR).text,
                          src + "/x.jpg: cannot encode",
                      }));
  EXPECT_EQ(read_file(dest / "R1/late.jpg").value_or(""), "theirs");
  EXPECT_EQ(names_under(dest / "R1"), (std::set<std::string>{"late.jpg", "ok.jpg"}));
  // Failed copies count as done too, so progress still reaches 5 of 5.
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{5, 5}));
}

TEST_F(Copies, CopyCutShortLeavesNothing) {
  // The 1 MiB source has to be written before the limit is lowered, or creating it would fail as
  // well.
  const std::vector<ExportCopy> copies = {copy_of("big.cr2", std::string(1 << 20, 'r'), "R2/big.cr2")};
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit return EFBIG,
  // which the copy can report.
  const auto old_handler = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit changes, so the old value can be restored without privileges.
  small.rlim_cur = 64 * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const auto failures = copy_export_files(copies, lib, nullptr, progress);
  // Limit and handler are restored before the first assertion on the result, because an ASSERT
  // returns at once and would leave them in force for later tests.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, old_handler);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], copies[0].source.string() + ": " + AppError::io(EFBIG).text);
  EXPECT_TRUE(names_under(dest).empty());
}

}  // namespace
}  // namespace pellix
