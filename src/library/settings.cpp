/*
 * Keeps the photographer's preferences as text pairs in one table. Bulk reads go through
 * load_settings, from which load_studio_profile picks its fields; bulk writes go through
 * save_settings, which checks every name and value inside one transaction. The rider lock takes
 * its own path: set_rider_lock writes or deletes it, load_settings leaves it out and save_settings
 * refuses it as an unknown key.
 */
#include "library/settings.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "base/text.h"
#include "edit/looks.h"

namespace pellix {

namespace {

constexpr std::size_t kMaxValueChars = 300;

// Shared by both writers, with the key as ?1 and the value as ?2. The conflict clause relies on
// key being unique in the table.
constexpr std::string_view kUpsert =
    "INSERT INTO settings (key, value) VALUES (?1, ?2) ON CONFLICT (key) DO UPDATE SET value = excluded.value";

constexpr std::array<std::string_view, 9> kWritableKeys = {
    setting_key::kEmail,         setting_key::kPhone,         setting_key::kWebsite,
    setting_key::kWatermark,     setting_key::kStudioName,    setting_key::kRiderMessage,
    setting_key::kFolderPrefix,  setting_key::kDefaultPreset, setting_key::kPhotographerName,
};

// Removes every ".." in one left-to-right pass, non-overlapping.
std::string drop_double_dots(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // A run of dots shrinks to one dot or none, so no new pair can form: "..." loses its first two
    // and leaves ".", "...." leaves nothing.
    if (s[i] == '.' && i + 1 < s.size() && s[i + 1] == '.') {
      i += 2;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

}  // namespace

nlohmann::json studio_profile_json(const StudioProfile& p) {
  return nlohmann::json{
      {"studio_name", p.studio_name}, {"photographer_name", p.photographer_name},
      {"email", p.email},             {"phone", p.phone},
      {"website", p.website},         {"rider_message", p.rider_message},
      {"watermark", p.watermark},
  };
}

Result<std::optional<std::string>> get_setting(Library& lib, std::string_view key) {
  auto v = lib.conn.query_text("SELECT value FROM settings WHERE key = ?1", key);
  if (!v) return fail(v.error());
  // Saving "" keeps the row, so an empty text has to read as not set here.
  if (*v && (*v)->empty()) return std::optional<std::string>{};
  return *v;
}

Result<nlohmann::json> load_settings(Library& lib) {
  nlohmann::json out = nlohmann::json::object();
  auto r = lib.conn.for_each_row("SELECT key, value FROM settings WHERE key != 'rider_lock'",
                                 [&](Stmt& st) { out[st.text(0)] = st.text(1); });
  if (!r) return fail(r.error());
  return out;
}

Result<StudioProfile> load_studio_profile(Library& lib) {
  auto settings = load_settings(lib);
  if (!settings) return fail(settings.error());
  auto take = [&](std::string_view key) {
    auto it = settings->find(key);
    // The conversion cannot meet another type, because load_settings puts only texts into the
    // object.
    return it == settings->end() ? std::string() : it->get<std::string>();
  };
  StudioProfile p;
  p.studio_name = take(setting_key::kStudioName);
  p.photographer_name = take(setting_key::kPhotographerName);
  p.email = take(setting_key::kEmail);
  p.phone = take(setting_key::kPhone);
  p.website = take(setting_key::kWebsite);
  p.rider_message = take(setting_key::kRiderMessage);
  p.watermark = take(setting_key::kWatermark) == "1";
  return p;
}

Result<void> set_rider_lock(Library& lib, const std::optional<std::string>& lock) {
  auto r = lock ? lib.conn.execute(kUpsert, setting_key::kRiderLock, *lock)
                : lib.conn.execute("DELETE FROM settings WHERE key = 'rider_lock'");
  if (!r) return fail(r.error());
  return {};
}

Result<void> save_settings(Library& lib, const nlohmann::json& values) {
  if (!values.is_object()) return fail(AppError::message("Impostazioni non valide."));
  // nlohmann::json keeps object members ordered by name (byte order).
  auto tx = Transaction::begin(lib.conn);
  if (!tx) return fail(tx.error());
  for (const auto& [name, value] : values.items()) {
    if (std::find(kWritableKeys.begin(), kWritableKeys.end(), name) == kWritableKeys.end()) {
      // Returning before the commit also gives up the members already written in this loop.
      return fail(AppError::message(fmt::format("Impostazione sconosciuta: {}", name)));
    }
    // A JSON true or 1 for the watermark is stored as "" and so reads back as off; only the string
    // "1" turns it on.
    std::string text = value.is_string() ? trim_and_cut(value.get_ref<const std::string&>(), kMaxValueChars)
                                         : std::string();
    // The order matters: removing the slash from "./." creates "..", which the second step then
    // drops.
    if (name == setting_key::kFolderPrefix) text = drop_double_dots(sanitize_folder_name(text));
    if (name == setting_key::kDefaultPreset && !text.empty() && !is_known_preset(text)) {
      return fail(AppError::message(fmt::format("Effetto sconosciuto: {}", text)));
    }
    if (auto r = lib.conn.execute(kUpsert, name, text); !r) return fail(r.error());
  }
  return tx->commit();
}

std::string sanitize_folder_name(std::string_view text) {
  static constexpr std::string_view kRemoved = "/\\:*?\"<>|";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Going byte by byte does not damage UTF-8 text, since the removed characters are ASCII and
    // never occur inside a multi-byte sequence.
    if (kRemoved.find(c) == std::string_view::npos) out.push_back(c);
  }
  return out;
}

}  // namespace pellix
