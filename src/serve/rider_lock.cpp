#include "serve/rider_lock.h"

#include "library/events.h"
#include "library/settings.h"

namespace pellix {

namespace {
int base64url_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}
}  // namespace

std::optional<std::string> decode_base64url(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = base64url_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits of the last digit must be zero in canonical text.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<RiderLock> parse_stored_rider_lock(std::string_view stored) {
  const std::size_t first = stored.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = stored.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto digest = decode_base64url(stored.substr(second + 1));
  if (!digest || digest->size() != 32) return std::nullopt;
  RiderLock lock;
  lock.event_id = std::string(stored.substr(0, first));
  lock.salt = std::string(stored.substr(first + 1, second - first - 1));
  for (std::size_t i = 0; i < 32; ++i) lock.pin_digest[i] = static_cast<std::uint8_t>((*digest)[i]);
  return lock;
}

}  // namespace pellix

namespace pellix {

Result<std::optional<RiderLock>> restore_rider_lock(Library& lib, std::chrono::steady_clock::time_point now) {
  auto stored = get_setting(lib, kRiderLockSetting);
  if (!stored) return fail(stored.error());
  if (!*stored) return std::optional<RiderLock>{};
  auto lock = parse_stored_rider_lock(**stored);
  if (!lock) return std::optional<RiderLock>{};  // malformed: kept as it is, no lock
  auto name = get_event_name(lib, lock->event_id);
  if (!name) return fail(name.error());
  if (!*name) {
    if (auto r = set_rider_lock(lib, std::nullopt); !r) return fail(r.error());
    return std::optional<RiderLock>{};
  }
  lock->failed_attempts = 0;
  lock->locked_until = now + std::chrono::seconds(60);
  return lock;
}

}  // namespace pellix
