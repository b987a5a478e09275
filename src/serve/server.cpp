/*
 * Serves the local UI over HTTP, with httplib's connection threads in front and one request thread
 * behind. A connection thread checks the request, pushes it to the RequestQueue and waits on its
 * future; serve_ui_requests pops it, and handle_ui_request sets an answer or sends a slow route
 * back to the waiting thread. While serving, the library is thus used by the request thread alone.
 * build_server_state must bind, restore the rider lock and install the handlers before the accept
 * loop starts. After close_ui_listener the queue closes, is drained, and the loop ends.
 */
#include "serve/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include <httplib.h>

#include "base/text.h"
#include "base/util.h"
#include "serve/router.h"

namespace pellix {

namespace {

// Set by a refusal of the checks on the connection's thread: the connection
// is closed after that answer, so the unread body never becomes a request.
thread_local bool t_close_after_answer = false;

// One connection's byte stream, buffered across its requests.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int read_timeout_ms, int write_timeout_ms)
      : fd_(fd), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms) {}

  bool has_buffered() const { return pos_ < end_; }
  // True when data is buffered or arrives within the wait.
  bool wait_readable(int ms) const { return has_buffered() || poll_fd(POLLIN, ms); }

  bool is_readable() const override { return wait_readable(read_timeout_ms_); }
  bool is_writable() const override { return poll_fd(POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!has_buffered()) {
      if (!is_readable()) return -1;
      // Large reads go straight to the caller. Small ones fill the buffer first: asked for 100
      // bytes when 300 arrive, it hands out 100 and leaves pos_ 100 and end_ 300 for the next
      // call.
      if (size >= sizeof buffer_) return recv_retry(ptr, size);
      const ssize_t n = recv_retry(buffer_, sizeof buffer_);
      if (n <= 0) return n;
      pos_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t n = std::min(size, end_ - pos_);
    std::memcpy(ptr, buffer_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      // MSG_NOSIGNAL makes a closed peer an error return instead of a SIGPIPE, which would end the
      // process. A short send is returned as its count.
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { name_of(getpeername, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { name_of(getsockname, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  bool poll_fd(short events, int ms) const {
    pollfd p{fd_, events, 0};
    int r;
    do {
      r = ::poll(&p, 1, ms);
    } while (r < 0 && errno == EINTR);
    // A hang-up or error counts as ready, so the recv or send that follows reports it at once
    // rather than after the timeout.
    return r > 0 && (p.revents & (events | POLLHUP | POLLERR)) != 0;
  }
  ssize_t recv_retry(char* ptr, size_t size) {
    ssize_t n;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }
  void name_of(int (*fn)(int, sockaddr*, socklen_t*), std::string& ip, int& port) const {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    ip.clear();
    port = -1;
    if (fn(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
    char host[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
      port = ntohs(in->sin_port);
    } else if (ss.ss_family == AF_INET6) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
      port = ntohs(in6->sin6_port);
    }
    ip = host;
  }

  // Borrowed: process_and_close_socket closes it, not the stream.
  int fd_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  char buffer_[4096];
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

// httplib's server with its connection loop replaced, so a refused request
// really closes its connection (httplib's own loop keeps it open whatever the
// answer says). It also exposes the listening socket, from which the bound
// address is read, and closes a socket that was bound but never served.
class UiHttpServer : public httplib::Server {
 public:
  int native_socket() const { return svr_sock_; }
  ~UiHttpServer() override {
    if (!is_running()) {
      const int sock = svr_sock_.exchange(INVALID_SOCKET);
      if (sock != INVALID_SOCKET) ::close(sock);
    }
  }

 private:
  bool process_and_close_socket(socket_t sock) override {
    ConnectionStream stream(sock, static_cast<int>(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000),
                            static_cast<int>(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000));
    bool ok = true;
    for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
      // Wait for the next request in short slices, so a stop is seen soon.
      bool readable = false;
      // A keep-alive timeout of 5 s gives 50 waits of 100 ms each; stop() invalidates svr_sock_,
      // which ends the wait at the next slice.
      for (time_t waited = 0; !readable && waited < keep_alive_timeout_sec_ * 10; ++waited) {
        if (svr_sock_ == INVALID_SOCKET) break;
        readable = stream.wait_readable(100);
      }
      if (!readable) break;
      bool connection_closed = false;
      // Pool threads serve one connection after another, so a mark left by an earlier one must not
      // close this one.
      t_close_after_answer = false;
      ok = process_request(stream, left == 1, connection_closed, nullptr);
      if (!ok || connection_closed || t_close_after_answer) break;
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return ok;
  }
};

constexpr std::string_view kWrongHost = "richiesta rifiutata: indirizzo non locale";
constexpr std::string_view kForeignOrigin = "richiesta rifiutata: arriva da un altro sito";
constexpr std::string_view kBadToken = "richiesta rifiutata: ricarica la pagina";
constexpr std::string_view kNotJson = "richiesta rifiutata: serve application/json";

UiAnswer refusal(int status, std::string_view text) {
  return json_response(status, dump_json(nlohmann::json{{"error", text}}));
}

const std::string* first_header(const std::vector<Header>& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals_ascii(h.name, name)) return &h.value;
  }
  return nullptr;
}

// The sizes must match first because CRYPTO_memcmp reads a.size() bytes from both; its time does
// not show where they differ.
bool same_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::vector<Header> headers_of(const httplib::Request& req) {
  std::vector<Header> out;
  out.reserve(req.headers.size());
  for (const auto& [name, value] : req.headers) out.push_back({name, value});
  return out;
}

UiRequest to_ui_request(const httplib::Request& req) {
  UiRequest r;
  r.method = req.method;
  r.target = req.target;
  const std::size_t q = r.target.find('?');
  // "/api/assets?event=e1" gives path "/api/assets" and query "event=e1"; without "?" find returns
  // npos and the whole target is the path.
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  r.headers = headers_of(req);
  r.body = req.body;
  return r;
}

// Writes the answer through a sized content provider: httplib compresses only
// plain bodies, and its brotli at quality 11 costs seconds on a large list.
void write_answer(UiAnswer answer, httplib::Response& res) {
  res.status = answer.status;
  std::string content_type;
  for (Header& h : answer.headers) {
    if (iequals_ascii(h.name, "content-type")) {
      content_type = std::move(h.value);
    } else {
      res.set_header(h.name, h.value);
    }
  }
  if (answer.body.empty()) {
    if (!content_type.empty()) res.set_header("Content-Type", content_type);
    return;
  }
  // httplib calls the provider after this function has returned, so the lambda shares ownership of
  // the text.
  auto body = std::make_shared<std::string>(std::move(answer.body));
  res.set_content_provider(body->size(), content_type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             if (offset >= body->size()) return false;
                             return sink.write(body->data() + offset, std::min(length, body->size() - offset));
                           });
}

// SO_REUSEADDR only: httplib's default also sets SO_REUSEPORT, which would let
// a second instance bind the same port and take half of its connections.
void reuse_address_only(socket_t sock) {
  int yes = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be a number up to 65535: "8080" passes, "80a", "" and "70000" do not. 0
  // passes too, and callers decide what it means.
  if (ec != std::errc{} || end != text.data() + text.size() || text.empty() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<std::string> local_address_text(int sock) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(sock, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return std::nullopt;
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    return std::string(host) + ":" + std::to_string(ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(in6->sin6_port));
  }
  return std::nullopt;
}

std::string new_token() {
  std::string token;
  for (char c : new_uuid_v4()) {
    if (c != '-') token += c;
  }
  return token;
}

}  // namespace

struct UiListener {
  UiHttpServer http;
  RequestQueue queue;
};

bool RequestQueue::push(std::shared_ptr<PendingRequest> item) {
  {
    std::lock_guard lock(mutex_);
    // A false return lets the caller answer 503 at once instead of waiting on a promise that no
    // one would fulfil.
    if (closed_) return false;
    items_.push_back(std::move(item));
  }
  ready_.notify_one();
  return true;
}

std::shared_ptr<PendingRequest> RequestQueue::pop() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !items_.empty(); });
  // Closing does not drop waiting items: they are still handed out one by one, and nullptr comes
  // only when the closed queue is empty.
  if (items_.empty()) return nullptr;
  auto item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void RequestQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void close_ui_listener(UiListener& listener) {
  // stop() does nothing before the accept loop runs, so wait for it first.
  for (int i = 0; i < 10000 && !listener.http.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  listener.http.stop();
}

// These run on the connection's thread, so they do not hold up the request queue. A route added
// here also needs a branch in run_slow_request, or it gets a 404.
bool is_slow_route(std::string_view method, std::string_view path) {
  return (method == "POST" && path == "/api/support") ||
         (method == "GET" && (path == "/api/online" || path == "/api/update"));
}

std::optional<UiAnswer> check_ui_request(std::string_view method, std::string_view target,
                                         const std::vector<Header>& headers, std::uint16_t port,
                                         std::string_view token) {
  const std::string_view path = target.substr(0, target.find('?'));
  const std::string port_text = std::to_string(port);

  const std::string* host = first_header(headers, "host");
  if (host == nullptr) return refusal(403, kWrongHost);
  const std::string host_lower = to_lower_ascii(*host);
  // The port must be there and be ours: on port 50123 "localhost:50123" passes and "localhost"
  // does not. A page opened under another name that resolves to this machine sends that name here
  // and is refused.
  if (host_lower != "127.0.0.1:" + port_text && host_lower != "localhost:" + port_text) {
    return refusal(403, kWrongHost);
  }

  // Browsers leave Origin out of many plain requests, so only a foreign value is refused, not a
  // missing one.
  if (const std::string* origin = first_header(headers, "origin")) {
    const std::string o = to_lower_ascii(*origin);
    if (o != "http://127.0.0.1:" + port_text && o != "http://localhost:" + port_text) {
      return refusal(403, kForeignOrigin);
    }
  }

  // Only API calls need the token; the browser loads the page, icon and images itself and cannot
  // add the header there.
  if (path.size() >= 5 && path.starts_with("/api/")) {
    const std::string* given = first_header(headers, "x-pellix-token");
    if (given == nullptr || !same_secret(*given, token)) return refusal(403, kBadToken);
    if (method == "POST") {
      const auto type = find_content_type_header(headers);
      // A plain HTML form cannot send application/json, so form posts stop here.
      if (!type || !is_json_content_type(*type)) return refusal(415, kNotJson);
    }
  }
  return std::nullopt;
}

Result<ServerState> build_server_state(const std::filesystem::path& db_path, std::string_view bind_address) {
  auto lib = open_library(db_path);
  if (!lib) return fail(lib.error());

  const std::size_t colon = bind_address.rfind(':');
  const std::string host(bind_address.substr(0, colon));
  const auto wanted = colon == std::string_view::npos ? std::nullopt : parse_port(bind_address.substr(colon + 1));
  if (!wanted) return fail(AppError::message("porta non valida: " + std::string(bind_address)));

  auto listener = std::make_shared<UiListener>();
  listener->http.set_socket_options(reuse_address_only);
  listener->http.set_tcp_nodelay(true);  // answers go out in two writes; no Nagle wait for the second
  // Cleared so that an old errno is not reported as the reason of a failed bind.
  errno = 0;
  const bool bound =
      *wanted == 0 ? listener->http.bind_to_any_port(host) >= 0 : listener->http.bind_to_port(host, *wanted);
  if (!bound) {
    const int err = errno;
    return fail(AppError::message(err != 0 ? std::strerror(err) : "bind failed"));
  }

  // Read back from the socket, since with port 0 the real one is known only after binding; the
  // Host and Origin checks need it.
  const std::string address = local_address_text(listener->http.native_socket()).value_or("");
  const std::size_t port_at = address.rfind(':');
  const auto port = port_at == std::string::npos ? std::nullopt : parse_port(address.substr(port_at + 1));
  if (!port || *port == 0) return fail(AppError::message("porta non valida: " + address));

  ServerState state{std::move(*lib), db_path, address, *port, new_token(),
                    std::make_unique<ServerState::Shared>(), route_ui_request, listener,
                    std::make_shared<JobRecord>(), real_job_operations(),
                    std::make_shared<OnlineServices>(), {}, 600'000, {}};
  state.online->base_url = site_base_url();
  state.clock = [] { return std::chrono::steady_clock::now(); };

  // Same clock as state.clock, so the restored wait can be compared in stop_lock.
  auto lock = restore_rider_lock(state.library, std::chrono::steady_clock::now());
  if (!lock) return fail(lock.error());
  state.shared->rider_lock = std::move(*lock);

  // Checks run before the body is read; a refusal closes the connection so
  // an unread body never becomes the next request.
  const std::uint16_t p = *port;
  const std::string token = state.token;
  // Port and token are copied in, because the state is moved to the caller while the handlers live
  // on in the listener.
  auto checked = [p, token](const httplib::Request& req, httplib::Response& res) {
    auto refused = check_ui_request(req.method, req.target, headers_of(req), p, token);
    if (!refused) return false;
    write_answer(std::move(*refused), res);
    res.set_header("Connection", "close");
    t_close_after_answer = true;
    return true;
  };
  // A client that sends "Expect: 100-continue" waits for this before sending its body: 100 lets it
  // go on, a refusal's status ends it. The pre-routing handler below covers requests without that
  // header.
  listener->http.set_expect_100_continue_handler(
      [checked](const httplib::Request& req, httplib::Response& res) { return checked(req, res) ? res.status : 100; });
  listener->http.set_pre_routing_handler([checked](const httplib::Request& req, httplib::Response& res) {
    return checked(req, res) ? httplib::Server::HandlerResponse::Handled : httplib::Server::HandlerResponse::Unhandled;
  });

  // A raw pointer, because the handlers are stored inside the listener: a shared_ptr captured
  // there would keep it alive for good.
  UiListener* raw = listener.get();
  const std::filesystem::path log_path = ui_log_path(db_path);
  std::shared_ptr<OnlineServices> online = state.online;
  auto handle = [raw, log_path, online](const httplib::Request& req, httplib::Response& res) {
    auto item = std::make_shared<PendingRequest>();
    item->request = to_ui_request(req);
    auto outcome = item->outcome.get_future();
    if (!raw->queue.push(item)) {
      res.status = 503;
      return;
    }
    UiOutcome o = outcome.get();
    switch (o.kind) {
      case UiOutcome::Kind::Answered: write_answer(std::move(o.answer), res); break;
      case UiOutcome::Kind::Slow:
        write_answer(run_slow_request(item->request, item->request.path, item->request.body, log_path, *online),
                     res);
        break;
      case UiOutcome::Kind::Unanswered: res.status = 500; break;
    }
  };
  // "." does not match line breaks in this regex syntax; this class matches any character, so such
  // paths get to the handler too.
  const std::string any = "[\\s\\S]*";
  listener->http.Get(any, handle).Post(any, handle).Put(any, handle).Patch(any, handle).Delete(any, handle).Options(
      any, handle);

  return state;
}

Result<ServerState> bind_server_state(const std::filesystem::path& db_path) {
  std::filesystem::path port_file = db_path;
  port_file.replace_filename("ui.port");
  std::optional<Result<ServerState>> state;
  if (auto kept = read_file(port_file)) {
    const auto port = parse_port(trim_unicode(*kept));
    if (port && *port != 0) {
      // Any failure here, such as a port now in use, leads to the fallback on a free port, whose
      // own error is the one returned.
      auto s = build_server_state(db_path, "127.0.0.1:" + std::to_string(*port));
      if (s) state = std::move(s);
    }
  }
  if (!state) state = build_server_state(db_path, "127.0.0.1:0");
  // Keeps the address the same over restarts. A failed write costs only that, so it is ignored.
  if (*state) (void)write_file_atomic(port_file, std::to_string((*state)->port));
  return std::move(*state);
}

// Each path sets the outcome once, since a connection thread is blocked on it; the returned error
// is only for the log.
Result<void> handle_ui_request(ServerState& state, PendingRequest& pending) {
  const UiRequest& r = pending.request;
  if (!is_valid_utf8(r.body)) {
    pending.outcome.set_value(UiOutcome{UiOutcome::Kind::Unanswered, {}});
    return fail(AppError{AppErrorKind::Io, "stream did not contain valid UTF-8", EILSEQ, Discipline::Moto});
  }
  if (is_slow_route(r.method, r.path)) {
    pending.outcome.set_value(UiOutcome{UiOutcome::Kind::Slow, {}});
    return {};
  }
  UiOutcome o{UiOutcome::Kind::Answered, {}};
  // An exception that got out would end the request thread and leave the client without an answer,
  // so it becomes an internal error answer.
  try {
    auto answer = state.router(state, r.method, r.path, r.query, r.body);
    o.answer = answer ? std::move(*answer) : error_response(answer.error());
  } catch (...) {
    o.answer = error_response(AppError::message("Errore interno: riprova."));
  }
  pending.outcome.set_value(std::move(o));
  return {};
}

// Gets no ServerState, because the request thread may be using the library at the same time.
UiAnswer run_slow_request(const UiRequest& request, std::string_view path, std::string_view body,
                          const std::filesystem::path& ui_log, OnlineServices& online) {
  if (request.method == "POST" && path == "/api/support") {
    auto answer = handle_support_request(body, ui_log, online.base_url);
    return answer ? json_ok(*answer) : error_response(answer.error());
  }
  if (request.method == "GET" && path == "/api/update") {
    return json_ok(update_info_json(check_for_update(online.update_cache, online.base_url)));
  }
  if (request.method == "GET" && path == "/api/online") {
    return json_ok(nlohmann::json{{"online", is_online(online.base_url)}});
  }
  return not_found_response();
}

// Owns the state for the whole run. The accept thread closes the queue once listening has ended,
// the loop then empties it, and the join waits for that thread before the listener can go.
void serve_ui_requests(ServerState state) {
  std::shared_ptr<UiListener> listener = state.listener;
  std::thread accept([listener] {
    listener->http.listen_after_bind();
    listener->queue.close();
  });
  while (auto item = listener->queue.pop()) {
    if (auto r = handle_ui_request(state, *item); !r) {
      std::fprintf(stderr, "errore: %s\n", describe_app_error(r.error()).c_str());
    }
  }
  accept.join();
}

Result<std::string> start_ui_server(const std::filesystem::path& db_path) {
  auto state = bind_server_state(db_path);
  if (!state) return fail(state.error());
  // Taken before the state is moved into the thread. The socket already listens after binding, so
  // a client that connects at once waits in the backlog until accepting starts.
  std::string address = "http://" + state->address + "/";
  std::thread(serve_ui_requests, std::move(*state)).detach();
  return address;
}

}  // namespace pellix
