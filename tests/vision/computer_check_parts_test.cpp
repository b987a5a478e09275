/*
 * Checks the building blocks of the computer check one at a time, without starting a reader or a
 * server: the drawn test image, the parser of the device listing, time and JSON formatting, the
 * core count and the loading of a stored result. Most expectations are exact values or exact text,
 * so a change in rounding, key order or blending shows up here. The core test changes the affinity
 * of the calling thread and has to put it back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/util.h"
#include "support/scratch_dir.h"
#include "text/text_mask.h"
#include "vision/computer_check.h"

namespace pellix {
namespace {

using Strings = std::vector<std::string>;

TEST(SpeedTestImage, BackgroundPatchAndNumber) {
  const Image img = draw_speed_test_image("46");
  // The size and channel checks come first and stop the test, since px reads raw bytes at three
  // per pixel without a bounds check.
  ASSERT_EQ(img.width, 6000u);
  ASSERT_EQ(img.height, 4000u);
  ASSERT_EQ(img.channels, 3u);
  auto px = [&](std::uint32_t x, std::uint32_t y) {
    const std::uint8_t* p = img.row(y) + static_cast<std::size_t>(x) * 3;
    return std::vector<int>{p[0], p[1], p[2]};
  };
  // Background (80 + x mod 37, 90 + y mod 29, 85), also right beside the patch.
  EXPECT_EQ(px(0, 0), (std::vector<int>{80, 90, 85}));
  // Last values before both patterns wrap: 80 + 36 = 116 and 90 + 28 = 118. One pixel further
  // right and down they are back at 80 and 90.
  EXPECT_EQ(px(36, 28), (std::vector<int>{116, 118, 85}));
  EXPECT_EQ(px(37, 29), (std::vector<int>{80, 90, 85}));
  EXPECT_EQ(px(5999, 3999), (std::vector<int>{80 + 5999 % 37, 90 + 3999 % 29, 85}));
  // One pixel left of the patch: 2499 mod 37 is 20 and 1600 mod 29 is 5, giving 100, 95, 85. The
  // next two lines test the pixels just right of it and just below it.
  EXPECT_EQ(px(2499, 1600), (std::vector<int>{80 + 2499 % 37, 90 + 1600 % 29, 85}));
  EXPECT_EQ(px(3500, 2359), (std::vector<int>{80 + 3500 % 37, 90 + 2359 % 29, 85}));
  EXPECT_EQ(px(3000, 2360), (std::vector<int>{80 + 3000 % 37, 90 + 2360 % 29, 85}));
  // Patch corners, outside the mask.
  for (auto [x, y] : {std::pair{2500u, 1600u}, {3499u, 1600u}, {2500u, 2359u}, {3499u, 2359u}}) {
    EXPECT_EQ(px(x, y), (std::vector<int>{245, 245, 240})) << x << "," << y;
  }
  // The mask: 538 × 622, placed at column 2731, row 1669; each channel
  // v (1 − c/255) + 20 c/255, truncated.
  const TextMask mask = render_text_mask("46", 620.0f);
  // These sizes fix the placement, which centres the mask in the patch: 2500 + (1000 − 538) / 2 =
  // 2731 and 1600 + (760 − 622) / 2 = 1669.
  ASSERT_EQ(mask.width, 538u);
  ASSERT_EQ(mask.height, 622u);
  EXPECT_EQ(render_text_mask("73", 620.0f).width, 538u);
  int full = 0, partial = 0;
  for (std::uint32_t my = 0; my < mask.height; ++my) {
    for (std::uint32_t mx = 0; mx < mask.width; ++mx) {
      const int c = mask.at(mx, my);
      const std::vector<int> got = px(2731 + mx, 1669 + my);
      const float a = static_cast<float>(c) / 255.0f;
      // For c = 128, a is about 0.502, so red and green become 132.06, cut to 132, and blue
      // 129.57, cut to 129. Rounding would give 130, so the cast has to stay a truncation.
      const int r = static_cast<int>(245.0f * (1.0f - a) + 20.0f * a);
      const int b = static_cast<int>(240.0f * (1.0f - a) + 20.0f * a);
      ASSERT_EQ(got, (std::vector<int>{r, r, b})) << mx << "," << my << " c=" << c;
      full += c == 255;
      partial += c > 0 && c < 255;
    }
  }
  // The loop would also succeed on a blank mask. These counts prove that it compared solid ink and
  // soft edges.
  EXPECT_GT(full, 10000);
  EXPECT_GT(partial, 500);
  // A fully inked pixel is 20 in every channel; the pixel left of the mask is patch.
  bool saw_full = false;
  for (std::uint32_t my = 0; my < mask.height && !saw_full; ++my)
    for (std::uint32_t mx = 0; mx < mask.width && !saw_full; ++mx)
      if (mask.at(mx, my) == 255) {
        // States the ink colour outright, independently of the blend formula repeated above.
        EXPECT_EQ(px(2731 + mx, 1669 + my), (std::vector<int>{20, 20, 20}));
        saw_full = true;
      }
  EXPECT_TRUE(saw_full);
  EXPECT_EQ(px(2730, 1669 + 300), (std::vector<int>{245, 245, 240}));
}

TEST(DeviceList, ParsesTheListingLines) {
  struct Case {
    const char* name;
    std::string output;
    Strings want;
  };
  // A name runs from the first colon and space to the first opening bracket, and is trimmed. Lines
  // without that colon and space, or with an empty name, give nothing; this is also why a second
  // header adds no device while the line after it still counts. Ids beginning with CPU or BLAS are
  // dropped, so CPU0 goes as well.
  const Case cases[] = {
      {"one GPU", "Available devices:\n  Vulkan0: AMD Radeon RX 6600 (8192 MiB, 7000 MiB free)\n",
       {"AMD Radeon RX 6600"}},
      {"lines before the header are ignored",
       "ggml_vulkan: Found 1 Vulkan devices:\n  Vulkan9: Early (1 MiB)\nAvailable devices:\n  CUDA0: NVIDIA A (4 MiB)\n",
       {"NVIDIA A"}},
      {"no header", "  Vulkan0: Ghost (8 MiB)\n", {}},
      {"none", "Available devices:\n  (none)\n", {}},
      {"CPU and BLAS ids are left out",
       "Available devices:\n  CPU: Intel (1 MiB)\n  BLAS: OpenBLAS\n  CPU0: x\n  Metal: Apple M2 (1 MiB)\n",
       {"Apple M2"}},
      {"CRLF, no brackets, no colon-space, empty name",
       "Available devices:\r\n  Vulkan0: Plain Name  \r\n  garbage line\r\n  Vulkan1:  (8 MiB)\r\n  Vulkan2:nospace\r\n",
       {"Plain Name"}},
      {"header must start the line", "  Available devices:\n  Vulkan0: X (1 MiB)\n", {}},
      {"only the first header counts; later ones give nothing",
       "Available devices:\n  Vulkan0: A (1 MiB)\nAvailable devices:\n  Vulkan1: B (1 MiB)\n", {"A", "B"}},
      {"header text without the colon", "Available devices\n  SYCL0: Arc (2 MiB)", {"Arc"}},
      {"a name cut at the first bracket", "Available devices:\n  V0: Name (rev 2) (8 MiB)\n", {"Name"}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_device_list(c.output), c.want) << c.name;
}

TEST(ComputerCheckParts, TimeTextHoldsTheFewestFractionDigits) {
  using namespace std::chrono;
  const sys_seconds base = sys_days{year{2026} / 12 / 21} + hours{23} + minutes{4} + seconds{5};
  // The fraction has 0, 3, 6 or 9 digits, the smallest group that loses nothing: 123450 µs needs
  // six and keeps its final zero. The last row must not round up into the next second.
  const std::pair<nanoseconds, const char*> cases[] = {
      {nanoseconds{0}, "2026-12-21T23:04:05+00:00"},
      {milliseconds{120}, "2026-12-21T23:04:05.120+00:00"},
      {microseconds{1}, "2026-12-21T23:04:05.000001+00:00"},
      {microseconds{123450}, "2026-12-21T23:04:05.123450+00:00"},
      {nanoseconds{7}, "2026-12-21T23:04:05.000000007+00:00"},
      {nanoseconds{999999999}, "2026-12-21T23:04:05.999999999+00:00"},
  };
  for (auto [frac, want] : cases) {
    // The cast goes to the system clock's own tick. The 7 ns row relies on that tick being a
    // nanosecond, as in libstdc++; a coarser clock would drop it.
    EXPECT_EQ(rfc3339_utc(system_clock::time_point(duration_cast<system_clock::duration>(base.time_since_epoch() + frac))),
              want);
  }
}

TEST(ComputerCheckParts, JsonKeysAscendingAndReadOnlyAfterAMeasurement) {
  ComputerCheck c;
  c.cores = 8;
  c.devices = {"GPU \"A\""};
  c.measured_at = "2026-12-21T23:04:05+00:00";
  // Before a measurement, "read" is absent altogether, while "seconds_per_photo" and "slow" are
  // present as null.
  EXPECT_EQ(computer_check_json(c).dump(),
            R"({"cores":8,"devices":["GPU \"A\""],"measured_at":"2026-12-21T23:04:05+00:00","seconds_per_photo":null,"slow":null})");
  c.read = Strings{"46", "4"};
  c.seconds_per_photo = round_to_tenth(6.04);
  c.slow = true;
  EXPECT_EQ(computer_check_json(c).dump(),
            R"({"cores":8,"devices":["GPU \"A\""],"measured_at":"2026-12-21T23:04:05+00:00","read":["46","4"],"seconds_per_photo":6.0,"slow":true})");
  // Halves round up: 2.25 gives 22.5 tenths and so 2.3, where rounding to even would give 2.2.
  const std::pair<double, double> tenths[] = {{6.04, 6.0}, {2.25, 2.3}, {0.05, 0.1}, {0.04, 0.0}, {12.349, 12.3}};
  for (auto [in, out] : tenths) EXPECT_DOUBLE_EQ(round_to_tenth(in), out) << in;
}

TEST(ComputerCheckParts, CoresAreTheAffinitySet) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  // The expected count is the set of processors this thread may run on, which can be smaller than
  // the number in the machine.
  EXPECT_EQ(available_cores(), CPU_COUNT(&saved));
  if (CPU_COUNT(&saved) > 1) {
    // Pinned to one processor, the count follows.
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first processor from the saved set, so the pinning asks only for one that is
    // already allowed.
    for (int i = 0; i < CPU_SETSIZE; ++i)
      if (CPU_ISSET(i, &saved)) {
        CPU_SET(i, &one);
        break;
      }
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    // An EXPECT, so that a wrong count still reaches the line that restores the affinity. Left
    // pinned, later tests on this thread would see one core.
    EXPECT_EQ(available_cores(), 1);
    ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
  }
}

TEST(ComputerCheckParts, LoadTakesAnyJsonValueElseNone) {
  test::ScratchDir dir;
  // Only the path matters: the database is not created, and the result is looked up in the models
  // folder beside it.
  const auto db = dir / "library.sqlite";
  EXPECT_EQ(load_computer_check(db), std::nullopt);  // no models folder
  std::filesystem::create_directories(dir / "models");
  // Being valid JSON is the only condition, so a bare true is returned as it stands. Truncated,
  // empty or non-JSON text counts as no stored check, not as an error.
  const std::pair<const char*, std::optional<nlohmann::json>> cases[] = {
      {"true", nlohmann::json(true)},
      {R"({"cores":4,"devices":[]})", nlohmann::json{{"cores", 4}, {"devices", nlohmann::json::array()}}},
      {"{\"cores\":", std::nullopt},
      {"", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    ASSERT_TRUE(write_file_atomic(dir / "models" / "computer_check.json", text));
    EXPECT_EQ(load_computer_check(db), want) << text;
  }
}

}  // namespace
}  // namespace pellix
