// Whole reading runs of an event with the service down (a closed loopback
// port), N photos generated once (argument 1, default 50).
// 1. The Tesseract reader on 3000 × 2000 JPEGs, each one light plate on a
//    dark smooth ground, in photos per second, beside plain tesseract running
//    the command lines one such photo needs, on the same files in the same
//    run: --version, the file at --psm 11 and --psm 6 (tsv), and the plate's
//    PNG crop on stdin at --psm 7 and --psm 13.
// 2. The vision reader against an endpoint named by PELLIX_VISION_URL that
//    answers each photo with one certain number after 300 ms, on 12-megapixel
//    JPEGs: the share of prepare_vision_image time that the prefetch hides,
//    (T_prep + N × 300 ms − T_run) / T_prep, a lower bound, and photos per
//    second.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "recognize/event_reading.h"
#include "recognize/tesseract.h"
#include "support/scoped_env.h"
#include "support/http_server.h"
#include "support/image_fixtures.h"
#include "support/plates.h"
#include "support/seed.h"
#include "thumbs/thumbs.h"
#include "vision/vision.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pellix;
namespace fs = std::filesystem;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

bool run_plain(std::vector<std::string> args, const std::string& input = {}) {
  ProcessSpec spec;
  spec.args = std::move(args);
  spec.stdout_mode = ChildOutput::Capture;
  spec.stderr_mode = ChildOutput::Capture;
  if (!input.empty()) {
    spec.stdin_mode = ChildInput::Bytes;
    spec.input = input;
  }
  auto out = run_process(spec);
  return out && out->status.success();
}

// One certain number as a chat-completion stream.
std::string certain_answer() {
  return "data: {\"choices\":[{\"delta\":{\"role\":\"assistant\"},\"index\":0}]}\n\n"
         "data: {\"choices\":[{\"delta\":{\"content\":\"12\"},\"index\":0,\"logprobs\":{\"content\":"
         "[{\"token\":\"12\",\"logprob\":0.0}]}}]}\n\n"
         "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"stop\",\"index\":0}]}\n\n"
         "data: [DONE]\n\n";
}

// An event of the library holding one photo per file, in order.
std::vector<std::string> add_photos(Library& lib, const std::string& event, const std::vector<fs::path>& files) {
  std::vector<std::string> ids;
  for (const auto& f : files) {
    ids.push_back(test::insert_photo(lib, event));
    test::insert_file(lib, ids.back(), {.path = f.string()});
  }
  return ids;
}

struct RunFigures {
  double seconds = 0;
  EventReadReport report;
};

bool timed_run(test::TempLibrary& t, const std::vector<fs::path>& files, RunFigures& out) {
  const auto event = test::insert_event(t.lib());
  const auto ids = add_photos(t.lib(), event, files);
  const auto readers = real_event_readers("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
  const auto t0 = Clock::now();
  auto report = read_event_numbers(t.lib(), event, ids, t.db_path(), nullptr, readers);
  out.seconds = seconds_since(t0);
  if (!report) {
    std::printf("  run failed: %s\n", describe_app_error(report.error()).c_str());
    return false;
  }
  out.report = std::move(*report);
  return true;
}

std::string counts_text(const EventReadReport& r) {
  std::string s;
  for (const auto& [k, v] : r.counts) s += (s.empty() ? "" : ", ") + k + " " + std::to_string(v);
  return s + ", errors " + std::to_string(r.errors) + ", reader " + r.reader.value_or("none");
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(1, std::atoi(argv[1])) : 50;
  // One thread per tesseract process, for the reader's children and the plain runs alike.
  ::setenv("OMP_THREAD_LIMIT", "1", 0);
  ::unsetenv("PELLIX_VISION_URL");
  test::ScratchDir dir;
  ::setenv("PELLIX_LLAMA_SERVER", (dir / "no-llama-server").c_str(), 1);

  // ---- 1. Tesseract ----
  constexpr std::uint32_t kW = 3000, kH = 2000;
  std::vector<fs::path> plates;
  std::vector<std::string> crops;
  for (int i = 0; i < n; ++i) {
    const test::Plate plate{std::to_string(10 + (i * 37) % 890), 600 + 40u * (i % 30), 700 + 20u * (i % 20), 360, 200};
    Image img = test::draw_plate_photo(kW, kH, {plate}, static_cast<std::uint32_t>(i + 1));
    // A smooth dark ground around the plate.
    for (std::uint32_t y = 0; y < kH; ++y) {
      for (std::uint32_t x = 0; x < kW; ++x) {
        if (x >= plate.x && x < plate.x + plate.w && y >= plate.y && y < plate.y + plate.h) continue;
        std::uint8_t* px = img.row(y) + x * 3;
        px[0] = static_cast<std::uint8_t>(30 + 40 * x / kW);
        px[1] = static_cast<std::uint8_t>(35 + 30 * y / kH);
        px[2] = 45;
      }
    }
    const auto regions = find_bright_regions(img);
    if (regions.size() != 1) {
      std::printf("reading: photo %d has %zu light regions, not 1\n", i, regions.size());
      return 1;
    }
    const OcrBox box = *region_crop_box(regions[0], kW, kH);
    Image crop(static_cast<std::uint32_t>(box.width), static_cast<std::uint32_t>(box.height), 3);
    for (std::int32_t y = 0; y < box.height; ++y)
      std::copy_n(img.row(static_cast<std::uint32_t>(box.top + y)) + box.left * 3, box.width * 3,
                  crop.row(static_cast<std::uint32_t>(y)));
    crops.push_back(*encode_png(crop, 1));
    plates.push_back(dir / ("plate" + std::to_string(i) + ".jpg"));
    test::write_bytes(plates.back(), test::make_jpeg(img, 90));
  }
  const std::string program = locate_tesseract().program.string();
  std::printf("reading: %d photos, service down (closed loopback port), OMP_THREAD_LIMIT=%s\n", n,
              std::getenv("OMP_THREAD_LIMIT"));
  std::printf("tesseract run: %ux%u JPEG q90, one light plate on a dark smooth ground, program %s\n", kW, kH,
              program.c_str());
  run_plain({program, plates[0].string(), "stdout", "--oem", "1", "--psm", "11", "tsv"});  // warm the caches

  RunFigures tess;
  {
    test::TempLibrary t;
    if (!timed_run(t, plates, tess)) return 1;
  }
  const auto t0 = Clock::now();
  for (int i = 0; i < n; ++i) {
    const std::string f = plates[i].string();
    const bool ok = run_plain({program, "--version"}) &&
                    run_plain({program, f, "stdout", "--oem", "1", "--psm", "11", "tsv"}) &&
                    run_plain({program, f, "stdout", "--oem", "1", "--psm", "6", "tsv"}) &&
                    run_plain({program, "stdin", "stdout", "--oem", "1", "--psm", "7"}, crops[i]) &&
                    run_plain({program, "stdin", "stdout", "--oem", "1", "--psm", "13"}, crops[i]);
    if (!ok) {
      std::printf("  plain tesseract failed on photo %d\n", i);
      return 1;
    }
  }
  const double plain = seconds_since(t0);
  std::printf("  read_event_numbers (basic)     %7.2f photos/s  (%s)\n", n / tess.seconds,
              counts_text(tess.report).c_str());
  std::printf("  plain tesseract, 5 runs/photo  %7.2f photos/s\n", n / plain);
  std::printf("  ratio run / plain              %7.2f (target at most 1.20)\n", tess.seconds / plain);

  // ---- 2. Vision, prefetch overlap ----
  constexpr std::uint32_t kVW = 4000, kVH = 3000;
  constexpr int kDistinct = 8;
  constexpr auto kAnswerDelay = std::chrono::milliseconds(300);
  std::vector<fs::path> distinct, big;
  for (int i = 0; i < std::min(n, kDistinct); ++i) {
    distinct.push_back(dir / ("distinct" + std::to_string(i) + ".jpg"));
    test::write_bytes(distinct.back(), test::make_jpeg(test::photo_like_image(kVW, kVH, i + 1), 90));
  }
  for (int i = 0; i < n; ++i) {
    big.push_back(dir / ("big" + std::to_string(i) + ".jpg"));
    fs::copy_file(distinct[i % distinct.size()], big.back());
  }
  double prep = 0;
  for (const auto& f : big) {
    const auto p0 = Clock::now();
    if (!prepare_vision_image(f)) {
      std::printf("  prepare_vision_image failed on %s\n", f.c_str());
      return 1;
    }
    prep += seconds_since(p0);
  }
  test::LoopbackHttpServer server;
  server.routes().Post("/v1/chat/completions", [&](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(kAnswerDelay);
    res.set_content(certain_answer(), "text/event-stream");
  });
  server.start();
  ::setenv("PELLIX_VISION_URL", server.url().c_str(), 1);
  RunFigures vision;
  {
    test::TempLibrary t;
    if (!timed_run(t, big, vision)) return 1;
  }
  ::unsetenv("PELLIX_VISION_URL");
  const double delays = n * std::chrono::duration<double>(kAnswerDelay).count();
  std::printf("vision run: %ux%u JPEG q90, endpoint answers one certain number after %lld ms\n", kVW, kVH,
              static_cast<long long>(kAnswerDelay.count()));
  std::printf("  read_event_numbers (vision)    %7.2f photos/s  (%s; target at least 3.00)\n", n / vision.seconds,
              counts_text(vision.report).c_str());
  std::printf("  prepare_vision_image           %7.1f ms/photo (T_prep %.2f s)\n", 1000 * prep / n, prep);
  std::printf("  N x answer delay               %7.2f s, T_run %.2f s\n", delays, vision.seconds);
  std::printf("  hidden share of preparation    %7.2f (target at least 0.80)\n", (prep + delays - vision.seconds) / prep);
  return 0;
}
