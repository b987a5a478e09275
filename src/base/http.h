// Outgoing HTTP on libcurl: one easy handle per call, nothing shared.
//
// Every call:
// - checks server certificates and takes proxies from the usual environment
//   variables (http_proxy, HTTPS_PROXY, ALL_PROXY, NO_PROXY) as libcurl does
//   by default, except that a request to a loopback host (localhost,
//   *.localhost, 127.0.0.0/8, ::1) never goes through a proxy: the local
//   model server gets keys and photos, which must not leave the computer;
// - runs with CURLOPT_NOSIGNAL and SIGPIPE ignored, so it is safe on any
//   thread; libcurl is initialised once, on first use;
// - speaks only http and https, redirects included.
//
// Failures come in two classes, by when they happen:
// - Request: before the final answer's headers are complete (no connection,
//   name or certificate failure, a time limit, too many redirects, and in
//   http_stream an answer status of 400 or above);
// - Body: after them (connection cut, a time limit or a stall while the body
//   is read).
//
// Threading: every function may run on any number of threads at once; the
// callbacks run on the calling thread, inside the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pellix {

enum class HttpFailure {
  Request,  // nothing usable arrived: the final headers were never complete
  Body,     // the headers came, reading the body failed
};

struct HttpError {
  HttpFailure stage = HttpFailure::Request;
  // libcurl's text for the failure, e.g. "Failed to connect to 127.0.0.1
  // port 9: Connection refused" or "The requested URL returned error: 404".
  std::string text;
};

template <class T>
using HttpResult = std::expected<T, HttpError>;

struct HttpRequest {
  std::string url;
  std::string method = "GET";  // "GET" or "POST"
  // Extra request headers, e.g. {"Authorization", "Bearer KEY"},
  // {"Content-Type", "application/json"}, {"Range", "bytes=100-"}.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // the POST body, sent as given
  // Limit on the whole exchange, body included; 0 for none.
  std::chrono::milliseconds total_limit{0};
  // Limit on setting up the connection; 0 for libcurl's (300 s, and never
  // beyond total_limit).
  std::chrono::milliseconds connect_limit{0};
  // Fails the exchange when no byte moves for this long, while waiting for
  // the answer or reading it; 0 for none. Checked about once a second while
  // nothing arrives, so it may be passed by up to a second.
  std::chrono::milliseconds stall_limit{0};
  // Redirects followed at most (http and https only); 0 follows none.
  int max_redirects = 0;
  // Redirects may lead only to the scheme of `url` (http or https).
  bool redirect_same_scheme = false;
};

struct HttpResponse {
  long status = 0;   // the final answer's status
  std::string body;  // the whole body, also for a status of 400 or above
};

// Sends the request and reads the whole answer. An answer of any status is a
// success: callers decide what 400 and above mean (the body is kept).
HttpResult<HttpResponse> http_request(const HttpRequest& request);

struct HttpStreamEnd {
  long status = 0;       // the final answer's status (below 400)
  bool stopped = false;  // a callback asked to stop before the body ended
};

// Called once the final answer's headers are complete, with its status
// (always below 400), before any body byte. Return false to stop.
using HttpStatusFn = std::function<bool(long status)>;
// Called with each piece of the body as it arrives. Return false to stop.
using HttpChunkFn = std::function<bool(std::string_view piece)>;
// Called with each line of the body, without its "\n" and a "\r" before it;
// a last line without "\n" is passed too when the body ends. Return false
// to stop.
using HttpLineFn = std::function<bool(std::string_view line)>;

// Sends the request and hands the body over piece by piece, never holding it.
// An answer status of 400 or above is a Request failure and its body is not
// read. A stop asked by a callback is no failure: the connection is dropped
// and the answer has `stopped` set. A callback that needs to fail keeps its
// own error and returns false.
HttpResult<HttpStreamEnd> http_stream(const HttpRequest& request, const HttpStatusFn& on_status,
                                      const HttpChunkFn& on_piece);

// http_stream with the body cut into lines (for server-sent events).
HttpResult<HttpStreamEnd> http_stream_lines(const HttpRequest& request, const HttpLineFn& on_line);

// Limits of a file download.
struct DownloadLimits {
  std::chrono::milliseconds connect{std::chrono::seconds(20)};
  std::chrono::milliseconds stall{std::chrono::seconds(60)};  // no byte for this long
  int max_redirects = 5;
};

// A GET of url with the download limits and no overall limit; from a
// resume_from above 0 on it asks only for the rest ("Range: bytes=N-").
// Pass it to http_stream; the status handed to on_status is the final one
// after redirects (206 when the range was honoured).
HttpRequest download_request(std::string url, std::uint64_t resume_from = 0, const DownloadLimits& limits = {});

// Whether the URL's host is a loopback name or address.
bool is_loopback_url(std::string_view url);

}  // namespace pellix
