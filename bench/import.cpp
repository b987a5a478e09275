// Import speed: a first import of a folder of camera-sized photos and a
// re-import of the same folder, next to vipsthumbnail --size 512 plus
// sha256sum over the same files.
//
//   bench_import [photo count] [raw pair count]   (default 300 and 30)
//
// The photo folder is generated once under $PELLIX_BENCH_DIR (default
// /tmp/pellix-bench-import) and reused by later runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "library/events.h"
#include "library/import.h"
#include "support/image_fixtures.h"
#include "support/process.h"

namespace fs = std::filesystem;
using namespace pellix;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The remainders keep each field valid: days 1 to 28, hours 8 to 17, minutes and seconds below 60.
// Photo 30 gets "2026:05:03 08:30:30".
std::string exif_time(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "2026:05:%02d %02d:%02d:%02d", 1 + i % 28, 8 + i % 10, i % 60, (i * 7) % 60);
  return buf;
}

std::string camera_jpeg(int i) {
  const Image img = test::photo_like_image(4000, 3000, static_cast<std::uint32_t>(i + 1));
  // Each seventh photo, starting with photo 0, has orientation 6, a quarter turn. The others have
  // 1, upright. This way the import also meets turned photos.
  const test::ExifSpec exif{{test::tiff_short(test::kTagOrientation, {static_cast<std::uint16_t>(i % 7 == 0 ? 6 : 1)})},
                            {test::tiff_ascii(test::kTagDateTimeOriginal, exif_time(i))}};
  return test::make_jpeg_with_exif(img, exif, 90);
}

// A RAW stand-in of camera size: TIFF bytes, an embedded 1620 × 1080 preview
// and 12 MB of sensor-like filler.
std::string camera_raw(int i) {
  // The offset of 500 keeps the preview seeds apart from those of the camera photos, which end at
  // 330 with the default counts.
  const std::string preview = test::make_jpeg(test::photo_like_image(1620, 1080, static_cast<std::uint32_t>(i + 500)), 85);
  std::string filler(12u << 20, '\0');
  // The multiplier is odd, so different files start from different states and get different
  // filler. The + 1 matters for file 0: a xorshift that starts at zero stays at zero.
  std::uint32_t s = static_cast<std::uint32_t>(i) * 2654435761u + 1;
  for (char& c : filler) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    c = static_cast<char>(s & 0x7F);  // never 0xFF, so no false JPEG markers
  }
  return test::make_fake_raw({preview, filler});
}

void generate(const fs::path& dir, int photos, int pairs) {
  // The mark is written last. If generating was broken off there is no mark, and the next run
  // deletes the folder and begins again instead of measuring half a set.
  const fs::path mark = dir / ".complete";
  if (fs::exists(mark)) return;
  std::printf("generating %d photos and %d RAW+JPEG pairs in %s ...\n", photos, pairs, dir.c_str());
  std::fflush(stdout);
  fs::remove_all(dir);
  for (int i = 0; i < photos; ++i) {
    char name[64];
    // Each card folder takes 100 photos: photo 250 becomes card2/IMG_0250.JPG.
    std::snprintf(name, sizeof name, "card%d/IMG_%04d.JPG", i / 100, i);
    test::write_bytes(dir / name, camera_jpeg(i));
  }
  for (int i = 0; i < pairs; ++i) {
    char jpg[64], raw[64];
    // The two files of a pair share folder and stem and differ only in the extension.
    std::snprintf(jpg, sizeof jpg, "raw/DSC_%04d.JPG", i);
    std::snprintf(raw, sizeof raw, "raw/DSC_%04d.NEF", i);
    // The index goes on after the last card photo, so a pair's JPEG never repeats the picture of a
    // card photo.
    test::write_bytes(dir / jpg, camera_jpeg(photos + i));
    test::write_bytes(dir / raw, camera_raw(i));
  }
  test::write_bytes(mark, "");
}

// Lists the photo files without the mark. They are sorted because a directory walk has no fixed
// order, and the peer tools should get the same sequence each time.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file() && e.path().filename() != ".complete") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs a peer tool (argv, no shell); answers seconds, or -1 when it failed.
double run_peer(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  const bool ok = test::run_quiet(args);
  const double s = seconds_since(start);
  if (!ok) {
    std::printf("  %s failed\n", args[0].c_str());
    return -1;
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int photos = argc > 1 ? std::atoi(argv[1]) : 300;
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 30;
  const char* env = std::getenv("PELLIX_BENCH_DIR");
  // Both counts are part of the folder name, so a run with other counts makes its own set and does
  // not reuse this one.
  const fs::path data = fs::path(env ? env : "/tmp/pellix-bench-import") /
                        ("set-" + std::to_string(photos) + "-" + std::to_string(pairs));
  generate(data, photos, pairs);
  const auto files = files_in(data);
  // A RAW and its JPEG count as one photo: the defaults give 330 photos in 360 files.
  const int photo_count = photos + pairs;

  // The library gets a new folder on each run, so the first import never meets photos it already
  // knows.
  const fs::path work = fs::temp_directory_path() / ("pellix-bench-lib-" + new_uuid_v4());
  auto lib = open_library(work / "library.sqlite");
  if (!lib) {
    std::printf("cannot open library: %s\n", describe_app_error(lib.error()).c_str());
    return 1;
  }
  auto event = create_event(*lib, "Bench", std::nullopt, std::nullopt, false);
  if (!event) return 1;

  auto start = std::chrono::steady_clock::now();
  auto first = import_files(*lib, *event, {data}, nullptr);
  const double first_s = seconds_since(start);
  // The count is right only if each pair became a single asset. Two assets per pair would give 360
  // instead of 330 and end the run here.
  if (!first || first->assets_created != static_cast<std::uint64_t>(photo_count)) {
    std::printf("first import failed\n");
    return 1;
  }
  start = std::chrono::steady_clock::now();
  auto again = import_files(*lib, *event, {data}, nullptr);
  const double again_s = seconds_since(start);
  // Nothing may be added the second time, or the figure would not be that of a pure re-import.
  if (!again || again->files_added != 0) {
    std::printf("re-import failed\n");
    return 1;
  }

  // The peer pair over the same files: thumbnails of the JPEGs, digests of all.
  const fs::path out = work / "vips";
  fs::create_directories(out);
  // vipsthumbnail puts the stem of each input in place of %s. The stems in the set are all
  // different, so no thumbnail overwrites another.
  std::vector<std::string> vips = {"vipsthumbnail", "--size", "512", "-o", (out / "%s.jpg[Q=75]").string()};
  std::vector<std::string> sha = {"sha256sum"};
  // The digests cover all files, the thumbnails only the JPEGs. The RAW files are passed to
  // sha256sum alone.
  for (const auto& f : files) {
    sha.push_back(f.string());
    if (f.extension() == ".JPG") vips.push_back(f.string());
  }
  const double vips_s = run_peer(vips);
  const double sha_s = run_peer(sha);
  if (vips_s < 0 || sha_s < 0) return 1;
  // The two tools run one after the other, so the peer time is their sum.
  const double peer_s = vips_s + sha_s;

  std::printf("import: %d photos (%zu files)\n", photo_count, files.size());
  std::printf("  first import   %8.2f s  %8.1f photos/s\n", first_s, photo_count / first_s);
  std::printf("  re-import      %8.4f s  %8.1f photos/s  (%.0fx faster than the first)\n", again_s,
              photo_count / again_s, first_s / again_s);
  std::printf("  vipsthumbnail  %8.2f s\n  sha256sum      %8.2f s\n", vips_s, sha_s);
  std::printf("  peer pair      %8.2f s  %8.1f photos/s\n", peer_s, photo_count / peer_s);
  std::printf("  first import / peer pair = %.2f (target <= 0.70)\n", first_s / peer_s);
  std::printf("  re-import speed-up = %.0f (target >= 50)\n", first_s / again_s);
  // Only the library and the thumbnails are deleted. The generated photos stay for the next run.
  fs::remove_all(work);
  return 0;
}
