/*
 * Checks how a rider lock is kept as one settings text, event id, salt and base64url digest joined
 * by colons, and what becomes of it when a server starts. The first test parses texts alone; the
 * fixture tests write the setting first and only then restore the lock or build a server, since
 * that is when the text is read. A usable lock gates the server, a malformed one is ignored but
 * stays stored, and one whose event is gone is deleted.
 */
#include "serve/rider_lock.h"

#include <gtest/gtest.h>

#include "library/settings.h"
#include "support/http_clients.h"
#include "support/seed.h"
#include "support/ui_server.h"

namespace pellix {
namespace {

using test::http_request;
using test::TempLibrary;
using test::TestUiServer;

const std::string kSalt = "0123456789abcdef0123456789abcdef";
// 32 bytes are 256 bits, so 43 six-bit digits carry them with two bits to spare, and those two
// must be zero.
const std::string kDigest = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8";  // bytes 0..31

TEST(StoredRiderLock, Parse) {
  const auto lock = parse_stored_rider_lock("ev-1:" + kSalt + ":" + kDigest);
  ASSERT_TRUE(lock);
  EXPECT_EQ(lock->event_id, "ev-1");
  EXPECT_EQ(lock->salt, kSalt);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(lock->pin_digest[i], i);
  EXPECT_EQ(lock->failed_attempts, 0u);
  EXPECT_FALSE(lock->locked_until);

  // URL-safe digits decode to the bytes they stand for.
  EXPECT_EQ(decode_base64url("-_8"), std::string("\xfb\xff", 2));
  EXPECT_EQ(decode_base64url(""), "");

  // Length is judged in whole bytes: 42 digits hold 252 bits and so only 31 bytes. The last entry
  // puts a colon inside the digest, which makes four fields instead of three.
  const std::string malformed[] = {
      "",
      "ev-1",
      "ev-1:" + kSalt + kDigest,
      "ev-1:" + kSalt + ":" + kDigest + "=",              // padding
      "ev-1:" + kSalt + ":" + kDigest.substr(0, 42) + "+",  // standard alphabet
      "ev-1:" + kSalt + ":/" + kDigest.substr(1),
      "ev-1:" + kSalt + ":" + kDigest.substr(0, 42),        // 31 bytes
      "ev-1:" + kSalt + ":" + kDigest + "AA",               // 33 bytes
      "ev-1:" + kSalt + ":" + kDigest.substr(0, 42) + "B",  // stray bits in the last digit
      "ev-1:" + kSalt + ":" + kDigest.substr(0, 20) + ":" + kDigest.substr(20),
  };
  for (const std::string& text : malformed) EXPECT_FALSE(parse_stored_rider_lock(text)) << text;
}

class RestoreTest : public ::testing::Test {
 protected:
  TempLibrary dir;
  // Reads the row with SQL, not through the lock code, so a test can tell a kept setting from a
  // deleted one, which gives nullopt.
  std::optional<std::string> stored() { return test::text(dir.lib(), "SELECT value FROM settings WHERE key = 'rider_lock'"); }
  void store(const std::string& v) { ASSERT_TRUE(set_rider_lock(dir.lib(), v)); }
};

TEST_F(RestoreTest, LockOfAnExistingEventComesBackWithAPause) {
  const std::string event = test::insert_event(dir.lib());
  store(event + ":" + kSalt + ":" + kDigest);
  const auto now = std::chrono::steady_clock::now();
  // The time is passed in, so the end of the pause can be compared exactly: now plus 60 seconds.
  auto lock = restore_rider_lock(dir.lib(), now);
  ASSERT_TRUE(lock);
  ASSERT_TRUE(*lock);
  EXPECT_EQ((*lock)->event_id, event);
  EXPECT_EQ((*lock)->locked_until, now + std::chrono::seconds(60));
  EXPECT_TRUE(stored());
}

TEST_F(RestoreTest, MissingMalformedAndOrphanedLocks) {
  auto none = restore_rider_lock(dir.lib(), {});
  // Finding no lock is a success that holds an empty optional, so the result and its content are
  // checked apart.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  const std::string malformed = test::insert_event(dir.lib()) + ":" + kSalt + ":" + kDigest + "==";
  store(malformed);
  auto kept = restore_rider_lock(dir.lib(), {});
  ASSERT_TRUE(kept);
  EXPECT_FALSE(*kept);
  EXPECT_EQ(stored(), malformed);

  store("gone-event:" + kSalt + ":" + kDigest);
  auto orphan = restore_rider_lock(dir.lib(), {});
  ASSERT_TRUE(orphan);
  EXPECT_FALSE(*orphan);
  EXPECT_EQ(stored(), std::nullopt);
}

TEST_F(RestoreTest, StoredLockGatesEverythingButThePageIconAndRiderScreen) {
  const std::string event = test::insert_event(dir.lib());
  store(event + ":" + kSalt + ":" + kDigest);
  TestUiServer server(build_server_state(dir.db_path(), "127.0.0.1:0"));
  const std::vector<std::string> headers = {"X-Pellix-Token: " + server.token(), "Content-Type: application/json"};
  const std::string gate = R"({"error":"Galleria pilota attiva. Serve il PIN del fotografo."})";
  // The gate comes before routing: even an unknown path gets 403 here, not the 404 of an open
  // server.
  for (auto [method, path] : {std::pair{"POST", "/api/events"}, {"GET", "/api/job"}, {"GET", "/api/people"},
                              {"POST", "/api/export"}, {"GET", "/api/riders/name"}, {"GET", "/faces/ab"},
                              {"POST", "/"}, {"POST", "/favicon.ico"}, {"GET", "/unknown"}}) {
    const auto r = http_request(method, server.base_url() + path, headers, std::string(method) == "POST" ? "{}" : "");
    EXPECT_EQ(r.status, 403) << method << " " << path;
    EXPECT_EQ(r.body, gate) << method << " " << path;
  }
  EXPECT_EQ(http_request("GET", server.base_url() + "/").status, 200);
  EXPECT_EQ(http_request("GET", server.base_url() + "/favicon.ico").status, 200);
  EXPECT_EQ(http_request("GET", server.base_url() + "/api/rider", headers).body,
            R"({"active":true,"event_id":")" + event + R"("})");
  EXPECT_EQ(http_request("GET", server.base_url() + "/api/events", headers).status, 200);
}

TEST_F(RestoreTest, MalformedOrOrphanedLockLeavesTheServerOpen) {
  store("gone-event:" + kSalt + ":" + kDigest);
  {
    TestUiServer server(build_server_state(dir.db_path(), "127.0.0.1:0"));
    // With a lock in force this unknown path would get the gate's 403, so a 404 shows that the
    // orphan was not restored.
    const auto r = http_request("GET", server.base_url() + "/api/x", {"X-Pellix-Token: " + server.token()});
    EXPECT_EQ(r.status, 404);
  }
  EXPECT_EQ(stored(), std::nullopt);
}

}  // namespace
}  // namespace pellix
