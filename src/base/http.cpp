/*
 * Runs HTTP exchanges on libcurl and sorts their failures by whether the final answer's headers
 * had arrived. prepare turns a request into an Exchange, which the libcurl callbacks use as their
 * shared state while curl_easy_perform runs. header_cb finds the final answer among interim and
 * redirect answers, write_cb hands on the body, and progress_cb watches for stalls. http_request
 * collects the body, http_stream passes it on in pieces, and http_stream_lines cuts those pieces
 * into lines.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>

#include <cctype>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/process.h"
#include "base/text.h"

namespace pellix {

namespace {

// Both steps change state of the whole process. prepare and is_loopback_url each call this first,
// since either may be the first use of libcurl.
void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    ignore_sigpipe();
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

// Judges the host by its text alone, without a name lookup. Brackets, zone and trailing dots are
// removed first, so "[::1%lo]" is tested as "::1".
bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (const auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);  // IPv6 zone
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (iequals_ascii(host, "localhost")) return true;
  // ".localhost" has 10 characters; a longer host has at least one more in front of it.
  if (host.size() > 10 && iequals_ascii(std::string_view(host).substr(host.size() - 10), ".localhost")) return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// One exchange: the handle, its settings and what the callbacks saw.
struct Exchange {
  std::unique_ptr<CURL, CurlDeleter> curl;
  // libcurl does not copy the header list, so it has to live until the transfer is over.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char errbuf[CURL_ERROR_SIZE] = {};
  int max_redirects = 0;
  bool fail_on_error = false;
  long current_status = 0;
  bool has_location = false;
  // Set at the end of the final headers or by the first body byte; error_of uses it to tell a
  // Request failure from a Body failure.
  bool final_headers = false;
  bool stopped = false;
  // Both callbacks are borrowed from the caller of http_stream and are used only while that call
  // runs.
  const HttpStatusFn* on_status = nullptr;
  const HttpChunkFn* on_piece = nullptr;
  // When set, write_cb appends the body here and does not consult on_piece.
  std::string* buffer = nullptr;
  std::chrono::milliseconds stall_limit{0};
  std::chrono::steady_clock::time_point last_activity = std::chrono::steady_clock::now();
  curl_off_t last_moved = 0;
  bool stalled = false;
};

// libcurl calls this regularly, also while nothing arrives; a non-zero return aborts the transfer.
int progress_cb(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
  (void)dltotal;
  (void)ultotal;
  auto* ex = static_cast<Exchange*>(user);
  const auto now = std::chrono::steady_clock::now();
  // Bytes in both directions count, so a slow upload is not a stall. Testing for a difference, not
  // for growth, also takes counters that start again as activity.
  if (dlnow + ulnow != ex->last_moved) {
    ex->last_moved = dlnow + ulnow;
    ex->last_activity = now;
    return 0;
  }
  if (now - ex->last_activity >= ex->stall_limit) {
    ex->stalled = true;
    return 1;
  }
  return 0;
}

// Receives one header line per call, for each answer in a redirect chain. A status line resets the
// state, so at the blank line the fields describe the answer that has just ended.
std::size_t header_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    ex->current_status = 0;
    ex->has_location = false;
    const auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      // Reads the digits after the first space: "HTTP/1.1 206 Partial Content" gives 206, and
      // "HTTP/2 200" gives 200.
      for (std::size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      ex->current_status = code;
    }
  } else if (line.size() > 9 && iequals_ascii(line.substr(0, 9), "location:")) {
    ex->has_location = true;
  } else if (line == "\r\n" || line == "\n") {
    const bool interim = ex->current_status / 100 == 1;
    // A 3xx answer without a Location header, such as a 304, leads nowhere and is therefore final.
    const bool followed = ex->max_redirects > 0 && ex->current_status / 100 == 3 && ex->has_location;
    if (!interim && !followed && !ex->final_headers) {
      ex->final_headers = true;
      if (ex->fail_on_error && ex->current_status >= 400) return len;  // libcurl fails the exchange
      if (ex->on_status && *ex->on_status && !(*ex->on_status)(ex->current_status)) {
        ex->stopped = true;
        // Taking fewer bytes than offered makes libcurl end with CURLE_WRITE_ERROR; the stopped
        // flag tells http_stream that this was asked for.
        return 0;
      }
    }
  }
  return len;
}

std::size_t write_cb(char* data, std::size_t size, std::size_t n, void* user) {
  auto* ex = static_cast<Exchange*>(user);
  const std::size_t len = size * n;
  ex->final_headers = true;
  if (ex->buffer) {
    ex->buffer->append(data, len);
    return len;
  }
  if (ex->on_piece && *ex->on_piece && !(*ex->on_piece)(std::string_view(data, len))) {
    ex->stopped = true;
    return 0;
  }
  return len;
}

// Applies the settings common to both kinds of exchange; the caller then sets the body target and
// performs it. The request must outlive the transfer, because its body is not copied.
HttpResult<std::unique_ptr<Exchange>> prepare(const HttpRequest& r) {
  init_curl_once();
  // libcurl keeps raw pointers to this object and its error buffer, so it lives on the heap, where
  // its address stays the same when ownership moves.
  auto ex = std::make_unique<Exchange>();
  ex->curl.reset(curl_easy_init());
  if (!ex->curl) return std::unexpected(HttpError{HttpFailure::Request, "libcurl could not be initialised"});
  CURL* c = ex->curl.get();
  curl_easy_setopt(c, CURLOPT_URL, r.url.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, ex->errbuf);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // "://" at position 5 means a five-letter scheme, and with h in either case as its first letter
  // that is https among the two allowed schemes.
  const bool https_only = r.url.size() >= 8 && (r.url[0] | 0x20) == 'h' && r.url.find("://") == 5;
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   !r.redirect_same_scheme ? "http,https" : (https_only ? "https" : "http"));
  // Otherwise header_cb would take a proxy's answer to CONNECT for the final answer.
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // An empty proxy string also overrides the proxy variables of the environment.
  if (is_loopback_url(r.url)) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (r.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, static_cast<long>(r.max_redirects));
  }
  ex->max_redirects = r.max_redirects;
  if (r.total_limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(r.total_limit.count()));
  if (r.connect_limit.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(r.connect_limit.count()));
  }
  if (r.stall_limit.count() > 0) {
    ex->stall_limit = r.stall_limit;
    // Progress calls are off by default; without this progress_cb would not run.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, progress_cb);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, ex.get());
  }
  if (r.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
    // The explicit size lets the body contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
  } else if (r.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }
  curl_slist* list = nullptr;
  for (const auto& [name, value] : r.headers) {
    const std::string line = name + ": " + value;
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) {
      // A failed append leaves the old list in place, and it is not yet owned by the Exchange.
      curl_slist_free_all(list);
      return std::unexpected(HttpError{HttpFailure::Request, "out of memory"});
    }
    list = next;
  }
  if (r.method == "POST") list = curl_slist_append(list, "Expect:");  // no 100-continue round trip
  ex->headers.reset(list);
  if (list) curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header_cb);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, ex.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write_cb);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, ex.get());
  return ex;
}

HttpError error_of(const Exchange& ex, CURLcode code) {
  std::string text = ex.stalled  ? fmt::format("no data received for {} ms", ex.stall_limit.count())
                     : ex.errbuf[0] ? std::string(ex.errbuf)
                                    : std::string(curl_easy_strerror(code));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // The two codes are named because they are Request failures even if headers were complete: for a
  // 404 in http_stream, header_cb has already set final_headers.
  const bool before = code == CURLE_TOO_MANY_REDIRECTS || code == CURLE_HTTP_RETURNED_ERROR || !ex.final_headers;
  return HttpError{before ? HttpFailure::Request : HttpFailure::Body, std::move(text)};
}

long status_of(const Exchange& ex) {
  long status = 0;
  curl_easy_getinfo(ex.curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

}  // namespace

// Lets libcurl's own URL parser find the host, so user names, ports and paths cannot be mistaken
// for it. A URL that does not parse gives false.
bool is_loopback_url(std::string_view url) {
  init_curl_once();
  CURLU* u = curl_url();
  if (!u) return false;
  bool loopback = false;
  const std::string text(url);
  if (curl_url_set(u, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host) {
      loopback = is_loopback_host(host);
      curl_free(host);
    }
  }
  curl_url_cleanup(u);
  return loopback;
}

HttpResult<HttpResponse> http_request(const HttpRequest& request) {
  auto ex = prepare(request);
  if (!ex) return std::unexpected(ex.error());
  HttpResponse response;
  (*ex)->buffer = &response.body;
  const CURLcode code = curl_easy_perform((*ex)->curl.get());
  if (code != CURLE_OK) return std::unexpected(error_of(**ex, code));
  response.status = status_of(**ex);
  return response;
}

HttpResult<HttpStreamEnd> http_stream(const HttpRequest& request, const HttpStatusFn& on_status,
                                      const HttpChunkFn& on_piece) {
  auto ex = prepare(request);
  if (!ex) return std::unexpected(ex.error());
  Exchange& e = **ex;
  // This option and fail_on_error belong together: libcurl fails the exchange, and header_cb keeps
  // the status from on_status.
  curl_easy_setopt(e.curl.get(), CURLOPT_FAILONERROR, 1L);
  e.fail_on_error = true;
  e.on_status = &on_status;
  e.on_piece = &on_piece;
  const CURLcode code = curl_easy_perform(e.curl.get());
  if (code != CURLE_OK && !(e.stopped && code == CURLE_WRITE_ERROR)) return std::unexpected(error_of(e, code));
  HttpStreamEnd end;
  end.status = status_of(e);
  end.stopped = e.stopped;
  // Covers a transfer that succeeded although neither the end of the final headers nor a body byte
  // was seen, so on_status has not run yet.
  if (!e.stopped && !e.final_headers && on_status && !on_status(end.status)) end.stopped = true;
  return end;
}

HttpResult<HttpStreamEnd> http_stream_lines(const HttpRequest& request, const HttpLineFn& on_line) {
  // Holds the start of a line whose end has not arrived. The pieces "da" and "ta\r\nx" deliver
  // "data", and "x" waits here for the next piece or the end.
  std::string pending;
  auto deliver = [&](std::string_view line) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    return on_line(line);
  };
  const HttpChunkFn on_piece = [&](std::string_view piece) {
    while (!piece.empty()) {
      const auto nl = piece.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(piece);
        return true;
      }
      bool go;
      // A line that lies whole in one piece is passed on without a copy.
      if (pending.empty()) {
        go = deliver(piece.substr(0, nl));
      } else {
        pending.append(piece.substr(0, nl));
        go = deliver(pending);
        pending.clear();
      }
      if (!go) return false;
      piece.remove_prefix(nl + 1);
    }
    return true;
  };
  auto end = http_stream(request, {}, on_piece);
  // After a failure or a stop the unfinished line is dropped, since it may be cut short.
  if (end && !end->stopped && !pending.empty() && !deliver(pending)) end->stopped = true;
  return end;
}

HttpRequest download_request(std::string url, std::uint64_t resume_from, const DownloadLimits& limits) {
  HttpRequest r;
  r.url = std::move(url);
  r.connect_limit = limits.connect;
  r.stall_limit = limits.stall;
  r.max_redirects = limits.max_redirects;
  // Ranges count from 0, so the number of bytes already held is also the first one missing: with
  // 100 bytes held, "bytes=100-" continues at the 101st.
  if (resume_from > 0) r.headers.emplace_back("Range", fmt::format("bytes={}-", resume_from));
  return r;
}

}  // namespace pellix
