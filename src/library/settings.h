// The photographer's preferences in the key-value table `settings`: the studio
// profile, the export folder prefix, the default look and the local server's
// persisted rider lock (an opaque text here). Functions run on the caller's
// thread with the caller's Library.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "library/library.h"

namespace pellix {

// Keys of the settings table.
namespace setting_key {
inline constexpr std::string_view kStudioName = "studio_name";
inline constexpr std::string_view kPhotographerName = "photographer_name";
inline constexpr std::string_view kEmail = "email";
inline constexpr std::string_view kPhone = "phone";
inline constexpr std::string_view kWebsite = "website";
inline constexpr std::string_view kRiderMessage = "rider_message";
inline constexpr std::string_view kWatermark = "watermark";
inline constexpr std::string_view kFolderPrefix = "folder_prefix";
inline constexpr std::string_view kDefaultPreset = "default_preset";
inline constexpr std::string_view kRiderLock = "rider_lock";
}  // namespace setting_key

// The studio profile the phone gallery shows; texts are "" when not stored.
struct StudioProfile {
  std::string studio_name;
  std::string photographer_name;
  std::string email;
  std::string phone;
  std::string website;
  std::string rider_message;
  bool watermark = false;  // stored text exactly "1"

  bool operator==(const StudioProfile&) const = default;
};

// The profile as a JSON object with its seven members.
nlohmann::json studio_profile_json(const StudioProfile& profile);

// The stored value of a key; none when there is no row or the value is empty.
Result<std::optional<std::string>> get_setting(Library& lib, std::string_view key);

// Every stored key except the rider lock, as an object of strings ordered by key
// (empty values included).
Result<nlohmann::json> load_settings(Library& lib);

// The studio profile built from load_settings.
Result<StudioProfile> load_studio_profile(Library& lib);

// Stores the rider lock text, or removes it with none.
Result<void> set_rider_lock(Library& lib, const std::optional<std::string>& lock);

// Stores the members of a JSON object in one transaction, all or nothing. Each
// value is trimmed and cut to 300 characters (a non-string stores ""); the
// folder prefix is cleaned; a default look must be empty or a known look.
// Message errors: "Impostazioni non valide." (not an object), "Impostazione
// sconosciuta: {}" (a key outside the nine writable ones), "Effetto
// sconosciuto: {}" (unknown default look).
Result<void> save_settings(Library& lib, const nlohmann::json& values);

// The text without the characters / \ : * ? " < > |.
std::string sanitize_folder_name(std::string_view text);

}  // namespace pellix
