/*
 * Picks the handler for one request. The page, the icon and the rider routes answer first, even
 * while the rider lock is on; then a lock sends the rest to route_rider_screen. Without a lock the
 * route groups are tried in turn, and what none takes gets a 404. A route placed above the gate
 * can be reached from the kiosk, so new ones belong below it.
 */
#include "serve/router.h"

#include "serve/catalog_routes.h"
#include "serve/event_routes.h"
#include "serve/image_routes.h"
#include "serve/job_routes.h"
#include "serve/gallery_routes.h"
#include "serve/page.h"
#include "serve/people_routes.h"
#include "serve/photo_actions.h"
#include "serve/photo_list.h"
#include "serve/rider_routes.h"

namespace pellix {

namespace {
constexpr std::string_view kPlaceholder = "__PELLIX_TOKEN__";
}  // namespace

UiAnswer not_found_response() { return json_response(404, R"({"error":"non trovato"})"); }

UiAnswer page_response(std::string_view token) {
  std::string body;
  // Each replacement puts a 32-character token in place of 16 characters; the spare 64 bytes cover
  // four of them before the string has to grow.
  body.reserve(UiPage.size() + 64);
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = UiPage.find(kPlaceholder, pos);
    if (hit == std::string_view::npos) break;
    body.append(UiPage.substr(pos, hit - pos));
    body.append(token);
    // The search goes on behind the placeholder in the source page, so inserted text is not
    // searched.
    pos = hit + kPlaceholder.size();
  }
  body.append(UiPage.substr(pos));
  // no-store matters because the token changes with each server start: a cached page would send an
  // old one and have its API calls refused.
  return UiAnswer{200,
                  {{"Content-Type", "text/html; charset=utf-8"},
                   {"Cache-Control", "no-store"},
                   {"X-Frame-Options", "DENY"},
                   {"Content-Security-Policy",
                    "default-src 'self'; img-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; "
                    "frame-ancestors 'none'"}},
                  std::move(body)};
}

UiAnswer icon_response() { return UiAnswer{200, {{"Content-Type", "image/png"}}, std::string(AppIconPng)}; }

Result<UiAnswer> route_ui_request(ServerState& state, std::string_view method, std::string_view path,
                                  std::string_view query, std::string_view body) {
  if (method == "GET" && path == "/") return page_response(state.token);
  if (method == "GET" && path == "/favicon.ico") return icon_response();
  // Must come before the gate, or a running lock could not be stopped. The slash keeps paths such
  // as "/api/riders" out.
  if (path == "/api/rider" || path.starts_with("/api/rider/")) return handle_rider_routes(state, method, path, body);

  // Rider gate: only the copy of the locked event id is taken under the mutex.
  std::optional<std::string> locked_event;
  {
    std::lock_guard lock(state.shared->mutex);
    if (state.shared->rider_lock) locked_event = state.shared->rider_lock->event_id;
  }
  if (locked_event) return route_rider_screen(state, *locked_event, method, path, query);

  // Catalog group.
  if (auto r = handle_job_routes(state, method, path, body)) return std::move(*r);
  if (auto a = route_people_actions(state, method, path, body)) return std::move(*a);
  if (auto gallery = handle_gallery_routes(state, method, path, body)) return std::move(*gallery);
  // The router's own routes.
  if (auto a = route_people_list(state, method, path, query)) return std::move(*a);

  auto answer = [](Result<nlohmann::json> r) -> Result<UiAnswer> {
    if (!r) return fail(r.error());
    return json_ok(*r);
  };
  Library& lib = state.library;

  if (method == "GET" && path == "/api/events") return answer(list_events_json(lib));

  if (auto r = handle_catalog_routes(state, method, path, query, body)) return std::move(*r);

  if (method == "POST") {
    if (path == "/api/events") return answer(create_event_from_body(lib, body));
    if (path == "/api/assign") return answer(assign_route(lib, body));
    if (path == "/api/reveal") return answer(reveal_route(lib, body));
    if (path == "/api/unlock") return answer(unlock_route(lib, body));
  }

  if (method == "GET" && path == "/api/assets") {
    // A missing event and an empty one are both answered as not found; a missing number becomes
    // "", which lists all photos.
    const std::string event_id = query_param(query, "event").value_or("");
    if (event_id.empty()) return fail(AppError::event_not_found());
    return answer(list_event_assets(lib, event_id, query_param(query, "number").value_or("")));
  }

  if (method == "GET") {
    if (auto r = route_image_request(lib, path, query)) return std::move(*r);
  }

  return not_found_response();
}

}  // namespace pellix
