// The computer check: which graphics devices llama-server can use, how many
// cores the program may run on and, when the vision model files are present,
// how long the local vision reader takes for one drawn 6000 × 4000 test photo.
// The outcome is kept as computer_check.json in the models folder.
//
// run_computer_check runs on the thread of the background job that asks for it
// (it starts and owns child processes); the other functions are pure or only
// read files and may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "image/image.h"
#include "vision/vision.h"

namespace pellix {

// The stored outcome. As JSON its keys are in ascending order; `read` is left
// out when there was no measurement, and the two measurement keys are null.
struct ComputerCheck {
  std::int64_t cores = 1;
  std::vector<std::string> devices;
  std::string measured_at;  // RFC 3339 UTC, offset "+00:00"
  std::optional<std::vector<std::string>> read;  // accepted numbers, then review ones
  std::optional<double> seconds_per_photo;       // one decimal
  std::optional<bool> slow;                      // more than 6 s
};

// The file name in the models folder and the two test photos' names.
inline constexpr std::string_view kComputerCheckFile = "computer_check.json";
inline constexpr std::string_view kSpeedTestPhoto1 = "prova-velocita-1.jpg";  // "73", warm-up
inline constexpr std::string_view kSpeedTestPhoto2 = "prova-velocita-2.jpg";  // "46", timed

// How long the device listing may run before llama-server is killed.
inline constexpr std::chrono::milliseconds kDeviceListLimit{30'000};

struct ComputerCheckOptions {
  // The monotonic clock the timed reading is measured with (any epoch).
  std::function<std::chrono::nanoseconds()> monotonic_now = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  };
  // The wall clock of `measured_at`.
  std::function<std::chrono::system_clock::time_point()> wall_now = [] { return std::chrono::system_clock::now(); };
  std::chrono::milliseconds device_list_limit = kDeviceListLimit;
  // Where llama-server is looked for and how long its start may take.
  VisionStartOptions start;
};

// Lists the devices, counts the cores, times the test reading when the model
// files are present in the models folder of the library database at
// `db_path`, and writes computer_check.json (a temporary file renamed into
// place). Errors: Message "Il lettore dei numeri non è partito." when the
// reader cannot be started; Image when a test photo cannot be written; the
// failed reading's error; Io when the folder or the file cannot be written. A
// failed check leaves an earlier file as it was and no test photo behind.
Result<ComputerCheck> run_computer_check(const std::filesystem::path& db_path,
                                         const ComputerCheckOptions& options = {});

// The parsed content of computer_check.json in the models folder of the
// database at `db_path`: any JSON value; none when the file is missing,
// unreadable or not JSON.
std::optional<nlohmann::json> load_computer_check(const std::filesystem::path& db_path);

// The check as its JSON object (keys ascending).
nlohmann::json computer_check_json(const ComputerCheck& check);

// The 6000 × 4000 RGB test photo: a patterned background, a light patch in
// the middle and the two-character number drawn on it at pixel size 620.
Image draw_speed_test_image(std::string_view number);

// Device names in the output of "llama-server --list-devices": the lines after
// the first one starting with "Available devices", "ID: NAME (memory…)" each,
// leaving out ids starting with "CPU" or "BLAS" and lines without ": ".
std::vector<std::string> parse_device_list(std::string_view output);

// Runs `program --list-devices` (no stdin, both outputs captured) and parses
// its standard output followed by its standard error. A program that does not
// start gives no devices; one still running at `limit` is killed and what it
// printed until then is parsed.
std::vector<std::string> list_llama_devices(const std::filesystem::path& program,
                                            std::chrono::milliseconds limit = kDeviceListLimit);

// The processors this program may run on (its affinity set); 1 when unknown.
std::int64_t available_cores();

// RFC 3339 UTC text of a time: seconds, then a fraction of 3, 6 or 9 digits
// (the fewest that hold the value) when it is not zero, then "+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// round(seconds × 10) / 10, halves away from zero.
double round_to_tenth(double seconds);

}  // namespace pellix
