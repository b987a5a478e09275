// A whole reading run with the real readers: the service down at a closed
// loopback port, no vision reader, real Tesseract on drawn photos.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "recognize/event_reading.h"
#include "support/scoped_env.h"
#include "support/image_fixtures.h"
#include "support/plates.h"
#include "support/seed.h"

namespace pellix {
namespace {

TEST(ReadingRun, ServiceDownTesseractReadsEveryPhoto) {
  test::TempLibrary t;
  Library& lib = t.lib();
  const auto event = test::insert_event(lib);
  // With no vision address and a server path that names no file, neither setting can supply a
  // vision reader, whatever the machine running the test has configured.
  test::ScopedEnv vision_url("PELLIX_VISION_URL", std::nullopt);
  test::ScopedEnv llama("PELLIX_LLAMA_SERVER", (t.dir() / "no-llama-server").string());

  struct Shot {
    std::vector<test::Plate> plates;
    std::string id;
  };
  // The third shot has no plate; it stands for a photo that is read without trouble but yields no
  // number.
  std::vector<Shot> shots = {{{{"58", 250, 350, 300, 180}}, {}}, {{{"314", 900, 600, 330, 180}}, {}}, {{}, {}}};
  std::vector<std::string> list;
  for (std::size_t i = 0; i < shots.size(); ++i) {
    const auto path = t.dir() / ("shot" + std::to_string(i) + ".jpg");
    Image img = test::draw_plate_photo(1600, 1200, shots[i].plates, 3 + i);
    // Overwrites the drawn ground with one flat value, leaving Tesseract no texture that it could
    // mistake for characters.
    if (shots[i].plates.empty()) std::fill(img.pixels.begin(), img.pixels.end(), std::uint8_t{40});  // plain dark ground
    test::write_bytes(path, test::make_jpeg(img, 92));
    shots[i].id = test::insert_photo(lib, event);
    test::insert_file(lib, shots[i].id, {.path = path.string()});
    list.push_back(shots[i].id);
  }

  // Collects the progress reports as (done, total) pairs.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> calls;
  const auto readers = real_event_readers("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()));
  const auto report = test::check(read_event_numbers(
      lib, event, list, t.db_path(), [&](std::uint64_t d, std::uint64_t n) { calls.emplace_back(d, n); }, readers));

  // The run counts as stopped because the online reader never answered, yet the photos are still
  // read locally, as the counts below show. ASSERT guards the dereferences that follow.
  ASSERT_TRUE(report.stopped);
  EXPECT_EQ(report.stopped->kind, 0);
  EXPECT_TRUE(report.stopped->message.starts_with(
      "Il modello online non è stato chiamato con successo. Nessun numero è stato assegnato. "))
      << report.stopped->message;
  EXPECT_EQ(report.reader, "basic");
  EXPECT_EQ(report.online, 0u);
  // The blank photo counts as read offline, not as an error: finding no number is a valid outcome.
  EXPECT_EQ(report.offline, 3u);
  EXPECT_EQ(report.errors, 0u);
  EXPECT_EQ(report.counts, (std::map<std::string, std::uint64_t>{{"CONFIRMED", 2}, {"UNKNOWN", 1}}));
  ASSERT_FALSE(calls.empty());
  // Progress must open with 0 of 3 before anything is done and close with 3 of 3; the reports
  // between are left free.
  EXPECT_EQ(calls.front(), (std::pair<std::uint64_t, std::uint64_t>{0, 3}));
  EXPECT_EQ(calls.back(), (std::pair<std::uint64_t, std::uint64_t>{3, 3}));

  // Stops before the blank shot, whose plates vector is empty and must not be indexed.
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& number = shots[i].plates[0].number;
    EXPECT_EQ(test::numbers_of(lib, shots[i].id),
              (std::vector<test::NumberRow>{{number, number, "auto_local", "confirmed", false}}));
    EXPECT_EQ(test::text(lib, "SELECT engine FROM recognition_results WHERE asset_id = ?1", shots[i].id), "tesseract");
  }
  const auto blank = test::check(latest_recognition_status(lib, shots[2].id));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->status, "UNKNOWN");
  EXPECT_EQ(blank->engine, "tesseract");
  // Just the photo without a number stays queued for the cloud; the two confirmed locally are not
  // sent again.
  EXPECT_EQ(test::check(list_pending_cloud_tasks(lib, event)), std::vector<std::string>{shots[2].id});
}

}  // namespace
}  // namespace pellix
