#include <gtest/gtest.h>

#include <fstream>

#include "llama_fixture.h"
#include "support/image_fixtures.h"
#include "vision/vision.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

NumberRules moto() { return NumberRules{}; }

// Reduces items to their text, in order, so that results compare with plain string lists and float
// confidences stay out of the equality.
std::vector<std::string> texts(const std::vector<NumberItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.text);
  return out;
}

std::vector<std::string> texts(const std::vector<VisionCandidate>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.text);
  return out;
}

// A started stand-in and its reader.
struct Served {
  // Declared before the reader so that it is destroyed after it: the scratch folder and the
  // environment outlive the reader that uses the program.
  test::FakeLlama fake;
  std::optional<VisionReader> reader;

  // Returns void because the ASSERT macros need it. Call it after the environment is complete,
  // since a running server does not see later changes.
  void start() {
    auto r = spawn_llama_server(fake.program, fake.dir / "models");
    ASSERT_TRUE(r) << describe_app_error(r.error());
    reader = std::move(*r);
  }
  // The token lists answered from now on (re-read at every request).
  void script(const nlohmann::json& j) {
    // The variable has to be in place before start(), while the file behind it may be rewritten
    // between requests.
    fake.env.set("FAKE_LLAMA_SCRIPT", (fake.dir / "script.json").string());
    std::ofstream(fake.dir / "script.json") << j.dump();
  }
};

// The number 12 arrives as two tokens and takes the lower probability, 0.999, not the product of
// about 0.9985. The 0.5 belongs to the separator and lowers neither number.
const char* kTwelveThirtyFour = R"([["1",0.999],["2",0.9995],[", ",0.5],["34",0.998]])";

TEST(AskVisionModel, StreamVariantsAndFailures) {
  struct Case {
    const char* mode;
    std::vector<VisionCandidate> want;  // when no error
    std::string error_prefix;           // when an error is expected
  };
  // The first four modes change only how the stream is delivered, so they must give the same
  // candidates. Without log probabilities the numbers are still read, but at confidence 0. The
  // last three rows separate an answer that came and could not be read from a request that failed.
  const Case cases[] = {
      {"", {{"12", 0.999f}, {"34", 0.998f}}, ""},
      {"crlf", {{"12", 0.999f}, {"34", 0.998f}}, ""},
      {"keepalive", {{"12", 0.999f}, {"34", 0.998f}}, ""},
      {"long_line", {{"12", 0.999f}, {"34", 0.998f}}, ""},
      {"no_logprobs", {{"12", 0.0f}, {"34", 0.0f}}, ""},
      {"bad_json", {}, "Risposta illeggibile dal lettore: [json.exception.parse_error"},
      {"bad_utf8", {}, "Risposta illeggibile dal lettore: stream did not contain valid UTF-8"},
      {"status500", {}, "Il lettore dei numeri non ha risposto: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Served s;
    s.fake.env.set("FAKE_LLAMA_MODE", c.mode);
    s.fake.env.set("FAKE_LLAMA_FIRST", kTwelveThirtyFour);
    s.start();
    auto r = ask_vision_model(*s.reader, test::make_jpeg(test::quadrant_image(800, 600)), moto());
    if (c.error_prefix.empty()) {
      ASSERT_TRUE(r) << describe_app_error(r.error());
      // Must stop the test on a mismatch: the loop below indexes c.want by the size of the result.
      ASSERT_EQ(texts(*r), texts(c.want));
      for (std::size_t i = 0; i < r->size(); ++i) EXPECT_NEAR((*r)[i].confidence, c.want[i].confidence, 1e-6);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, AppErrorKind::Message);
      EXPECT_TRUE(r.error().text.starts_with(c.error_prefix)) << r.error().text;
      // A prefix ending in a colon and a space promises a cause after it, so the message has to be
      // longer than the prefix. Here that is the status500 row.
      if (c.error_prefix.ends_with(": ")) {
        EXPECT_GT(r.error().text.size(), c.error_prefix.size()) << "no cause";
      }
    }
    // Every request carries the key and the empty model name.
    const auto chats = s.fake.events("chat");
    // One request even in the failing rows, so a failed reading is not repeated. It also guards
    // the chats[0] accesses below.
    ASSERT_EQ(chats.size(), 1u);
    EXPECT_EQ(chats[0].at("auth"), "Bearer " + *s.reader->api_key);
    EXPECT_EQ(chats[0].at("model"), "");
    // The 800 × 600 JPEG goes out at its own size: scaling belongs to the photo preparation, not
    // to this call.
    EXPECT_EQ(chats[0].at("side"), 800);
  }
}

TEST(AskVisionModel, KeyStallDeathAndNoServer) {
  const std::string jpeg = test::make_jpeg(test::quadrant_image(64, 48));
  {
    Served s;
    s.start();
    // Built by hand with the running server's address, so the key is the only thing that can cause
    // the refusal.
    VisionReader wrong_key;
    wrong_key.base_url = s.reader->base_url;
    wrong_key.api_key = "not-the-key";
    auto r = ask_vision_model(wrong_key, jpeg, moto());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text.starts_with("Il lettore dei numeri non ha risposto: ")) << r.error().text;
    EXPECT_NE(r.error().text.find("401"), std::string::npos) << r.error().text;
  }
  {
    // The answer's headers came, then nothing: the limit ends the reading.
    Served s;
    s.fake.env.set("FAKE_LLAMA_MODE", "stall");
    s.start();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = ask_vision_model(*s.reader, jpeg, moto(), 1000ms);
    ASSERT_FALSE(r);
    // Far above the 1000 ms limit, so a slow machine passes but an endless wait does not. The
    // error is the "unreadable answer" one because the response had already begun.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
    EXPECT_TRUE(r.error().text.starts_with("Risposta illeggibile dal lettore: ")) << r.error().text;
  }
  {
    Served s;
    // The first request is answered; the second finds the server dying and gets no answer, which
    // must read as a failed request, not as an empty result.
    s.fake.env.set("FAKE_LLAMA_DIE_AFTER", "1");
    s.fake.env.set("FAKE_LLAMA_FIRST", R"([["5",1]])");
    s.start();
    auto ok = ask_vision_model(*s.reader, jpeg, moto());
    ASSERT_TRUE(ok) << describe_app_error(ok.error());
    EXPECT_EQ(texts(*ok), std::vector<std::string>{"5"});
    auto dead = ask_vision_model(*s.reader, jpeg, moto());
    ASSERT_FALSE(dead);
    EXPECT_TRUE(dead.error().text.starts_with("Il lettore dei numeri non ha risposto: ")) << dead.error().text;
    // And with the server gone, the next request cannot connect.
    auto gone = ask_vision_model(*s.reader, jpeg, moto());
    ASSERT_FALSE(gone);
    EXPECT_TRUE(gone.error().text.starts_with("Il lettore dei numeri non ha risposto: ")) << gone.error().text;
  }
  VisionReader empty;  // an endpoint of "/" leaves an empty base address
  auto r = ask_vision_model(empty, jpeg, moto());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text.starts_with("Il lettore dei numeri non ha risposto: ")) << r.error().text;
}

TEST(AskVisionModel, PackStreamIsAbandonedEarly) {
  Served s;
  nlohmann::json tokens = nlohmann::json::array();
  // Twenty numbers, 21 to 40, each followed by a separator, make 40 tokens.
  for (int n = 21; n < 41; ++n) {
    tokens.push_back({std::to_string(n), 0.99});
    tokens.push_back({", ", 0.99});
  }
  s.fake.env.set("FAKE_LLAMA_FIRST", tokens.dump());
  s.fake.env.set("FAKE_LLAMA_TOKEN_MS", "100");  // the whole answer would take 4 s
  s.start();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = ask_vision_model(*s.reader, test::make_jpeg(test::quadrant_image(64, 48)), moto());
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(r) << describe_app_error(r.error());
  // "23" alone may still grow; after the ", " that follows it the answer is a pack.
  EXPECT_EQ(texts(*r), (std::vector<std::string>{"21", "22", "23"}));
  // The separator after "23" is the sixth token, due at about 0.6 s. The bound leaves room for a
  // slow machine yet stays below the 4 s of a full answer.
  EXPECT_LT(took, 2500ms);
  // The client hung up: the stand-in could not send the rest.
  EXPECT_TRUE(test::wait_fake_event(s.fake.log, "hangup"));
  EXPECT_TRUE(s.fake.events("completed").empty());
}

TEST(ReadPhotoWithVision, PassesAndTheirOutcomes) {
  test::ScratchDir dir;
  const fs::path photo = dir / "photo.jpg";
  test::write_bytes(photo, test::make_jpeg(test::photo_like_image(1600, 1200, 4)));
  using J = nlohmann::json;
  struct Case {
    const char* name;
    J first, second;
    const char* mode;
    RecognitionStatus status;
    std::vector<std::string> accepted, review;
    std::optional<std::string> scene;
    std::size_t requests;
  };
  // A second pass follows when a number is not certain enough (0.998 suffices, 0.99 does not) or
  // when there are three numbers. Numbers found by both passes are accepted and those found by one
  // go to review: 7, 12 against 12, 9 accepts 12 and leaves 7 and 9. 21, 22, 23 is a pack and ends
  // the reading, while 5, 12, 40 is not. A pack in the second pass confirms nothing, so 7 stays in
  // review. Confidence 0 forces a second pass, but agreement still confirms.
  const Case cases[] = {
      {"two certain numbers: no second pass", J::parse(kTwelveThirtyFour), J::array(), "",
       RecognitionStatus::Confirmed, {"12", "34"}, {}, std::nullopt, 1},
      {"one digit at 0.99: second pass", J::parse(R"([["12",0.999],[",",1],["3",0.99],["4",1]])"),
       J::parse(R"([["34",1],[", ",1],["12",1]])"), "", RecognitionStatus::Confirmed, {"12", "34"}, {},
       std::nullopt, 2},
      {"three certain numbers: second pass", J::parse(R"([["5",1],[", ",1],["12",1],[", ",1],["40",1]])"),
       J::parse(R"([["5",1],[", ",1],["40",1]])"), "", RecognitionStatus::ReviewRequired, {"5", "40"}, {"12"},
       std::nullopt, 2},
      {"passes disagree", J::parse(R"([["7",0.9],[", ",1],["12",1]])"), J::parse(R"([["12",1],[", ",1],["9",1]])"),
       "", RecognitionStatus::ReviewRequired, {"12"}, {"7", "9"}, std::nullopt, 2},
      {"second pass a pack", J::parse(R"([["7",0.5]])"), J::parse(R"([["7",1],[",",1],["7",1],[",",1],["7",1]])"),
       "", RecognitionStatus::ReviewRequired, {}, {"7"}, std::nullopt, 2},
      {"first pass a pack", J::parse(R"([["21",1],[", ",1],["22",1],[", ",1],["23",1]])"), J::array(), "",
       RecognitionStatus::Unknown, {}, {}, std::string("pack"), 1},
      {"NONE", J::parse(R"([["NONE",0.99]])"), J::array(), "", RecognitionStatus::Unknown, {}, {}, std::nullopt, 1},
      {"no token probabilities", J::parse(R"([["12",1]])"), J::parse(R"([["12",1]])"), "no_logprobs",
       RecognitionStatus::Confirmed, {"12"}, {}, std::nullopt, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Served s;
    s.fake.env.set("FAKE_LLAMA_MODE", c.mode);
    s.script({{"first", c.first}, {"second", c.second}});
    s.start();
    auto r = read_photo_with_vision(*s.reader, photo, moto());
    ASSERT_TRUE(r) << describe_app_error(r.error());
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(texts(r->accepted), c.accepted);
    EXPECT_EQ(texts(r->review), c.review);
    EXPECT_EQ(r->scene, c.scene);
    EXPECT_EQ(r->engine_version, "qwen3-vl-2b-q4");
    const auto chats = s.fake.events("chat");
    // Guards chats[0], and chats[1] when two requests are expected.
    ASSERT_EQ(chats.size(), c.requests);
    // The longer side of the 1600 × 1200 photo is reduced to 1024 for the first pass and to 640
    // for the second.
    EXPECT_EQ(chats[0].at("side"), 1024);
    if (c.requests == 2) {
      EXPECT_EQ(chats[1].at("side"), 640);
    }
  }
}

TEST(ReadPhotoWithVision, PrefetchHitMissAndFailures) {
  test::ScratchDir dir;
  const fs::path a = dir / "a.jpg", b = dir / "b.jpg";
  test::write_bytes(a, test::make_jpeg(test::photo_like_image(900, 600, 1)));
  test::write_bytes(b, test::make_jpeg(test::photo_like_image(600, 900, 2)));
  Served s;
  // A single number at probability 1 needs no second pass, so a successful reading costs exactly
  // one request.
  s.fake.env.set("FAKE_LLAMA_FIRST", R"([["8",1]])");
  s.start();
  VisionReader& reader = *s.reader;

  // Hit: the queued preparation is used (the file is gone by then) and leaves the queue.
  prefetch_vision_image(reader, a);
  prefetch_vision_image(reader, b);
  // The worker has to finish before the file is removed, or the preparation could find no photo.
  ASSERT_TRUE(reader.prefetched.entries.front().worker->wait());
  fs::remove(a);
  // The doubled slash spells the same path differently. The entry must still match, because the
  // file no longer exists and a fresh preparation would fail.
  auto hit = read_photo_with_vision(reader, dir.path().string() + "//a.jpg", moto());
  ASSERT_TRUE(hit) << describe_app_error(hit.error());
  EXPECT_EQ(texts(hit->accepted), std::vector<std::string>{"8"});
  ASSERT_EQ(reader.prefetched.entries.size(), 1u);
  EXPECT_EQ(reader.prefetched.entries[0].path, b);

  // Miss: prepared on the calling thread; the queue stays as it is.
  auto miss = read_photo_with_vision(reader, a, moto());
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().kind, AppErrorKind::Image);
  EXPECT_EQ(reader.prefetched.entries.size(), 1u);

  // A queued preparation that failed, and one whose worker threw.
  prefetch_vision_image(reader, a);
  // Third entry after b and a: the queue holds two, so the oldest, b, is dropped. The supplied
  // function replaces the normal preparation and throws on the worker; the exception must come
  // back as an error when the photo is read.
  prefetch_vision_image_with(reader, dir / "c.jpg", [](const fs::path&) -> Result<PreparedVisionImage> {
    throw std::runtime_error("worker failed");
  });
  EXPECT_EQ(reader.prefetched.entries.front().path, a);  // b was pushed out
  auto failed = read_photo_with_vision(reader, a, moto());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, AppErrorKind::Image);
  auto thrown = read_photo_with_vision(reader, dir / "c.jpg", moto());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, AppErrorKind::Message);
  EXPECT_EQ(thrown.error().text, "Preparazione della foto interrotta.");
  // Failed preparations are taken off the queue too, so an old failure is not served again.
  EXPECT_TRUE(reader.prefetched.entries.empty());
  // Only the hit reached the model.
  EXPECT_EQ(s.fake.events("chat").size(), 1u);
}

}  // namespace
}  // namespace pellix
