// A raw TCP client for tests of our own servers: sends bytes (in pieces, with
// pauses) and reports everything that came back and how the connection ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::test {

struct RawEnd {
  enum Kind { Closed, Reset, TimedOut } kind = TimedOut;
  std::string bytes;
  std::chrono::milliseconds elapsed{0};
};

class RawSocket {
 public:
  RawSocket(std::string_view ipv4, std::uint16_t port);
  ~RawSocket();
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  bool connected() const { return fd_ >= 0; }
  // False when the peer is gone.
  bool send(std::string_view bytes);
  // Reads until the peer closes or resets, or the wait runs out.
  RawEnd read_to_end(std::chrono::milliseconds wait);
  void close();

 private:
  int fd_ = -1;
  std::chrono::steady_clock::time_point opened_;
};

// One request on a new connection; the answer until the server closes.
RawEnd raw_gallery_request(std::string_view ipv4, std::uint16_t port, std::string_view request,
                           std::chrono::milliseconds wait = std::chrono::milliseconds(10'000));

// The answer's head (before the blank line) and its body with any chunked
// transfer coding removed.
struct ParsedAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
};
ParsedAnswer parse_answer(std::string_view bytes);

// The number of sockets this process holds open. (SQLite may keep a closed
// connection's file descriptor until another connection drops its locks, so
// files are not counted.)
std::size_t open_socket_count();

}  // namespace pellix::test
