/*
 * Answers the gallery control requests by working on two optional slots, one share for phones and
 * one for the screen. A start reads the event id and target from the body, picks the watermark
 * from the studio profile, and replaces whatever share the slot held. Start, stop and list all
 * answer with the JSON of both slots, so the client sees the whole state after each change. The
 * helpers take no lock themselves and rely on handle_gallery_routes holding the mutex.
 */
#include "serve/gallery_routes.h"

#include "gallery/shares.h"
#include "library/settings.h"

namespace pellix {

namespace {

// An empty slot is left as it is, so callers need not check whether a share is running.
void stop_slot(std::optional<GalleryShare>& slot) {
  if (slot) stop_gallery_share(*slot);
  slot.reset();
}

Result<UiAnswer> start_share(ServerState& state, GalleryShares& shares, std::string_view body) {
  auto json = parse_json_body(body);
  if (!json) return fail(json.error());
  auto event_id = required_text_field(*json, "event_id");
  if (!event_id) return fail(event_id.error());
  const auto where = json->is_object() ? json->find("where") : json->end();
  // Only the exact text "phones" selects the phones share; a missing, non-text or different value
  // means the screen.
  const bool phones = json->is_object() && where != json->end() && where->is_string() && *where == "phones";
  auto profile = load_studio_profile(state.library);
  if (!profile) return fail(profile.error());
  const nlohmann::json studio = studio_profile_json(*profile);
  const auto studio_name = first_non_empty_field(studio, {"studio_name", "photographer_name"});
  std::optional<std::string> watermark;
  // A phones share gets a watermark in every case, with the default text when the profile has no
  // name. A screen share gets one only when the profile has a name and its watermark switch is on.
  if (phones) {
    watermark = studio_name.value_or(default_watermark_text());
  } else if (studio_name && profile->watermark) {
    watermark = studio_name;
  }
  auto& slot = phones ? shares.phones : shares.screen;
  // The old share ends before the new one starts, so a failed start leaves the slot empty. The
  // failures above return earlier and leave a running share untouched.
  stop_slot(slot);
  auto share = start_gallery_share(state.db_path, *event_id, phones, watermark, state.gallery_options);
  if (!share) return fail(share.error());
  slot = std::move(*share);
  return json_ok(gallery_shares_json(shares));
}

Result<UiAnswer> stop_share(GalleryShares& shares, std::string_view body) {
  auto json = parse_json_body(body);
  if (!json) return fail(json.error());
  std::string where;
  if (json->is_object()) {
    const auto it = json->find("where");
    if (it != json->end() && it->is_string()) where = it->get<std::string>();
  }
  // Each test spares one slot: "phones" passes the first and fails the second, so just the phones
  // share stops. With no `where`, or any other text, both tests pass and both shares stop.
  if (where != "screen") stop_slot(shares.phones);
  if (where != "phones") stop_slot(shares.screen);
  return json_ok(gallery_shares_json(shares));
}

Result<UiAnswer> qr_answer(const GalleryShares& shares) {
  if (!shares.phones) return fail(AppError::message("La galleria per i telefoni non è attiva."));
  auto svg = qr_code_svg(shares.phones->url);
  if (!svg) return fail(svg.error());
  return UiAnswer{200, {{"Content-Type", "image/svg+xml"}, {"Cache-Control", "no-store"}}, std::move(*svg)};
}

}  // namespace

std::optional<Result<UiAnswer>> handle_gallery_routes(ServerState& state, std::string_view method,
                                                      std::string_view path, std::string_view body) {
  const bool get = method == "GET", post = method == "POST";
  if (!(get && (path == "/api/gallery" || path == "/gallery-qr.svg")) &&
      !(post && (path == "/api/gallery/start" || path == "/api/gallery/stop")))
    return std::nullopt;
  // Taken after the path check, so requests for other routes never wait for this mutex.
  std::lock_guard guard(state.shared->mutex);
  GalleryShares& shares = state.shared->gallery;
  if (path == "/api/gallery") return json_ok(gallery_shares_json(shares));
  if (path == "/gallery-qr.svg") return qr_answer(shares);
  if (path == "/api/gallery/start") return start_share(state, shares, body);
  return stop_share(shares, body);
}

}  // namespace pellix
