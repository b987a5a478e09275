/*
 * Opens one TCP connection, writes request bytes as given and collects whatever comes back with
 * the way the connection ended. raw_gallery_request chains these steps, and parse_answer splits
 * the collected bytes into status, headers and body. A descriptor of -1 marks a socket that never
 * connected or is already closed.
 */
#include "support/raw_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

namespace pellix::test {

RawSocket::RawSocket(std::string_view ipv4, std::uint16_t port) : opened_(std::chrono::steady_clock::now()) {
  // SOCK_CLOEXEC keeps the descriptor out of programs that a test starts with exec.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(ipv4).c_str(), &a.sin_addr);
  // Without Nagle's delay, small pieces sent one after another are not held back to be merged.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) close();
}

RawSocket::~RawSocket() { close(); }

void RawSocket::close() {
  // Resetting fd_ makes a second close, such as the destructor's, do nothing.
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawSocket::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, so the loop drops what went out and repeats.
    // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would end
    // the test process.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

RawEnd RawSocket::read_to_end(std::chrono::milliseconds wait) {
  RawEnd end;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buf[65536];
  for (;;) {
    // The remaining time is recomputed on each pass, so bytes that trickle in cannot extend the
    // wait. It is cut to whole milliseconds: with 0.4 ms left the read counts as timed out.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      end.kind = RawEnd::TimedOut;
      break;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      end.bytes.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Bytes received before a reset stay in end.bytes. A receive error other than ECONNRESET is
    // reported as Closed.
    end.kind = n == 0 ? RawEnd::Closed : (errno == ECONNRESET ? RawEnd::Reset : RawEnd::Closed);
    break;
  }
  // Counted from the constructor, before connecting, not from the start of this call.
  end.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - opened_);
  return end;
}

RawEnd raw_gallery_request(std::string_view ipv4, std::uint16_t port, std::string_view request,
                           std::chrono::milliseconds wait) {
  RawSocket s(ipv4, port);
  // A connection that could not be made is reported as Reset with no bytes.
  if (!s.connected()) return {RawEnd::Reset, {}, {}};
  // The result is not checked: an answer sent before the peer stopped reading is still collected.
  s.send(request);
  return s.read_to_end(wait);
}

ParsedAnswer parse_answer(std::string_view bytes) {
  ParsedAnswer a;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string_view::npos) return a;
  std::string_view head = bytes.substr(0, end);
  std::string_view rest = bytes.substr(end + 4);
  const std::size_t first = head.find("\r\n");
  const std::string_view status_line = head.substr(0, first);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, hence at least 12
  // characters. A shorter line leaves status at 0.
  if (status_line.size() >= 12) a.status = std::stoi(std::string(status_line.substr(9, 3)));
  head = first == std::string_view::npos ? std::string_view{} : head.substr(first + 2);
  while (!head.empty()) {
    const std::size_t eol = head.find("\r\n");
    const std::string_view line = head.substr(0, eol);
    const std::size_t colon = line.find(": ");
    a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    // The last header has no line end, because head was cut just before the blank line.
    if (eol == std::string_view::npos) break;
    head.remove_prefix(eol + 2);
  }
  for (const auto& [n, v] : a.headers)
    if (n == "Transfer-Encoding" && v == "chunked") a.chunked = true;
  if (!a.chunked) {
    a.body = std::string(rest);
    return a;
  }
  while (!rest.empty()) {
    const std::size_t eol = rest.find("\r\n");
    // Chunk sizes are hexadecimal: "1a" means 26 bytes. Size 0 ends the body.
    const std::size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
    rest.remove_prefix(eol + 2);
    if (size == 0) break;
    a.body.append(rest.substr(0, size));
    // The extra 2 skips the line end after the chunk's data.
    rest.remove_prefix(size + 2);
  }
  return a;
}

std::size_t open_socket_count() {
  std::size_t n = 0;
  std::error_code ec;
  // Each entry is a link whose target reads like "socket:[12345]" for a socket. If the folder
  // cannot be opened, ec is set, the loop has no entries and the count is 0.
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

}  // namespace pellix::test
