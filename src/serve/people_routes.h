// The people routes of the local UI server: the people list of an event and
// the three people actions (name, link or refuse a number, merge). Run on the
// request thread with the server's library.
#pragma once

#include <optional>
#include <string_view>

#include "serve/server.h"

namespace pellix {

// POST /api/people/name, /api/people/link and /api/people/merge; none for any
// other request. Answers {"ok":true} or the action's error.
std::optional<Result<UiAnswer>> route_people_actions(ServerState& state, std::string_view method,
                                                     std::string_view path, std::string_view body);

// GET /api/people?event=ID: {"pending": unscanned visible photos, "people":
// rows}; EventNotFound for a missing or unknown event. None for any other
// request.
std::optional<Result<UiAnswer>> route_people_list(ServerState& state, std::string_view method,
                                                  std::string_view path, std::string_view query);

}  // namespace pellix
