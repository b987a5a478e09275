// The vision reader's photo preparation and its background prefetch.
// 1. Milliseconds per 12-megapixel JPEG for prepare_vision_image (fit into
//    1024 × 1024, JPEG quality 85) beside vipsthumbnail --size 1024 at Q=85
//    and djpeg -scale 3/8 (the DCT-scaled decode alone), same files, same run.
// 2. The share of the preparation the prefetch hides: 20 photos read against
//    an in-process endpoint whose answer takes twice the preparation time,
//    once prefetching the next photo while reading the current one and once
//    without.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/http_server.h"
#include "support/image_fixtures.h"
#include "support/process.h"
#include "vision/vision.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pellix;

constexpr int kPhotos = 8;
constexpr int kRounds = 5;
// More than kPhotos, so the prefetch part reads copies of the same photos under new names.
constexpr int kReadPhotos = 20;
constexpr std::uint32_t kWidth = 4000, kHeight = 3000;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

struct Tool {
  std::string label;
  std::string note;
  std::function<bool()> batch;  // every photo once
  double best_ms = 1e300;
  // Set by the first failed batch; the tool then sits out the remaining rounds.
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
      // Covers the whole batch, also when it failed, so best_ms means nothing unless failed is
      // false.
      t.best_ms = std::min(t.best_ms, ms_since(t0));
    }
  }
}

// One certain number as a chat-completion stream.
std::string certain_answer() {
  // Four server-sent events, each closed by a blank line: the role, the text "12", the finish
  // reason and the end mark. A logprob of 0.0 is a probability of 1, which makes the number
  // certain.
  return "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"index\":0}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"12\"},\"index\":0,\"logprobs\":{\"content\":"
         "[{\"token\":\"12\",\"logprob\":0.0}]}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]}\n\n"
         "data: [DONE]\n\n";
}

}  // namespace

int main() {
  test::ScratchDir dir;
  std::vector<std::string> photos;
  std::uintmax_t bytes = 0;
  for (int i = 0; i < kPhotos; ++i) {
    const auto path = dir / ("photo" + std::to_string(i) + ".jpg");
    const test::ExifSpec exif{{test::tiff_ascii(271, "Pellix"), test::tiff_ascii(272, "Bench"),
                               test::tiff_short(test::kTagOrientation, {1})},
                              {test::tiff_ascii(test::kTagDateTimeOriginal, "2024:05:01 10:00:00")}};
    test::write_bytes(path, test::make_jpeg_with_exif(test::photo_like_image(kWidth, kHeight, i + 1), exif, 90));
    bytes += std::filesystem::file_size(path);
    photos.push_back(path.string());
  }
  std::printf("vision: %d photos %ux%u JPEG q90, %.1f MB on average, best of %d rounds\n", kPhotos, kWidth, kHeight,
              static_cast<double>(bytes) / kPhotos / 1e6, kRounds);
  // An untimed pass that brings the files into the page cache and stops early if a photo can't be
  // prepared.
  for (const auto& p : photos) {
    if (!prepare_vision_image(p)) {
      std::printf("prepare_vision_image failed on %s\n", p.c_str());
      return 1;
    }
  }

  std::vector<Tool> tools;
  tools.push_back({"pellix prepare_vision_image", "", [&] {
                     for (const auto& p : photos)
                       if (!prepare_vision_image(p)) return false;
                     return true;
                   }});
  const bool have_vips = test::tool_installed("vipsthumbnail"), have_djpeg = test::tool_installed("djpeg");
  if (have_vips) {
    // All photos go to one process, which writes photo0_vips.jpg and so on into the scratch
    // directory.
    std::vector<std::string> args = {"vipsthumbnail", "--size", "1024", "-o",
                                     (dir.path() / "%s_vips.jpg[Q=85]").string()};
    args.insert(args.end(), photos.begin(), photos.end());
    tools.push_back(
        {"vipsthumbnail --size 1024", " (one process for all photos)", [args] { return test::run_quiet(args); }});
  }
  if (have_djpeg) {
    tools.push_back({"djpeg -scale 3/8", " (one process per photo; decode only)", [&] {
                       // At 3/8 a 4000x3000 photo decodes to 1500x1125; the output is thrown away,
                       // so neither the final resize nor the JPEG encoding is part of this time.
                       for (const auto& p : photos)
                         if (!test::run_quiet({"djpeg", "-scale", "3/8", "-outfile", "/dev/null", p})) return false;
                       return true;
                     }});
  }
  measure(tools);
  std::vector<double> ms;
  for (const auto& t : tools) {
    // Same order as tools, with -1 for a failed one, so prepare_vision_image is ms[0],
    // vipsthumbnail ms[1] if installed, and djpeg the last.
    ms.push_back(t.failed ? -1 : t.best_ms / kPhotos);
    if (t.failed) std::printf("  %-32s failed\n", t.label.c_str());
    else std::printf("  %-32s %7.2f ms/photo%s\n", t.label.c_str(), ms.back(), t.note.c_str());
  }
  const double ours = ms[0];
  if (!have_vips) std::printf("  vipsthumbnail                    not installed\n");
  if (!have_djpeg) std::printf("  djpeg                            not installed\n");
  // The part below needs this time to set the server's delay, so there is no going on without it.
  if (ours < 0) return 1;
  if (have_vips && ms[1] > 0) std::printf("  ratio pellix / vipsthumbnail     %7.2f (target <= 0.80)\n", ours / ms[1]);
  if (have_djpeg && ms.back() > 0) std::printf("  ratio pellix / djpeg 3/8         %7.2f (target <= 1.30)\n", ours / ms.back());

  // ---- Prefetch overlap ----
  const double prep_ms = ours;
  // Counted in microseconds to keep the fraction: 30.25 ms of preparation gives a delay of 60500
  // us. At twice the preparation, a prefetch has time to finish while the current answer is
  // awaited.
  const auto answer_delay = std::chrono::microseconds(static_cast<long>(2 * prep_ms * 1000));
  test::LoopbackHttpServer server;
  // The route is set before start(). The sleep stands for the model's thinking time, and the
  // answer is the same for each photo.
  server.routes().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(answer_delay);
    res.set_content(certain_answer(), "text/event-stream");
  });
  server.start();
  VisionReader reader;
  reader.base_url = server.url();
  const NumberRules rules;
  // Photos are read by distinct paths so that every prefetch entry is its own photo.
  std::vector<std::string> read_paths;
  for (int i = 0; i < kReadPhotos; ++i) {
    const auto p = dir / ("read" + std::to_string(i) + ".jpg");
    // Photos repeat after kPhotos, so read8.jpg is a copy of photo0.jpg.
    std::filesystem::copy_file(photos[i % kPhotos], p);
    read_paths.push_back(p.string());
  }
  // Reads all the photos in order and returns the total in milliseconds, or -1 as soon as one is
  // not read or not confirmed.
  const auto read_all = [&](bool prefetch) -> double {
    const auto t0 = Clock::now();
    for (int i = 0; i < kReadPhotos; ++i) {
      // Asked for before the current photo is read, so the next one is prepared during that wait.
      // The last photo has no next one, and the first is never prefetched, so its preparation
      // stays visible.
      if (prefetch && i + 1 < kReadPhotos) prefetch_vision_image(reader, read_paths[i + 1]);
      auto r = read_photo_with_vision(reader, read_paths[i], rules);
      // The endpoint's answer is certain, so anything but Confirmed means the run did not go as
      // planned and its time would mislead.
      if (!r || r->status != RecognitionStatus::Confirmed) {
        std::printf("  reading failed: %s\n", r ? "not confirmed" : describe_app_error(r.error()).c_str());
        return -1;
      }
    }
    return ms_since(t0);
  };
  double serial = 1e300, prefetched = 1e300;
  for (int r = 0; r < 3; ++r) {
    // Both ways run in each round, the serial one first, so a change in load tends to touch both.
    const double s = read_all(false), p = read_all(true);
    if (s < 0 || p < 0) return 1;
    serial = std::min(serial, s);
    prefetched = std::min(prefetched, p);
  }
  std::printf("prefetch: %d photos, answer after %.1f ms (twice the preparation), best of 3 runs\n", kReadPhotos,
              2 * prep_ms);
  std::printf("  without prefetch                 %7.3f s/photo\n", serial / kReadPhotos / 1000);
  std::printf("  prefetching the next photo       %7.3f s/photo\n", prefetched / kReadPhotos / 1000);
  // Only 19 of the 20 preparations can be hidden. With 30 ms of preparation and 60 ms of answer,
  // the serial run takes about 20 x 90 = 1800 ms; hiding all 19 gives 1230 ms, and 570 / (19 x 30)
  // is a share of 1.00.
  std::printf("  hidden share of the preparation  %7.2f (target >= 0.90)\n",
              (serial - prefetched) / ((kReadPhotos - 1) * prep_ms));
  return 0;
}
