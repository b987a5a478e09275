// The gallery control routes of the local server: list, start and stop the
// phones and screen shares, and the QR code of the phones share's address.
// They run on the request thread and hold the state's shared mutex for their
// whole run.
#pragma once

#include <optional>
#include <string_view>

#include "serve/server.h"

namespace pellix {

// GET /api/gallery, POST /api/gallery/start, POST /api/gallery/stop and GET
// /gallery-qr.svg; none for any other request.
std::optional<Result<UiAnswer>> handle_gallery_routes(ServerState& state, std::string_view method,
                                                      std::string_view path, std::string_view body);

}  // namespace pellix
