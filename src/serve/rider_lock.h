// The rider kiosk lock as the server keeps it, and its stored form in the
// settings row "rider_lock": "{event id}:{salt}:{digest}" with the digest in
// URL-safe Base64 without padding.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "base/error.h"
#include "library/library.h"

namespace pellix {

// The one lock; kept behind the server state's shared mutex.
struct RiderLock {
  std::string event_id;
  std::string salt;  // 32 lower-case hex digits
  std::array<std::uint8_t, 32> pin_digest{};
  std::uint32_t failed_attempts = 0;
  std::optional<std::chrono::steady_clock::time_point> locked_until;
};

// The settings key of the stored lock.
inline constexpr std::string_view kRiderLockSetting = "rider_lock";

// The stored text split into event id, salt and a 32-byte digest; none when it
// has fewer than two ":" or its digest does not decode to exactly 32 bytes.
std::optional<RiderLock> parse_stored_rider_lock(std::string_view stored);

// The lock as the stored setting describes it, for a server starting now:
// none when there is no setting or it is malformed (the setting is kept);
// none when its event is gone (the setting is deleted); else the lock with
// stop attempts refused until `now` + 60 s. Database failures are returned.
Result<std::optional<RiderLock>> restore_rider_lock(Library& lib, std::chrono::steady_clock::time_point now);

}  // namespace pellix
