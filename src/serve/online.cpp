/*
 * Talks to the web service for three independent purposes: forwarding a support request, looking
 * for a newer version and testing whether a host can be reached. Support requests go from the raw
 * body through handle_support_request to send_support_request, which turns each failure into a
 * text for the user. The update check reports failure as "no update" instead of an error, and
 * shares its result through UpdateCache. The reachability test makes no HTTP request; it resolves
 * the host and tries plain TCP connections.
 */
#include "serve/online.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "base/http.h"
#include "base/text.h"

namespace pellix {

namespace {

using nlohmann::json;

constexpr std::string_view kProgramVersionText = "0.5.1";
constexpr std::size_t kLogTailBytes = 32000;

// A body that is valid JSON but not an object, such as [], gives null for each key, so callers
// need no type check of their own.
json member_or_null(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? json(nullptr) : *it;
}

// A log that cannot be opened or read gives "", so the support request still goes out without it.
std::string log_tail(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  // Keeps the end of the log, where the latest lines are: of 40,000 bytes the first 8,000 go. The
  // cut counts bytes and may split a multi-byte character, hence the UTF-8 step after it.
  if (bytes.size() > kLogTailBytes) bytes.erase(0, bytes.size() - kLogTailBytes);
  return to_valid_utf8(bytes);
}

// Connects with a time limit; true on success.
bool connect_within(const addrinfo& ai, int timeout_ms) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can apply the time
  // limit; a blocking connect would wait for the system's own timeout.
  const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai.ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai.ai_addr, ai.ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    if (r == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // A socket also becomes writable when the connection fails, so only SO_ERROR equal to 0
      // proves success.
      ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

json update_info_json(const UpdateInfo& info) {
  json out = json::object();
  out["available"] = info.available;
  out["current"] = info.current;
  out["latest"] = info.latest ? json(*info.latest) : json(nullptr);
  out["url"] = info.url;
  return out;
}

// Splits at each dot and keeps empty pieces as 0, so positions stay aligned: "1..+2" gives {1, 0,
// 2} and "1.x" gives {1, 0}.
std::vector<std::uint64_t> parse_version_parts(std::string_view text) {
  std::vector<std::uint64_t> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    std::string_view piece = text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    std::uint64_t value = 0;
    if (piece.starts_with('+')) piece.remove_prefix(1);
    if (!piece.empty()) {
      // Parsed into a separate variable because from_chars stores the leading digits even when
      // text follows: "5b" sets v to 5 but must count as 0. A number too large for 64 bits also
      // stays 0.
      std::uint64_t v = 0;
      auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), v);
      if (ec == std::errc() && end == piece.data() + piece.size()) value = v;
    }
    out.push_back(value);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

bool is_newer_version(std::string_view latest, std::string_view current) {
  while (latest.starts_with('v')) latest.remove_prefix(1);
  const auto a = parse_version_parts(latest);
  const auto b = parse_version_parts(current);
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

Result<json> send_support_request(const SupportRequest& request, std::string_view base_url,
                                  std::chrono::milliseconds limit) {
  json payload = json::object();
  payload["email"] = request.email;
  payload["lang"] = request.lang;
  payload["log"] = request.log;
  payload["message"] = request.message;
  payload["os"] = request.os;
  payload["version"] = request.version;

  HttpRequest req;
  req.url = std::string(base_url) + "/api/v1/support";
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  // By default dump throws on invalid UTF-8; the replace handler substitutes the bad bytes, so odd
  // text cannot stop the request.
  req.body = payload.dump(-1, ' ', false, json::error_handler_t::replace);
  req.total_limit = limit;
  req.max_redirects = 5;
  req.redirect_same_scheme = true;
  auto answer = http_request(req);
  if (!answer) return fail(AppError::message("Server non raggiungibile. Controlla la connessione."));
  json parsed = json::parse(answer->body, nullptr, false);
  // The status is tested before the parse result, so an error page that is not JSON gives the
  // refusal text and not the unreadable-answer one.
  if (answer->status >= 400) {
    if (!parsed.is_discarded() && parsed.is_object()) {
      if (auto it = parsed.find("error"); it != parsed.end() && it->is_string()) {
        return fail(AppError::message(it->get<std::string>()));
      }
    }
    return fail(AppError::message("Il server ha rifiutato la richiesta."));
  }
  if (parsed.is_discarded()) return fail(AppError::message("Risposta del server illeggibile."));
  return parsed;
}

Result<json> handle_support_request(std::string_view body, const std::filesystem::path& ui_log,
                                    std::string_view base_url, std::chrono::milliseconds limit) {
  json parsed = json::parse(body, nullptr, false);
  if (parsed.is_discarded()) return fail(AppError::message("Richiesta non valida."));
  SupportRequest request;
  request.email = member_or_null(parsed, "email");
  request.lang = member_or_null(parsed, "lang");
  request.message = member_or_null(parsed, "message");
  const json include = member_or_null(parsed, "include_log");
  // The log is attached only for a JSON true; "true" as a string, 1 or a missing key leaves it
  // empty.
  if (include.is_boolean() && include.get<bool>()) request.log = log_tail(ui_log);
  request.os = kPlatformText;
  request.version = kProgramVersionText;
  return send_support_request(request, base_url, limit);
}

UpdateInfo check_for_update(UpdateCache& cache, std::string_view base_url, std::chrono::milliseconds limit) {
  // Held during the request too: concurrent callers wait and then find the stored answer. After a
  // failure nothing is stored, so the next caller asks again.
  std::lock_guard lock(cache.mutex);
  if (cache.info) return *cache.info;

  HttpRequest req;
  req.url = std::string(base_url) + "/api/v1/latest";
  req.total_limit = limit;
  req.max_redirects = 5;
  req.redirect_same_scheme = true;
  auto answer = http_request(req);
  bool answered = false;
  json parsed;
  if (answer && answer->status < 400) {
    parsed = json::parse(answer->body, nullptr, false);
    answered = !parsed.is_discarded();
  }

  UpdateInfo info;
  info.current = kProgramVersionText;
  info.url = std::string(base_url) + "/scarica";
  if (answered && parsed.is_object()) {
    if (auto it = parsed.find("version"); it != parsed.end() && it->is_string()) info.latest = it->get<std::string>();
  }
  info.available = info.latest && is_newer_version(*info.latest, info.current);
  // Any JSON answer is kept, even one without a version; it then reports no update until the
  // program ends.
  if (answered) cache.info = info;
  return info;
}

bool is_online(std::string_view address) {
  if (std::getenv("PELLIX_FORCE_OFFLINE") != nullptr) return false;
  std::string_view scheme;
  std::string_view rest = address;
  if (const std::size_t at = address.find("://"); at != std::string_view::npos) {
    scheme = address.substr(0, at);
    rest = address.substr(at + 3);
  }
  // Drops the path; without a slash, find gives npos and the whole rest stays.
  rest = rest.substr(0, rest.find('/'));
  std::string host, port;
  if (const std::size_t colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = std::string(rest.substr(0, colon));
    port = std::string(rest.substr(colon + 1));
  } else {
    host = std::string(rest);
    port = scheme == "http" ? "80" : "443";
  }
  // getaddrinfo expects an IPv6 address without the brackets that set it apart from the port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return false;
  bool ok = false;
  // Stops at the first address that connects. The limit applies per address, so three silent ones
  // take about 9 s.
  for (addrinfo* ai = found; ai != nullptr && !ok; ai = ai->ai_next) ok = connect_within(*ai, 3000);
  ::freeaddrinfo(found);
  return ok;
}

}  // namespace pellix
