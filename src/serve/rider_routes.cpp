/*
 * Starts and stops the rider kiosk lock with a PIN and answers the kiosk's requests while it is
 * on. handle_rider_routes takes the shared mutex and hands over to start_lock or stop_lock, which
 * keep the stored setting and shared.rider_lock in step. route_rider_screen runs with a copy of
 * the locked event id and takes no event from the request, so the photos and groups come from that
 * event alone. rider_photo_list and rider_may_see_asset decide which photos it gives out.
 */
#include "serve/rider_routes.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <unordered_set>

#include "base/base64.h"
#include "base/text.h"
#include "base/util.h"
#include "library/events.h"
#include "library/number_rules.h"
#include "library/photos.h"
#include "library/riders.h"
#include "library/settings.h"
#include "library/snapshot.h"
#include "serve/image_routes.h"
#include "serve/photo_list.h"

namespace pellix {

namespace {

constexpr std::string_view kGateText = "Galleria pilota attiva. Serve il PIN del fotografo.";

UiAnswer active_answer(bool active) { return json_response(200, active ? R"({"active":true})" : R"({"active":false})"); }

// Length counts bytes and only ASCII digits pass: "1234" is accepted, "123" and "12a4" are not.
bool is_valid_pin(std::string_view pin) {
  if (pin.size() < 4 || pin.size() > 8) return false;
  for (char c : pin)
    if (!is_ascii_digit(c)) return false;
  return true;
}

// Without its hyphens the UUID is 32 hex digits, so as a salt it brings no ":" into the stored
// text, which is split at colons.
std::string simple_uuid() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return id;
}

UiAnswer refused() { return json_response(403, dump_json(nlohmann::json{{"error", kGateText}})); }

Result<UiAnswer> start_lock(ServerState& state, std::string_view body) {
  auto& shared = *state.shared;
  if (shared.rider_lock) return fail(AppError::message("La galleria pilota è già attiva."));
  auto json = parse_json_body(body);
  if (!json) return fail(json.error());
  auto event_id = required_text_field(*json, "event_id");
  if (!event_id) return fail(event_id.error());
  auto pin = required_text_field(*json, "pin");
  if (!pin) return fail(pin.error());
  if (!is_valid_pin(*pin)) return fail(AppError::message("Il PIN deve avere da 4 a 8 cifre."));
  auto name = get_event_name(state.library, *event_id);
  if (!name) return fail(name.error());
  if (!*name) return fail(AppError::event_not_found());
  RiderLock lock;
  lock.event_id = *event_id;
  lock.salt = simple_uuid();
  // The stored text does not hold the round count. stop_lock must run with the same
  // pin_digest_rounds, or the right PIN no longer gives this digest.
  lock.pin_digest = pin_digest(lock.salt, *pin, state.pin_digest_rounds);
  const std::string digest(reinterpret_cast<const char*>(lock.pin_digest.data()), lock.pin_digest.size());
  // Stored before the lock goes live: if the write fails, memory stays unlocked and the caller
  // gets the error.
  if (auto w = set_rider_lock(state.library, lock.event_id + ":" + lock.salt + ":" + encode_base64url(digest)); !w)
    return fail(w.error());
  shared.rider_lock = std::move(lock);
  return active_answer(true);
}

Result<UiAnswer> stop_lock(ServerState& state, std::string_view body) {
  auto& shared = *state.shared;
  // A second stop succeeds too: without a lock the body is not even read.
  if (!shared.rider_lock) return active_answer(false);
  auto json = parse_json_body(body);
  if (!json) return fail(json.error());
  auto pin = required_text_field(*json, "pin");
  if (!pin) return fail(pin.error());
  RiderLock& lock = *shared.rider_lock;
  const auto now = state.clock();
  // Tested before any digest is computed, so during the wait even the right PIN is refused.
  if (lock.locked_until && now < *lock.locked_until)
    return fail(AppError::message("Troppi tentativi. Riprova fra un minuto."));
  const auto digest = pin_digest(lock.salt, *pin, state.pin_digest_rounds);
  const auto plain = plain_pin_digest(lock.salt, *pin);
  // CRYPTO_memcmp takes the same time wherever the bytes differ. Either digest form may be the
  // stored one.
  const bool match = CRYPTO_memcmp(digest.data(), lock.pin_digest.data(), digest.size()) == 0 ||
                     CRYPTO_memcmp(plain.data(), lock.pin_digest.data(), plain.size()) == 0;
  if (!match) {
    // Tries 1 to 4 only raise the count. The fifth sets it back to 0 and starts a 60 s wait, yet
    // still answers that the PIN is wrong; the refusal for waiting shows from the next try, and
    // after the wait five more are possible.
    if (++lock.failed_attempts >= 5) {
      lock.failed_attempts = 0;
      lock.locked_until = now + std::chrono::seconds(60);
    }
    return fail(AppError::message("PIN sbagliato."));
  }
  // The setting goes first: if deleting it fails, the lock stays on in memory as well.
  if (auto w = set_rider_lock(state.library, std::nullopt); !w) return fail(w.error());
  shared.rider_lock.reset();
  return active_answer(false);
}

// Rows follow the order of list_rider_photos for a number, else that of the visible assets.
Result<UiAnswer> rider_photo_list(Library& lib, std::string_view event_id, std::string_view query) {
  const std::string number = query_param(query, "number").value_or("");
  auto assets = list_assets(lib, event_id);
  if (!assets) return fail(assets.error());
  std::vector<std::string> candidates;
  std::optional<EventSnapshot> snapshot;
  if (!number.empty()) {
    auto collapse = get_collapse_flag(lib, event_id);
    if (!collapse) return fail(collapse.error());
    auto photos = list_rider_photos(lib, event_id, number, *collapse);
    if (!photos) return fail(photos.error());
    for (auto& p : *photos) candidates.push_back(std::move(p.asset_id));
    // Only the number's photos can become rows.
    auto some = load_number_snapshot(lib, event_id, make_grouping_key(normalize_number_text(number), *collapse));
    if (!some) return fail(some.error());
    snapshot = std::move(*some);
  } else {
    candidates = visible_asset_ids(*assets);
    auto all = load_event_snapshot(lib, event_id);
    if (!all) return fail(all.error());
    snapshot = std::move(*all);
  }
  const auto looks = looks_by_asset(*assets);
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& id : candidates) {
    auto it = snapshot->find(id);
    if (it == snapshot->end()) continue;
    const AssetSnapshot entry = std::move(it->second);
    // The entry is used up, so an id listed twice gives one row.
    snapshot->erase(it);
    if (entry.confirmed.empty() || !entry.thumb) continue;
    const auto look = looks.find(id);
    nlohmann::json row = nlohmann::json::object();
    // These fields are fixed whatever the snapshot holds: file names, formats, review numbers and
    // the real manual lock are not sent to the kiosk.
    row["filename"] = "";
    row["formats"] = nlohmann::json::array();
    row["id"] = id;
    row["manual_lock"] = false;
    row["numbers"] = entry.confirmed;
    row["review_numbers"] = nlohmann::json::array();
    row["status"] = "CONFIRMED";
    row["thumb"] = "/thumbs/" + id + "?look=" + (look == looks.end() ? std::string() : look->second);
    rows.push_back(std::move(row));
  }
  auto groups = rider_groups_json(lib, event_id);
  if (!groups) return fail(groups.error());
  nlohmann::json out = nlohmann::json::object();
  out["assets"] = std::move(rows);
  out["groups"] = std::move(*groups);
  out["rider"] = true;
  return json_ok(out);
}

}  // namespace

std::array<std::uint8_t, 32> pin_digest(std::string_view salt, std::string_view pin, std::uint32_t rounds) {
  std::array<std::uint8_t, 32> out{};
  PKCS5_PBKDF2_HMAC(pin.data(), static_cast<int>(pin.size()), reinterpret_cast<const unsigned char*>(salt.data()),
                    static_cast<int>(salt.size()), static_cast<int>(rounds), EVP_sha256(),
                    static_cast<int>(out.size()), out.data());
  return out;
}

std::array<std::uint8_t, 32> plain_pin_digest(std::string_view salt, std::string_view pin) {
  const std::string text = std::string(salt) + ":" + std::string(pin);
  std::array<std::uint8_t, 32> out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

// The cheap test of the id comes first, and the visibility query runs only for a photo with
// confirmed numbers. route_rider_screen turns false into asset_not_found, so a hidden photo and an
// unknown id get the same answer.
Result<bool> rider_may_see_asset(Library& lib, std::string_view locked_event_id, std::string_view asset_id) {
  if (!is_valid_asset_id(asset_id)) return false;
  auto numbers = list_confirmed_numbers(lib, asset_id);
  if (!numbers) return fail(numbers.error());
  if (numbers->empty()) return false;
  return is_asset_visible_in_event(lib, locked_event_id, asset_id);
}

Result<UiAnswer> handle_rider_routes(ServerState& state, std::string_view method, std::string_view path,
                                     std::string_view body) {
  // start_lock and stop_lock read and change shared.rider_lock without locking, so they must be
  // called with this guard held.
  std::lock_guard guard(state.shared->mutex);
  if (method == "GET" && path == "/api/rider") {
    const auto& lock = state.shared->rider_lock;
    nlohmann::json out = nlohmann::json::object();
    out["active"] = lock.has_value();
    out["event_id"] = lock ? nlohmann::json(lock->event_id) : nlohmann::json(nullptr);
    return json_ok(out);
  }
  if (method == "POST" && path == "/api/rider/start") return start_lock(state, body);
  if (method == "POST" && path == "/api/rider/stop") return stop_lock(state, body);
  return json_response(404, R"({"error":"non trovato"})");
}

Result<UiAnswer> route_rider_screen(ServerState& state, std::string_view locked_event_id, std::string_view method,
                                    std::string_view path, std::string_view query) {
  if (method != "GET") return refused();
  Library& lib = state.library;
  if (path == "/api/studio") {
    auto profile = load_studio_profile(lib);
    if (!profile) return fail(profile.error());
    return json_ok(studio_profile_json(*profile));
  }
  if (path == "/api/events") {
    auto name = get_event_name(lib, locked_event_id);
    if (!name) return fail(name.error());
    nlohmann::json event = nlohmann::json::object();
    event["id"] = locked_event_id;
    // If the event has since been deleted, the name is empty and the answer is still a one-entry
    // list.
    event["name"] = name->value_or("");
    return json_ok(nlohmann::json{{"events", nlohmann::json::array({event})}});
  }
  if (path == "/api/assets") return rider_photo_list(lib, locked_event_id, query);
  const bool thumb = path.size() >= 8 && path.starts_with("/thumbs/");
  const bool view = !thumb && path.size() >= 6 && path.starts_with("/view/");
  if (!thumb && !view) return refused();
  // Cut after the prefix: 8 characters for "/thumbs/a1" and 6 for "/view/a1" both leave "a1".
  const std::string_view id = path.substr(thumb ? 8 : 6);
  auto may = rider_may_see_asset(lib, locked_event_id, id);
  if (!may) return fail(may.error());
  if (!*may) return fail(AppError::asset_not_found());
  return thumb ? serve_asset_thumbnail(lib, id) : serve_view_image(lib, id, "");
}

}  // namespace pellix
