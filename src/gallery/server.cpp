/*
 * Turns one accepted socket into one answer: the accept loop counts the connection and hands it to
 * a detached thread, which reads the head, takes the target from the request line, routes it under
 * the library mutex, then sends the bytes and closes. Route functions return an empty optional
 * both for an unknown path and for a failed library call, and the connection code turns either
 * into the same 404. The mutex covers routing alone, so a slow phone does not hold up the library.
 * The connection count goes up in the accept loop and down when the thread ends.
 */
#include "gallery/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "base/text.h"
#include "gallery/page.h"
#include "gallery/watermark.h"
#include "library/events.h"
#include "library/number_rules.h"
#include "library/photos.h"
#include "library/riders.h"
#include "library/settings.h"
#include "library/snapshot.h"

namespace pellix {

namespace {

constexpr std::size_t kReadPiece = 1024;
// Tested after a piece is appended, so a head that ends within its last piece can reach 8192 +
// 1024 = 9216 bytes and still be accepted.
constexpr std::size_t kMaxHead = 8192;
constexpr std::size_t kChunkedFrom = 32768;
constexpr std::size_t kChunkSize = 16384;
// Leaves room for a UUID with its dashes, 36 characters.
constexpr std::size_t kMaxImageId = 64;
constexpr std::string_view kServerName = "Pellix";

// Setting bit 0x20 folds upper case onto lower case, so one range test covers both: 'A' (0x41)
// becomes 'a' (0x61).
bool is_token_char(char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// The day and month names come from fixed tables, since HTTP dates are in English whatever the
// locale.
std::string http_date() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string_view reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    default: return "Unknown";
  }
}

// Returns -1 for a character that is not a hex digit, so callers can use it as a test as well as a
// conversion.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The id is taken from the path without percent-decoding, so a slash, a dot or a percent sign is
// refused before any lookup.
bool is_image_id(std::string_view id) {
  if (id.size() > kMaxImageId) return false;
  for (char c : id)
    if (hex_value(c) < 0 && c != '-') return false;
  return true;
}

// With the replace handler, invalid UTF-8 in stored text becomes a replacement character; the
// default handler would throw on the connection thread.
std::string dump_compact(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

nlohmann::json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// The count rows decide which groups appear and in what order. Riders and covers are joined to
// them by grouping key, and a group missing from either still appears, with null in those fields.
std::optional<GalleryAnswer> groups_answer(Library& lib, std::string_view event_id) {
  auto riders = load_riders(lib, event_id);
  if (!riders) return std::nullopt;
  auto covers = pick_rider_covers(lib, event_id);
  if (!covers) return std::nullopt;
  auto counts = count_rider_photos(lib, event_id);
  if (!counts) return std::nullopt;
  nlohmann::json groups = nlohmann::json::array();
  for (const auto& row : *counts) {
    nlohmann::json g = nlohmann::json::object();
    const auto rider = riders->find(row.grouping_key);
    const auto cover = covers->find(row.grouping_key);
    const bool has_rider = rider != riders->end();
    g["class"] = has_rider ? optional_text(rider->second.rider_class) : nlohmann::json(nullptr);
    g["cover"] = cover != covers->end() ? nlohmann::json(cover->second) : nlohmann::json(nullptr);
    // An empty stored name is sent as null, so the page has one case for an unnamed rider.
    g["name"] = has_rider && !rider->second.name.empty() ? nlohmann::json(rider->second.name) : nlohmann::json(nullptr);
    g["number"] = row.display_number;
    g["photos"] = row.photo_count;
    g["team"] = has_rider ? optional_text(rider->second.team) : nlohmann::json(nullptr);
    groups.push_back(std::move(g));
  }
  auto name = get_event_name(lib, event_id);
  if (!name) return std::nullopt;
  auto studio = load_studio_profile(lib);
  if (!studio) return std::nullopt;
  nlohmann::json out = nlohmann::json::object();
  out["event"] = name->value_or("");
  out["groups"] = std::move(groups);
  out["studio"] = studio_profile_json(*studio);
  return gallery_json_response(out);
}

// A query without a number looks up the empty string. The decoded number is sent back beside the
// ids, so the reply says which request it belongs to.
std::optional<GalleryAnswer> photos_answer(Library& lib, std::string_view event_id, std::string_view query) {
  const std::string number = gallery_query_param(query, "number");
  auto collapse = get_collapse_flag(lib, event_id);
  if (!collapse) return std::nullopt;
  auto photos = list_rider_photos(lib, event_id, number, *collapse);
  if (!photos) return std::nullopt;
  nlohmann::json ids = nlohmann::json::array();
  for (const auto& p : *photos) ids.push_back(p.asset_id);
  nlohmann::json out = nlohmann::json::object();
  out["number"] = number;
  out["photos"] = std::move(ids);
  return gallery_json_response(out);
}

// The cheap checks come before rendering: the id's shape, at least one confirmed number, then
// visibility in this share's event. Without the last one, an id from another event in the same
// library would be served.
std::optional<GalleryAnswer> image_answer(Library& lib, std::string_view event_id,
                                          const std::optional<std::string>& watermark, std::string_view id,
                                          std::string_view query) {
  if (!is_image_id(id)) return std::nullopt;
  auto numbers = list_confirmed_numbers(lib, id);
  if (!numbers || numbers->empty()) return std::nullopt;
  auto visible = is_asset_visible_in_event(lib, event_id, id);
  if (!visible || !*visible) return std::nullopt;
  // Any value other than thumb, including none, gets the 1600 size.
  const std::uint32_t size = gallery_query_param(query, "s") == "thumb" ? 480 : 1600;
  auto path = render_gallery_image(lib, id, size, watermark);
  if (!path) return std::nullopt;
  auto bytes = read_file(*path);
  if (!bytes) return std::nullopt;
  GalleryAnswer a;
  // Images may be reused by the phone for 300 seconds, unlike the page and JSON answers, which are
  // marked no-store.
  a.headers = {gallery_header("Content-Type", "image/jpeg"), gallery_header("Cache-Control", "private, max-age=300")};
  a.body = std::move(*bytes);
  return a;
}

// Fills the prefix into the page in one pass. The search runs over the template and never over the
// output, so inserted text is not scanned again.
GalleryAnswer page_answer(std::string_view prefix) {
  GalleryAnswer a;
  // The policy starts from 'none' and opens just what the page needs: inline style and script, and
  // images and requests from its own origin. A page that loads anything from elsewhere needs a
  // change here too.
  a.headers = {gallery_header("Content-Type", "text/html; charset=utf-8"), gallery_header("Cache-Control", "no-store"),
               gallery_header("Content-Security-Policy",
                              "default-src 'none'; img-src 'self'; style-src 'unsafe-inline'; "
                              "script-src 'unsafe-inline'; connect-src 'self'")};
  std::string body;
  // A 35-character prefix in place of the 8-character placeholder adds 27 characters, so 256 spare
  // bytes cover nine replacements without reallocating.
  body.reserve(GalleryPage.size() + 256);
  constexpr std::string_view kPlaceholder = "__BASE__";
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = GalleryPage.find(kPlaceholder, from);
    if (at == std::string_view::npos) break;
    body.append(GalleryPage.substr(from, at - from));
    body.append(prefix);
    from = at + kPlaceholder.size();
  }
  body.append(GalleryPage.substr(from));
  a.body = std::move(body);
  return a;
}

// Milliseconds left until the deadline, at least 0.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  // The cast drops fractions, so less than one millisecond left counts as 0 and ends the wait. The
  // cap keeps the value within the int that poll takes.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), 1'000'000));
}

// The request head, or none when the peer closes, a read fails, the deadline
// passes or the head grows past its limit without its empty line.
std::optional<std::string> read_head(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string head;
  char piece[kReadPiece];
  for (;;) {
    // Worked out again on each turn from a fixed deadline, so a peer sending one byte at a time
    // cannot stretch the total.
    const int wait = remaining_ms(deadline);
    if (wait == 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    const ssize_t n = ::recv(fd, piece, sizeof piece, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    head.append(piece, static_cast<std::size_t>(n));
    // The whole buffer is searched, not just the new piece, because the empty line may be split
    // between two reads. Bytes after it may be returned too; the caller looks at the first line
    // alone.
    if (head.size() >= 4 && head.find("\r\n\r\n") != std::string::npos) return head;
    if (head.size() > kMaxHead) return std::nullopt;
  }
}

// send may take part of the bytes, so the rest is sent again from where it stopped. The send
// timeout applies to one call, not to the whole answer; when it expires, send fails and this
// returns false.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, a phone that has already closed its side would raise SIGPIPE, which by
    // default ends the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Splits milliseconds into the two timeval fields: 1500 becomes 1 s and 500,000 µs. A zero
// duration means no timeout to the socket layer.
bool set_timeout(int fd, int option, std::chrono::milliseconds ms) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(ms.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

GalleryHeader gallery_header(std::string_view name, std::string_view value) {
  bool valid = !name.empty();
  for (char c : name) valid = valid && is_token_char(c);
  // Read as unsigned, so UTF-8 bytes from 0x80 up pass. Carriage return and line feed are refused,
  // as they would end the header early.
  for (unsigned char c : value) valid = valid && (c >= 0x20 || c == '\t') && c != 0x7f;
  if (!valid) {
    std::fprintf(stderr, "invalid gallery header %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  return {std::string(name), std::string(value)};
}

GalleryAnswer gallery_not_found() {
  GalleryAnswer a;
  a.status = 404;
  a.headers = {gallery_header("Content-Type", "text/plain; charset=UTF-8")};
  a.body = "non trovato";
  return a;
}

GalleryAnswer gallery_json_response(const nlohmann::json& value) {
  GalleryAnswer a;
  a.headers = {gallery_header("Content-Type", "application/json; charset=utf-8"),
               gallery_header("Cache-Control", "no-store")};
  a.body = dump_compact(value);
  return a;
}

// Pairs are split before decoding, so %26 inside a value is not taken for a separator. The key is
// compared undecoded, and a pair without an equals sign is skipped.
std::string gallery_query_param(std::string_view query, std::string_view key) {
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == key) {
      std::string spaced(pair.substr(eq + 1));
      // Plus signs are replaced before the percent codes are decoded, so %2B survives as a real
      // plus: "a%2Bb+c" gives "a+b c".
      for (char& c : spaced)
        if (c == '+') c = ' ';
      std::string out;
      out.reserve(spaced.size());
      for (std::size_t i = 0; i < spaced.size(); ++i) {
        // Needs two hex digits after the sign: "%41" gives 4 * 16 + 1 = 65, the letter A, while
        // "%4" at the end is copied as it stands.
        if (spaced[i] == '%' && i + 2 < spaced.size() && hex_value(spaced[i + 1]) >= 0 &&
            hex_value(spaced[i + 2]) >= 0) {
          out += static_cast<char>(hex_value(spaced[i + 1]) * 16 + hex_value(spaced[i + 2]));
          i += 2;
        } else {
          out += spaced[i];
        }
      }
      // Checked after decoding, because the bytes of one character may come from several percent
      // codes.
      return to_valid_utf8(out);
    }
    if (amp == std::string_view::npos) return "";
    query.remove_prefix(amp + 1);
  }
}

std::string trimmed_string(std::string_view text) { return std::string(trim_unicode(text)); }

std::optional<GalleryAnswer> route_gallery_request(Library& lib, std::string_view event_id,
                                                   const std::optional<std::string>& watermark,
                                                   std::string_view prefix, std::string_view rest) {
  // rest begins right where the prefix ended, with no slash guaranteed; text stuck directly to the
  // prefix matches no route and is declined.
  const std::size_t q = rest.find('?');
  const std::string_view path = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view{} : rest.substr(q + 1);
  if (path.empty() || path == "/") return page_answer(prefix);
  // No route below has a path this short.
  if (path.size() >= 2 && path.size() <= 4) return std::nullopt;
  if (path == "/api/groups") return groups_answer(lib, event_id);
  if (path == "/api/photos") return photos_answer(lib, event_id, query);
  if (path.starts_with("/img/")) return image_answer(lib, event_id, watermark, path.substr(5), query);
  return std::nullopt;
}

// A body of 40,000 bytes goes out as chunks of 16384, 16384 and 7232 bytes, with the sizes written
// in hex as 4000, 4000 and 1c40.
std::string gallery_answer_bytes(const GalleryAnswer& answer) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nServer: {}\r\nDate: {}\r\n", answer.status,
                                reason_phrase(answer.status), kServerName, http_date());
  for (const auto& [name, value] : answer.headers) out += fmt::format("{}: {}\r\n", name, value);
  if (answer.body.size() < kChunkedFrom) {
    out += fmt::format("Content-Length: {}\r\n\r\n", answer.body.size());
    out += answer.body;
    return out;
  }
  out += "Transfer-Encoding: chunked\r\n\r\n";
  std::string_view body = answer.body;
  while (!body.empty()) {
    const std::string_view chunk = body.substr(0, kChunkSize);
    out += fmt::format("{:x}\r\n", chunk.size());
    out += chunk;
    out += "\r\n";
    body.remove_prefix(chunk.size());
  }
  // A chunk of size zero marks the end of the body; the loop never writes one itself, since it
  // stops when the body is empty.
  out += "0\r\n\r\n";
  return out;
}

void serve_gallery_connection(int fd, std::shared_ptr<GalleryContext> context) {
  const auto deadline = std::chrono::steady_clock::now() + context->limits.read_timeout;
  // If either timeout cannot be set, the connection is closed without an answer, since a later
  // send could then block without limit.
  if (set_timeout(fd, SO_RCVTIMEO, context->limits.read_timeout) &&
      set_timeout(fd, SO_SNDTIMEO, context->limits.write_timeout)) {
    if (auto head = read_head(fd, deadline)) {
      std::string_view line = std::string_view(*head).substr(0, head->find('\r'));
      // An invalid line is emptied, which leaves no space in it and so leads to the 404 below.
      if (!is_valid_utf8(line)) line = {};
      const std::size_t sp = line.find(' ');
      const std::string_view method = line.substr(0, sp);
      std::string_view target;
      if (sp != std::string_view::npos) {
        target = line.substr(sp + 1);
        // The target ends at the second space, or at the end of the line when no version follows.
        target = target.substr(0, target.find(' '));
      }
      GalleryAnswer answer;
      if (sp == std::string_view::npos || method != "GET" || !target.starts_with(context->prefix)) {
        answer = gallery_not_found();
      } else {
        std::optional<GalleryAnswer> routed;
        {
          // Routes of one share run one at a time. The lock is released before the answer is built
          // into bytes and sent.
          std::lock_guard lock(context->library_mutex);
          routed = route_gallery_request(context->library, context->event_id, context->watermark, context->prefix,
                                         target.substr(context->prefix.size()));
        }
        answer = routed ? std::move(*routed) : gallery_not_found();
      }
      answer.headers.push_back(gallery_header("Connection", "close"));
      write_all(fd, gallery_answer_bytes(answer));
    }
  }
  ::close(fd);
  // Comes after the close, so a place is not given to a new connection while this socket is still
  // open.
  context->open_connections.fetch_sub(1);
}

void accept_gallery_connections(int listener, std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<GalleryContext> context) {
  for (;;) {
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    // Saved at once, because later calls may overwrite errno.
    const int err = errno;
    // accept4 blocks, so the flag is noticed only when it returns; stop_gallery_share therefore
    // makes a connection after setting it.
    if (stop->load()) {
      if (fd >= 0) ::close(fd);
      break;
    }
    if (fd < 0) {
      // These errors mean the listener itself is unusable, so trying again would fail forever.
      if (err == EBADF || err == EINVAL || err == ENOTSOCK) break;
      // When descriptors or memory run out, accept4 can fail again immediately; the pause keeps
      // the loop from spinning until some are freed.
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    // Only this loop adds to the count, so it never passes the limit.
    if (context->open_connections.load() >= context->limits.max_connections) {
      ::close(fd);
      continue;
    }
    // Counted before the thread exists: a quick thread could otherwise subtract first and wrap the
    // unsigned count below zero.
    context->open_connections.fetch_add(1);
    try {
      std::thread(serve_gallery_connection, fd, context).detach();
    } catch (...) {
      // No thread took over the socket, so its place and its descriptor are given back here.
      context->open_connections.fetch_sub(1);
      ::close(fd);
      break;
    }
  }
  ::close(listener);
}

}  // namespace pellix
