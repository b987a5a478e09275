// Milliseconds per 512-pixel thumbnail of 12-megapixel JPEGs: make_thumbnail
// next to vipsthumbnail and djpeg -scale 1/4 on the same files in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/image_fixtures.h"
#include "support/process.h"
#include "thumbs/thumbs.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pellix;

constexpr int kPhotos = 8;
constexpr int kRounds = 5;
constexpr std::uint32_t kWidth = 4000, kHeight = 3000;

struct Tool {
  std::string label;
  std::string note;
  std::function<bool()> batch;  // thumbnails of every photo once
  // Starts above any real time, so the first std::min in measure replaces it.
  double best_ms = 1e300;
  // Once set, measure skips the tool in the later rounds, and main prints "failed" in place of a
  // time.
  bool failed = false;
};

// Rounds alternate between the tools so a change in machine load hits all of
// them alike; each keeps its best round.
void measure(std::vector<Tool>& tools) {
  for (int r = 0; r < kRounds; ++r) {
    for (auto& t : tools) {
      if (t.failed) continue;
      const auto t0 = Clock::now();
      t.failed = !t.batch();
      // This is the time of a whole batch; main divides it by kPhotos. A failed batch leaves its
      // time here too, but the failed flag keeps it from being printed.
      t.best_ms = std::min(t.best_ms, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
}

}  // namespace

int main() {
  test::ScratchDir dir;
  std::vector<std::string> photos;
  std::uintmax_t bytes = 0;
  for (int i = 0; i < kPhotos; ++i) {
    const auto path = dir / ("photo" + std::to_string(i) + ".jpg");
    // Camera-like EXIF: make, model, orientation, capture time.
    const test::ExifSpec exif{{test::tiff_ascii(271, "Pellix"), test::tiff_ascii(272, "Bench"),
                               test::tiff_short(test::kTagOrientation, {1})},
                              {test::tiff_ascii(test::kTagDateTimeOriginal, "2024:05:01 10:00:00")}};
    test::write_bytes(path, test::make_jpeg_with_exif(test::photo_like_image(kWidth, kHeight, i + 1), exif, 90));
    bytes += std::filesystem::file_size(path);
    photos.push_back(path.string());
  }
  std::printf("thumbnail: %d photos %ux%u JPEG q90, %.1f MB on average, best of %d rounds\n", kPhotos, kWidth,
              kHeight, static_cast<double>(bytes) / kPhotos / 1e6, kRounds);
  // Warm the page cache and check the photos decode.
  for (const auto& p : photos) {
    // All photos write to the same warm.jpg, since only success matters here.
    if (!make_thumbnail(p, dir / "warm.jpg")) {
      std::printf("make_thumbnail failed on %s\n", p.c_str());
      return 1;
    }
  }

  std::vector<Tool> tools;
  // Captures photos and dir by reference, which works because both outlive tools in main.
  tools.push_back({"pellix make_thumbnail", "", [&] {
                     for (int i = 0; i < kPhotos; ++i) {
                       // One output name per photo, written again in each round.
                       if (!make_thumbnail(photos[i], dir / ("t" + std::to_string(i) + ".jpg"))) return false;
                     }
                     return true;
                   }});
  const bool have_vips = test::tool_installed("vipsthumbnail"), have_djpeg = test::tool_installed("djpeg");
  if (have_vips) {
    // One process for all photos, so its start-up is spread over them.
    std::vector<std::string> args = {"vipsthumbnail", "--size", "512", "-o",
                                     (dir.path() / "%s_vips.jpg[Q=75]").string()};
    args.insert(args.end(), photos.begin(), photos.end());
    // args is copied into the lambda because it is local to this block and gone by the time
    // measure runs the batch.
    tools.push_back({"vipsthumbnail --size 512", " (one process for all photos)", [args] { return test::run_quiet(args); }});
  }
  if (have_djpeg) {
    tools.push_back({"djpeg -scale 1/4", " (one process per photo)", [&] {
                       for (const auto& p : photos) {
                         // At 1/4 a 4000x3000 photo decodes to 1000x750, and the pixels go to
                         // /dev/null, so no JPEG encoding is timed.
                         if (!test::run_quiet({"djpeg", "-scale", "1/4", "-outfile", "/dev/null", p})) return false;
                       }
                       return true;
                     }});
  }
  measure(tools);
  std::vector<double> ms;
  for (const auto& t : tools) {
    // ms keeps the order of tools, with -1 for a failed one. A best batch of 400 ms over 8 photos
    // gives 50 ms per photo.
    ms.push_back(t.failed ? -1 : t.best_ms / kPhotos);
    if (t.failed) std::printf("  %-30s failed\n", t.label.c_str());
    else std::printf("  %-30s %7.2f ms/photo%s\n", t.label.c_str(), ms.back(), t.note.c_str());
  }
  const double ours = ms[0];
  // vipsthumbnail, when installed, is pushed second and djpeg last, so these positions hold
  // whichever of the two is there. A new tool must keep that order.
  const double vips = have_vips ? ms[1] : -1;
  const double djpeg = have_djpeg ? ms.back() : -1;
  if (!have_vips) std::printf("  vipsthumbnail                  not installed\n");
  if (!have_djpeg) std::printf("  djpeg                          not installed\n");
  // A failed or absent peer only drops its ratio; just a failure of make_thumbnail changes the
  // exit code.
  if (ours < 0) return 1;
  if (vips > 0) std::printf("  ratio pellix / vipsthumbnail   %7.2f (target <= 0.70)\n", ours / vips);
  if (djpeg > 0) std::printf("  ratio pellix / djpeg 1/4       %7.2f (target <= 1.20)\n", ours / djpeg);
  return 0;
}
