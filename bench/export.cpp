// Export by number: 300 photos of 4 MB over 30 numbers exported with the kind
// "both" into a fresh folder, next to one "cp --reflink=never" per number
// folder of the same files; then a re-export where everything is already
// present, next to "cmp" of the same pairs. All in the same run.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "library/number_rules.h"
#include "studio/export.h"
#include "support/image_fixtures.h"
#include "support/process.h"
#include "support/seed.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pellix;
namespace fs = std::filesystem;

constexpr int kPhotos = 300;
constexpr int kNumbers = 30;
// 4u << 20 is 4,194,304 bytes, so the 300 photos come to 1,200 MB, ten photos for each number.
constexpr std::size_t kBytes = 4u << 20;
constexpr int kRounds = 3;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  test::TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  // The fixed seed gives the same photo bytes on each run of the program.
  std::mt19937_64 rng(7);
  std::vector<std::vector<std::string>> by_number(kNumbers);
  std::vector<std::pair<std::string, std::string>> pairs;  // source, exported name relative to the destination
  const fs::path src_dir = t.dir() / "src";
  for (int i = 0; i < kPhotos; ++i) {
    std::string bytes(kBytes, '\0');
    // Fills the photo eight bytes at a time. The size is a multiple of eight, so no tail is left
    // as zeros.
    for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
      const std::uint64_t v = rng();
      std::memcpy(bytes.data() + k, &v, 8);
    }
    // The header holds zero bytes, so its length comes from sizeof, less one for the literal's
    // closing zero. strlen would stop after four bytes.
    static constexpr char kHeader[] = "\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00";
    std::memcpy(bytes.data(), kHeader, sizeof kHeader - 1);
    const auto path = src_dir / ("IMG_" + std::to_string(1000 + i) + ".jpg");
    test::write_bytes(path, bytes);
    const auto id = test::insert_photo(lib, event);
    test::insert_file(lib, id, {.path = path.string()});
    // Numbers run from 1 to 30 while the by_number index runs from 0 to 29: photo 31 gets number 2
    // and goes into by_number[1].
    const std::string number = std::to_string(1 + i % kNumbers);
    test::insert_number(lib, id, {.display = number});
    by_number[i % kNumbers].push_back(path.string());
    pairs.emplace_back(path.string(), "Rider_" + number + "/" + path.filename().string());
  }
  std::printf("export: %d photos of %zu MB over %d numbers, kind \"both\", best of %d rounds\n", kPhotos,
              kBytes >> 20, kNumbers, kRounds);
  const bool have_cp = test::tool_installed("cp"), have_cmp = test::tool_installed("cmp");
  const fs::path ours_dir = t.dir() / "ours", cp_dir = t.dir() / "cp";
  // The huge start values make sure that the first measured round replaces them in std::min.
  double ours = 1e300, again = 1e300, cp = 1e300, cmp = 1e300;
  // A missing tool counts as failed from the start, so its blocks are skipped. The have_ flags
  // later choose between "failed" and "not installed".
  bool cp_failed = !have_cp, cmp_failed = !have_cmp;
  for (int r = 0; r < kRounds; ++r) {
    // Both destinations are emptied and pending writes flushed before the clock starts, so that
    // disk work left from the previous round does not fall into this one.
    fs::remove_all(ours_dir);
    fs::remove_all(cp_dir);
    ::sync();
    auto t0 = Clock::now();
    auto report = export_event(lib, event, ours_dir, std::nullopt, ExportKind::All, nullptr);
    ours = std::min(ours, ms_since(t0));
    // Each photo has one number, so a full export copies exactly 300 files. A shorter one would
    // give a time for less work.
    if (!report || report->copied != kPhotos || !report->errors.empty()) {
      std::printf("export failed\n");
      return 1;
    }
    // The same call on the folder just filled must find all 300 files present and copy none.
    t0 = Clock::now();
    report = export_event(lib, event, ours_dir, std::nullopt, ExportKind::All, nullptr);
    again = std::min(again, ms_since(t0));
    if (!report || report->already != kPhotos || report->copied != 0) {
      std::printf("re-export failed\n");
      return 1;
    }
    if (!cp_failed) {
      // The folders are made before the clock starts, so the cp time holds only the copying.
      for (int n = 0; n < kNumbers; ++n) fs::create_directories(cp_dir / ("Rider_" + std::to_string(n + 1)));
      ::sync();
      t0 = Clock::now();
      for (int n = 0; n < kNumbers && !cp_failed; ++n) {
        std::vector<std::string> args = {"cp", "--reflink=never"};
        args.insert(args.end(), by_number[n].begin(), by_number[n].end());
        // The closing slash makes cp treat the target as a folder. One process copies the ten
        // files of a number.
        args.push_back((cp_dir / ("Rider_" + std::to_string(n + 1))).string() + "/");
        cp_failed = !test::run_quiet(args);
      }
      cp = std::min(cp, ms_since(t0));
    }
    if (!cmp_failed) {
      t0 = Clock::now();
      for (const auto& [source, name] : pairs) {
        // With -s cmp answers through its exit status alone, so an exported file that is absent or
        // differs from its source also ends as "failed".
        if (!test::run_quiet({"cmp", "-s", source, (ours_dir / name).string()})) cmp_failed = true;
      }
      cmp = std::min(cmp, ms_since(t0));
    }
  }
  std::printf("  %-40s %9.1f ms\n", "pellix export_event (fresh folder)", ours);
  if (cp_failed) std::printf("  %-40s %s\n", "cp --reflink=never", have_cp ? "failed" : "not installed");
  else std::printf("  %-40s %9.1f ms (one process per number folder)\n", "cp --reflink=never", cp);
  std::printf("  %-40s %9.1f ms\n", "pellix export_event (all present)", again);
  if (cmp_failed) std::printf("  %-40s %s\n", "cmp", have_cmp ? "failed" : "not installed");
  else std::printf("  %-40s %9.1f ms (one process per pair)\n", "cmp -s", cmp);
  // A ratio is printed only when the peer ran through, since otherwise its time is a start value
  // or that of a broken run.
  if (!cp_failed) std::printf("  ratio pellix / cp                        %9.2f (target <= 1.20)\n", ours / cp);
  if (!cmp_failed) std::printf("  ratio pellix re-export / cmp             %9.2f (target <= 1.00)\n", again / cmp);
  return 0;
}
