/*
 * Translates people requests into library calls and their outcomes into answers. Both entry points
 * return an empty optional when method or path is not theirs, which lets the caller try other
 * routes; once a request matches, a failure comes back as an engaged optional holding the error.
 * The POST actions share one path table and one body parse, then run a handler that checks its
 * required fields before changing the library.
 */
#include "serve/people_routes.h"

#include "faces/people.h"
#include "library/events.h"
#include "serve/answers.h"

namespace pellix {

namespace {

UiAnswer ok_answer() { return json_ok(nlohmann::json{{"ok", true}}); }

// A missing or non-string name is not an error: rename_person then receives an empty name.
Result<UiAnswer> name_route(Library& lib, const nlohmann::json& body) {
  auto person = required_text_field(body, "person_id");
  if (!person) return fail(person.error());
  std::string name;
  if (body.is_object()) {
    if (auto it = body.find("name"); it != body.end() && it->is_string()) name = it->get<std::string>();
  }
  if (auto r = rename_person(lib, *person, name); !r) return fail(r.error());
  return ok_answer();
}

Result<UiAnswer> link_route(Library& lib, const nlohmann::json& body) {
  auto person = required_text_field(body, "person_id");
  if (!person) return fail(person.error());
  auto number = required_text_field(body, "grouping_key");
  if (!number) return fail(number.error());
  // Without a boolean "yes" the call goes through with false, so leaving the field out equals
  // answering no.
  bool yes = false;
  if (body.is_object()) {
    if (auto it = body.find("yes"); it != body.end() && it->is_boolean()) yes = it->get<bool>();
  }
  if (auto r = link_person_number(lib, *person, *number, yes); !r) return fail(r.error());
  return ok_answer();
}

Result<UiAnswer> merge_route(Library& lib, const nlohmann::json& body) {
  auto from = required_text_field(body, "from");
  if (!from) return fail(from.error());
  auto into = required_text_field(body, "into");
  if (!into) return fail(into.error());
  if (auto r = merge_people(lib, *from, *into); !r) return fail(r.error());
  return ok_answer();
}

}  // namespace

std::optional<Result<UiAnswer>> route_people_actions(ServerState& state, std::string_view method,
                                                     std::string_view path, std::string_view body) {
  if (method != "POST") return std::nullopt;
  // The path is matched before the body is parsed, so a malformed body sent to another route is
  // left to that route and not answered with an error here.
  Result<UiAnswer> (*handler)(Library&, const nlohmann::json&) = nullptr;
  if (path == "/api/people/name") handler = name_route;
  else if (path == "/api/people/link") handler = link_route;
  else if (path == "/api/people/merge") handler = merge_route;
  if (!handler) return std::nullopt;
  auto parsed = parse_json_body(body);
  if (!parsed) return Result<UiAnswer>(std::unexpected(parsed.error()));
  return handler(state.library, *parsed);
}

std::optional<Result<UiAnswer>> route_people_list(ServerState& state, std::string_view method,
                                                  std::string_view path, std::string_view query) {
  if (method != "GET" || path != "/api/people") return std::nullopt;
  // The lambda lets each early exit return a plain Result; returning it from the outer function
  // wraps it in the optional, so errors stay distinct from "not my route".
  auto run = [&]() -> Result<UiAnswer> {
    const std::string event = query_param(query, "event").value_or("");
    auto name = get_event_name(state.library, event);
    if (!name) return fail(name.error());
    // Two levels: the outer result says whether the lookup worked, the inner value whether the
    // event exists. Without this check an unknown event would go on to the list and count queries.
    if (!*name) return fail(AppError::event_not_found());
    auto people = list_people(state.library, event);
    if (!people) return fail(people.error());
    auto pending = count_unscanned_photos(state.library, event);
    if (!pending) return fail(pending.error());
    return json_ok(nlohmann::json{{"pending", *pending}, {"people", people_json_rows(*people)}});
  };
  return run();
}

}  // namespace pellix
