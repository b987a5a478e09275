// Milliseconds per large view: render_view at 1600 with the look "sport" on
// 12-megapixel JPEGs with an empty cache, next to vips resizing by 0.4 with a
// linear kernel and sharpening to a JPEG of quality 75 (two vips processes per
// photo, less two "vips --version" starts timed in the same run). Also the
// cost of a cache hit.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "studio/views.h"
#include "support/image_fixtures.h"
#include "support/process.h"
#include "support/seed.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pellix;
namespace fs = std::filesystem;

constexpr int kPhotos = 6;
constexpr int kRounds = 3;
constexpr std::uint32_t kWidth = 4000, kHeight = 3000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

}  // namespace

int main() {
  test::TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  std::vector<std::string> ids, paths;
  for (int i = 0; i < kPhotos; ++i) {
    const auto path = t.dir() / ("photo" + std::to_string(i) + ".jpg");
    test::write_bytes(path, test::make_jpeg(test::photo_like_image(kWidth, kHeight, 20 + i), 90));
    const auto id = test::insert_photo(lib, event, {.edit_preset = std::string("sport")});
    // render_view is given only the photo's id, so the file's path has to be in the library first.
    test::insert_file(lib, id, {.path = path.string()});
    ids.push_back(id);
    paths.push_back(path.string());
  }
  std::printf("views: %d photos %ux%u JPEG q90, view 1600 with \"sport\", best of %d rounds\n", kPhotos, kWidth,
              kHeight, kRounds);
  const bool have_vips = test::tool_installed("vips");
  const fs::path view_dir = t.thumbs_dir() / "view";
  double ours = 1e300, vips = 1e300, vips_start = 1e300;
  // A missing vips counts as failed from the start, which skips its runs; have_vips tells the two
  // cases apart when printing.
  bool vips_failed = !have_vips;
  for (int r = 0; r < kRounds; ++r) {
    // Empties the cache before each round. Otherwise render_view would find the views of the round
    // before, and the best time would be that of cache hits.
    fs::remove_all(view_dir);
    auto t0 = Clock::now();
    for (const auto& id : ids) {
      if (!render_view(lib, id, 1600, true)) {
        std::printf("render_view failed\n");
        return 1;
      }
    }
    ours = std::min(ours, ms_since(t0));
    // After a vips failure the remaining rounds still time render_view.
    if (vips_failed) continue;
    t0 = Clock::now();
    for (int i = 0; i < kPhotos && !vips_failed; ++i) {
      // The step between the two processes is stored in vips' own uncompressed format, so no extra
      // JPEG encoding or decoding is charged to vips.
      const std::string tmp = (t.dir() / ("t" + std::to_string(i) + ".v")).string();
      const std::string out = (t.dir() / ("v" + std::to_string(i) + ".jpg[Q=75]")).string();
      // 0.4 x 4000 gives the same 1600 pixels of width as the view. A failed resize skips the
      // sharpening, and the flag ends the loop.
      vips_failed = !test::run_quiet({"vips", "resize", paths[i], tmp, "0.4", "--kernel", "linear"}) ||
                    !test::run_quiet({"vips", "sharpen", tmp, out, "--sigma", "1.2"});
    }
    vips = std::min(vips, ms_since(t0));
    t0 = Clock::now();
    // Two starts, as each photo takes two vips processes; vips_start is therefore already a figure
    // per photo.
    test::run_quiet({"vips", "--version"});
    test::run_quiet({"vips", "--version"});
    vips_start = std::min(vips_start, ms_since(t0));
  }
  // The last round left the view of each photo in the cache and nothing has removed them since, so
  // these calls time hits.
  const auto t0 = Clock::now();
  constexpr int kHits = 2000;
  for (int i = 0; i < kHits; ++i) {
    if (!render_view(lib, ids[i % kPhotos], 1600, true)) return 1;
  }
  // Milliseconds to microseconds per call: 100 ms for 2000 hits is 50 us.
  const double hit_us = ms_since(t0) * 1000.0 / kHits;

  const double ours_ms = ours / kPhotos;
  std::printf("  %-44s %8.2f ms/photo\n", "pellix render_view (cache empty)", ours_ms);
  if (vips_failed) {
    std::printf("  %-44s %s\n", "vips resize + sharpen", have_vips ? "failed" : "not installed");
  } else {
    // Only the batch time is divided by kPhotos. With 1800 ms for 6 photos and 40 ms of starts,
    // the peer's figure is 300 - 40 = 260 ms.
    const double peer = vips / kPhotos - vips_start;
    std::printf("  %-44s %8.2f ms/photo (%.2f ms of starts taken off)\n", "vips resize 0.4 linear + sharpen 1.2",
                peer, vips_start);
    std::printf("  ratio pellix / vips                          %8.2f (target <= 1.00)\n", ours_ms / peer);
  }
  std::printf("  %-44s %8.1f us/request\n", "pellix render_view (cache hit)", hit_us);
  return 0;
}
