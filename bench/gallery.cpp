// Gallery images: per photo the first watermarked image ("Preview") at 1600
// and at 480 with the view and gallery caches emptied, and a cached answer
// through the gallery's route, next to vipsthumbnail --size 1600 / 480 to a
// JPEG of quality 75 on the same 12-megapixel files in the same run. Also the
// watermark pass alone and the cached images per second that 32 loopback
// phones get from a share.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/raw_socket.h"
#include "gallery/server.h"
#include "gallery/shares.h"
#include "gallery/watermark.h"
#include "support/image_fixtures.h"
#include "support/process.h"
#include "support/seed.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pellix;
namespace fs = std::filesystem;

constexpr int kPhotos = 20;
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
    // Each photo has its own seed, from 40 to 59, so no two are drawn from the same one.
    test::write_bytes(path, test::make_jpeg(test::photo_like_image(kWidth, kHeight, 40 + i), 90));
    const auto id = test::insert_photo(lib, event);
    test::insert_file(lib, id, {.path = path.string()});
    test::insert_number(lib, id, {.display = "46"});
    ids.push_back(id);
    paths.push_back(path.string());
  }
  const std::optional<std::string> mark = std::string("Preview");
  std::printf("gallery: %d photos %ux%u JPEG q90, watermark \"Preview\", ms per photo\n", kPhotos, kWidth, kHeight);
  const bool have_vips = test::tool_installed("vipsthumbnail");
  // Average time of five launches that only ask for the version, which stands for the cost of
  // starting the process. It is taken off the vipsthumbnail time in the second ratio.
  double start_ms = 0;
  if (have_vips) {
    auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i) test::run_quiet({"vipsthumbnail", "--vips-version"});
    start_ms = ms_since(t0) / 5;
  }
  for (std::uint32_t size : {1600u, 480u}) {
    double first = 0, cached = 0;
    for (const auto& id : ids) {
      // Both caches are emptied before each photo and outside the clock, so that the timed call
      // has to render from the photo file.
      fs::remove_all(t.thumbs_dir() / "view");
      fs::remove_all(t.thumbs_dir() / "gallery");
      auto t0 = Clock::now();
      if (!render_gallery_image(lib, id, size, mark)) {
        std::printf("render_gallery_image failed\n");
        return 1;
      }
      first += ms_since(t0);
    }
    // Emptying the caches before each photo also threw away the images of the photos before it, so
    // only the last one is still there. This untimed pass fills the cache for all 20 before the
    // cached answers are measured.
    for (const auto& id : ids)
      if (!render_gallery_image(lib, id, size, mark)) return 1;
    // The route takes the small size as "?s=thumb" and the large one without a query.
    const std::string query = size == 480 ? "?s=thumb" : "";
    constexpr int kCachedRounds = 20;
    auto t0 = Clock::now();
    for (int r = 0; r < kCachedRounds; ++r)
      for (const auto& id : ids)
        if (!route_gallery_request(lib, event, mark, "/g/x", "/img/" + id + query)) {
          std::printf("cached answer failed\n");
          return 1;
        }
    // This is the time of one round over all 20 photos, the same unit as first. Both are divided
    // by kPhotos for printing, and first / cached needs no division.
    cached = ms_since(t0) / kCachedRounds;
    std::printf("  size %4u: first watermarked %7.1f ms, cached answer %6.3f ms (first/cached %.0fx)\n", size,
                first / kPhotos, cached / kPhotos, first / cached);
    if (have_vips) {
      const fs::path out = t.dir() / "vips-out.jpg";
      auto v0 = Clock::now();
      for (const auto& p : paths)
        test::run_quiet({"vipsthumbnail", "--size", std::to_string(size), "-o", out.string() + "[Q=75]", p});
      const double vips = ms_since(v0) / kPhotos;
      // The floor of 0.001 ms keeps the second ratio from dividing by zero or a negative number
      // when process start takes up the whole time.
      std::printf("  size %4u: vipsthumbnail %7.1f ms (%.1f ms of it process start); ours/vips %.2f, "
                  "ours/(vips - start) %.2f\n",
                  size, vips, start_ms, (first / kPhotos) / vips, (first / kPhotos) / std::max(vips - start_ms, 0.001));
    } else {
      std::printf("  vipsthumbnail not installed\n");
    }
  }

  {
    Image img = test::photo_like_image(1600, 1200, 3);
    constexpr int kRounds = 10;
    auto t0 = Clock::now();
    for (int i = 0; i < kRounds; ++i) apply_watermark(img, "Preview");
    const double ms = ms_since(t0) / kRounds;
    // 1600 x 1200 pixels are 1.92 megapixels.
    std::printf("  watermark pass alone: %.2f ms per megapixel (1600x1200)\n", ms / 1.92);
  }

  {
    auto share = start_gallery_share(t.db_path(), event, false, mark);
    if (!share) return 1;
    const auto colon = share->url.find(':', 7);
    const auto port = static_cast<std::uint16_t>(std::stoi(share->url.substr(colon + 1)));
    // The prefix runs from "/g/" to the end of the address. "img/" is joined to it directly below,
    // so it has to end in a slash.
    const std::string prefix = share->url.substr(share->url.find("/g/"));
    std::atomic<std::uint64_t> served{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> phones;
    for (int p = 0; p < 32; ++p) {
      // p is captured by value because the loop goes on changing it. The rest is captured by
      // reference and must live until the threads are joined.
      phones.emplace_back([&, p] {
        // Each phone starts at its own index, so the phones spread over the photos: phone 5 begins
        // with photo 5, phone 25 also with photo 5.
        for (std::size_t k = p; !done.load(); ++k) {
          const auto end = test::raw_gallery_request(
              "127.0.0.1", port, "GET " + prefix + "img/" + ids[k % ids.size()] + "?s=thumb HTTP/1.1\r\n\r\n");
          // Only answers with status 200 count, so refused or broken requests do not raise the
          // rate.
          if (test::parse_answer(end.bytes).status == 200) served.fetch_add(1);
        }
      });
    }
    auto t0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The order matters: the time is read before the join, so waiting for the threads is not in
    // it, and the share stops only after the join, so no phone is still asking it.
    done = true;
    const double secs = ms_since(t0) / 1000;
    for (auto& th : phones) th.join();
    stop_gallery_share(*share);
    std::printf("  32 loopback phones: %.0f cached 480 images per second\n", static_cast<double>(served) / secs);
  }
  return 0;
}
