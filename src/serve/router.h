// The route table of the local UI server: the page and icon, the rider gate,
// the job and people routes and the fixed 404 answer. Runs on the request
// thread only.
#pragma once

#include <string_view>

#include "serve/server.h"

namespace pellix {

// The answer of an unknown request: 404 {"error":"non trovato"}.
UiAnswer not_found_response();

// The page with the placeholder "__PELLIX_TOKEN__" replaced by the token.
UiAnswer page_response(std::string_view token);

// The application icon as image/png.
UiAnswer icon_response();

// Answers one request that passed the checks, trying the routes in order.
Result<UiAnswer> route_ui_request(ServerState& state, std::string_view method, std::string_view path,
                                  std::string_view query, std::string_view body);

}  // namespace pellix
