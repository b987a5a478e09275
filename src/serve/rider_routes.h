// The rider kiosk lock's routes (GET /api/rider, POST /api/rider/start, POST
// /api/rider/stop), the PIN digest, the rider screen's photo test and the
// router's branch while the lock is on. Everything runs on the request thread;
// the rider routes hold the state's shared mutex for their whole run.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "serve/server.h"

namespace pellix {

// PBKDF2-HMAC-SHA256 rounds of a stored PIN.
inline constexpr std::uint32_t kPinDigestRounds = 600'000;

// PBKDF2-HMAC-SHA256 of the PIN with the salt text as salt, 32 bytes.
std::array<std::uint8_t, 32> pin_digest(std::string_view salt, std::string_view pin,
                                        std::uint32_t rounds = kPinDigestRounds);

// SHA-256 of salt, ":" and PIN: the digest other builds store; a stop accepts it too.
std::array<std::uint8_t, 32> plain_pin_digest(std::string_view salt, std::string_view pin);

// True when the photo may be shown on the rider screen of the locked event: an
// id of 1 to 79 hex digits and "-" (else false without a query), at least one
// confirmed number, visible in that event.
Result<bool> rider_may_see_asset(Library& lib, std::string_view locked_event_id, std::string_view asset_id);

// The rider routes, for "/api/rider" and every path under "/api/rider/":
// {"active","event_id"}; {"active":true} after a start; {"active":false}
// after a stop; 404 {"error":"non trovato"} for anything else.
Result<UiAnswer> handle_rider_routes(ServerState& state, std::string_view method, std::string_view path,
                                     std::string_view body);

// What the router answers while the lock is on, after the page, the icon and
// the rider routes: the studio, the locked event, its rider photo list and
// the thumbnails and views of photos riders may see; 403 for the rest.
Result<UiAnswer> route_rider_screen(ServerState& state, std::string_view locked_event_id, std::string_view method,
                                    std::string_view path, std::string_view query);

}  // namespace pellix
