// The computer check itself: device listing, the timed test reading and the
// stored file.
#include "vision/computer_check.h"

#include <system_error>

#include "base/util.h"
#include "library/number_rules.h"
#include "thumbs/thumbs.h"
#include "vision/models.h"
#include "vision/vision.h"

namespace pellix {

namespace {

constexpr int kTestPhotoQuality = 75;

// The two test photos: written by save(), deleted when the check leaves its
// reading step, however it leaves it (deletion failures are ignored). Only
// photos this check wrote are deleted.
class TestPhotos {
 public:
  explicit TestPhotos(const std::filesystem::path& dir)
      : paths_{dir / kSpeedTestPhoto1, dir / kSpeedTestPhoto2} {}
  ~TestPhotos() { remove(); }
  TestPhotos(const TestPhotos&) = delete;
  TestPhotos& operator=(const TestPhotos&) = delete;

  const std::filesystem::path& path(int i) const { return paths_[i]; }

  // Draws the number and writes it as a JPEG (through a temporary file).
  // Errors: Image, with the encoder's or the file system's text.
  Result<void> save(int i, std::string_view number) {
    Result<std::string> jpeg = encode_jpeg(draw_speed_test_image(number), kTestPhotoQuality);
    if (!jpeg) return fail(jpeg.error());
    if (Result<void> w = write_file_atomic(paths_[i], *jpeg); !w) return fail(AppError::image(w.error().text));
    written_[i] = true;
    return {};
  }

  void remove() {
    for (int i = 0; i < 2; ++i) {
      if (!written_[i]) continue;
      std::error_code ec;
      std::filesystem::remove(paths_[i], ec);
      written_[i] = false;
    }
  }

 private:
  std::filesystem::path paths_[2];
  bool written_[2] = {false, false};
};

}  // namespace

Result<ComputerCheck> run_computer_check(const std::filesystem::path& db_path, const ComputerCheckOptions& options) {
  ComputerCheck check;
  if (const std::optional<std::filesystem::path> program = locate_llama_server(options.start.program_dir)) {
    check.devices = list_llama_devices(*program, options.device_list_limit);
  }
  check.cores = available_cores();
  const std::filesystem::path dir = vision_models_dir(db_path);

  if (vision_models_present(dir)) {
    std::optional<VisionReader> reader = start_vision_reader(db_path, options.start);
    if (!reader) return fail(AppError::message("Il lettore dei numeri non è partito."));
    TestPhotos photos(dir);
    if (Result<void> saved = photos.save(0, "73"); !saved) return fail(saved.error());
    if (Result<void> saved = photos.save(1, "46"); !saved) return fail(saved.error());

    const NumberRules rules{{}, Discipline::Moto, false};
    Result<RecognitionResult> warm = read_photo_with_vision(*reader, photos.path(0), rules);
    Result<RecognitionResult> timed = fail(AppError::message(""));
    double elapsed = 0;
    if (warm) {
      const std::chrono::nanoseconds start = options.monotonic_now();
      timed = read_photo_with_vision(*reader, photos.path(1), rules);
      const std::chrono::nanoseconds d = options.monotonic_now() - start;
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
      elapsed = static_cast<double>(secs.count()) + static_cast<double>((d - secs).count()) / 1e9;
    }
    photos.remove();
    reader.reset();  // ends llama-server
    if (!warm) return fail(warm.error());
    if (!timed) return fail(timed.error());

    check.seconds_per_photo = round_to_tenth(elapsed);
    check.slow = elapsed > 6.0;
    std::vector<std::string> read;
    for (const NumberItem& n : timed->accepted) read.push_back(n.text);
    for (const NumberItem& n : timed->review) read.push_back(n.text);
    check.read = std::move(read);
  }

  check.measured_at = rfc3339_utc(options.wall_now());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(AppError::io(ec));
  const std::string text =
      computer_check_json(check).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (Result<void> w = write_file_atomic(dir / kComputerCheckFile, text); !w) return fail(w.error());
  return check;
}

}  // namespace pellix
