#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/util.h"
#include "vision/computer_check.h"
#include "vision/llama_fixture.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Strings = std::vector<std::string>;

// The stand-in as PELLIX_LLAMA_SERVER, a library folder, and clocks under the
// test's control.
struct CheckSetup {
  test::FakeLlama fake;
  fs::path db;
  fs::path models;

  explicit CheckSetup(bool with_models) {
    db = test::library_with_models(fake.dir.path(), with_models);
    models = vision_models_dir(db);
    fake.env.set("PELLIX_LLAMA_SERVER", fake.program.string());
  }

  // The monotonic clock answers `ticks` in turn; the wall clock a fixed time.
  static ComputerCheckOptions options(std::vector<std::chrono::nanoseconds> ticks = {0ns}) {
    ComputerCheckOptions o;
    auto state = std::make_shared<std::pair<std::vector<std::chrono::nanoseconds>, std::size_t>>(std::move(ticks), 0);
    o.monotonic_now = [state] { return state->first.at(std::min(state->second++, state->first.size() - 1)); };
    o.wall_now = [] {
      using namespace std::chrono;
      return system_clock::time_point(sys_days{year{2026} / 12 / 22}.time_since_epoch() + 3h + 4min + 5s + 250ms);
    };
    o.start.program_dir = std::nullopt;
    o.start.timings.probe_pause = 20ms;
    return o;
  }

  std::string stored() const {
    Result<std::string> t = read_file(models / "computer_check.json");
    return t ? *t : "<none>";
  }
  bool photos_left() const {
    return fs::exists(models / "prova-velocita-1.jpg") || fs::exists(models / "prova-velocita-2.jpg");
  }
  std::string prefix() const { return R"({"cores":)" + std::to_string(available_cores()) + ","; }
};

constexpr const char* kMeasuredAt = R"("measured_at":"2026-12-22T03:04:05.250+00:00")";

TEST(ComputerCheck, DeviceListingThroughTheProgram) {
  test::FakeLlama fake;
  fake.env.set("FAKE_LLAMA_DEVICES",
               "load_backend: loaded Vulkan\nAvailable devices:\n  Vulkan0: Radeon 780M (8192 MiB, 7000 MiB free)\n"
               "  CPU: host (1 MiB)\n");
  EXPECT_EQ(list_llama_devices(fake.program), (Strings{"Radeon 780M"}));
  ASSERT_EQ(fake.events("start").size(), 1u);
  EXPECT_EQ(fake.events("start")[0]["argv"], (nlohmann::json{fake.program.string(), "--list-devices"}));
  // The listing on the error stream counts as well.
  fake.env.set("FAKE_LLAMA_DEVICES_STDERR", "1");
  EXPECT_EQ(list_llama_devices(fake.program), (Strings{"Radeon 780M"}));
  // A hang is cut at the limit; what came before it is parsed.
  fake.env.set("FAKE_LLAMA_DEVICES_HANG_MS", "30000");
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(list_llama_devices(fake.program, 400ms), (Strings{"Radeon 780M"}));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  const pid_t hung = fake.events("start").back()["pid"].get<pid_t>();
  EXPECT_TRUE(test::process_gone(hung));
  // No program: no devices.
  EXPECT_EQ(list_llama_devices(fake.dir / "missing" / "llama-server"), Strings{});
}

TEST(ComputerCheck, WithoutModelFilesStoredWithoutMeasurement) {
  CheckSetup s(false);
  s.fake.env.set("FAKE_LLAMA_DEVICES", "Available devices:\n  CUDA0: RTX 4060 (8188 MiB, 7000 MiB free)\n");
  Result<ComputerCheck> c = run_computer_check(s.db, CheckSetup::options());
  ASSERT_TRUE(c) << describe_app_error(c.error());
  EXPECT_EQ(c->devices, (Strings{"RTX 4060"}));
  EXPECT_EQ(c->cores, available_cores());
  EXPECT_FALSE(c->read);
  EXPECT_EQ(s.stored(), s.prefix() + R"("devices":["RTX 4060"],)" + kMeasuredAt +
                            R"(,"seconds_per_photo":null,"slow":null})");
  EXPECT_EQ(load_computer_check(s.db), nlohmann::json::parse(s.stored()));
  EXPECT_EQ(s.fake.events("start").size(), 1u);  // only the listing ran
  EXPECT_TRUE(s.fake.events("chat").empty());

  // No program at all: no devices, still written.
  s.fake.env.set("PELLIX_LLAMA_SERVER", (s.fake.dir / "nowhere" / "llama-server").string());
  s.fake.env.set("PATH", "/nonexistent");
  ASSERT_TRUE(run_computer_check(s.db, CheckSetup::options()));
  EXPECT_EQ(s.stored(), s.prefix() + R"("devices":[],)" + kMeasuredAt + R"(,"seconds_per_photo":null,"slow":null})");
  // A models folder that cannot be made: Io.
  std::ofstream(s.fake.dir / "plain").close();
  Result<ComputerCheck> blocked = run_computer_check(s.fake.dir / "plain" / "library.sqlite", CheckSetup::options());
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().is(AppErrorKind::Io)) << describe_app_error(blocked.error());
}

TEST(ComputerCheck, TimedReadingIsMeasuredAndStored) {
  CheckSetup s(true);
  s.fake.env.set("FAKE_LLAMA_DEVICES", "Available devices:\n  (none)\n");
  // Warm-up photo: one certain "73". Timed photo: "46" certain and "12"
  // unsure, so a second pass follows, which sees "46" only: 46 accepted, 12 to
  // review.
  s.fake.env.set("FAKE_LLAMA_ANSWERS",
                 R"([[["73",0.999]], [["46",0.999],[" ",0.999],["12",0.5]], [["46",0.999]]])");
  struct Case {
    std::chrono::nanoseconds elapsed;
    const char* seconds;
    const char* slow;
  };
  for (const Case& k : {Case{6040ms, "6.0", "true"}, Case{2250ms, "2.3", "false"}}) {
    SCOPED_TRACE(k.seconds);
    fs::remove(s.fake.log);
    Result<ComputerCheck> c = run_computer_check(s.db, CheckSetup::options({100s, 100s + k.elapsed}));
    ASSERT_TRUE(c) << describe_app_error(c.error());
    EXPECT_EQ(c->read, (Strings{"46", "12"}));
    EXPECT_EQ(s.stored(), s.prefix() + R"("devices":[],)" + kMeasuredAt + R"(,"read":["46","12"],"seconds_per_photo":)" +
                              k.seconds + R"(,"slow":)" + k.slow + "}");
    EXPECT_FALSE(s.photos_left());
    // Both 6000 × 4000 photos reached the model as 1024 × 683, then the 640 pass.
    Strings sizes;
    for (const auto& e : s.fake.events("chat"))
      sizes.push_back(std::to_string(e["width"].get<int>()) + "x" + std::to_string(e["height"].get<int>()));
    EXPECT_EQ(sizes, (Strings{"1024x683", "1024x683", "640x427"}));
    // The reader's server is gone once the check is over.
    const auto starts = s.fake.events("start");
    ASSERT_EQ(starts.size(), 2u);  // the listing, then the server
    EXPECT_TRUE(test::process_gone(starts[1]["pid"].get<pid_t>()));
  }
}

TEST(ComputerCheck, FailuresLeaveTheEarlierFileAndNoPhotos) {
  CheckSetup s(true);
  const std::string earlier = R"({"cores":3,"devices":["old"]})";
  ASSERT_TRUE(write_file_atomic(s.models / "computer_check.json", earlier));

  // The reader does not start.
  s.fake.env.set("FAKE_LLAMA_EXIT", "1");
  Result<ComputerCheck> c = run_computer_check(s.db, CheckSetup::options());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(AppErrorKind::Message));
  EXPECT_EQ(c.error().text, "Il lettore dei numeri non è partito.");
  EXPECT_EQ(s.stored(), earlier);
  EXPECT_FALSE(s.photos_left());

  // A test photo cannot be saved (a folder holds its name).
  s.fake.env.unset("FAKE_LLAMA_EXIT");
  fs::create_directory(s.models / "prova-velocita-2.jpg");
  c = run_computer_check(s.db, CheckSetup::options());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().is(AppErrorKind::Image)) << describe_app_error(c.error());
  EXPECT_EQ(s.stored(), earlier);
  EXPECT_FALSE(fs::exists(s.models / "prova-velocita-1.jpg"));
  EXPECT_TRUE(s.fake.events("chat").empty());
  EXPECT_TRUE(fs::is_directory(s.models / "prova-velocita-2.jpg"));  // not ours to delete
  fs::remove(s.models / "prova-velocita-2.jpg");

  // A reading fails.
  s.fake.env.set("FAKE_LLAMA_MODE", "status500");
  c = run_computer_check(s.db, CheckSetup::options());
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().text.starts_with("Il lettore dei numeri non ha risposto: ")) << c.error().text;
  EXPECT_EQ(s.stored(), earlier);
  EXPECT_FALSE(s.photos_left());
  EXPECT_EQ(s.fake.events("chat").size(), 1u);  // the warm-up failed; the timed photo was not read
  EXPECT_EQ(load_computer_check(s.db), nlohmann::json::parse(earlier));
}

}  // namespace
}  // namespace pellix
