// The local UI server: an HTTP/1.1 listener on the loopback address that
// serves the page, its icon and the JSON API to the main window's page.
//
// Threads: the listener's connection threads read each request, run the
// host, origin, token and content-type checks before the body is read, then
// hand the request to the one request thread, which owns ServerState and its
// Library and answers requests one at a time. The three network-bound routes
// are answered back on their connection's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "library/library.h"
#include "serve/answers.h"
#include "gallery/shares.h"
#include "serve/job_bodies.h"
#include "serve/jobs.h"
#include "serve/online.h"
#include "serve/rider_lock.h"

namespace pellix {

// A request as the request thread receives it.
struct UiRequest {
  std::string method;
  std::string target;  // raw request target, not decoded
  std::string path;    // target up to its first "?"
  std::string query;   // text after the first "?"
  std::vector<Header> headers;  // in arrival order within each name
  std::string body;
};

// What the request thread decided for one request.
struct UiOutcome {
  enum class Kind {
    Answered,    // `answer` is written
    Slow,        // answered by run_slow_request on the connection's thread
    Unanswered,  // the HTTP server closes it with 500 and an empty body
  };
  Kind kind = Kind::Unanswered;
  UiAnswer answer;
};

// One request waiting for the request thread, and its connection's promise.
struct PendingRequest {
  UiRequest request;
  std::promise<UiOutcome> outcome;
};

// The hand-off from connection threads to the request thread.
class RequestQueue {
 public:
  // False when the queue is closed.
  bool push(std::shared_ptr<PendingRequest> item);
  // The next request; none once the queue is closed and empty. Blocks.
  std::shared_ptr<PendingRequest> pop();
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::shared_ptr<PendingRequest>> items_;
  bool closed_ = false;
};

// The bound HTTP listener and its queue. Opaque outside the server.
struct UiListener;

// Stops accepting; serve_ui_requests then returns once the connections in
// flight have been answered. Safe from any thread.
void close_ui_listener(UiListener& listener);

struct ServerState;

// The product web service as the network-bound routes reach it.
struct OnlineServices {
  std::string base_url;
  UpdateCache update_cache;
};

// The router: an answer or an error for one checked request.
using UiRouter = std::function<Result<UiAnswer>(ServerState&, std::string_view method, std::string_view path,
                                                std::string_view query, std::string_view body)>;

// The server's state, owned by the request thread.
struct ServerState {
  // The server's own library; used only on the request thread.
  Library library;
  std::filesystem::path db_path;
  std::string address;  // "127.0.0.1:{port}"
  std::uint16_t port = 0;
  std::string token;  // 32 lower-case hex digits, made at each start

  // Guards the rider lock and the gallery share slots together.
  struct Shared {
    std::mutex mutex;
    std::optional<RiderLock> rider_lock;
    GalleryShares gallery;
  };
  std::unique_ptr<Shared> shared;

  // The route table; route_ui_request unless replaced (tests do).
  UiRouter router;

  std::shared_ptr<UiListener> listener;

  // The one background job's record, shared with the job thread.
  std::shared_ptr<JobRecord> job;
  // The long operations the job bodies call; tests replace single entries.
  JobOperations operations;
  // What the network-bound routes use, shared with the connection threads
  // that answer them: site_base_url() unless a test points it elsewhere
  // (before serving), and the update cache.
  std::shared_ptr<OnlineServices> online;

  // The monotonic clock of the rider lock's pauses; tests move it by hand.
  std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
  // PBKDF2 rounds of the rider PIN; tests lower them.
  std::uint32_t pin_digest_rounds = 600'000;
  // How gallery shares start; tests pick a loopback address for phones.
  GalleryShareOptions gallery_options{};
};

// Opens the library, binds the listener to `bind_address` ("host:port"; port 0
// lets the system choose), reads the bound port, makes the token and restores
// the rider lock. On failure nothing stays bound and no thread runs.
Result<ServerState> build_server_state(const std::filesystem::path& db_path, std::string_view bind_address);

// build_server_state on the port kept in "ui.port" beside the database when
// there is one and it can be bound, else on "127.0.0.1:0"; the bound port is
// then written back to "ui.port" (a failed write is ignored).
Result<ServerState> bind_server_state(const std::filesystem::path& db_path);

// Runs the listener and answers requests until the listener is closed.
void serve_ui_requests(ServerState state);

// Body reading, the slow-route hand-off and the router for one request, whose
// outcome is always set. Returns an Io error when the body is not UTF-8.
Result<void> handle_ui_request(ServerState& state, PendingRequest& pending);

// Answers one of the network-bound routes on the calling thread: POST
// /api/support, GET /api/update and GET /api/online.
UiAnswer run_slow_request(const UiRequest& request, std::string_view path, std::string_view body,
                          const std::filesystem::path& ui_log, OnlineServices& online);

// True for POST /api/support, GET /api/online and GET /api/update.
bool is_slow_route(std::string_view method, std::string_view path);

// The refusal of the host, origin, token and content-type checks, or none when
// the request passes them.
std::optional<UiAnswer> check_ui_request(std::string_view method, std::string_view target,
                                         const std::vector<Header>& headers, std::uint16_t port,
                                         std::string_view token);

// bind_server_state, then serve_ui_requests on a new detached thread; the
// page address "http://{address}/".
Result<std::string> start_ui_server(const std::filesystem::path& db_path);

}  // namespace pellix
