/*
 * Turns the stored lock text back into a RiderLock when the server starts, and drops it when its
 * event no longer exists.
 */
#include "serve/rider_lock.h"

#include "base/base64.h"
#include "library/events.h"
#include "library/settings.h"

namespace pellix {

std::optional<RiderLock> parse_stored_rider_lock(std::string_view stored) {
  const std::size_t first = stored.find(':');
  if (first == std::string_view::npos) return std::nullopt;
  // Only the first two colons split: "ev:ab:XY" has them at 2 and 5, so the digest text starts at
  // 6.
  const std::size_t second = stored.find(':', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  const auto digest = decode_base64url(stored.substr(second + 1));
  // The copy below reads 32 bytes, so another length must stop here.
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
  // The failure count is not stored, so a restart clears it; the wait keeps a restart from giving
  // new tries at once.
  lock->failed_attempts = 0;
  lock->locked_until = now + std::chrono::seconds(60);
  return lock;
}

}  // namespace pellix
