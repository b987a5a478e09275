// Gallery shares: a running gallery server of one event, either for phones on
// the local network or for the second screen on 127.0.0.1, each under a
// fresh secret prefix; the two share slots of the local server; the choice of
// the phones address; and the QR code of a share's address.
//
// A share's accept loop and connections run on their own threads; the
// GalleryShare value itself is used by one thread at a time (the local server
// keeps its slots under its shared mutex).
#pragma once

#include <netinet/in.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "gallery/server.h"

namespace pellix {

// One running share.
struct GalleryShare {
  std::string url;       // "http://{ipv4}:{port}/g/{32 hex}/"
  std::string event_id;
  sockaddr_in listener_address{};           // the listener, woken at the stop
  std::shared_ptr<std::atomic<bool>> stop;  // set once by stop_gallery_share
  std::shared_ptr<GalleryContext> context;  // for the connection count
};

// The local server's two slots.
struct GalleryShares {
  std::optional<GalleryShare> screen;
  std::optional<GalleryShare> phones;
};

// The slot a start or stop request names.
enum class GalleryWhere { Phones, Screen, Both };

// {"phones": null | {"event_id","url"}, "screen": ...}.
nlohmann::json gallery_shares_json(const GalleryShares& shares);

// The first key whose value is a text not empty after trimming; that text
// untrimmed. Missing keys and other JSON types are passed over.
std::optional<std::string> first_non_empty_field(const nlohmann::json& object, const std::vector<std::string>& keys);

// "Preview".
std::string default_watermark_text();

// One address of a network interface as the system lists it.
struct InterfaceAddress {
  std::string name;
  unsigned flags = 0;                                // IFF_* bits
  std::optional<std::array<std::uint8_t, 4>> ipv4;   // none for other families
};

// The system's interface addresses in its order (getifaddrs). Errors: Io.
Result<std::vector<InterfaceAddress>> list_interface_addresses();

// The phones address among interfaces that are up and running: IPv4, not
// loopback (127/8) nor link-local (169.254/16); the first private one (10/8,
// 172.16/12, 192.168/16), else the first. Message "Nessuna rete locale.
// Collega il computer a un Wi-Fi o crea un hotspot, poi riprova." when none.
Result<std::array<std::uint8_t, 4>> usable_ipv4_address(const std::vector<InterfaceAddress>& interfaces);

// How a share is started; tests replace the phones address and the limits.
struct GalleryShareOptions {
  std::function<Result<std::array<std::uint8_t, 4>>()> phones_address;  // default: the system's interfaces
  GalleryLimits limits{};
};

// Opens the share's own library connection, checks the event (EventNotFound),
// binds a listener on the slot's address with a system-chosen port and starts
// the accept loop on its own thread. The watermark is trimmed; empty means
// none. Errors: open_library's, Sqlite, the address choice's, Io.
Result<GalleryShare> start_gallery_share(const std::filesystem::path& db_path, std::string_view event_id,
                                         bool for_phones, const std::optional<std::string>& watermark,
                                         const GalleryShareOptions& options = {});

// Sets the stop flag and wakes the accept loop with a short connection (1 s
// time-out, failures ignored). Connections being served run to their end.
void stop_gallery_share(GalleryShare& share);

// The text as a QR code (level M, 4-module quiet zone, module size making the
// image at least 240 pixels wide) in SVG. Errors: Message with the encoder's text.
Result<std::string> qr_code_svg(std::string_view text);

}  // namespace pellix
