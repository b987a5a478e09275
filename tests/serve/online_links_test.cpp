// The product web service routes against a local fake, the photo actions, and
// the desktop hand-offs against a fake xdg-open on PATH and a fake file
// manager on a private session bus.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/util.h"
#include "routes_support.h"
#include "serve/links.h"
#include "serve/online.h"
#include "support/scoped_env.h"
#include "support/http_server.h"
#include "support/image_fixtures.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using test::error_body;

// The product web service: each route answers what the test set.
struct FakeService {
  // A non-empty redirect wins: the answer is then a 302 and status and body are ignored. A Reply
  // left at its defaults answers 200 with an empty JSON object.
  struct Reply {
    int status = 200;
    std::string body = "{}";
    std::chrono::milliseconds delay{0};
    std::string redirect{};  // Location for a 302
  };
  // Guards the replies, the recorded bodies and the call counter, which the handlers touch on the
  // server's threads while a test changes them on its own.
  std::mutex mutex;
  Reply latest, support;
  std::vector<json> support_bodies;
  int latest_calls = 0;
  test::LoopbackHttpServer http;

  FakeService() {
    // Takes the Reply by value and runs after the handler has released the mutex. A delayed answer
    // therefore sleeps without the lock, and a test can set the next reply or get another route
    // answered meanwhile.
    auto answer = [this](Reply r, httplib::Response& res) {
      std::this_thread::sleep_for(r.delay);
      if (!r.redirect.empty()) {
        res.status = 302;
        res.set_header("Location", r.redirect);
        return;
      }
      res.status = r.status;
      res.set_content(r.body, "application/json");
    };
    http.routes().Get("/api/v1/latest", [this, answer](const httplib::Request&, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard lock(mutex);
        ++latest_calls;
        r = latest;
      }
      answer(r, res);
    });
    // Target for the redirect row of the update test. It has a fixed answer and leaves
    // latest_calls alone.
    http.routes().Get("/moved/latest", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"version":"9.0"})", "application/json");
    });
    http.routes().Post("/api/v1/support", [this, answer](const httplib::Request& req, httplib::Response& res) {
      Reply r;
      {
        std::lock_guard lock(mutex);
        // With exceptions turned off, a body that is not JSON is stored as a discarded value
        // instead of throwing inside the handler, so the request still counts.
        support_bodies.push_back(json::parse(req.body, nullptr, false));
        r = support;
      }
      answer(r, res);
    });
    // The routes are registered first, so the server has them from its first request.
    http.start();
  }
};

TEST(VersionParts, Table) {
  struct Row {
    std::string text;
    std::vector<std::uint64_t> parts;
  };
  // A part that is not a plain number counts as 0 and keeps its place: "1..2" gives 1, 0, 2. A
  // leading plus is accepted, while a minus, a letter or a space makes the part 0. The largest
  // 64-bit value is kept and one more overflows to 0. This function does not strip a "V", so
  // "V1.0" gives 0, 0.
  const std::vector<Row> rows = {
      {"0.5.1", {0, 5, 1}},
      {"", {0}},
      {"1..2", {1, 0, 2}},
      {"+3.-4.+.x1. 5", {3, 0, 0, 0, 0}},
      {"18446744073709551615.18446744073709551616", {18446744073709551615ull, 0}},
      {"V1.0", {0, 0}},
  };
  for (const Row& r : rows) EXPECT_EQ(parse_version_parts(r.text), r.parts) << r.text;

  struct Newer {
    std::string latest;
    bool available;
  };
  for (const Newer& n : std::vector<Newer>{{"v0.6.0", true},
                                           {"0.5.1", false},
                                           {"0.5.1.1", true},
                                           {"0.5", false},
                                           {"V1.0", false},
                                           {"vv0.5.2", true},
                                           {"0.99999999999999999999999", false},
                                           {"1", true}}) {
    EXPECT_EQ(is_newer_version(n.latest, "0.5.1"), n.available) << n.latest;
  }
}

TEST(UpdateCheck, CachedOnlyWhenTheServiceAnswered) {
  FakeService fake;
  UpdateCache cache;
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  // Nothing listens on the closed port, so this check fails and leaves cache empty. The end of the
  // test relies on that when it uses the same cache again.
  UpdateInfo down = check_for_update(cache, closed);
  EXPECT_EQ(update_info_json(down).dump(),
            json({{"available", false}, {"current", "0.5.1"}, {"latest", nullptr}, {"url", closed + "/scarica"}})
                .dump());
  EXPECT_FALSE(cache.info);

  // Here latest is the version string the check should report, and cached says whether the check
  // filled the UpdateCache.
  struct Row {
    FakeService::Reply reply;
    std::optional<std::string> latest;
    bool available;
    bool cached;
  };
  // Readable JSON in a 200 answer is cached even without a usable version: "[1]" and a numeric 7
  // give no latest but still fill the cache. A 500 is not believed although its body names version
  // 9. The redirect is followed to 9.0, and the 1500 ms answer misses the 1000 ms limit, so it
  // counts as no answer.
  const std::vector<Row> rows = {
      {{.status = 500, .body = R"({"version":"9"})"}, std::nullopt, false, false},
      {{.status = 200, .body = "not json"}, std::nullopt, false, false},
      {{.status = 200, .body = "[1]"}, std::nullopt, false, true},
      {{.status = 200, .body = R"({"version":7})"}, std::nullopt, false, true},
      {{.status = 200, .body = R"({"version":"v0.6.0"})"}, "v0.6.0", true, true},
      {{.redirect = fake.http.url() + "/moved/latest"}, "9.0", true, true},
      {{.status = 200, .body = R"({"version":"1.0"})", .delay = 1500ms}, std::nullopt, false, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    // Each row needs an empty cache, or a row that was cached would answer for the ones after it.
    UpdateCache fresh;
    {
      std::lock_guard lock(fake.mutex);
      fake.latest = rows[i].reply;
    }
    UpdateInfo info = check_for_update(fresh, fake.http.url(), 1000ms);
    EXPECT_EQ(info.latest, rows[i].latest);
    EXPECT_EQ(info.available, rows[i].available);
    EXPECT_EQ(fresh.info.has_value(), rows[i].cached);
  }

  // A cached answer is not asked for again.
  {
    std::lock_guard lock(fake.mutex);
    fake.latest = {.body = R"({"version":"0.5.2"})"};
    fake.latest_calls = 0;
  }
  // The cache is still empty after the failed check at the top, so this call does reach the
  // service, and 0.5.2 is newer than 0.5.1.
  EXPECT_TRUE(check_for_update(cache, fake.http.url()).available);
  {
    std::lock_guard lock(fake.mutex);
    // A second request would now bring back 0.1, so the 0.5.2 expected next can come only from the
    // cache. The call count of 1 confirms it.
    fake.latest = {.body = R"({"version":"0.1"})"};
  }
  EXPECT_EQ(check_for_update(cache, fake.http.url()).latest, "0.5.2");
  EXPECT_EQ(fake.latest_calls, 1);
}

TEST(OnlineCheck, HostsPortsAndTheOfflineSwitch) {
  FakeService fake;
  const std::string port = std::to_string(fake.http.port());
  const std::string closed = std::to_string(test::closed_loopback_port());
  {
    test::ScopedEnv env("PELLIX_FORCE_OFFLINE", std::nullopt);
    // Only host and port decide the result: the same listening port is found with https, without a
    // scheme, with a path, and with the IPv4 address in brackets. A closed port or a name that
    // does not resolve means offline.
    EXPECT_TRUE(is_online("https://127.0.0.1:" + port + "/any/path"));
    EXPECT_TRUE(is_online("localhost:" + port));
    EXPECT_TRUE(is_online("http://[127.0.0.1]:" + port));
    EXPECT_FALSE(is_online("http://127.0.0.1:" + closed));
    EXPECT_FALSE(is_online("http://no-such-host.invalid:" + port));
  }
  test::ScopedEnv env("PELLIX_FORCE_OFFLINE", "");
  // The same address and port as the fake's, still listening, so false here comes from the
  // variable and not from the network.
  EXPECT_FALSE(is_online("http://127.0.0.1:" + port));
}

class OnlineRoutes : public ::testing::Test {
 protected:
  // The served library gets the fake's address as its web service. The fake is declared before s,
  // so it is already running at this point and is destroyed after s.
  void SetUp() override { s.start(fake.http.url()); }
  FakeService fake;
  test::ServedLibrary s;
};

TEST_F(OnlineRoutes, SupportRequests) {
  // A log whose last 32,000 bytes begin inside a two-byte character.
  std::string log = "\xC3\xA9" + std::string(31999, 'a');
  // The log is 2 + 31,999 = 32,001 bytes long. Keeping the last 32,000 cuts off the first byte of
  // the character and leaves its second byte alone at the start.
  test::write_bytes(s.dir.dir() / "ui.log", log);
  {
    std::lock_guard lock(fake.mutex);
    fake.support = {.body = R"({"ticket":"T-1"})"};
  }
  auto sent = s.post("/api/support", R"({"email":"a@b.it","message":"Aiuto","include_log":true,"lang":"it"})");
  EXPECT_EQ(sent.status, 200);
  EXPECT_EQ(sent.body, R"({"ticket":"T-1"})");
  // Here include_log is the string "true", not a boolean, so no log is sent. The message is an
  // object and is passed on unchanged.
  auto as_text = s.post("/api/support", R"({"message":{"x":1},"include_log":"true"})");
  EXPECT_EQ(as_text.status, 200);
  {
    std::lock_guard lock(fake.mutex);
    ASSERT_EQ(fake.support_bodies.size(), 2u);
    // The orphaned byte arrives as U+FFFD, the three bytes EF BF BD, followed by the 31,999
    // letters. The JSON library sorts object keys, so comparing the dumped text does not depend on
    // the order fields were added.
    EXPECT_EQ(fake.support_bodies[0].dump(), json({{"email", "a@b.it"}, {"lang", "it"},
                                                   {"log", "\xEF\xBF\xBD" + std::string(31999, 'a')},
                                                   {"message", "Aiuto"}, {"os", "linux x86_64"},
                                                   {"version", "0.5.1"}})
                                                 .dump());
    // Fields absent from the request are sent as null, not left out.
    EXPECT_EQ(fake.support_bodies[1].dump(), json({{"email", nullptr}, {"lang", nullptr}, {"log", ""},
                                                   {"message", {{"x", 1}}}, {"os", "linux x86_64"},
                                                   {"version", "0.5.1"}})
                                                 .dump());
  }

  struct Row {
    FakeService::Reply reply;
    std::string body;
    int status;
    std::string answer;
  };
  // In the first row the service is set to answer 200, so the 400 comes from the route's own check
  // of the body. A refusal by the service becomes a 400 that carries its error text if that is a
  // string, and a general message otherwise. A success must be JSON: "<html>" is reported as
  // unreadable, while the array sent with 201 is passed on with status 200.
  const std::vector<Row> rows = {
      {{}, "nope", 400, error_body("Richiesta non valida.")},
      {{.status = 503, .body = R"({"error":"Servizio in manutenzione."})"}, "{}", 400,
       error_body("Servizio in manutenzione.")},
      {{.status = 400, .body = R"({"error":5})"}, "{}", 400, error_body("Il server ha rifiutato la richiesta.")},
      {{.status = 404, .body = "<html>"}, "{}", 400, error_body("Il server ha rifiutato la richiesta.")},
      {{.status = 200, .body = "<html>"}, "{}", 400, error_body("Risposta del server illeggibile.")},
      {{.status = 201, .body = "[true]"}, "{}", 200, "[true]"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.reply.body);
    {
      std::lock_guard lock(fake.mutex);
      fake.support = row.reply;
    }
    auto r = s.post("/api/support", row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.answer);
  }
  const std::string closed = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
  // The handler is called directly because the fixture's server is bound to the fake's address.
  // This way the test can choose a closed port here and a short timeout below.
  auto down = handle_support_request("{}", s.dir.dir() / "ui.log", closed);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text, "Server non raggiungibile. Controlla la connessione.");
  {
    std::lock_guard lock(fake.mutex);
    fake.support = {.body = "{}", .delay = 1500ms};
  }
  // The answer would take 1500 ms against a limit of 300 ms. A timeout is reported with the same
  // text as a refused connection.
  auto late = handle_support_request("{}", s.dir.dir() / "ui.log", fake.http.url(), 300ms);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text, "Server non raggiungibile. Controlla la connessione.");
}

TEST_F(OnlineRoutes, HeldRequestsDoNotHoldTheOthers) {
  {
    std::lock_guard lock(fake.mutex);
    fake.support = {.body = "{}", .delay = 1500ms};
    fake.latest = {.body = R"({"version":"0.5.1"})"};
  }
  // Runs on a thread of its own, because the post blocks until the fake's 1500 ms are over.
  auto held = std::async(std::launch::async, [&] { return s.post("/api/support", "{}"); });
  // Gives the support request time to reach the fake before the others are sent.
  std::this_thread::sleep_for(200ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(s.get("/api/events").status, 200);
  EXPECT_EQ(s.get("/api/update").body,
            json({{"available", false}, {"current", "0.5.1"}, {"latest", "0.5.1"},
                  {"url", fake.http.url() + "/scarica"}})
                .dump());
  test::ScopedEnv env("PELLIX_FORCE_OFFLINE", std::nullopt);
  EXPECT_EQ(s.get("/api/online").body, R"({"online":true})");
  // After the 200 ms pause the held request has about 1300 ms left. Requests queued behind it
  // would take longer than this 1000 ms bound, so staying below it shows they were served
  // alongside.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(held.get().status, 200);
}

// Records what the fake xdg-open was started with.
class FakeXdgOpen {
 public:
  // The fake's folder goes in front of PATH, so its xdg-open is found first while other programs
  // remain reachable. The started process learns where to write from FAKE_XDG_OPEN_LOG.
  FakeXdgOpen()
      : log_(dir_.path() / "xdg-open.log"),
        path_("PATH", std::string(PELLIX_FAKE_XDG_OPEN_DIR) + ":" + std::getenv("PATH")),
        env_("FAKE_XDG_OPEN_LOG", log_.string()) {}
  // The argument lists of the calls so far, waiting up to 5 s for `n` of them.
  std::vector<std::vector<std::string>> calls(std::size_t n) {
    // 500 rounds of 10 ms make the 5 s. On a timeout the calls found so far are returned, so the
    // caller's comparison fails instead of hanging. With n = 0 the first read is enough and
    // nothing is waited for.
    for (int i = 0; i < 500; ++i) {
      auto got = read();
      if (got.size() >= n) return got;
      std::this_thread::sleep_for(10ms);
    }
    return read();
  }

 private:
  std::vector<std::vector<std::string>> read() {
    // The log holds one argument per line and a "--" line after each call. The list starts with
    // one open entry, and each "--" closes it and opens the next.
    std::vector<std::vector<std::string>> out(1);
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.emplace_back();
      } else {
        out.back().push_back(line);
      }
    }
    // Drops the entry still open: it is empty after a final "--", or holds a call whose lines are
    // not all written yet. Without a log file this leaves an empty list.
    out.pop_back();
    return out;
  }
  // The order matters: log_ is built from dir_, and env_ from log_. Destruction runs backwards, so
  // the environment overrides end before the folder does.
  test::ScratchDir dir_;
  fs::path log_;
  test::ScopedEnv path_;
  test::ScopedEnv env_;
};

// org.freedesktop.FileManager1 on a private session bus, served on a thread
// of its own; records the URIs of each ShowItems call.
class FakeFileManager {
 public:
  // The bus must be up before the thread connects to it. With own_name false the bus runs but
  // nobody on it offers the file manager service, which is the case for the folder fallback.
  explicit FakeFileManager(bool own_name) {
    bus_ = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(bus_);  // sets DBUS_SESSION_BUS_ADDRESS
    std::promise<void> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, own_name, &ready] { run(own_name, ready); });
    // Waits until run() has set context_ and loop_, which the destructor uses. It also keeps the
    // local promise alive while the thread still holds a reference to it.
    up.wait();
  }
  ~FakeFileManager() {
    // The quit is queued on the loop's own context instead of being called from here. If the
    // thread has signalled ready but not yet entered the loop, a direct quit would be lost and the
    // join would hang.
    g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
      g_main_loop_quit(static_cast<GMainLoop*>(loop));
      return G_SOURCE_REMOVE;
    }, loop_);
    // The thread closes its bus connection on the way out, so it must finish before the bus is
    // stopped.
    thread_.join();
    g_test_dbus_down(bus_);
    g_object_unref(bus_);
  }
  std::vector<std::vector<std::string>> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  void run(bool own_name, std::promise<void>& ready) {
    context_ = g_main_context_new();
    // GDBus delivers calls on a registered object in the context that was the thread's default at
    // registration. Without this push they would go to the global context, which this thread does
    // not run.
    g_main_context_push_thread_default(context_);
    loop_ = g_main_loop_new(context_, FALSE);
    // The message bus flag makes GDBus introduce itself to the bus daemon, which has to happen
    // before a name can be requested.
    GDBusConnection* conn = g_dbus_connection_new_for_address_sync(
        g_test_dbus_get_bus_address(bus_),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='URIs' direction='in'/><arg type='s' name='StartupId' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           GDBusMethodInvocation* invocation, gpointer self) {
          gchar** uris = nullptr;
          const gchar* startup = nullptr;
          // "^as" allocates the string array, which is freed below. "&s" only borrows a pointer
          // into parameters and must not be freed.
          g_variant_get(parameters, "(^as&s)", &uris, &startup);
          std::vector<std::string> got;
          for (gchar** u = uris; u && *u; ++u) got.emplace_back(*u);
          g_strfreev(uris);
          auto* fm = static_cast<FakeFileManager*>(self);
          {
            // Recorded before the reply goes out, so a caller that has its reply finds the entry
            // in calls() without waiting.
            std::lock_guard lock(fm->mutex_);
            fm->calls_.push_back(std::move(got));
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        nullptr, nullptr, {}};
    if (own_name) {
      // The object is registered before the name is requested, so whoever finds the name also
      // finds the object behind it.
      g_dbus_connection_register_object(conn, "/org/freedesktop/FileManager1", info->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      // A blocking call, so ready is set only once the bus has replied or the 2 s have run out.
      GVariant* r = g_dbus_connection_call_sync(
          conn, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
          nullptr);
      if (r) g_variant_unref(r);
    }
    // The constructor may return as soon as this is set and its promise is gone then, so ready
    // must not be used after this line.
    ready.set_value();
    g_main_loop_run(loop_);
    // Reached after the destructor's quit. The cleanup stays on this thread because the context
    // has to be popped by the thread that pushed it.
    g_dbus_node_info_unref(info);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(context_);
    g_main_context_unref(context_);
  }

  GTestDBus* bus_ = nullptr;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

// Escapes the path as a file URI, for example a space as %20. The path must be absolute: for a
// relative one GLib returns null, which cannot be made into a string.
std::string uri_of(const fs::path& p) {
  gchar* u = g_filename_to_uri(p.c_str(), nullptr, nullptr);
  std::string out = u;
  g_free(u);
  return out;
}

TEST(WebLinks, AllowListAndStart) {
  FakeXdgOpen xdg;
  const std::string base = "http://pellix.test";
  struct Row {
    std::string address;
    bool opened;
  };
  // The https prefix is matched as written, so the uppercase form is refused. Plain http is
  // allowed only for the service's own base address and paths below it. The ".evil.org" row begins
  // with the base text but names another host, so a bare prefix comparison would not pass. The
  // space and the quote in the first row must arrive as one unchanged argument.
  const std::vector<Row> rows = {
      {"https://example.org/a b\"c", true}, {"HTTPS://example.org", false}, {"http://example.org", false},
      {base, true},                         {base + "/scarica", true},     {base + ".evil.org", false},
      {"", false},                          {"javascript:alert(1)", false},
  };
  std::vector<std::vector<std::string>> want;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.address);
    auto r = open_web_link(row.address, base);
    EXPECT_EQ(r.has_value(), row.opened);
    if (row.opened) {
      want.push_back({row.address});
    } else {
      EXPECT_EQ(r.error().text, "Link non valido.");
    }
  }
  // Each start is its own process, so the calls may reach the log in any order.
  auto got = xdg.calls(want.size());
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // Replaces the whole PATH, the fake's folder included, so there is no xdg-open to start and the
  // system's error text ends the message.
  test::ScopedEnv path("PATH", "/nonexistent");
  auto failed = open_web_link("https://example.org", base);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Il browser non si è aperto: No such file or directory");
}

TEST(RevealFile, FileManagerThenFolderFallback) {
  test::ScratchDir dir;
  // Spaces and quotes in the path show that it reaches the file manager as a proper URI and
  // xdg-open as a single argument.
  const fs::path file = dir.path() / "gara \"finale\" 2026" / "IMG 1.jpg";
  fs::create_directories(file.parent_path());
  test::write_bytes(file, "x");
  FakeXdgOpen xdg;
  {
    FakeFileManager fm(true);
    ASSERT_TRUE(reveal_in_explorer(file));
    EXPECT_EQ(fm.calls(), (std::vector<std::vector<std::string>>{{uri_of(file)}}));
  }
  // Asking for 0 calls reads the log once without waiting. It must be empty, since the file
  // manager took the request.
  EXPECT_TRUE(xdg.calls(0).empty());
  {
    // The bus is up but has no file manager, so the folder is opened instead. xdg-open gets the
    // parent folder as a plain path, not the file and not a URI.
    FakeFileManager no_service(false);
    ASSERT_TRUE(reveal_in_explorer(file));
    EXPECT_EQ(xdg.calls(1), (std::vector<std::vector<std::string>>{{file.parent_path().string()}}));
  }
  // Now both ways fail: the bus address leads nowhere and PATH holds no xdg-open. The error
  // reported is that of the second attempt.
  test::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  test::ScopedEnv path("PATH", "/nonexistent");
  auto failed = reveal_in_explorer(file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text, "Esplora risorse non si è aperto: No such file or directory");
}

TEST(PhotoActions, AssignUnlockReveal) {
  test::ServedLibrary s;
  s.start();
  Library& lib = s.lib();
  const std::string ev = test::insert_event(lib);
  const std::string a = test::insert_photo(lib, ev);
  const fs::path shots = s.dir.dir() / "scatti \"A\"";
  fs::create_directories(shots);
  test::write_bytes(shots / "A 1.jpg", "x");
  test::write_bytes(shots / "B 1.cr3", "x");
  // The sibling is inserted first on purpose: revealing this photo must still pick the other file,
  // B 1.cr3. The photo below has nothing but a sibling, so there the sibling is revealed.
  test::insert_file(lib, a, {.path = (shots / "A 1.jpg").string(), .role = "sibling"});
  test::insert_file(lib, a, {.path = (shots / "B 1.cr3").string()});
  const std::string siblings_only = test::insert_photo(lib, ev);
  test::insert_file(lib, siblings_only, {.path = (shots / "A 1.jpg").string(), .role = "sibling"});
  const std::string moved = test::insert_photo(lib, ev);
  // The path is recorded but the file is never created, which is how a moved photo looks to the
  // library.
  test::insert_file(lib, moved, {.path = (shots / "gone.jpg").string()});
  const std::string bare = test::insert_photo(lib, ev);

  struct Row {
    std::string target, body;
    int status;
    std::string answer;
  };
  const std::string ok = R"({"ok":true})";
  // The rows run in order on one library. The photo called bare is assigned and then unlocked,
  // while a is assigned and stays locked, and the checks after the loop depend on this.
  const std::vector<Row> rows = {
      {"/api/assign", R"({"asset_id":")" + a + R"("})", 400, error_body("Scegli o crea un evento.")},
      {"/api/assign", R"({"event_id":")" + ev + R"("})", 400, error_body("Manca il campo asset_id.")},
      {"/api/assign", R"({"event_id":"nope","asset_id":")" + a + R"("})", 400, error_body("Evento non trovato.")},
      {"/api/assign", R"({"event_id":")" + ev + R"(","asset_id":")" + a + R"(","numbers":["12345678"]})", 400,
       error_body("«12345678» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera.")},
      {"/api/assign", R"({"event_id":")" + ev + R"(","asset_id":")" + a + R"(","numbers":[" 7 ",3,null,"12"]})", 200,
       ok},
      {"/api/assign", R"({"event_id":")" + ev + R"(","asset_id":")" + bare + R"(","numbers":"7"})", 200, ok},
      {"/api/unlock", R"({"event_id":")" + ev + R"("})", 400, error_body("Manca il campo asset_id.")},
      {"/api/unlock", R"({"asset_id":"0000"})", 400, error_body("Foto non trovata.")},
      {"/api/unlock", R"({"asset_id":")" + bare + R"("})", 200, ok},
      {"/api/reveal", "x", 400, error_body("Richiesta non valida.")},
      {"/api/reveal", R"({})", 400, error_body("Manca il campo asset_id.")},
      {"/api/reveal", R"({"asset_id":")" + bare + R"("})", 400, error_body("Foto non trovata.")},
      {"/api/reveal", R"({"asset_id":")" + moved + R"("})", 400, error_body("Il file non è più in quella cartella.")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target + " " + row.body);
    auto r = s.post(row.target, row.body);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.answer);
  }
  // Four entries were sent and two are stored, "7" and "12". The number 3 and the null are skipped
  // without an error, whereas the badly formed string in the row before refused the whole request.
  EXPECT_EQ(test::numbers_of(lib, a).size(), 2u);
  EXPECT_EQ(test::count(lib, "SELECT manual_lock FROM assets WHERE id = ?1", a), 1);
  EXPECT_EQ(test::count(lib, "SELECT manual_lock FROM assets WHERE id = ?1", bare), 0);

  // With the fake xdg-open in place as well, a fallback would start it and not the desktop's own
  // program.
  FakeXdgOpen xdg;
  FakeFileManager fm(true);
  EXPECT_EQ(s.post("/api/reveal", R"({"asset_id":")" + a + R"("})").body, ok);
  EXPECT_EQ(s.post("/api/reveal", R"({"asset_id":")" + siblings_only + R"("})").body, ok);
  EXPECT_EQ(fm.calls(),
            (std::vector<std::vector<std::string>>{{uri_of(shots / "B 1.cr3")}, {uri_of(shots / "A 1.jpg")}}));
}

}  // namespace
}  // namespace pellix
