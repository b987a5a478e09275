/*
 * Starts and stops gallery shares, and prepares what is shown for them: the address, the JSON
 * state and the QR code. Starting goes from checking the event to choosing an address, opening a
 * listener on a free port, building the URL from the bound port and a fresh random prefix, and
 * handing listener and context to a detached accept thread. From then on that thread closes the
 * listener. Stopping sets the shared flag and then connects once to the listener, because the
 * thread may be blocked waiting for a connection.
 */
#include "gallery/shares.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <qrencode.h>

#include "base/text.h"
#include "library/events.h"

namespace pellix {

namespace {

std::string dotted(const std::array<std::uint8_t, 4>& a) { return fmt::format("{}.{}.{}.{}", a[0], a[1], a[2], a[3]); }

bool is_private(const std::array<std::uint8_t, 4>& a) {
  return a[0] == 10 || (a[0] == 172 && a[1] >= 16 && a[1] <= 31) || (a[0] == 192 && a[1] == 168);
}

Result<std::array<std::uint8_t, 4>> system_phones_address() {
  auto list = list_interface_addresses();
  if (!list) return fail(list.error());
  return usable_ipv4_address(*list);
}

// A UUID has 36 characters, four of them dashes, which leaves the 32 hex digits of the prefix.
std::string simple_uuid() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return id;
}

// Connects to the address and closes at once, waiting at most 1 s.
void wake(const sockaddr_in& address) {
  // Non-blocking, so connect returns at once and the poll below sets the limit on the wait. The
  // outcome is not reported.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, 1000);
  }
  ::close(fd);
}

}  // namespace

nlohmann::json gallery_shares_json(const GalleryShares& shares) {
  auto one = [](const std::optional<GalleryShare>& s) {
    if (!s) return nlohmann::json(nullptr);
    nlohmann::json o = nlohmann::json::object();
    o["event_id"] = s->event_id;
    o["url"] = s->url;
    return o;
  };
  nlohmann::json out = nlohmann::json::object();
  out["phones"] = one(shares.phones);
  out["screen"] = one(shares.screen);
  return out;
}

// The order of keys is their priority. Values that are not strings or hold just white space are
// passed over, and the one chosen is returned untrimmed.
std::optional<std::string> first_non_empty_field(const nlohmann::json& object, const std::vector<std::string>& keys) {
  if (!object.is_object()) return std::nullopt;
  for (const auto& key : keys) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) continue;
    const auto& value = it->get_ref<const std::string&>();
    if (!trim_unicode(value).empty()) return value;
  }
  return std::nullopt;
}

std::string default_watermark_text() { return "Preview"; }

// Gives one entry per address, so an interface can appear several times; entries without an IPv4
// address keep ipv4 empty.
Result<std::vector<InterfaceAddress>> list_interface_addresses() {
  ifaddrs* head = nullptr;
  if (::getifaddrs(&head) != 0) return fail(AppError::io(errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* it = head; it; it = it->ifa_next) {
    InterfaceAddress a;
    a.name = it->ifa_name ? it->ifa_name : "";
    a.flags = it->ifa_flags;
    if (it->ifa_addr && it->ifa_addr->sa_family == AF_INET) {
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
      std::array<std::uint8_t, 4> bytes{};
      // s_addr is in network byte order, so copying its bytes puts the first part of the dotted
      // form at index 0 on any machine.
      std::memcpy(bytes.data(), &in->sin_addr.s_addr, 4);
      a.ipv4 = bytes;
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(head);
  return out;
}

Result<std::array<std::uint8_t, 4>> usable_ipv4_address(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::array<std::uint8_t, 4>> usable;
  for (const auto& i : interfaces) {
    if ((i.flags & IFF_UP) == 0 || (i.flags & IFF_RUNNING) == 0 || !i.ipv4) continue;
    const auto& a = *i.ipv4;
    // Leaves out loopback and self-assigned link-local addresses.
    if (a[0] == 127 || (a[0] == 169 && a[1] == 254)) continue;
    usable.push_back(a);
  }
  if (usable.empty())
    return fail(AppError::message("Nessuna rete locale. Collega il computer a un Wi-Fi o crea un hotspot, poi riprova."));
  // A private address wins even when a public one is listed earlier; among equals the system's
  // order decides.
  for (const auto& a : usable)
    if (is_private(a)) return a;
  return usable.front();
}

Result<GalleryShare> start_gallery_share(const std::filesystem::path& db_path, std::string_view event_id,
                                         bool for_phones, const std::optional<std::string>& watermark,
                                         const GalleryShareOptions& options) {
  // The library and event are checked before the socket is opened, so these early returns have no
  // listener to close.
  auto lib = open_library(db_path);
  if (!lib) return fail(lib.error());
  auto name = get_event_name(*lib, event_id);
  if (!name) return fail(name.error());
  if (!*name) return fail(AppError::event_not_found());

  // The loopback address keeps a share that is not for phones reachable from this computer alone.
  std::array<std::uint8_t, 4> address{127, 0, 0, 1};
  if (for_phones) {
    auto chosen = options.phones_address ? options.phones_address() : system_phones_address();
    if (!chosen) return fail(chosen.error());
    address = *chosen;
  }

  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener < 0) return fail(AppError::io(errno));
  sockaddr_in bind_to{};
  bind_to.sin_family = AF_INET;
  // Port 0 lets the system pick a free port; getsockname below finds out which, for the URL and
  // for stopping.
  bind_to.sin_port = 0;
  std::memcpy(&bind_to.sin_addr.s_addr, address.data(), 4);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&bind_to), sizeof bind_to) != 0 ||
      ::listen(listener, SOMAXCONN) != 0) {
    // Copied before close, which may change errno.
    const int err = errno;
    ::close(listener);
    return fail(AppError::io(err));
  }
  sockaddr_in bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    const int err = errno;
    ::close(listener);
    return fail(AppError::io(err));
  }

  const std::string prefix = "/g/" + simple_uuid();
  std::optional<std::string> mark;
  if (watermark) {
    std::string trimmed = trimmed_string(*watermark);
    // A blank watermark becomes none, which keeps the context's rule that it is never empty.
    if (!trimmed.empty()) mark = std::move(trimmed);
  }

  GalleryShare share;
  share.url = fmt::format("http://{}:{}{}/", dotted(address), ntohs(bound.sin_port), prefix);
  share.event_id = std::string(event_id);
  share.listener_address = bound;
  share.stop = std::make_shared<std::atomic<bool>>(false);
  // lib is moved into the context here and must not be used afterwards.
  share.context =
      std::make_shared<GalleryContext>(std::move(*lib), std::string(event_id), std::move(mark), prefix, options.limits);
  try {
    std::thread(accept_gallery_connections, listener, share.stop, share.context).detach();
  } catch (const std::system_error& e) {
    ::close(listener);
    return fail(AppError::io(e.code()));
  }
  return share;
}

void stop_gallery_share(GalleryShare& share) {
  // The flag must be set before the wake-up: otherwise the loop could take that connection as an
  // ordinary one and block again.
  if (share.stop) share.stop->store(true);
  wake(share.listener_address);
  share.url.clear();
  share.event_id.clear();
  // Drops this share's hold alone; the accept loop and running connections have their own, so the
  // library stays open until they end.
  share.context.reset();
}

Result<std::string> qr_code_svg(std::string_view text) {
  const std::string input(text);
  // Cleared so that the message below cannot come from an earlier failure.
  errno = 0;
  QRcode* code = QRcode_encodeString(input.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!code) return fail(AppError::message(std::strerror(errno)));
  const int modules = code->width;
  // Adds a blank margin of four modules on both sides, which scanners need.
  const int with_zone = modules + 8;
  // Rounds up so the picture is at least 240 wide with whole-pixel modules: 21 modules give 29
  // with the margin, scale 9 and size 261.
  const int scale = std::max(1, (240 + with_zone - 1) / with_zone);
  const int size = with_zone * scale;
  std::string path;
  for (int y = 0; y < modules; ++y) {
    for (int x = 0; x < modules;) {
      if ((code->data[y * modules + x] & 1) == 0) {
        ++x;
        continue;
      }
      // Joins neighbouring dark modules of a row into one rectangle to keep the path short. At
      // scale 9, seven dark modules from the top left corner give "M36 36h63v9h-63z".
      int run = 1;
      while (x + run < modules && (code->data[y * modules + x + run] & 1) != 0) ++run;
      path += fmt::format("M{} {}h{}v{}h-{}z", (x + 4) * scale, (y + 4) * scale, run * scale, scale, run * scale);
      x += run;
    }
  }
  QRcode_free(code);
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{0}\" viewBox=\"0 0 {0} {0}\" "
      "shape-rendering=\"crispEdges\"><rect width=\"{0}\" height=\"{0}\" fill=\"#ffffff\"/>"
      "<path fill=\"#111111\" d=\"{1}\"/></svg>\n",
      size, path);
}

}  // namespace pellix
