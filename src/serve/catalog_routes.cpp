/*
 * Answers the settings, studio, review, clean-up, photo, event and rider requests of the UI
 * server. handle_catalog_routes checks method and path against two route tables; a GET then goes
 * to the reader for its path, while a POST body is parsed once and handed to post_route, which
 * picks the library call. All of them work on the Library in the ServerState. Three outcomes must
 * stay distinct on the way back: an empty optional passes the request on, a failed Result is this
 * group's error, and a value becomes a 200 answer.
 */
#include "serve/catalog_routes.h"

#include <array>

#include "base/text.h"
#include "library/events.h"
#include "library/manual_numbers.h"
#include "library/photos.h"
#include "library/policy.h"
#include "library/riders.h"
#include "library/settings.h"

namespace pellix {

namespace {

using nlohmann::json;

// The tables also hold paths that no branch here answers, such as "/api/model"; those end in an
// empty optional.
constexpr std::array<std::string_view, 5> kGetRoutes = {"/api/model", "/api/studio", "/api/review", "/api/cleanup",
                                                        "/api/settings"};
// Keep the size equal to the number of entries: with too few, the rest are empty views, which
// would match an empty path. A new route needs both an entry here and a branch in post_route.
constexpr std::array<std::string_view, 20> kPostRoutes = {
    "/api/quality",      "/api/faces/scan",      "/api/model/check",    "/api/model/download",
    "/api/settings",     "/api/photos/hide",     "/api/photos/look",    "/api/photos/order",
    "/api/photos/rename", "/api/events/rename",  "/api/events/delete",  "/api/event/discipline",
    "/api/entry-list",   "/api/riders/name",     "/api/riders/cover",   "/api/review/confirm",
    "/api/review/reject", "/api/people/name",    "/api/people/link",    "/api/people/merge"};

// `const auto&` makes this a template, since the two tables are arrays of different sizes.
bool listed(std::string_view path, const auto& routes) {
  for (std::string_view r : routes) {
    if (r == path) return true;
  }
  return false;
}

// The inner pair starts with a string, so the library builds the object {"ok": true} and not an
// array.
const json ok_json = json{{"ok", true}};

// The member's text when it is a string, else "".
std::string text_member(const json& body, const char* key) {
  if (body.is_object()) {
    if (auto it = body.find(key); it != body.end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

// Unlike text_member, this tells an absent member (nullptr) from one of the wrong type, which the
// caller then judges. The pointer refers into `body`.
const json* member(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

Result<json> settings_json(ServerState& state) {
  auto settings = load_settings(state.library);
  if (!settings) return fail(settings.error());
  json out = json::object();
  // A path may hold bytes that are not UTF-8, so it is converted before it enters the JSON.
  out["library_path"] = to_valid_utf8(state.db_path.string());
  out["presets"] = presets_json();
  out["settings"] = std::move(*settings);
  out["version"] = kProgramVersion;
  return out;
}

Result<json> review_json(Library& lib, std::string_view query) {
  const std::string event_id = query_param(query, "event").value_or("");
  // The name is read only to learn whether the event exists. A failed read and an unknown event
  // are separate outcomes: the outer Result fails, or the inner optional is empty.
  auto name = get_event_name(lib, event_id);
  if (!name) return fail(name.error());
  if (!*name) return fail(AppError::event_not_found());
  auto items = list_review_items(lib, event_id);
  if (!items) return fail(items.error());
  json rows = json::array();
  for (const ReviewItem& item : *items) rows.push_back(review_row_json(item));
  json out = json::object();
  // The count must be taken before the next line moves `rows` away.
  out["count"] = rows.size();
  out["assets"] = std::move(rows);
  out["event_id"] = event_id;
  return out;
}

Result<json> cleanup_json(Library& lib, std::string_view query) {
  const std::string event_id = query_param(query, "event").value_or("");
  const std::string strictness = query_param(query, "strictness").value_or("normal");
  auto assets = list_assets(lib, event_id);
  if (!assets) return fail(assets.error());
  std::int64_t hidden = 0, measured = 0;
  // The two counters are independent: a photo both hidden and measured adds one to each, and
  // `total` below includes it as well. With one such photo and one that is neither, the answer has
  // hidden 1, measured 1, total 2.
  for (const AssetRecord& a : *assets) {
    if (a.hidden) ++hidden;
    if (a.quality_json) ++measured;
  }
  auto candidates = list_cleanup_candidates(lib, event_id, strictness);
  if (!candidates) return fail(candidates.error());
  json rows = json::array();
  for (const CleanupCandidate& c : *candidates) rows.push_back(cleanup_row_json(c));
  json out = json::object();
  out["hidden"] = hidden;
  out["measured"] = measured;
  out["suggestions"] = std::move(rows);
  out["total"] = assets->size();
  return out;
}

// The POST routes of the group on a parsed body; none for a path another
// issue's routes answer.
std::optional<Result<json>> post_route(ServerState& state, std::string_view path, const json& body) {
  Library& lib = state.library;
  if (path == "/api/settings") {
    const json* settings = member(body, "settings");
    // A missing "settings" member reaches save_settings as JSON null, so that function decides
    // what it means.
    if (auto r = save_settings(lib, settings ? *settings : json(nullptr)); !r) return fail(r.error());
    return ok_json;
  }
  if (path == "/api/photos/hide") {
    const json* h = member(body, "hidden");
    // Only a literal false unhides. A missing member, null or the string "false" all give `hidden`
    // = true.
    const bool hidden = !(h && h->is_boolean() && !h->get<bool>());
    const json* reason = member(body, "reason");
    std::optional<std::string> why;
    if (reason && reason->is_string()) why = reason->get<std::string>();
    auto event_id = required_text_field(body, "event_id");
    if (!event_id) return fail(event_id.error());
    // `why` owns the text that the view points to, so it must live until the call returns. A
    // reason that is not a string is passed as none.
    auto changed = set_photos_hidden(lib, *event_id, asset_ids_field(body), hidden,
                                     why ? std::optional<std::string_view>(*why) : std::nullopt);
    if (!changed) return fail(changed.error());
    return json{{"changed", *changed}};
  }
  if (path == "/api/photos/look") {
    const std::string look = text_member(body, "look");
    auto event_id = required_text_field(body, "event_id");
    if (!event_id) return fail(event_id.error());
    // A missing, non-string or empty look is passed as nullopt. The text is not trimmed, so " "
    // would go through as a look name.
    auto changed = set_photos_look(lib, *event_id, asset_ids_field(body),
                                   look.empty() ? std::nullopt : std::optional<std::string_view>(look));
    if (!changed) return fail(changed.error());
    return json{{"changed", *changed}};
  }
  if (path == "/api/photos/order") {
    auto event_id = required_text_field(body, "event_id");
    if (!event_id) return fail(event_id.error());
    if (auto r = set_photo_order(lib, *event_id, asset_ids_field(body)); !r) return fail(r.error());
    return ok_json;
  }
  if (path == "/api/photos/rename") {
    auto asset_id = required_text_field(body, "asset_id");
    if (!asset_id) return fail(asset_id.error());
    if (auto r = rename_photo(lib, *asset_id, text_member(body, "name")); !r) return fail(r.error());
    return ok_json;
  }
  if (path == "/api/events/rename") {
    auto event_id = required_text_field(body, "event_id");
    if (!event_id) return fail(event_id.error());
    if (auto r = rename_event(lib, *event_id, text_member(body, "name")); !r) return fail(r.error());
    return ok_json;
  }
  if (path == "/api/events/delete") {
    auto event_id = required_text_field(body, "event_id");
    if (!event_id) return fail(event_id.error());
    if (auto r = delete_event(lib, *event_id); !r) return fail(r.error());
    return ok_json;
  }
  if (path == "/api/event/discipline") {
    // The word is checked before the event id, so a request with both wrong reports the
    // discipline. Nothing is written until both have passed.
    auto word = required_text_field(body, "discipline");
    if (!word) return fail(word.error());
    auto discipline = parse_discipline(*word);
    if (!discipline) return fail(unknown_discipline_error(json(*word)));
    auto event_id = required_text_field(body, "event_id");
    if (!event_id) return fail(event_id.error());
    if (auto r = set_event_discipline(lib, *event_id, *discipline); !r) return fail(r.error());
    return json{{"discipline", discipline_name(*discipline)}};
  }
  if (path == "/api/entry-list") {
    auto event_id = required_text_field(body, "event_id");
    if (!event_id) return fail(event_id.error());
    // A missing "csv" member is imported as empty text instead of being refused here.
    auto report = import_rider_list(lib, *event_id, text_member(body, "csv"));
    if (!report) return fail(report.error());
    json out = json::object();
    out["added"] = report->added;
    out["problems"] = report->problems;
    out["skipped"] = report->skipped;
    out["updated"] = report->updated;
    return out;
  }
  // Both rider routes need the event and the grouping key, so these are checked once; only the
  // cover route goes on to require an asset id.
  if (path == "/api/riders/name" || path == "/api/riders/cover") {
    auto event_id = required_text_field(body, "event_id");
    if (!event_id) return fail(event_id.error());
    auto key = required_text_field(body, "grouping_key");
    if (!key) return fail(key.error());
    if (path == "/api/riders/name") {
      if (auto r = set_rider_name(lib, *event_id, *key, text_member(body, "name")); !r) return fail(r.error());
      return ok_json;
    }
    auto asset_id = required_text_field(body, "asset_id");
    if (!asset_id) return fail(asset_id.error());
    if (auto r = set_rider_cover(lib, *event_id, *key, *asset_id); !r) return fail(r.error());
    return ok_json;
  }
  if (path == "/api/review/confirm" || path == "/api/review/reject") {
    auto event_id = required_text_field(body, "event_id");
    if (!event_id) return fail(event_id.error());
    auto asset_id = required_text_field(body, "asset_id");
    if (!asset_id) return fail(asset_id.error());
    // An empty `number` is how a rejection reaches decide_review. Confirming demands a non-blank
    // one, so a confirm request without a number fails instead of turning into a rejection.
    std::optional<std::string> number;
    if (path == "/api/review/confirm") {
      auto n = required_text_field(body, "number");
      if (!n) return fail(n.error());
      number = std::move(*n);
    }
    if (auto r = decide_review(lib, *event_id, *asset_id, number); !r) return fail(r.error());
    return ok_json;
  }
  return std::nullopt;
}

}  // namespace

const std::vector<LookChoice>& look_choices() {
  // Built once, on the first call, and then shared, so the returned reference stays valid for the
  // rest of the program.
  static const std::vector<LookChoice> looks = {{"auto", "Auto"}, {"vivid", "Vivace"}, {"sport", "Pista"},
                                                {"warm", "Caldo"}, {"cool", "Freddo"}, {"bw", "Bianco e nero"}};
  return looks;
}

json presets_json() {
  json out = json::array();
  for (const LookChoice& c : look_choices()) out.push_back(json{{"id", c.id}, {"name", c.name}});
  return out;
}

json review_row_json(const ReviewItem& item) {
  json row = json::object();
  row["candidates"] = item.review;
  row["filename"] = item.filename;
  row["id"] = item.asset_id;
  row["numbers"] = item.confirmed;
  // The look parameter is written even without a preset, so such a photo "ab" gives
  // "/thumbs/ab?look=".
  row["thumb"] = "/thumbs/" + item.asset_id + "?look=" + item.edit_preset.value_or("");
  return row;
}

json cleanup_row_json(const CleanupCandidate& candidate) {
  json row = json::object();
  row["id"] = candidate.asset_id;
  row["reasons"] = candidate.flags;
  return row;
}

std::optional<Result<UiAnswer>> handle_catalog_routes(ServerState& state, std::string_view method,
                                                      std::string_view path, std::string_view query,
                                                      std::string_view body) {
  // Moves a failure across unchanged and wraps a value with json_ok. The error is not turned into
  // a 400 body here; the caller receives it as a failed Result.
  auto answer = [](Result<json> r) -> Result<UiAnswer> {
    if (!r) return fail(r.error());
    return json_ok(*r);
  };
  if (method == "GET" && listed(path, kGetRoutes)) {
    if (path == "/api/settings") return answer(settings_json(state));
    if (path == "/api/studio") {
      auto profile = load_studio_profile(state.library);
      if (!profile) return Result<UiAnswer>(fail(profile.error()));
      return json_ok(studio_profile_json(*profile));
    }
    if (path == "/api/review") return answer(review_json(state.library, query));
    if (path == "/api/cleanup") return answer(cleanup_json(state.library, query));
    return std::nullopt;  // answered by the model routes
  }
  if (method == "POST" && listed(path, kPostRoutes)) {
    auto parsed = parse_json_body(body);
    // Parsing comes before the branch is chosen, so a malformed body on any listed POST path ends
    // here with an error, including paths that post_route would pass on.
    if (!parsed) return Result<UiAnswer>(fail(parsed.error()));
    auto r = post_route(state, path, *parsed);
    // This tests the optional, not the Result inside it: a failed Result still counts as handled
    // and goes through `answer`.
    if (!r) return std::nullopt;  // answered by the job and people routes
    return answer(std::move(*r));
  }
  return std::nullopt;
}

}  // namespace pellix
