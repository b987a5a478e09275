/*
 * Runs a real gallery share on the loopback interface and judges it by the bytes that come back
 * over raw sockets. The fixture fills a temporary library in which one photo may be shown and
 * three are held back for different reasons; a test then calls start and sends requests with get,
 * which takes port and path from the share's URL. Answers are compared whole once without_date has
 * masked the header that changes. The limit tests hold or trickle connections and watch the
 * context's open_connections counter. The last two tests call the query, header and answer helpers
 * directly, with no server.
 */
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "gallery/page.h"
#include "support/raw_socket.h"
#include "gallery/server.h"
#include "gallery/shares.h"
#include "gallery/watermark.h"
#include "support/image_fixtures.h"
#include "support/seed.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::check;
using test::ParsedAnswer;
using test::RawEnd;

std::uint16_t port_of(const std::string& url) {
  const auto colon = url.find(':', 7);
  return static_cast<std::uint16_t>(std::stoi(url.substr(colon + 1)));
}

std::string prefix_of(const std::string& url) {
  const auto at = url.find("/g/");
  return url.substr(at, url.size() - at - 1);
}

// Waits until the condition holds (at most 5 s); answers whether it did.
template <class F>
bool eventually(F f) {
  // 500 rounds of 10 ms make up the 5 s.
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  // One more look, so that a change during the last sleep still counts.
  return f();
}

// Members are initialised in the order written: lib refers into t, and both events are inserted
// through lib, so t has to come first. Each test gets a fresh library.
struct GalleryServer : ::testing::Test {
  test::TempLibrary t;
  Library& lib = t.lib();
  std::string event = test::insert_event(lib);
  std::string other_event = test::insert_event(lib);
  std::string shown, review_only, hidden, elsewhere;
  std::optional<GalleryShare> share;
  // A weak reference lets TearDown see when the last owner lets go of the context without keeping
  // it alive itself.
  std::weak_ptr<GalleryContext> context;
  std::size_t sockets_before = 0;

  // Writes a real 1200x800 JPEG and registers its path, so the server has a source it can render
  // from. The seed sets properties of the photo row, such as hidden.
  std::string photo(const std::string& event_id, test::PhotoSeed seed = {}) {
    const auto id = test::insert_photo(lib, event_id, seed);
    const auto path = t.dir() / (id + ".jpg");
    test::write_bytes(path, test::make_jpeg(test::photo_like_image(1200, 800, 11), 95));
    test::insert_file(lib, id, {.path = path.string()});
    return id;
  }

  // Only "shown" passes all the filters. The others fail one condition each: review_only has a
  // number still in review, hidden is flagged, and elsewhere belongs to the other event. The last
  // two carry the number 46 as well, so a missing filter would show up as an extra photo under 46.
  // The rider's name and team hold markup characters to prove that the JSON passes them on
  // unchanged.
  void SetUp() override {
    shown = photo(event);
    test::insert_thumb(lib, shown, false);
    test::insert_number(lib, shown, {.display = "46"});
    review_only = photo(event);
    test::insert_number(lib, review_only, {.display = "12", .state = "review"});
    hidden = photo(event, {.hidden = true});
    test::insert_number(lib, hidden, {.display = "46"});
    elsewhere = photo(other_event);
    test::insert_number(lib, elsewhere, {.display = "46"});
    test::insert_rider(lib, event, "46", "Mario <b>Rossi</b>", std::string("Team & Co"));
    // The baseline has to be taken before a share opens its listening socket, because TearDown
    // waits for exactly this count to return.
    sockets_before = test::open_socket_count();
  }

  void start(std::optional<std::string> watermark, GalleryLimits limits = {}) {
    GalleryShareOptions options;
    options.limits = limits;
    share = check(start_gallery_share(t.db_path(), event, false, watermark, options));
    context = share->context;
  }

  // Stopping has to drop the share's own reference too, since the optional stays filled while the
  // context is expected to expire. Both conditions are polled because threads and sockets may
  // finish a little after the stop call. A test that started no share passes at once, as an empty
  // weak_ptr counts as expired.
  void TearDown() override {
    if (share) stop_gallery_share(*share);
    EXPECT_TRUE(eventually([&] { return context.expired(); })) << "share threads still hold the context";
    EXPECT_TRUE(eventually([&] { return test::open_socket_count() == sockets_before; }))
        << test::open_socket_count() << " sockets open, " << sockets_before << " before";
  }

  std::uint16_t port() const { return port_of(share->url); }
  std::string prefix() const { return prefix_of(share->url); }
  // Target and method go into the request line exactly as given, so a test can send forms that an
  // HTTP client library would normalise, such as "/img/../../" or a lower-case method.
  RawEnd get(std::string_view target, std::string_view method = "GET") {
    return test::raw_gallery_request("127.0.0.1", port(),
                                     std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  }
};

// Only a well-formed date is replaced, with two-digit day and time fields and a four-digit year. A
// header in another format stays as it is and makes the comparison fail, so the format is tested
// along with the rest.
std::string without_date(const std::string& bytes) {
  return std::regex_replace(bytes, std::regex("\r\nDate: [A-Z][a-z]{2}, \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"),
                            "\r\nDate: *\r\n");
}

// The body "non trovato" is 11 bytes, hence the Content-Length. Refusals share these exact bytes,
// so an answer does not tell a hidden photo from an unknown path.
constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nServer: Pellix\r\nDate: *\r\nContent-Type: text/plain; charset=UTF-8\r\n"
    "Connection: close\r\nContent-Length: 11\r\n\r\nnon trovato";

TEST_F(GalleryServer, RequestTable) {
  start(std::string("Preview"));
  const std::string p = prefix();
  const std::string page_head =
      "HTTP/1.1 200 OK\r\nServer: Pellix\r\nDate: *\r\nContent-Type: text/html; charset=utf-8\r\n"
      "Cache-Control: no-store\r\nContent-Security-Policy: default-src 'none'; img-src 'self'; style-src "
      "'unsafe-inline'; script-src 'unsafe-inline'; connect-src 'self'\r\nConnection: close\r\nContent-Length: ";
  const std::string json_head =
      "HTTP/1.1 200 OK\r\nServer: Pellix\r\nDate: *\r\nContent-Type: application/json; charset=utf-8\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: ";
  // The expected keys are in alphabetical order. The count is 1 although two more photos carry 46,
  // because one is hidden and one belongs to the other event; the number 12, still in review,
  // forms no group. The studio's watermark field is false even though this share has a watermark
  // text.
  const std::string groups =
      R"({"event":"Evento","groups":[{"class":null,"cover":")" + shown +
      R"(","name":"Mario <b>Rossi</b>","number":"46","photos":1,"team":"Team & Co"}],"studio":{"email":"",)"
      R"("phone":"","photographer_name":"","rider_message":"","studio_name":"","watermark":false,"website":""}})";
  // The length is taken from the body in bytes, not characters, which matters for the answer that
  // holds a replacement character.
  auto json = [&](const std::string& body) { return json_head + std::to_string(body.size()) + "\r\n\r\n" + body; };
  std::string page(GalleryPage);
  // Every __BASE__ in the page becomes the prefix. A "$" would be special in the replacement text,
  // but the prefix consists of slashes, a "g" and hex digits.
  page = std::regex_replace(page, std::regex("__BASE__"), p);
  const std::string page_answer = page_head + std::to_string(page.size()) + "\r\n\r\n" + page;

  struct Case {
    std::string method, target, want;
  };
  // Among the rules covered: methods are case-sensitive, the first "number" parameter wins, "+"
  // decodes to a space, an incomplete escape such as "%2" stays as text, and the invalid byte %ff
  // becomes the replacement character. A leading "#" is ignored when matching, so "#46" finds the
  // photo, while "0 46" does not. The answer echoes the decoded number, not the matched one.
  const std::vector<Case> cases = {
      {"GET", p, page_answer},
      {"GET", p + "/", page_answer},
      {"GET", p + "/?lang=de", page_answer},
      {"GET", p + "//", std::string(kNotFound)},
      {"GET", p + "/api", std::string(kNotFound)},
      {"GET", "/g/0123456789abcdef0123456789abcdef/", std::string(kNotFound)},
      {"GET", "/", std::string(kNotFound)},
      {"POST", p + "/", std::string(kNotFound)},
      {"HEAD", p + "/", std::string(kNotFound)},
      {"get", p + "/", std::string(kNotFound)},
      {"GET", p + "/api/groups", json(groups)},
      {"GET", p + "/api/groups/", std::string(kNotFound)},
      {"GET", p + "/api/photos?number=46", json(R"({"number":"46","photos":[")" + shown + R"("]})")},
      {"GET", p + "/api/photos?x=1&number=%2346&number=12", json(R"({"number":"#46","photos":[")" + shown + R"("]})")},
      {"GET", p + "/api/photos?number=0%2046", json(R"({"number":"0 46","photos":[]})")},
      {"GET", p + "/api/photos?number=a+1", json(R"({"number":"a 1","photos":[]})")},
      {"GET", p + "/api/photos?number=5%2", json(R"({"number":"5%2","photos":[]})")},
      {"GET", p + "/api/photos?number=%ff", json(R"({"number":"�","photos":[]})")},
      {"GET", p + "/api/photos", json(R"({"number":"","photos":[]})")},
      {"GET", p + "/img/" + review_only, std::string(kNotFound)},
      {"GET", p + "/img/" + hidden, std::string(kNotFound)},
      {"GET", p + "/img/" + elsewhere, std::string(kNotFound)},
      {"GET", p + "/img/", std::string(kNotFound)},
      {"GET", p + "/img/../../library.sqlite", std::string(kNotFound)},
      {"GET", p + "/img/" + std::string(65, 'a'), std::string(kNotFound)},
  };
  for (const auto& c : cases) {
    const RawEnd end = get(c.target, c.method);
    // Closed, not timed out: the server has to end the connection after its one answer.
    EXPECT_EQ(end.kind, RawEnd::Closed) << c.method << " " << c.target;
    EXPECT_EQ(without_date(end.bytes), c.want) << c.method << " " << c.target;
  }
}

TEST_F(GalleryServer, ImagesBySizeAndTransferCoding) {
  start(std::string("Preview"));
  struct Case {
    std::string query;
    std::uint32_t long_edge;
  };
  // The value of "s" is compared with case, and anything but "thumb" gives the large image. That
  // one is 1200 and not 1600 on its long edge because the source is 1200x800 and is not enlarged.
  for (const Case& c : {Case{"?s=thumb", 480}, Case{"?s=THUMB", 1200}, Case{"?s=small", 1200}, Case{"", 1200}}) {
    const RawEnd end = get(prefix() + "/img/" + shown + c.query);
    const ParsedAnswer a = test::parse_answer(end.bytes);
    ASSERT_EQ(a.status, 200) << c.query;
    std::vector<std::string> names;
    for (const auto& h : a.headers) names.push_back(h.first);
    // An answer carries either a length or chunked coding, never both, and the header stands last
    // in either case.
    const std::string length_header = a.chunked ? "Transfer-Encoding" : "Content-Length";
    EXPECT_EQ(names, (std::vector<std::string>{"Server", "Date", "Content-Type", "Cache-Control", "Connection",
                                               length_header}));
    EXPECT_EQ(a.headers[2].second, "image/jpeg");
    EXPECT_EQ(a.headers[3].second, "private, max-age=300");
    // Bodies of 32,768 bytes or more are sent in chunks. Which side an image falls on depends on
    // its compressed size, so the test derives the expectation from the body.
    EXPECT_EQ(a.chunked, a.body.size() >= 32768) << c.query << " " << a.body.size();
    const Image img = check(decode_jpeg(a.body));
    EXPECT_EQ(std::max(img.width, img.height), c.long_edge) << c.query;
    // What is sent is the cached watermarked file, byte for byte.
    const auto file = check(render_gallery_image(lib, shown, c.long_edge == 480 ? 480 : 1600, std::string("Preview")));
    EXPECT_EQ(a.body, check(read_file(file)));
  }
}

TEST_F(GalleryServer, HeadLimitsAndPieces) {
  start(std::nullopt, {.read_timeout = 1500ms});
  // A head past 8,192 bytes without its empty line: closed unanswered.
  const RawEnd big = test::raw_gallery_request("127.0.0.1", port(), "GET " + prefix() + "/ HTTP/1.1\r\nX: " +
                                                                        std::string(9000, 'a'));
  EXPECT_NE(big.kind, RawEnd::TimedOut);
  EXPECT_EQ(big.bytes, "");

  // A request line in pieces within the time limit is answered.
  test::RawSocket s("127.0.0.1", port());
  const std::string request = "GET " + prefix() + "/api/photos?number=46 HTTP/1.1\r\n\r\n";
  // The request is 73 bytes, so it goes out in nine pieces over about 180 ms, far inside the 1,500
  // ms limit. The server therefore has to collect a head over several reads.
  for (std::size_t at = 0; at < request.size(); at += 9) {
    ASSERT_TRUE(s.send(request.substr(at, 9)));
    std::this_thread::sleep_for(20ms);
  }
  const RawEnd pieces = s.read_to_end(5s);
  EXPECT_EQ(test::parse_answer(pieces.bytes).status, 200);

  // A peer that closes mid-head gets nothing and frees its slot.
  {
    test::RawSocket gone("127.0.0.1", port());
    gone.send("GET " + prefix());
  }
  // The server notices the closed peer in its own time, so the counter is polled.
  EXPECT_TRUE(eventually([&] { return share->context->open_connections.load() == 0; }));
}

TEST_F(GalleryServer, TricklingHeadsCloseAtTheDeadlineFromTheAccept) {
  start(std::nullopt, {.read_timeout = 800ms});
  std::vector<std::unique_ptr<test::RawSocket>> slow;
  for (int i = 0; i < 32; ++i) slow.push_back(std::make_unique<test::RawSocket>("127.0.0.1", port()));
  ASSERT_TRUE(eventually([&] { return share->context->open_connections.load() == 32; }));
  // Each sends a byte well within any per-read limit, never completing its head.
  std::vector<RawEnd> ends(32);
  std::vector<std::thread> threads;
  // Up to 30 rounds of 100 ms last 3 s, well past the 800 ms limit, so a loop that runs out still
  // timed out shows a connection that was never closed. Each thread writes only its own element of
  // ends, which needs no lock.
  for (int i = 0; i < 32; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 30; ++k) {
        slow[i]->send("G");
        ends[i] = slow[i]->read_to_end(100ms);
        if (ends[i].kind != RawEnd::TimedOut) break;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (const auto& e : ends) {
    EXPECT_NE(e.kind, RawEnd::TimedOut);
    EXPECT_EQ(e.bytes, "");
    // Closed at the head's deadline, not a read time-out after the last byte.
    EXPECT_GE(e.elapsed, 700ms);
    EXPECT_LE(e.elapsed, 1400ms);
  }
  EXPECT_TRUE(eventually([&] { return share->context->open_connections.load() == 0; }));
  const RawEnd fresh = get(prefix() + "/api/photos?number=46");
  EXPECT_EQ(test::parse_answer(fresh.bytes).status, 200);
}

TEST_F(GalleryServer, ThirtyThirdConnectionIsClosedUnanswered) {
  // The long limit keeps the 32 silent connections from expiring while the test still counts on
  // them.
  start(std::nullopt, {.read_timeout = 5000ms});
  std::vector<std::unique_ptr<test::RawSocket>> held;
  for (int i = 0; i < 32; ++i) held.push_back(std::make_unique<test::RawSocket>("127.0.0.1", port()));
  // Connecting succeeds before the server has accepted and counted, so the test waits for all 32
  // slots to be taken. Otherwise the next request could still find a free one.
  ASSERT_TRUE(eventually([&] { return share->context->open_connections.load() == 32; }));
  const RawEnd refused = get(prefix() + "/api/photos?number=46");
  EXPECT_NE(refused.kind, RawEnd::TimedOut);
  EXPECT_EQ(refused.bytes, "");
  // The refused connection must not leave the counter changed, or slots would be lost or gained
  // with each refusal.
  EXPECT_EQ(share->context->open_connections.load(), 32u);

  held.back()->close();
  held.pop_back();
  // The slot has to be free before the next request, which would otherwise be refused like the one
  // above.
  ASSERT_TRUE(eventually([&] { return share->context->open_connections.load() == 31; }));
  EXPECT_EQ(test::parse_answer(get(prefix() + "/api/photos?number=46").bytes).status, 200);
  held.clear();
  EXPECT_TRUE(eventually([&] { return share->context->open_connections.load() == 0; }));
}

TEST(GalleryParts, QueryParamsAndHeaders) {
  struct Case {
    std::string query, key, want;
  };
  // The key has to match in full, so "numbers" is not "number", and a pair is split at its first
  // "=", which leaves "1=2" as a value. A key without "=" and a missing key both give an empty
  // string. Escapes that are not two hex digits stay as written.
  for (const Case& c : {Case{"number=46", "number", "46"}, Case{"a&number=1=2", "number", "1=2"},
                        Case{"numbers=1&number=2", "number", "2"}, Case{"number", "number", ""},
                        Case{"", "number", ""}, Case{"number=%2b+%41", "number", "+ A"},
                        Case{"number=%zz%4", "number", "%zz%4"}, Case{"s=thumb", "s", "thumb"}}) {
    EXPECT_EQ(gallery_query_param(c.query, c.key), c.want) << c.query;
  }
  // The no-break space and the em space go too, so trimming is not limited to ASCII white space.
  EXPECT_EQ(trimmed_string("\u00a0 Studio Rossi \u2003"), "Studio Rossi");
  // A bad header ends the process instead of returning an error. A space is not allowed in a name,
  // and a line break in a value would start a new header line. The empty pattern accepts whatever
  // message is printed.
  EXPECT_DEATH(gallery_header("Bad Name", "x"), "");
  EXPECT_DEATH(gallery_header("X", "a\r\nb"), "");
}

// The bytes built here have no Connection header, whereas the 404 received over a socket does, so
// that header is not part of what this function writes for a plain answer.
TEST(GalleryParts, AnswerBytes) {
  GalleryAnswer small = gallery_not_found();
  EXPECT_EQ(without_date(gallery_answer_bytes(small)),
            "HTTP/1.1 404 Not Found\r\nServer: Pellix\r\nDate: *\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Length: 11\r\n\r\nnon trovato");
  // One byte below the chunking limit, exactly on it, and well above it.
  for (std::size_t size : {32767u, 32768u, 40000u}) {
    GalleryAnswer a;
    a.body = std::string(size, 'x');
    const std::string bytes = gallery_answer_bytes(a);
    const ParsedAnswer parsed = test::parse_answer(bytes);
    EXPECT_EQ(parsed.chunked, size >= 32768) << size;
    EXPECT_EQ(parsed.body, a.body);
    // The zero-length chunk ends a chunked body; without it a client would go on waiting for more.
    EXPECT_EQ(bytes.ends_with("\r\n0\r\n\r\n"), size >= 32768);
  }
}

}  // namespace
}  // namespace pellix
