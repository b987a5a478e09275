/*
 * Sends HTTP requests in two ways and collects what comes back. http_request runs one blocking
 * libcurl transfer, whose callbacks fill an HttpReply while it runs. RawConnection writes the
 * caller's bytes to a socket unchanged and gathers the answer as plain text, which raw_status and
 * raw_body then pick apart. A failed connect leaves fd_ at -1, which turns later sends and reads
 * into no-ops.
 */
#include "support/http_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>

#include <mutex>

#include "base/text.h"

namespace pellix::test {

namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  // libcurl aborts the transfer if a callback returns anything but the number of bytes it was
  // handed.
  return size * n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t n, void* out) {
  std::string_view line(data, size * n);
  auto* headers = static_cast<HttpReply*>(out);
  if (line.starts_with("HTTP/")) {
    headers->headers.clear();  // a new answer (after an interim one)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.remove_suffix(1);
    headers->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequals_ascii(n, name)) return v;
  }
  return std::nullopt;
}

HttpReply http_request(std::string_view method, const std::string& url, const std::vector<std::string>& headers,
                       const std::string& body) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  bool has_expect = false;
  for (const std::string& h : headers) {
    list = curl_slist_append(list, h.c_str());
    has_expect = has_expect || iequals_ascii(std::string_view(h).substr(0, 7), "expect:");
  }
  // An empty "Expect:" stops libcurl from adding its own, which could hold back a larger body
  // while it waits for an interim answer.
  if (!has_expect) list = curl_slist_append(list, "Expect:");
  const std::string m(method);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  if (m == "HEAD") {
    // A HEAD answer has no body even when it states a length. Setting only the method name would
    // leave libcurl waiting for one.
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (m != "GET" || !body.empty()) {
    // Setting a body below makes libcurl choose POST, and this name overrides it. A PUT with a
    // body stays PUT, and so does a GET with one.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!body.empty() || m == "POST") {
    // libcurl keeps only the pointer, so the body must outlive the transfer. The explicit size
    // lets zero bytes through.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  const CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  } else {
    reply.error = curl_easy_strerror(rc);
  }
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

RawConnection::RawConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

void RawConnection::send(std::string_view bytes) {
  while (fd_ >= 0 && !bytes.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string RawConnection::read_for(std::chrono::milliseconds wait, std::string_view until) {
  std::string out;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (fd_ >= 0) {
    // Recomputed from a fixed deadline on each pass, so a peer that trickles bytes cannot stretch
    // the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Searches all the text so far, because the marker may be split over two reads. Bytes that
    // arrived after it are returned too.
    if (!until.empty() && out.find(until) != std::string::npos) break;
  }
  return out;
}

std::string RawConnection::read_to_close(std::chrono::milliseconds wait) { return read_for(wait); }

std::string raw_exchange(std::uint16_t port, std::string_view request) {
  RawConnection c(port);
  c.send(request);
  return c.read_to_close(std::chrono::seconds(5));
}

int raw_status(std::string_view answer) {
  // In "HTTP/1.1 200" the code sits at offsets 9 to 11, hence the minimum of 12 characters.
  if (!answer.starts_with("HTTP/1.") || answer.size() < 12) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

std::string raw_body(std::string_view answer) {
  const std::size_t blank = answer.find("\r\n\r\n");
  return blank == std::string_view::npos ? std::string() : std::string(answer.substr(blank + 4));
}

}  // namespace pellix::test
