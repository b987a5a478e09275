// Milliseconds per photo: measure_and_store_quality on 12-megapixel JPEGs
// (full decode, measurement, database update) next to djpeg decoding the same
// files in full to /dev/null, in the same run.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "quality/quality.h"
#include "support/image_fixtures.h"
#include "support/process.h"
#include "support/seed.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pellix;

constexpr int kPhotos = 8;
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
    test::write_bytes(path, test::make_jpeg(test::photo_like_image(kWidth, kHeight, 40 + i), 90));
    const auto id = test::insert_photo(lib, event);
    test::insert_file(lib, id, {.path = path.string()});
    ids.push_back(id);
    paths.push_back(path.string());
  }
  std::printf("quality: %d photos %ux%u JPEG q90, best of %d rounds\n", kPhotos, kWidth, kHeight, kRounds);
  const bool have_djpeg = test::tool_installed("djpeg");
  // The start values are larger than a real time, so the first round replaces them.
  double ours = 1e300, djpeg = 1e300;
  // A missing djpeg counts as failed from the start. have_djpeg later decides which of the two
  // reasons is printed.
  bool djpeg_failed = !have_djpeg;
  for (int r = 0; r < kRounds; ++r) {
    auto t0 = Clock::now();
    for (const auto& id : ids) {
      // One photo that cannot be measured ends the program with 1, as the sum would otherwise
      // cover fewer than eight photos.
      if (auto m = measure_and_store_quality(lib, id); !m) {
        std::printf("measure_and_store_quality failed: %s\n", describe_app_error(m.error()).c_str());
        return 1;
      }
    }
    ours = std::min(ours, ms_since(t0));
    // Once djpeg has failed it is not started again, while the remaining rounds still measure the
    // library's own time.
    if (djpeg_failed) continue;
    t0 = Clock::now();
    for (const auto& p : paths) {
      // The output goes to /dev/null, so djpeg's time holds the decoding and the process start but
      // no writing to disk.
      if (!test::run_quiet({"djpeg", "-outfile", "/dev/null", p})) djpeg_failed = true;
    }
    djpeg = std::min(djpeg, ms_since(t0));
  }
  // The best times are sums over all eight photos of a round. They are divided here for the figure
  // per photo, while the ratio below can use the sums as they are.
  std::printf("  %-36s %8.2f ms/photo\n", "pellix measure_and_store_quality", ours / kPhotos);
  if (djpeg_failed) {
    std::printf("  %-36s %s\n", "djpeg", have_djpeg ? "failed" : "not installed");
  } else {
    std::printf("  %-36s %8.2f ms/photo (one process per photo)\n", "djpeg -outfile /dev/null", djpeg / kPhotos);
    std::printf("  ratio pellix / djpeg                 %8.2f (target <= 1.50)\n", ours / djpeg);
  }
  return 0;
}
