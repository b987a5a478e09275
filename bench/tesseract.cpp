// Seconds per photo of read_photo_with_tesseract on 12-megapixel photographic
// JPEGs with two number plates each, beside plain runs of the tesseract
// program on the same files in the same run: the two full-image passes
// (--psm 11 and --psm 6, tsv), region passes on stdin (--psm 7 and 13 on a
// plate crop) and --version. A reading runs 7 programs here (version, two
// full-image passes, two passes on each of two plates), so its floor is
// t(psm 11) + t(psm 6) + 2 (t(psm 7) + t(psm 13)) + t(version).

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "recognize/tesseract.h"
#include "support/image_fixtures.h"
#include "support/plates.h"
#include "support/scratch_dir.h"
#include "thumbs/thumbs.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pellix;

constexpr int kPhotos = 3;
constexpr int kRounds = 2;
constexpr std::uint32_t kWidth = 4000, kHeight = 3000;

struct Tool {
  const char* label;
  std::function<bool(int)> run;  // one photo
  double best = 1e300;           // seconds per photo, best round
};

// Rounds alternate between the tools so a change in machine load hits all of
// them alike; each keeps its best round. False when a run failed.
bool measure(std::vector<Tool>& tools) {
  for (int r = 0; r < kRounds; ++r) {
    for (auto& t : tools) {
      const auto t0 = Clock::now();
      for (int i = 0; i < kPhotos; ++i)
        if (!t.run(i)) {
          std::printf("tesseract: %s failed on photo %d\n", t.label, i);
          return false;
        }
      t.best = std::min(t.best, std::chrono::duration<double>(Clock::now() - t0).count() / kPhotos);
    }
  }
  return true;
}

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
  return out && out->status.success() && !out->out.empty();
}

}  // namespace

int main() {
  // One thread per tesseract process: its OpenMP threads make the timings
  // swing with the machine's load. Children inherit it, the reader's too.
  ::setenv("OMP_THREAD_LIMIT", "1", 0);
  const TesseractPlaces places = default_tesseract_places();
  const std::string program = locate_tesseract(places).program.string();
  test::ScratchDir dir;
  std::vector<std::filesystem::path> upright, turned;
  std::vector<std::string> crops;
  const char* numbers[][2] = {{"58", "314"}, {"902", "146"}, {"61", "435"}};
  for (int i = 0; i < kPhotos; ++i) {
    const Image img = test::draw_plate_photo(
        kWidth, kHeight, {{numbers[i][0], 900, 1100, 360, 200}, {numbers[i][1], 2500, 1500, 400, 200}},
        static_cast<std::uint32_t>(i + 3));
    upright.push_back(dir / ("photo" + std::to_string(i) + ".jpg"));
    test::write_bytes(upright.back(), test::make_jpeg(img, 90));
    test::ExifSpec spec;
    spec.ifd0.push_back(test::tiff_short(test::kTagOrientation, {6}));
    turned.push_back(dir / ("turned" + std::to_string(i) + ".jpg"));
    test::write_bytes(turned.back(), test::make_jpeg_with_exif(rotate270(img), spec, 90));
    // The first plate's crop as the reader cuts it.
    const auto regions = find_bright_regions(img);
    if (regions.size() != 2) {
      std::printf("tesseract: photo %d has %zu light regions, not 2\n", i, regions.size());
      return 1;
    }
    const OcrBox box = *region_crop_box(regions[0], kWidth, kHeight);
    Image crop(static_cast<std::uint32_t>(box.width), static_cast<std::uint32_t>(box.height), 3);
    for (std::int32_t y = 0; y < box.height; ++y)
      std::copy_n(img.row(static_cast<std::uint32_t>(box.top + y)) + box.left * 3, box.width * 3,
                  crop.row(static_cast<std::uint32_t>(y)));
    crops.push_back(*encode_png(crop, 1));
  }
  std::printf("tesseract: %d photos %ux%u JPEG q90 with two plates each, program %s, OMP_THREAD_LIMIT=%s, best of %d rounds\n",
              kPhotos, kWidth, kHeight, program.c_str(), std::getenv("OMP_THREAD_LIMIT"), kRounds);

  NumberRules rules;
  int confirmed = 0, readings = 0;
  const auto read = [&](const std::vector<std::filesystem::path>& set) {
    return [&, set](int i) {
      auto r = read_photo_with_tesseract(set[i], rules, places);
      if (!r) {
        std::printf("  reading failed: %s\n", describe_app_error(r.error()).c_str());
        return false;
      }
      ++readings;
      confirmed += r->status == RecognitionStatus::Confirmed && r->accepted.size() == 2;
      return true;
    };
  };
  const auto file_pass = [&](const char* psm) {
    return [&, psm](int i) { return run_plain({program, upright[i].string(), "stdout", "--oem", "1", "--psm", psm, "tsv"}); };
  };
  const auto crop_pass = [&](const char* psm) {
    return [&, psm](int i) { return run_plain({program, "stdin", "stdout", "--oem", "1", "--psm", psm}, crops[i]); };
  };
  // Warm the page cache and the model files.
  run_plain({program, upright[0].string(), "stdout", "--oem", "1", "--psm", "11", "tsv"});
  std::vector<Tool> tools{
      {"read_photo_with_tesseract", read(upright)},
      {"read_photo_with_tesseract, orientation 6", read(turned)},
      {"tesseract FILE --psm 11", file_pass("11")},
      {"tesseract FILE --psm 6", file_pass("6")},
      {"crop on stdin --psm 7", crop_pass("7")},
      {"crop on stdin --psm 13", crop_pass("13")},
      {"tesseract --version", [&](int) { return run_plain({program, "--version"}); }},
  };
  if (!measure(tools)) return 1;
  const double t_read = tools[0].best, t_turned = tools[1].best, t11 = tools[2].best, t6 = tools[3].best,
               t7 = tools[4].best, t13 = tools[5].best, tv = tools[6].best;
  const double floor = t11 + t6 + 2 * (t7 + t13) + tv;
  std::printf("  read_photo_with_tesseract        %7.3f s/photo (%d of %d readings confirmed both numbers)\n", t_read,
              confirmed, readings);
  std::printf("  same, orientation 6 (PNG copy)   %7.3f s/photo\n", t_turned);
  std::printf("  plain tesseract FILE --psm 11    %7.3f s\n", t11);
  std::printf("  plain tesseract FILE --psm 6     %7.3f s\n", t6);
  std::printf("  plain crop on stdin --psm 7      %7.3f s\n", t7);
  std::printf("  plain crop on stdin --psm 13     %7.3f s\n", t13);
  std::printf("  plain tesseract --version        %7.3f s\n", tv);
  std::printf("  floor (11 + 6 + 2x(7 + 13) + v)  %7.3f s\n", floor);
  std::printf("  ratio to the floor               %7.2f (target at most 1.10)\n", t_read / floor);
  std::printf("  ratio to plain psm 11            %7.2f (about 3.8 expected)\n", t_read / t11);
  std::printf("  orientation 6 to upright         %7.2f\n", t_turned / t_read);
  return 0;
}
