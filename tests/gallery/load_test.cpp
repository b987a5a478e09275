/*
 * Puts two gallery shares of one event under parallel load and checks the answers, the connection
 * limit and the clean-up. Client threads fetch images over raw sockets and collect the bodies
 * under a mutex, while a watcher thread samples the number of open connections. Once all clients
 * are joined, each body is compared with the cached rendering. The shares are then stopped, and
 * the test waits for their contexts and sockets to go away.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gallery/shares.h"
#include "gallery/watermark.h"
#include "support/image_fixtures.h"
#include "support/raw_socket.h"
#include "support/seed.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::check;

std::uint16_t port_of(const std::string& url) {
  return static_cast<std::uint16_t>(std::stoi(url.substr(url.find(':', 7) + 1)));
}

// 48 phones and a screen on one watermarked cache, through the connection cap.
TEST(GalleryLoad, PhonesAndScreenShareOneCache) {
  test::TempLibrary t;
  Library& lib = t.lib();
  const auto event = test::insert_event(lib);
  std::vector<std::string> ids;
  for (std::uint32_t i = 0; i < 6; ++i) {
    const auto id = test::insert_photo(lib, event);
    const auto path = t.dir() / (id + ".jpg");
    test::write_bytes(path, test::make_jpeg(test::photo_like_image(1200, 800, 60 + i), 92));
    test::insert_file(lib, id, {.path = path.string()});
    test::insert_number(lib, id, {.display = "46"});
    ids.push_back(id);
  }
  // Taken before either share starts, as the baseline for the last check.
  const std::size_t sockets_before = test::open_socket_count();
  GalleryShareOptions options;
  options.phones_address = []() -> Result<std::array<std::uint8_t, 4>> {
    return std::array<std::uint8_t, 4>{127, 0, 0, 2};
  };
  GalleryShare phones = check(start_gallery_share(t.db_path(), event, true, std::string("Preview"), options));
  GalleryShare screen = check(start_gallery_share(t.db_path(), event, false, std::string("Preview"), options));
  // Weak pointers do not keep the contexts alive, so they expire once the last real owner lets go.
  std::weak_ptr<GalleryContext> phones_context = phones.context, screen_context = screen.context;
  const std::string phones_prefix = phones.url.substr(phones.url.find("/g/"));
  const std::string screen_prefix = screen.url.substr(screen.url.find("/g/"));

  std::atomic<std::uint32_t> peak{0};
  std::atomic<bool> watching{true};
  std::thread watcher([&] {
    while (watching) {
      const auto n = phones.context->open_connections.load();
      // Only this thread writes peak, so a separate compare and store can't lose an update.
      if (n > peak) peak = n;
      std::this_thread::yield();
    }
  });

  struct Got {
    std::string id;
    bool thumb;
    std::string body;
  };
  std::mutex got_mutex;
  std::vector<Got> got;
  std::atomic<int> failures{0};
  auto fetch = [&](const std::string& host, std::uint16_t port, const std::string& prefix, const std::string& id,
                   bool thumb) {
    const std::string request = "GET " + prefix + "img/" + id + (thumb ? "?s=thumb" : "") + " HTTP/1.1\r\n\r\n";
    // A phone refused at the cap tries again shortly, for at most a minute.
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < give_up) {
      const auto end = test::raw_gallery_request(host, port, request, 60s);
      // No bytes at all counts as a refusal and is tried again, while an answer other than 200
      // ends the loop and counts as a failure.
      if (end.bytes.empty()) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const auto answer = test::parse_answer(end.bytes);
      if (answer.status != 200) break;
      std::lock_guard lock(got_mutex);
      got.push_back({id, thumb, answer.body});
      return;
    }
    ++failures;
  };
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> clients;
  for (int p = 0; p < 48; ++p) {
    clients.emplace_back([&, p] {
      // Each phone starts at a different photo and wraps round: phone 47 takes 5, 0 and 1. p is
      // captured by value because the loop goes on changing it.
      for (int k = 0; k < 3; ++k) fetch("127.0.0.2", port_of(phones.url), phones_prefix, ids[(p + k) % 6], true);
      fetch("127.0.0.2", port_of(phones.url), phones_prefix, ids[p % 6], false);
    });
  }
  clients.emplace_back([&] {
    for (const auto& id : ids) fetch("127.0.0.1", port_of(screen.url), screen_prefix, id, false);
  });
  for (auto& c : clients) c.join();
  // The watcher reads phones.context, so it is ended and joined before that share is stopped.
  watching = false;
  watcher.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);

  EXPECT_EQ(failures.load(), 0);
  // Each of the 48 phones fetches three thumbnails and one large image, and the screen fetches
  // six, which makes 198.
  EXPECT_EQ(got.size(), 48u * 4 + 6);
  EXPECT_LE(peak.load(), 32u);
  EXPECT_GT(peak.load(), 1u);
  for (const auto& g : got) {
    const auto file = check(render_gallery_image(lib, g.id, g.thumb ? 480 : 1600, std::string("Preview")));
    ASSERT_EQ(g.body, check(read_file(file))) << g.id << (g.thumb ? " thumb" : "");
  }
  // One cache file per photo and size: both shares used the same files.
  std::size_t cached = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(t.thumbs_dir() / "gallery")) ++cached;
  // Six photos in two sizes make 12, and separate files for each share would raise the count.
  EXPECT_EQ(cached, 12u);

  const std::string old_phones = phones.url;
  stop_gallery_share(phones);
  stop_gallery_share(screen);
  // Waits up to five seconds, as 500 steps of 10 ms, and leaves early once both contexts are gone.
  for (int i = 0; i < 500 && !(phones_context.expired() && screen_context.expired()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(phones_context.expired());
  EXPECT_TRUE(screen_context.expired());
  EXPECT_TRUE(test::raw_gallery_request("127.0.0.2", port_of(old_phones), "GET " + phones_prefix + " HTTP/1.1\r\n\r\n",
                                        2s)
                  .bytes.empty());
  // Sockets may close a little after the stop, so the count is polled before it is compared.
  for (int i = 0; i < 500 && test::open_socket_count() != sockets_before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(test::open_socket_count(), sockets_before);
}

}  // namespace
}  // namespace pellix
