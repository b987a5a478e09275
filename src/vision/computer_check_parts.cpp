// The parts of the computer check that need no reader: the test photo, the
// device listing, the core count, the time text and the stored file.
#include <sched.h>

#include <cerrno>
#include <cmath>
#include <ctime>
#include <algorithm>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"
#include "base/util.h"
#include "text/text_mask.h"
#include "vision/computer_check.h"
#include "vision/models.h"

namespace pellix {

namespace {

constexpr std::uint32_t kPhotoWidth = 6000;
constexpr std::uint32_t kPhotoHeight = 4000;
// The patch covers columns 2500 to 3499 and rows 1600 to 2359. The loop that paints it has no
// bounds check, so changed values must keep it inside the photo.
constexpr std::uint32_t kPatchLeft = 2500, kPatchTop = 1600, kPatchWidth = 1000, kPatchHeight = 760;
constexpr float kNumberPixelSize = 620.0f;
constexpr float kInk = 20.0f;

}  // namespace

Image draw_speed_test_image(std::string_view number) {
  Image img(kPhotoWidth, kPhotoHeight, 3);
  for (std::uint32_t y = 0; y < kPhotoHeight; ++y) {
    std::uint8_t* p = img.row(y);
    // Green depends on the row alone (90 to 118) and red on the column alone (80 to 116), so both
    // fit in a byte and the background is the same on every run.
    const auto g = static_cast<std::uint8_t>(90 + y % 29);
    for (std::uint32_t x = 0; x < kPhotoWidth; ++x, p += 3) {
      p[0] = static_cast<std::uint8_t>(80 + x % 37);
      p[1] = g;
      p[2] = 85;
    }
  }
  for (std::uint32_t y = kPatchTop; y < kPatchTop + kPatchHeight; ++y) {
    std::uint8_t* p = img.row(y) + static_cast<std::size_t>(kPatchLeft) * 3;
    for (std::uint32_t x = 0; x < kPatchWidth; ++x, p += 3) {
      p[0] = 245;
      p[1] = 245;
      p[2] = 240;
    }
  }
  const TextMask mask = render_text_mask(number, kNumberPixelSize);
  // Centres the mask on the patch: a 700 × 460 mask starts at 2500 + 150 = 2650 and 1600 + 150 =
  // 1750. The comparison comes first because the unsigned subtraction would wrap for a mask larger
  // than the patch; such a mask starts at the patch's corner and is cut at the photo's edge.
  const std::uint64_t left = kPatchLeft + (mask.width < kPatchWidth ? (kPatchWidth - mask.width) / 2 : 0);
  const std::uint64_t top = kPatchTop + (mask.height < kPatchHeight ? (kPatchHeight - mask.height) / 2 : 0);
  for (std::uint32_t my = 0; my < mask.height; ++my) {
    const std::uint64_t y = top + my;
    if (y >= kPhotoHeight) break;
    for (std::uint32_t mx = 0; mx < mask.width; ++mx) {
      const std::uint64_t x = left + mx;
      if (x >= kPhotoWidth) break;
      const std::uint8_t c = mask.at(mx, my);
      if (c == 0) continue;
      const float a = static_cast<float>(c) / 255.0f;
      std::uint8_t* p = img.row(static_cast<std::uint32_t>(y)) + x * 3;
      for (int ch = 0; ch < 3; ++ch) {
        // Mixes the ink over the pixel by the mask's coverage: a value of 128 gives a ≈ 0.502, so
        // 245 becomes about 122.0 + 10.0 and is stored as 132, the cast dropping the fraction.
        const float v = static_cast<float>(p[ch]) * (1.0f - a) + kInk * a;
        p[ch] = static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
      }
    }
  }
  return img;
}

std::vector<std::string> parse_device_list(std::string_view output) {
  std::vector<std::string> names;
  bool listing = false;
  std::size_t pos = 0;
  // The comparison includes the size itself, so a last line without a line end is still read; pos
  // then moves past the size and ends the loop.
  while (pos <= output.size()) {
    std::size_t end = output.find('\n', pos);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!listing) {
      listing = line.starts_with("Available devices");
      continue;
    }
    line = trim_unicode(line);
    // Splits at the first colon and space: "Vulkan0: Some GPU (8192 MiB)" gives the id "Vulkan0"
    // and, after the cut at the parenthesis, the name "Some GPU".
    const std::size_t colon = line.find(": ");
    if (colon == std::string_view::npos) continue;
    const std::string_view id = line.substr(0, colon);
    if (id.starts_with("BLAS") || id.starts_with("CPU")) continue;
    std::string_view name = line.substr(colon + 2);
    if (const std::size_t paren = name.find(" ("); paren != std::string_view::npos) name = name.substr(0, paren);
    name = trim_unicode(name);
    if (!name.empty()) names.emplace_back(name);
  }
  return names;
}

std::vector<std::string> list_llama_devices(const std::filesystem::path& program, std::chrono::milliseconds limit) {
  ProcessSpec spec;
  spec.args = {program.string(), "--list-devices"};
  spec.stdin_mode = ChildInput::Null;
  spec.stdout_mode = ChildOutput::Capture;
  spec.stderr_mode = ChildOutput::Capture;
  Result<ChildProcess> child = spawn_process(spec);
  if (!child) return {};
  // The exit status is not looked at; a hang is cut at the limit.
  Result<ProcessOutput> out = child->communicate(limit, AtTimeLimit::KeepOutput);
  if (!out) return {};
  // Joining both outputs finds the heading whichever stream it was printed on. The text is made
  // valid UTF-8 because the names end up in JSON, and nlohmann::json by default throws when it
  // writes out a string that is not.
  return parse_device_list(to_valid_utf8(out->out) + to_valid_utf8(out->err));
}

std::int64_t available_cores() {
  // The kernel refuses a set smaller than its own, so the size grows fourfold from 1024 to
  // 1,048,576 processors, six tries at most.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 4) {
    cpu_set_t* set = CPU_ALLOC(cpus);
    if (set == nullptr) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set);
    if (sched_getaffinity(0, size, set) == 0) {
      const int n = CPU_COUNT_S(size, set);
      CPU_FREE(set);
      return n > 0 ? n : 1;
    }
    // Saved before the set is freed, since freeing may change errno.
    const int err = errno;
    CPU_FREE(set);
    if (err != EINVAL) return 1;  // EINVAL: the kernel's set is larger; try a larger one
  }
  return 1;
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // Rounding down, not towards zero, keeps the fraction between 0 and 999,999,999 for times before
  // 1970 too: −0.25 s becomes second −1 and 750,000,000 ns, printed as 23:59:59.750.
  const auto secs = floor<seconds>(ns);
  const std::int64_t frac = (ns - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Tests the coarsest unit first: 250,000,000 ns gives ".250", 250,000 ns gives ".000250" and
    // 1,500 ns gives ".000001500".
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  out += "+00:00";
  return out;
}

double round_to_tenth(double seconds) { return std::round(seconds * 10.0) / 10.0; }

// The key order comes from nlohmann::json, whose objects are sorted maps, not from the order of
// these assignments.
nlohmann::json computer_check_json(const ComputerCheck& check) {
  nlohmann::json j = nlohmann::json::object();
  j["cores"] = check.cores;
  j["devices"] = check.devices;
  j["measured_at"] = check.measured_at;
  if (check.read) j["read"] = *check.read;
  j["seconds_per_photo"] = check.seconds_per_photo ? nlohmann::json(*check.seconds_per_photo) : nlohmann::json();
  j["slow"] = check.slow ? nlohmann::json(*check.slow) : nlohmann::json();
  return j;
}

std::optional<nlohmann::json> load_computer_check(const std::filesystem::path& db_path) {
  Result<std::string> text = read_file(vision_models_dir(db_path) / kComputerCheckFile);
  if (!text) return std::nullopt;
  // With exceptions switched off, broken text gives a discarded value instead of a throw. The
  // shape of a valid value is not checked, so callers must test its type before they use a key.
  nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

}  // namespace pellix
