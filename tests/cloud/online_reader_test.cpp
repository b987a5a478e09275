/*
 * Drives the online number reader against an HTTP server on loopback and checks both the request
 * it sends and how it turns an answer into a reading or an error. A test sets the reply with
 * FakeService::answer(), calls request_online_reading with raw bytes or read_photo_online with a
 * file, then inspects the result and, where needed, the recorded bodies. Server threads and the
 * test thread share the handler and the bodies, both guarded by one mutex. Error kinds and message
 * beginnings are compared exactly, since they tell apart a bad photo, a refusal by the service and
 * a failed transfer.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cloud/online.h"
#include "support/scoped_env.h"
#include "support/http_server.h"
#include "support/image_fixtures.h"
#include "support/scratch_dir.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::ScratchDir;

// Reverses the reader's encoding so that tests can look at the uploaded JPEG. Malformed input
// gives an empty string, which then fails to decode as a picture.
std::string base64_decode(const std::string& text) {
  std::string out(text.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock returns three bytes for every four characters and counts padding as zero
  // bytes. For "Zg==" it returns 3, and taking off the 2 padding bytes leaves the single "f".
  const std::size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  out.resize(static_cast<std::size_t>(n) - pad);
  return out;
}

// Sets the discipline alone; the other rules keep their defaults.
NumberRules rules_for(Discipline d = Discipline::Moto) {
  NumberRules r;
  r.discipline = d;
  return r;
}

// The product service on loopback: records each request body and answers
// with what the test sets.
class FakeService {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeService() {
    // The route is registered before the server starts, so no request can arrive without it.
    server_.routes().Post("/api/v1/analysis", [this](const httplib::Request& req, httplib::Response& res) {
      Handler h;
      {
        // The lock covers recording the body and copying the handler, but not running it. A
        // handler may sleep for seconds, and holding the lock meanwhile would make parallel
        // requests wait for each other and block answer() and bodies().
        std::lock_guard lock(mu_);
        bodies_.push_back(req.body);
        h = handler_;
      }
      h(req, res);
    });
    server_.start();
  }
  ~FakeService() {
    // Handlers that sleep in a loop look at this flag every 10 ms, so raising it first lets them
    // finish before the server is stopped.
    quit = true;
    // Members are destroyed in reverse order, the server last. Stopping it here keeps requests
    // from reaching the mutex, the bodies or the handler once those are gone.
    server_.stop();
  }

  // Takes effect for later requests; one already being answered keeps the copy it took.
  void answer(Handler h) {
    std::lock_guard lock(mu_);
    handler_ = std::move(h);
  }
  void answer(int status, std::string body, std::string type = "application/json") {
    // Captures by value because the handler outlives this call and its parameters.
    answer([=](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, type);
    });
  }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mu_);
    // Returns a copy, so the caller can read it without the lock while more requests come in.
    return bodies_;
  }
  OnlineOptions options(std::chrono::milliseconds limit = 10s) const { return OnlineOptions{server_.url(), limit}; }

  // Public so that handlers written in the tests can watch it.
  std::atomic<bool> quit{false};

 private:
  test::LoopbackHttpServer server_;
  std::mutex mu_;
  std::vector<std::string> bodies_;
  // A request made before a test has set an answer gets a plain 500.
  Handler handler_ = [](const httplib::Request&, httplib::Response& res) { res.status = 500; };
};

// Joins the items into one comparable string such as "12:9000 34:9000". It also checks on the way
// that every item is competitive and that raw_text equals the cleaned text: the candidate " 3-4 "
// shows up as 34 in both.
std::string numbers(const std::vector<NumberItem>& items) {
  std::string s;
  for (const auto& i : items) {
    s += (s.empty() ? "" : " ") + i.text + ":" + std::to_string(i.score);
    EXPECT_TRUE(i.competitive);
    EXPECT_EQ(i.raw_text, i.text);
  }
  return s;
}

TEST(OnlineReader, AnswersAndStatuses) {
  constexpr const char* kRefused = "Il servizio online ha rifiutato la richiesta.";
  constexpr const char* kNone = " Nessun numero è stato assegnato.";
  constexpr const char* kNotJson = "La risposta del modello non è JSON. Nessun numero è stato assegnato.";
  // For a reading, a candidate scores 9000 and is accepted only when manual_review is false and
  // clear is not false; otherwise it goes to review with 6000. In the first row 12 and 34 are
  // accepted, 56 is marked unclear, and the number 7, the entry without a number, the bare string
  // and the five-digit 12345 are dropped. A number listed both unclear and clear counts once, as
  // accepted.
  struct Case {
    int status;
    std::string body;
    // A reading: status, engine, accepted, review, scene; or a failure.
    std::optional<RecognitionStatus> result;
    // An answer without a usable model string is reported as "cloud". A "pack" scene drops
    // candidates that would need review, and an unknown scene such as "Pack" with a capital is
    // left empty.
    std::string engine, accepted, review;
    std::optional<std::string> scene;
    // Used by failure rows only. An unusable body under status 200 and the statuses 400, 413 and
    // 422 give 2; 402 and 429 give 1; 401 and 403 give 4; 404, 500 and 503 give 3. Only kind 2
    // adds the sentence that no number was assigned.
    int kind = -1;
    std::string message = {};
  } cases[] = {
      {200,
       R"({"model":"m-1","manual_review":false,"scene":"race","extra":1,"candidates":[{"number":"12","clear":true},
          {"number":" 3-4 "},{"number":"56","clear":false},{"number":7},{"clear":true},"x",{"number":"12345"}]})",
       RecognitionStatus::ReviewRequired, "m-1", "12:9000 34:9000", "56:6000", "race"},
      {200, "{}", RecognitionStatus::Unknown, "cloud", "", "", std::nullopt},
      {200, R"({"candidates":[{"number":"12","clear":true}]})", RecognitionStatus::ReviewRequired, "cloud", "",
       "12:6000", std::nullopt},
      {200, R"({"manual_review":false,"candidates":[{"number":"12"}],"model":5,"scene":"people"})",
       RecognitionStatus::Confirmed, "cloud", "12:9000", "", "people"},
      {200, R"({"manual_review":false,"candidates":[{"number":"12","clear":false},{"number":"12"}]})",
       RecognitionStatus::Confirmed, "cloud", "12:9000", "", std::nullopt},
      {200, R"({"manual_review":"no","candidates":[{"number":"ABCDE"},{"number":""}]})", RecognitionStatus::Unknown,
       "cloud", "", "", std::nullopt},
      {200, R"({"candidates":[{"number":"12"},{"number":"34"}],"scene":"pack"})", RecognitionStatus::Unknown, "cloud",
       "", "", "pack"},
      {200, R"({"manual_review":false,"candidates":[{"number":"12"},{"number":"34","clear":false}],"scene":"pack"})",
       RecognitionStatus::Confirmed, "cloud", "12:9000", "", "pack"},
      {201, R"({"candidates":[{"number":"12"}],"scene":"Pack"})", RecognitionStatus::ReviewRequired, "cloud", "",
       "12:6000", std::nullopt},
      {200, "<html>oops</html>", std::nullopt, "", "", "", std::nullopt, 2, kNotJson},
      {200, "", std::nullopt, "", "", "", std::nullopt, 2, kNotJson},
      {200, "[]", std::nullopt, "", "", "", std::nullopt, 2, kNotJson},
      {200, "null", std::nullopt, "", "", "", std::nullopt, 2, kNotJson},
      {200, "3", std::nullopt, "", "", "", std::nullopt, 2, kNotJson},
      {400, R"({"error":"Foto non valida."})", std::nullopt, "", "", "", std::nullopt, 2,
       std::string("Foto non valida.") + kNone},
      {413, R"({"error":"Troppo grande."})", std::nullopt, "", "", "", std::nullopt, 2,
       std::string("Troppo grande.") + kNone},
      {422, "", std::nullopt, "", "", "", std::nullopt, 2, std::string(kRefused) + kNone},
      {422, R"({"error":7})", std::nullopt, "", "", "", std::nullopt, 2, std::string(kRefused) + kNone},
      {401, R"({"error":"Chiave non valida."})", std::nullopt, "", "", "", std::nullopt, 4, "Chiave non valida."},
      {403, "", std::nullopt, "", "", "", std::nullopt, 4, kRefused},
      {402, R"({"error":"Credito finito."})", std::nullopt, "", "", "", std::nullopt, 1, "Credito finito."},
      {429, "", std::nullopt, "", "", "", std::nullopt, 1, kRefused},
      {404, "not found", std::nullopt, "", "", "", std::nullopt, 3, kRefused},
      {500, R"({"error":"Errore interno."})", std::nullopt, "", "", "", std::nullopt, 3, "Errore interno."},
      {503, R"(["error"])", std::nullopt, "", "", "", std::nullopt, 3, kRefused},
  };
  FakeService service;
  for (const auto& c : cases) {
    const std::string name = std::to_string(c.status) + " " + c.body;
    service.answer(c.status, c.body);
    auto r = request_online_reading("jpeg bytes", rules_for(), service.options());
    // Failure rows leave result empty. Their message is the body's "error" when that is a string
    // in an object, otherwise the general refusal text.
    if (c.result) {
      ASSERT_TRUE(r) << name << ": " << r.error().message;
      EXPECT_EQ(r->result.status, *c.result) << name;
      EXPECT_EQ(r->result.engine_version, c.engine) << name;
      EXPECT_EQ(numbers(r->result.accepted), c.accepted) << name;
      EXPECT_EQ(numbers(r->result.review), c.review) << name;
      EXPECT_EQ(r->result.scene, c.scene) << name;
    } else {
      ASSERT_FALSE(r) << name;
      EXPECT_EQ(r.error().kind, c.kind) << name;
      EXPECT_EQ(r.error().message, c.message) << name;
    }
  }
}

TEST(OnlineReader, RequestBody) {
  FakeService service;
  service.answer(200, "{}");
  // The length is given because the bytes include a zero: 4 + 11 + 3 = 18. That is divisible by
  // three, so the expected Base64 has 24 characters and no padding.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0 any bytes \x00\x01\xFE", 18);
  ASSERT_TRUE(request_online_reading(jpeg, rules_for(Discipline::Moto), service.options()));
  ASSERT_TRUE(request_online_reading(jpeg, rules_for(Discipline::Cycling), service.options()));
  const auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 2u);
  // Moto is sent without a discipline field, while other disciplines are named. The whole text is
  // compared, so the order of keys and the absence of spaces count too.
  EXPECT_EQ(bodies[0], R"({"image_base64":"/9j/4CBhbnkgYnl0ZXMgAAH+"})");
  EXPECT_EQ(bodies[1], R"({"discipline":"cycling","image_base64":"/9j/4CBhbnkgYnl0ZXMgAAH+"})");
}

TEST(OnlineReader, UploadsTheReducedPhoto) {
  ScratchDir dir;
  test::write_bytes(dir / "big.jpg", test::make_jpeg(test::quadrant_image(4000, 3000)));
  test::write_bytes(dir / "broken.jpg", "no picture here");
  FakeService service;
  service.answer(200, R"({"manual_review":false,"candidates":[{"number":"8"}]})");

  auto r = read_photo_online(dir / "big.jpg", rules_for(Discipline::Running), service.options());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(numbers(r->result.accepted), "8:9000");
  auto bodies = service.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  const auto doc = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(doc["discipline"], "running");
  const std::string b64 = doc["image_base64"];
  const std::string sent = base64_decode(b64);
  auto img = decode_jpeg(sent);
  ASSERT_TRUE(img);
  // The longer side shrinks from 4000 to 1024, a factor of 0.256, and 3000 * 0.256 gives 768, so
  // the proportions are kept.
  EXPECT_EQ(img->width, 1024u);
  EXPECT_EQ(img->height, 768u);

  // Failures before any request: kind 2 with the technical text.
  struct Case {
    // The reader accepts the outcome of an earlier preparation step, so an error from there passes
    // straight through. The two paths are good values whose files then fail to load.
    Result<std::filesystem::path> prepared;
    std::string message_start;
  } cases[] = {
      {fail(AppError::image("RAW non leggibile")), "image: RAW non leggibile"},
      {fail(AppError::asset_not_found()), "asset not found"},
      {dir / "broken.jpg", "image: "},
      {dir / "missing.jpg", "image: "},
  };
  for (const auto& c : cases) {
    auto e = read_photo_online(c.prepared, rules_for(), service.options());
    ASSERT_FALSE(e) << c.message_start;
    EXPECT_EQ(e.error().kind, OnlineError::kThisPhoto);
    EXPECT_TRUE(e.error().message.starts_with(c.message_start)) << e.error().message;
  }
  auto empty = request_online_reading("", rules_for(), service.options());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error(), (OnlineError{2, "Nessun JPEG da mandare. Il RAW non viene caricato."}));
  // Still the one body from the successful upload: neither the failed photos nor the empty JPEG
  // reached the service.
  EXPECT_EQ(service.bodies().size(), 1u);
}

TEST(OnlineReader, TransportAndBodyFailures) {
  const std::string transport = "Il modello online non è stato chiamato con successo. Nessun numero è stato assegnato. ";
  const std::string cut = "Risposta interrotta: ";

  // Nothing listens on this port, so the connection itself fails.
  auto closed = request_online_reading("jpeg", rules_for(), OnlineOptions{"http://127.0.0.1:" + std::to_string(test::closed_loopback_port()), 5s});
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, 0);
  EXPECT_TRUE(closed.error().message.starts_with(transport)) << closed.error().message;
  // Longer than the fixed sentence, so a cause follows it.
  EXPECT_GT(closed.error().message.size(), transport.size());

  FakeService service;
  // A body cut short of its length.
  service.answer([](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    // Announces 1000 bytes, sends 12 and then returns false to break off. The status line has
    // already arrived, which is why the message speaks of an interrupted answer and not of a
    // failed call.
    res.set_content_provider(1000, "application/json", [](std::size_t, std::size_t, httplib::DataSink& sink) {
      sink.write("{\"model\":\"m\"", 12);
      return false;
    });
  });
  auto short_body = request_online_reading("jpeg", rules_for(), service.options());
  ASSERT_FALSE(short_body);
  EXPECT_EQ(short_body.error().kind, 0);
  EXPECT_TRUE(short_body.error().message.starts_with(cut)) << short_body.error().message;
  EXPECT_GT(short_body.error().message.size(), cut.size());

  // The status arrived, then the body stalls past the limit.
  std::atomic<bool>& quit = service.quit;
  service.answer([&quit](const httplib::Request&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider("application/json", [&quit](std::size_t, httplib::DataSink& sink) {
      sink.write("{", 1);
      // Stalls for at most 300 * 10 ms = 3 s, or until the service shuts down.
      for (int i = 0; i < 300 && !quit; ++i) std::this_thread::sleep_for(10ms);
      return false;
    });
  });
  const auto t0 = std::chrono::steady_clock::now();
  auto stalled = request_online_reading("jpeg", rules_for(), service.options(400ms));
  // The bound lies below the 3 s stall, so meeting it shows that the client's own 400 ms limit
  // ended the wait and not the end of the body.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms);
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, 0);
  EXPECT_TRUE(stalled.error().message.starts_with(cut)) << stalled.error().message;

  // No answer at all within the limit.
  service.answer([&quit](const httplib::Request&, httplib::Response& res) {
    // The sleep comes before the handler returns, so not even a status is sent within the limit
    // and the transport text applies.
    for (int i = 0; i < 300 && !quit; ++i) std::this_thread::sleep_for(10ms);
    res.status = 200;
  });
  auto silent = request_online_reading("jpeg", rules_for(), service.options(400ms));
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, 0);
  EXPECT_TRUE(silent.error().message.starts_with(transport)) << silent.error().message;
}

TEST(OnlineReader, FourPhotosAtOnce) {
  ScratchDir dir;
  FakeService service;
  std::atomic<int> running{0}, most{0};
  // The answer names the uploaded photo's width.
  service.answer([&](const httplib::Request& req, httplib::Response& res) {
    const int now = ++running;
    // Raises the maximum without a lock. With now at 3 and seen at 2, another thread may store 4
    // first; the exchange then fails, reloads seen as 4, and the loop ends without lowering the
    // value.
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    // Keeps a request open long enough for the other three to overlap with it.
    std::this_thread::sleep_for(150ms);
    const auto doc = nlohmann::json::parse(req.body);
    auto img = decode_jpeg(base64_decode(doc["image_base64"]));
    res.status = 200;
    res.set_content(nlohmann::json{{"manual_review", false},
                                   {"candidates", {{{"number", std::to_string(img ? img->width : 0)}}}}}
                        .dump(),
                    "application/json");
    --running;
  });
  // All widths are below the 1024 limit, so the photos keep their size, and the width in an answer
  // tells which photo it belongs to.
  const std::uint32_t widths[] = {801, 802, 803, 804};
  for (auto w : widths) test::write_bytes(dir / (std::to_string(w) + ".jpg"), test::make_jpeg(test::quadrant_image(w, 500)));
  // Sized before the threads start, so each writes its own slot without a lock or a reallocation.
  // The index is captured by value because the loop goes on changing it.
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = read_photo_online(dir / (std::to_string(widths[i]) + ".jpg"), rules_for(), service.options());
      got[i] = r ? numbers(r->result.accepted) : r.error().message;
    });
  }
  for (auto& t : threads) t.join();
  // A mix-up between parallel calls would put another photo's width in the slot.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], std::to_string(widths[i]) + ":9000");
  // Reached only when all four requests were inside the handler together; a lock around the whole
  // reading would leave 1.
  EXPECT_EQ(most.load(), 4);
}

}  // namespace
}  // namespace pellix
