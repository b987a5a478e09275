/*
 * Tests the UI server over real loopback sockets: which requests it refuses and in what order,
 * what its page and errors look like, and how it starts and picks its port. The fixture builds a
 * state on a temporary library, may swap in another router, and hands the state to a TestUiServer.
 * Raw socket helpers are used where exact bytes or timing count, the plain HTTP client elsewhere.
 * The start tests leave the fixture aside, since they must prepare the database or the ui.port
 * file before a server exists.
 */
#include "serve/server.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "base/util.h"
#include "serve/page.h"
#include "serve/router.h"
#include "support/http_clients.h"
#include "support/seed.h"
#include "support/ui_server.h"

namespace pellix {
namespace {

using test::http_request;
using test::raw_body;
using test::raw_exchange;
using test::raw_status;
using test::TempLibrary;
using test::TestUiServer;

// Expected bodies are compared byte for byte, so each refusal can be told from the others even
// where the status is the same 403.
constexpr const char* kWrongHost = R"({"error":"richiesta rifiutata: indirizzo non locale"})";
constexpr const char* kForeign = R"({"error":"richiesta rifiutata: arriva da un altro sito"})";
constexpr const char* kReload = R"({"error":"richiesta rifiutata: ricarica la pagina"})";
constexpr const char* kNotJson = R"({"error":"richiesta rifiutata: serve application/json"})";
constexpr const char* kNotFound = R"({"error":"non trovato"})";

// Linux lists one entry per thread of the process in this directory. Names starting with a dot are
// skipped, which leaves out "." and "..", and a directory that cannot be opened counts as 0.
int thread_count() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Tries to bind the loopback port itself, without address reuse, so a listener that is still open
// makes it fail. The socket is closed again before returning, which leaves the port free for
// others.
bool port_is_free(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // Port and address must be in network byte order.
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

class UiServerTest : public ::testing::Test {
 protected:
  TempLibrary dir;

  // An empty router leaves the one the state was built with. A failed state is passed on as it is.
  // The library belongs to the fixture, so it outlives a server held by a test's local variable.
  std::unique_ptr<TestUiServer> serve(UiRouter router = {}) {
    auto state = build_server_state(dir.db_path(), "127.0.0.1:0");
    if (state && router) state->router = std::move(router);
    return std::make_unique<TestUiServer>(std::move(state));
  }
};

// One table over real sockets: each row is a raw request (HOST, PORT and TOKEN
// are filled in) and the status and body it must get.
TEST_F(UiServerTest, RequestChecks) {
  auto server = serve();
  const std::string port = std::to_string(server->port());
  // A port that differs from the real one. 65535 has no successor in 16 bits, so 1 is taken there.
  const std::string other_port = std::to_string(server->port() == 65535 ? 1 : server->port() + 1);
  struct Row {
    std::string name;
    std::string head;  // request line and headers, without the final blank line
    std::string body;
    int status;
    std::string answer;  // exact body; empty: not compared
  };
  // Starts with its own line break because it is appended to a head whose last line has none.
  const std::string ct = "\r\nContent-Type: application/json";
  // Rows with two faults fix the order of the checks: host, then origin, then token, then content
  // type, and the route last. Host and origin match in any case but need the right port. The token
  // is asked for only below "/api/", so plain "/api" without one reaches the 404. The content type
  // is likewise checked only for API posts, ignoring case and a charset.
  const std::vector<Row> rows = {
      {"page", "GET / HTTP/1.1\r\nHost: 127.0.0.1:PORT", "", 200, ""},
      {"page by localhost in capitals", "GET / HTTP/1.1\r\nHost: LOCALHOST:PORT", "", 200, ""},
      {"origin in capitals", "GET / HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nOrigin: HTTP://127.0.0.1:PORT", "", 200, ""},
      {"page with a query", "GET /?x=1 HTTP/1.1\r\nHost: 127.0.0.1:PORT", "", 200, ""},
      {"icon without token", "GET /favicon.ico HTTP/1.1\r\nHost: localhost:PORT", "", 200, ""},
      {"no host", "GET / HTTP/1.1", "", 403, kWrongHost},
      {"host without port", "GET / HTTP/1.1\r\nHost: 127.0.0.1", "", 403, kWrongHost},
      {"host with another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:OTHER", "", 403, kWrongHost},
      {"foreign host", "GET / HTTP/1.1\r\nHost: evil.example:PORT", "", 403, kWrongHost},
      {"host before token", "GET /api/events HTTP/1.1\r\nHost: evil.example", "", 403, kWrongHost},
      {"host before origin", "GET / HTTP/1.1\r\nHost: x:1\r\nOrigin: http://evil.example", "", 403, kWrongHost},
      {"foreign origin", "GET / HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nOrigin: http://evil.example", "", 403, kForeign},
      {"origin with another port", "GET / HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nOrigin: http://localhost:OTHER", "",
       403, kForeign},
      {"origin before token", "GET /api/x HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nOrigin: null", "", 403, kForeign},
      {"api without token", "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:PORT", "", 403, kReload},
      {"api with a wrong token", "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nX-Pellix-Token: 0123", "",
       403, kReload},
      {"slow route without token", "POST /api/support HTTP/1.1\r\nHost: 127.0.0.1:PORT" + ct, "{}", 403,
       kReload},
      {"api with token", "GET /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nx-pellix-token: TOKEN", "", 404,
       kNotFound},
      {"post without content type", "POST /api/events HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nX-Pellix-Token: TOKEN",
       "{}", 415, kNotJson},
      {"post as text", "POST /api/events HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nX-Pellix-Token: TOKEN\r\n"
       "Content-Type: text/plain", "{}", 415, kNotJson},
      {"post as json with charset", "POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nX-Pellix-Token: "
       "TOKEN\r\nContent-Type: Application/JSON; charset=utf-8", "{}", 404, kNotFound},
      {"post outside the api needs no type", "POST / HTTP/1.1\r\nHost: 127.0.0.1:PORT", "x", 404, kNotFound},
      {"short path is not the api", "GET /api HTTP/1.1\r\nHost: 127.0.0.1:PORT", "", 404, kNotFound},
      {"non-UTF-8 body", "POST /api/nothing HTTP/1.1\r\nHost: 127.0.0.1:PORT\r\nX-Pellix-Token: TOKEN" + ct,
       "\"\xff\"", 500, ""},
  };
  for (const Row& row : rows) {
    std::string head = row.head;
    // Placeholders are matched in capitals only, so the lower-case "port" in "/api/support" is
    // left alone.
    for (auto [from, to] : {std::pair<std::string, std::string>{"OTHER", other_port}, {"PORT", port},
                            {"TOKEN", server->token()}}) {
      // Repeats until the placeholder is gone. This ends because ports are digits and the token is
      // lower-case hex, so no replacement contains a placeholder again.
      for (std::size_t at; (at = head.find(from)) != std::string::npos;) head.replace(at, from.size(), to);
    }
    // Adds the blank line that ends the headers, after a length that is 0 for an empty body.
    // "Connection: close" has the server end the connection once it has answered.
    head += "\r\nConnection: close\r\nContent-Length: " + std::to_string(row.body.size()) + "\r\n\r\n";
    const std::string reply = raw_exchange(server->port(), head + row.body);
    EXPECT_EQ(raw_status(reply), row.status) << row.name << "\n" << reply.substr(0, 300);
    // An empty answer normally means the body is not compared. For a 500 it is, and must really be
    // empty.
    if (!row.answer.empty() || row.status == 500) {
      EXPECT_EQ(raw_body(reply), row.answer) << row.name;
    }
  }
}

TEST_F(UiServerTest, RefusalClosesTheConnectionBeforeTheBodyIsRead) {
  auto server = serve();
  const std::string port = std::to_string(server->port());
  // The body of a refused request looks like a second request; it must not
  // be answered as one.
  const std::string smuggled = "GET / HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n\r\n";
  // Has neither token nor content type, so it is refused from its headers. The length covers the
  // inner request exactly, which makes that text plain body.
  const std::string request = "POST /api/events HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                              "\r\nContent-Length: " + std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled;
  const std::string reply = raw_exchange(server->port(), request);
  EXPECT_EQ(raw_status(reply), 403);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos);
  // The inner request asks for the page, which needs no token. Had the unread body been taken for
  // a new request on a kept connection, a 200 would follow the 403.
  EXPECT_EQ(reply.find("HTTP/1.1 200"), std::string::npos) << reply;
}

TEST_F(UiServerTest, ContinueComesOnlyAfterTheChecks) {
  auto server = serve();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server->port()) + "\r\n";
  // The two body bytes are announced but held back, so the server has to decide on the headers
  // alone.
  const std::string head = "POST /api/nothing HTTP/1.1\r\n" + host +
                           "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: 2\r\n";
  {
    test::RawConnection c(server->port());
    c.send(head + "\r\n");  // no token
    // The closing brace ends the JSON error, so reading stops there and does not wait out the
    // three seconds.
    const std::string reply = c.read_for(std::chrono::seconds(3), "}");
    EXPECT_EQ(raw_status(reply), 403) << reply;
    EXPECT_EQ(reply.find("100 Continue"), std::string::npos);
  }
  {
    test::RawConnection c(server->port());
    c.send(head + "X-Pellix-Token: " + server->token() + "\r\n\r\n");
    // An interim answer has no body, so the blank line is its end.
    const std::string interim = c.read_for(std::chrono::seconds(3), "\r\n\r\n");
    EXPECT_EQ(raw_status(interim), 100) << interim;
    // Sent only once the 100 has come, as a client that asked to wait would do.
    c.send("{}");
    const std::string reply = c.read_for(std::chrono::seconds(3), kNotFound);
    EXPECT_EQ(raw_status(reply), 404) << reply;
  }
}

TEST_F(UiServerTest, PageCarriesThisRunsTokenAndItsHeaders) {
  auto server = serve();
  const auto page = http_request("GET", server->base_url() + "/?reload=1");
  ASSERT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.body.find("__PELLIX_TOKEN__"), std::string::npos);
  EXPECT_NE(page.body.find("<meta name=\"pellix-token\" content=\"" + server->token() + "\">"), std::string::npos);
  // The placeholder is 16 characters and the token that takes its place is 32, so the page grows
  // by exactly 16. This also shows that it is replaced once and nothing else changes.
  EXPECT_EQ(page.body.size(), UiPage.size() - 16 + 32);
  ASSERT_EQ(server->token().size(), 32u);
  EXPECT_EQ(server->token().find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  // The page carries this run's token, and a later run refuses it, so a stored copy would be of no
  // use.
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_EQ(page.header("X-Frame-Options"), "DENY");
  EXPECT_EQ(page.header("Content-Security-Policy"),
            "default-src 'self'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
            "frame-ancestors 'none'");

  const auto icon = http_request("GET", server->base_url() + "/favicon.ico");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/png");
  EXPECT_EQ(icon.body, std::string(AppIconPng));
  // A PNG file starts with one non-ASCII byte followed by these three letters.
  EXPECT_EQ(icon.body.substr(1, 3), "PNG");
}

TEST_F(UiServerTest, AnswersAreNeverCompressed) {
  auto server = serve();
  // One path gives the large page and the other a short JSON error, so both kinds of answer are
  // covered.
  for (const char* path : {"/", "/api/nothing"}) {
    const auto r = http_request("GET", server->base_url() + path,
                                {"Accept-Encoding: br, gzip", "X-Pellix-Token: " + server->token()});
    EXPECT_EQ(r.header("Content-Encoding"), std::nullopt) << path;
    // The path is a plain char pointer; the view makes this compare characters and not addresses.
    if (std::string_view(path) == "/") {
      EXPECT_NE(r.body.find("<title>Pellix</title>"), std::string::npos);
    } else {
      EXPECT_EQ(r.body, kNotFound);
    }
  }
}

TEST_F(UiServerTest, TokenOfAnEarlierRunIsRefused) {
  // Declared outside the block, because the first server must be gone before the second starts on
  // the same library.
  std::string old_token;
  {
    auto first = serve();
    old_token = first->token();
  }
  auto second = serve();
  EXPECT_NE(second->token(), old_token);
  const auto r = http_request("GET", second->base_url() + "/api/nothing", {"X-Pellix-Token: " + old_token});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, kReload);
}

TEST_F(UiServerTest, FailingHandlerAnswersAndTheNextRequestIsServed) {
  // Declared before the server, so it outlives the router that holds a reference to it.
  int calls = 0;
  auto server = serve([&calls](ServerState& s, std::string_view method, std::string_view path,
                               std::string_view query, std::string_view body) -> Result<UiAnswer> {
    // The first request throws, a request for "/api/fail" returns an error, and the rest go to the
    // real routes. The requests below are sent in that order.
    if (++calls == 1) throw std::runtime_error("boom");
    if (path == "/api/fail") return fail(AppError::event_not_found());
    return route_ui_request(s, method, path, query, body);
  });
  const std::vector<std::string> token = {"X-Pellix-Token: " + server->token()};
  const auto thrown = http_request("GET", server->base_url() + "/api/x", token);
  EXPECT_EQ(thrown.status, 400);
  // The exception's own text, "boom", stays out of the answer; the user gets a general message. A
  // returned error, in contrast, shows its own text.
  EXPECT_EQ(thrown.body, R"({"error":"Errore interno: riprova."})");
  const auto failed = http_request("GET", server->base_url() + "/api/fail", token);
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"error":"Evento non trovato."})");
  EXPECT_EQ(http_request("GET", server->base_url() + "/").status, 200);
}

TEST_F(UiServerTest, BodyThatIsNotUtf8IsLoggedAndLeftUnanswered) {
  auto server = serve();
  // Capturing begins once the server is up, so output from its start cannot mix with the line
  // expected below.
  testing::internal::CaptureStderr();
  // Byte C3 opens a two-byte character, but 28 is no continuation byte, so the body is not valid
  // UTF-8.
  const auto r = http_request("POST", server->base_url() + "/api/x",
                              {"X-Pellix-Token: " + server->token(), "Content-Type: application/json"}, "\"\xc3\x28\"");
  // The request thread writes the line after handing back the answer; once it
  // has answered the next request, the line is out.
  http_request("POST", server->base_url() + "/api/x",
               {"X-Pellix-Token: " + server->token(), "Content-Type: application/json"}, "{}");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  // The whole captured text is compared, so the valid second request must not have logged
  // anything.
  EXPECT_EQ(err, "errore: io: stream did not contain valid UTF-8\n");
}

TEST_F(UiServerTest, RouteTableFallsThroughTo404) {
  auto server = serve();
  const std::vector<std::string> headers = {"X-Pellix-Token: " + server->token(), "Content-Type: application/json"};
  struct Row {
    std::string method, path;
    long status;
  };
  // Methods and paths match exactly: a trailing slash, capitals or a HEAD in place of a GET find
  // no route. The token and content type are sent each time, so the 404 comes from routing and not
  // from an earlier check.
  const Row rows[] = {
      {"POST", "/", 404},          {"POST", "/favicon.ico", 404}, {"PUT", "/", 404},
      {"HEAD", "/api/events", 404}, {"GET", "/api/events/", 404},  {"GET", "/API/EVENTS", 404},
      {"GET", "/thumb", 404},       {"GET", "/api/xmp", 404},      {"POST", "/api/people", 404},
      {"DELETE", "/api/job", 404},  {"GET", "/favicon.ico", 200},  {"GET", "/", 200},
  };
  for (const Row& row : rows) {
    const auto r = http_request(row.method, server->base_url() + row.path, headers, row.method == "GET" ? "" : "{}");
    EXPECT_EQ(r.status, row.status) << row.method << " " << row.path;
    // An answer to HEAD carries no body, so there is nothing to compare.
    if (row.status == 404 && row.method != "HEAD") {
      EXPECT_EQ(r.body, kNotFound) << row.method << " " << row.path;
    }
  }
}

TEST(UiServerStart, FailedStartLeavesNoThreadAndNoPort) {
  test::ScratchDir dir;
  // A database at a later schema without a settings table opens, and the
  // start then fails after the port was bound.
  const auto db = dir / "library.sqlite";
  {
    auto lib = test::check(open_library(db));
    // With version 99 recorded below, opening the database again does not bring this table back,
    // and the start fails when it needs it.
    test::exec(lib, "DROP TABLE settings");
    test::exec(lib, "INSERT INTO schema_migrations (version, applied_at) VALUES (99, 'x')");
  }
  // Counted before the start, so a thread left over by the failed start would show as a
  // difference.
  const int threads = thread_count();
  std::uint16_t kept = 0;
  {
    // Borrows a free port from the system and lets it go at the end of the block. It uses a
    // database of its own, because the one prepared above could not be started on.
    auto probe = test::check(build_server_state(dir / "probe.sqlite", "127.0.0.1:0"));
    kept = probe.port;
  }
  // Makes the start try this known port, so the test can check afterwards that it was released.
  ASSERT_TRUE(write_file_atomic(dir / "ui.port", std::to_string(kept)));
  auto started = start_ui_server(db);
  ASSERT_FALSE(started);
  EXPECT_NE(describe_app_error(started.error()).find("settings"), std::string::npos) << describe_app_error(started.error());
  EXPECT_EQ(thread_count(), threads);
  EXPECT_TRUE(port_is_free(kept));

  // The path runs through a regular file as if it were a directory, so no database can be opened
  // there.
  auto missing = start_ui_server(dir / "library.sqlite" / "sub" / "x.sqlite");
  EXPECT_FALSE(missing);
  EXPECT_EQ(thread_count(), threads);
}

TEST(UiServerStart, KeptPortIsReusedAndMovesWhenTaken) {
  TempLibrary dir;
  const auto port_file = dir.dir() / "ui.port";
  std::uint16_t first_port = 0;
  {
    TestUiServer first(bind_server_state(dir.db_path()));
    first_port = first.port();
    // The file holds the bare decimal number, with no line break after it.
    EXPECT_EQ(test::check(read_file(port_file)), std::to_string(first_port));
  }
  {
    // The first server is gone by now, so the port it noted can be taken again.
    TestUiServer again(bind_server_state(dir.db_path()));
    EXPECT_EQ(again.port(), first_port);
    // A second instance while the first runs gets its own port, and keeps it.
    TestUiServer second(bind_server_state(dir.db_path()));
    EXPECT_NE(second.port(), first_port);
    // The latest server to bind writes its port, so the file now names the second one and no
    // longer the port still in use by the first.
    EXPECT_EQ(test::check(read_file(port_file)), std::to_string(second.port()));
    EXPECT_EQ(http_request("GET", second.base_url() + "/").status, 200);
    EXPECT_EQ(http_request("GET", again.base_url() + "/").status, 200);
  }
  // Text that is no port counts as no kept port: the start still succeeds, and the file is
  // overwritten with the new number.
  ASSERT_TRUE(write_file_atomic(port_file, "not a port"));
  TestUiServer fresh(bind_server_state(dir.db_path()));
  EXPECT_NE(fresh.port(), 0);
  EXPECT_EQ(test::check(read_file(port_file)), std::to_string(fresh.port()));
}

TEST(UiServerStart, BindFailureCarriesTheSystemText) {
  TempLibrary dir;
  TestUiServer taken(build_server_state(dir.db_path(), "127.0.0.1:0"));
  // A fixed address is bound as given, with no move to another port as when the kept port is
  // taken.
  auto s = build_server_state(dir.db_path(), "127.0.0.1:" + std::to_string(taken.port()));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text, "Address already in use");
  // The port must be a number; a service name such as "http" is not looked up.
  auto bad = build_server_state(dir.db_path(), "127.0.0.1:http");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text, "porta non valida: 127.0.0.1:http");
}

}  // namespace
}  // namespace pellix
