// HTTP clients for tests on loopback: a libcurl client for ordinary requests
// and a raw-socket connection for requests a library would not send (no Host
// header, interim answers, bodies that are not UTF-8).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::test {

struct HttpReply {
  long status = 0;  // 0 when the request failed
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string error;  // libcurl's text when status is 0

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// One request with libcurl. `headers` are "Name: value" lines; "Name:" removes
// a header curl would add. No "Expect: 100-continue" unless given.
HttpReply http_request(std::string_view method, const std::string& url, const std::vector<std::string>& headers = {},
                       const std::string& body = {});

// A raw TCP connection to 127.0.0.1.
class RawConnection {
 public:
  explicit RawConnection(std::uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  void send(std::string_view bytes);
  // What arrives within the wait (stops early once `until` has been seen).
  std::string read_for(std::chrono::milliseconds wait, std::string_view until = {});
  // Everything until the peer closes or the wait runs out.
  std::string read_to_close(std::chrono::milliseconds wait);

 private:
  int fd_ = -1;
};

// Sends the bytes on a new connection and answers all that comes back until
// the server closes it (or 5 s pass).
std::string raw_exchange(std::uint16_t port, std::string_view request);

// The status code of the first status line in raw answer text (0 if none).
int raw_status(std::string_view answer);

// The body of a raw answer: the text after the first blank line.
std::string raw_body(std::string_view answer);

}  // namespace pellix::test
