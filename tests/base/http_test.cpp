/*
 * Runs the HTTP client against a real server on the loopback address and checks what callers rely
 * on: which answers count as failures, at which stage a failure is reported, and how streamed data
 * is cut into lines. The fixture registers routes that misbehave in set ways, such as stalling,
 * breaking off or redirecting, and each test aims a request at one or more of them. Atomic flags
 * link the test with the server's threads: one ends slow handlers, the other reports that the
 * client hung up. The last tests need no fixture and cover loopback address detection and
 * certificate checking.
 */
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "base/http.h"
#include "support/scoped_env.h"
#include "support/http_server.h"
#include "support/scratch_dir.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;

// Sleeps in small steps until the time passes or the flag is set.
void nap(std::chrono::milliseconds total, const std::atomic<bool>& quit) {
  for (auto t = 0ms; t < total && !quit; t += 10ms) std::this_thread::sleep_for(10ms);
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto& r = server_.routes();
    r.Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("body of " + std::string(req.matches[1]), "text/plain");
    });
    r.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Both headers and the body come back joined by "|", so one comparison covers all three.
      res.set_content(req.get_header_value("Authorization") + "|" + req.get_header_value("Content-Type") + "|" +
                          req.body,
                      "text/plain");
    });
    r.Get("/slow-head", [this](const httplib::Request&, httplib::Response& res) {
      nap(10000ms, quit_);
      res.set_content("late", "text/plain");
    });
    r.Get("/slow-body", [this](const httplib::Request&, httplib::Response& res) {
      // 100 bytes are announced but only 10 sent before the silence, so the client has its headers
      // and is caught inside the body.
      res.set_content_provider(100, "text/plain", [this](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) {
          sink.write("0123456789", 10);
          return true;
        }
        nap(10000ms, quit_);
        return false;
      });
    });
    r.Get("/cut", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "application/octet-stream", [](size_t, size_t, httplib::DataSink& sink) {
        sink.write(std::string(400, 'c').data(), 400);
        return false;  // the connection closes 600 bytes short
      });
    });
    r.Get("/hop/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
      const int left = std::stoi(req.matches[1]);
      if (left == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        // /hop/n needs exactly n redirects to arrive: /hop/5 just fits a limit of five and /hop/6
        // is one too many.
        res.set_redirect("/hop/" + std::to_string(left - 1));
      }
    });
    r.Get("/lines", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        // Longer than the small pieces by far, so this line has to be put together from more than
        // a thousand writes.
        const std::string big(10000, 'L');
        const std::string text = "one\r\ntwo\n\n" + big + "\nla";
        // Odd-sized pieces, so lines straddle them.
        for (std::size_t i = 0; i < text.size(); i += 7) sink.write(text.data() + i, std::min<std::size_t>(7, text.size() - i));
        // Completes "last", which ends with the stream and not with a newline.
        sink.write("st", 2);
        sink.done();
        return true;
      });
    });
    r.Post("/endless", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 5000 && !quit_; ++i) {  // 10 s or more
          const std::string line = "data: " + std::to_string(i) + "\n";
          // A failed write is how the server learns that the client closed the connection.
          if (!sink.write(line.data(), line.size())) {
            hung_up_ = true;
            return false;
          }
          std::this_thread::sleep_for(2ms);
        }
        sink.done();
        return true;
      });
    });
    r.Get("/range", [this](const httplib::Request& req, httplib::Response& res) {
      last_range_ = req.has_header("Range") ? req.get_header_value("Range") : "none";
      res.set_content(std::string(500, 'x'), "text/plain");
    });
    // The routes are in place before the server starts. A failed assertion here keeps the test
    // body from running.
    ASSERT_GT(server_.start(), 0);
  }
  void TearDown() override {
    // Set before stopping, so handlers still asleep in nap() return after about one 10 ms step
    // instead of holding on for up to 10 s.
    quit_ = true;
    server_.stop();
  }

  std::string url(const std::string& path) const { return server_.url() + path; }

  test::LoopbackHttpServer server_;
  std::atomic<bool> quit_{false};
  std::atomic<bool> hung_up_{false};
  std::string last_range_;
};

// For http_request an error status is still an answer with a body; http_stream treats it as a
// failure, as a later test shows.
TEST_F(HttpTest, AnyStatusKeepsItsBody) {
  for (const int status : {200, 404, 429, 500}) {
    HttpRequest req;
    req.url = url("/status/" + std::to_string(status));
    req.total_limit = 5s;
    auto res = http_request(req);
    ASSERT_TRUE(res.has_value()) << res.error().text;
    EXPECT_EQ(res->status, status);
    EXPECT_EQ(res->body, "body of " + std::to_string(status));
  }
}

TEST_F(HttpTest, PostSendsBodyAndHeaders) {
  HttpRequest req;
  req.url = url("/echo");
  req.method = "POST";
  // The explicit length of 12 (7 bytes of JSON, a zero byte, 4 letters) keeps the part after the
  // zero byte, so the test shows that the body is sent by length and not cut there.
  req.body = std::string("{\"a\":1}\0tail", 12);
  req.headers = {{"Authorization", "Bearer k-1"}, {"Content-Type", "application/json"}};
  auto res = http_request(req);
  ASSERT_TRUE(res.has_value()) << res.error().text;
  EXPECT_EQ(res->body, "Bearer k-1|application/json|" + req.body);
}

// The dividing line is the arrival of the final answer's headers: trouble before it is a Request
// failure, trouble after it a Body failure. The same limit therefore gives different stages on
// /slow-head and /slow-body.
TEST_F(HttpTest, FailureClassesByWhenTheyHappen) {
  struct Case {
    std::string what;
    HttpRequest req;
    HttpFailure stage;
  };
  auto make = [&](std::string u, std::chrono::milliseconds total, std::chrono::milliseconds stall = 0ms,
                  int redirects = 0) {
    HttpRequest r;
    r.url = std::move(u);
    // The two stall rows pass 0 here and 500 ms as the stall limit, so it is the stall limit that
    // is expected to end them.
    r.total_limit = total;
    r.stall_limit = stall;
    r.max_redirects = redirects;
    return r;
  };
  const Case cases[] = {
      {"refused", make("http://127.0.0.1:" + std::to_string(test::closed_loopback_port()) + "/", 5s), HttpFailure::Request},
      {"limit before headers", make(url("/slow-head"), 300ms), HttpFailure::Request},
      {"limit inside the body", make(url("/slow-body"), 300ms), HttpFailure::Body},
      {"stall inside the body", make(url("/slow-body"), 0ms, 500ms), HttpFailure::Body},
      {"stall before headers", make(url("/slow-head"), 0ms, 500ms), HttpFailure::Request},
      {"cut body", make(url("/cut"), 5s), HttpFailure::Body},
      {"six redirects", make(url("/hop/6"), 5s, 0ms, 5), HttpFailure::Request},
  };
  for (const auto& c : cases) {
    const auto t0 = std::chrono::steady_clock::now();
    auto res = http_request(c.req);
    ASSERT_FALSE(res.has_value()) << c.what;
    EXPECT_EQ(res.error().stage, c.stage) << c.what << ": " << res.error().text;
    EXPECT_FALSE(res.error().text.empty()) << c.what;
    // 6 s lies above the longest limit in the table, 5 s, and below the server's pause.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 6s) << c.what;  // the server would wait 10 s
  }
  // Five redirects are followed; without following, the redirect itself is the answer.
  auto five = http_request(make(url("/hop/5"), 5s, 0ms, 5));
  ASSERT_TRUE(five.has_value()) << five.error().text;
  EXPECT_EQ(five->status, 200);
  EXPECT_EQ(five->body, "arrived");
  // No redirects are allowed by default in make(), so the 302 comes back as a normal answer.
  auto unfollowed = http_request(make(url("/hop/1"), 5s));
  ASSERT_TRUE(unfollowed.has_value());
  EXPECT_EQ(unfollowed->status, 302);
}

TEST_F(HttpTest, StreamedLines) {
  std::vector<std::string> lines;
  HttpRequest req;
  req.url = url("/lines");
  auto end = http_stream_lines(req, [&](std::string_view l) {
    lines.emplace_back(l);
    return true;
  });
  ASSERT_TRUE(end.has_value()) << end.error().text;
  EXPECT_FALSE(end->stopped);
  EXPECT_EQ(end->status, 200);
  // The carriage return is removed, the blank line is kept, and the unfinished last line is still
  // delivered.
  const std::vector<std::string> want = {"one", "two", "", std::string(10000, 'L'), "last"};
  EXPECT_EQ(lines, want);
}

TEST_F(HttpTest, EarlyStopIsNoFailureAndHangsUp) {
  int seen = 0;
  HttpRequest req;
  req.url = url("/endless");
  req.method = "POST";
  req.total_limit = 20s;
  const auto t0 = std::chrono::steady_clock::now();
  auto end = http_stream_lines(req, [&](std::string_view l) {
    EXPECT_EQ(l, "data: " + std::to_string(seen));
    // The callback returns false on the third line, which must be the last one it sees.
    return ++seen < 3;
  });
  ASSERT_TRUE(end.has_value()) << end.error().text;
  EXPECT_TRUE(end->stopped);
  EXPECT_EQ(seen, 3);
  // The whole stream would take at least 10 s, so finishing within 5 s proves that the client did
  // not read to the end.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  // The server notices the closed connection only at a later write, so the flag is polled for up
  // to 3 s.
  for (int i = 0; i < 300 && !hung_up_; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(hung_up_);
}

TEST_F(HttpTest, StreamStatusAfterRedirectsAndErrorStatusFailsTheRequest) {
  std::vector<long> statuses;
  std::string body;
  // The status callback must run once, with the final 200, and not for the five redirects on the
  // way.
  auto end = http_stream(download_request(url("/hop/5")), [&](long s) {
    statuses.push_back(s);
    return true;
  }, [&](std::string_view p) {
    body.append(p);
    return true;
  });
  ASSERT_TRUE(end.has_value()) << end.error().text;
  EXPECT_EQ(statuses, std::vector<long>{200});
  EXPECT_EQ(body, "arrived");

  // Neither callback may run on an error status; otherwise a caller saving a download could store
  // the error page as data.
  for (const int status : {404, 500}) {
    bool called = false;
    auto failed = http_stream(download_request(url("/status/" + std::to_string(status))), [&](long) {
      called = true;
      return true;
    }, [&](std::string_view) {
      called = true;
      return true;
    });
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().stage, HttpFailure::Request);
    EXPECT_NE(failed.error().text.find(std::to_string(status)), std::string::npos) << failed.error().text;
    EXPECT_FALSE(called);
  }
}

TEST_F(HttpTest, DownloadRequestAsksForTheRest) {
  // An offset of 0 sends no Range header at all; 100 asks for everything from byte 100 on, with an
  // open end.
  for (const auto& [from, want] : std::vector<std::pair<std::uint64_t, std::string>>{{0, "none"}, {100, "bytes=100-"}}) {
    auto end = http_stream(download_request(url("/range"), from), {}, [](std::string_view) { return true; });
    ASSERT_TRUE(end.has_value()) << end.error().text;
    EXPECT_EQ(last_range_, want);
  }
}

TEST_F(HttpTest, LoopbackNeverGoesThroughAProxy) {
  // A proxy that answers everything itself, recording what it was asked for.
  test::LoopbackHttpServer proxy;
  std::string proxied;
  proxy.routes().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
    // A client talking to a proxy sends the full URL as its target, so this shows both that the
    // proxy was used and for which address.
    proxied = req.target;
    res.set_content("from proxy", "text/plain");
  });
  ASSERT_GT(proxy.start(), 0);
  test::ScopedEnv p1("http_proxy", proxy.url());
  test::ScopedEnv p2("HTTPS_PROXY", proxy.url());
  test::ScopedEnv p3("ALL_PROXY", proxy.url());
  // Emptied so that an exemption set on the machine cannot decide the result.
  test::ScopedEnv p4("NO_PROXY", "");

  HttpRequest direct;
  direct.url = url("/status/200");
  direct.total_limit = 5s;
  auto res = http_request(direct);
  ASSERT_TRUE(res.has_value()) << res.error().text;
  EXPECT_EQ(res->body, "body of 200");
  // Still empty: the proxy was never asked, although all the variables point to it.
  EXPECT_EQ(proxied, "");

  // Other hosts still use the proxy from the environment.
  HttpRequest outside;
  // The .invalid domain is reserved and never resolves, so an answer can only come from the proxy.
  outside.url = "http://pellix-outside.invalid/x";
  outside.total_limit = 5s;
  auto via = http_request(outside);
  ASSERT_TRUE(via.has_value()) << via.error().text;
  EXPECT_EQ(via->body, "from proxy");
  EXPECT_EQ(proxied, "http://pellix-outside.invalid/x");
}

TEST(HttpLoopback, Hosts) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/health", true}, {"http://127.8.9.1/", true},   {"http://localhost/", true},
      {"http://LOCALHOST./", true},           {"http://a.localhost/", true}, {"http://[::1]:9/", true},
      {"http://[::ffff:127.0.0.1]/", true},   {"https://huggingface.co/", false},
      {"http://128.0.0.1/", false},           {"http://localhost.example/", false},
      {"http://[::2]/", false},               {"not a url", false},
  };
  for (const auto& [u, want] : cases) EXPECT_EQ(is_loopback_url(u), want) << u;
}

TEST(HttpTls, SelfSignedCertificateIsRefused) {
  test::ScratchDir dir;
  ASSERT_TRUE(test::make_self_signed_cert(dir / "cert.pem", dir / "key.pem"));
  test::LoopbackHttpServer server(dir / "cert.pem", dir / "key.pem");
  bool reached = false;
  server.routes().Get("/", [&](const httplib::Request&, httplib::Response& res) {
    reached = true;
    res.set_content("secret", "text/plain");
  });
  ASSERT_GT(server.start(), 0);
  {
    // The server itself works for a client that skips the check.
    httplib::SSLClient probe("127.0.0.1", server.port());
    probe.enable_server_certificate_verification(false);
    auto r = probe.Get("/");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "secret");
    // The probe has just set the flag, so it is cleared before the request under test.
    reached = false;
  }
  HttpRequest req;
  req.url = server.url() + "/";
  req.total_limit = 10s;
  auto res = http_request(req);
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().stage, HttpFailure::Request);
  // The message must name the certificate; a refused connection is also a Request failure and
  // would otherwise pass for the expected one.
  EXPECT_NE(res.error().text.find("certificate"), std::string::npos) << res.error().text;
  // The handler never ran, so the client gave up before its request was served.
  EXPECT_FALSE(reached);
}

}  // namespace
}  // namespace pellix
