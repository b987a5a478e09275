// The phone gallery's own HTTP/1.1 server: plain POSIX sockets, one thread per
// connection, one answer per connection, at most 32 connections at once. It
// reads only the request line of a GET, answers under the share's secret
// prefix (the page, the number groups, the photos of a number, watermarked
// images) and "non trovato" with 404 to everything else.
//
// Threads: accept_gallery_connections runs on the share's own thread;
// serve_gallery_connection on one detached thread per connection. They share
// the GalleryContext, whose Library is used only while its mutex is held.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/library.h"

namespace pellix {

// The limits of one share's server; tests shorten the time limits.
struct GalleryLimits {
  std::uint32_t max_connections = 32;
  // Bounds the whole request head, counted from the accept.
  std::chrono::milliseconds read_timeout{10'000};
  std::chrono::milliseconds write_timeout{30'000};
};

// Shared by a share's accept loop and its connection threads; lives until the
// last of them ends.
struct GalleryContext {
  GalleryContext(Library lib, std::string event, std::optional<std::string> mark, std::string path_prefix,
                 GalleryLimits lim = {})
      : library(std::move(lib)),
        event_id(std::move(event)),
        watermark(std::move(mark)),
        prefix(std::move(path_prefix)),
        limits(lim) {}

  std::mutex library_mutex;  // held while a route runs
  Library library;
  std::string event_id;
  std::optional<std::string> watermark;  // trimmed, never empty
  std::string prefix;                    // "/g/" + 32 hex digits, no final slash
  GalleryLimits limits;
  std::atomic<std::uint32_t> open_connections{0};
};

using GalleryHeader = std::pair<std::string, std::string>;

// One answer before the server adds Server, Date, Connection and the length.
struct GalleryAnswer {
  int status = 200;
  std::vector<GalleryHeader> headers;
  std::string body;
};

// A header; a name that is not an HTTP token or a value with a control
// character is a programming error and aborts.
GalleryHeader gallery_header(std::string_view name, std::string_view value);

// 404, "text/plain; charset=UTF-8", body "non trovato".
GalleryAnswer gallery_not_found();

// 200 with compact JSON (keys in byte order), JSON content type and no-store.
GalleryAnswer gallery_json_response(const nlohmann::json& value);

// The value of the first "key=value" pair of a query with exactly that key,
// "+" read as a space and %XX decoded (a lone "%" stays), invalid UTF-8
// replaced; "" when there is none.
std::string gallery_query_param(std::string_view query, std::string_view key);

// The text without Unicode white space at both ends.
std::string trimmed_string(std::string_view text);

// The answer of one route after the prefix ("" or "/" the page, "/api/groups",
// "/api/photos", "/img/{id}"); none when the route declines (then 404).
std::optional<GalleryAnswer> route_gallery_request(Library& lib, std::string_view event_id,
                                                   const std::optional<std::string>& watermark,
                                                   std::string_view prefix, std::string_view rest);

// The answer's bytes as written: status line, Server, Date, the answer's own
// headers, then Content-Length, or chunked transfer from 32,768 bytes on.
std::string gallery_answer_bytes(const GalleryAnswer& answer);

// Serves one accepted connection and closes it; takes one off the context's
// open-connection count at the end.
void serve_gallery_connection(int fd, std::shared_ptr<GalleryContext> context);

// Accepts connections until one arrives after the stop flag is set, then
// closes the listener. Refuses (closes unread) connections over the limit.
void accept_gallery_connections(int listener, std::shared_ptr<std::atomic<bool>> stop,
                                std::shared_ptr<GalleryContext> context);

}  // namespace pellix
