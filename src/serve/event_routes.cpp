/*
 * Builds the event list with its work counts and creates events from a request body.
 * list_events_json starts from list_events and asks count_event_work and two library readers about
 * each event in turn. create_event_from_body checks the whole body before its first write, then
 * creates the event and sets its discipline.
 */
#include "serve/event_routes.h"

#include "base/text.h"
#include "library/events.h"
#include "library/number_rules.h"
#include "library/policy.h"

namespace pellix {

namespace {

// Per visible unlocked photo three index look-ups (numbers by photo, readings
// by photo), the newest reading by rowid as latest_recognition_status reads it.
constexpr std::string_view kWorkCounts = R"sql(
SELECT
  COALESCE(SUM(CASE WHEN cand OR conf THEN 0 WHEN last IS NULL THEN 1 ELSE 0 END), 0),
  COALESCE(SUM(CASE WHEN cand THEN 1 WHEN conf THEN 0 WHEN last = 'REVIEW_REQUIRED' THEN 1 ELSE 0 END), 0)
FROM (
  SELECT
    EXISTS (SELECT 1 FROM asset_numbers n WHERE n.asset_id = a.id AND n.state = 'review') AS cand,
    EXISTS (SELECT 1 FROM asset_numbers n WHERE n.asset_id = a.id AND n.state = 'confirmed') AS conf,
    (SELECT r.status FROM recognition_results r WHERE r.asset_id = a.id ORDER BY r.rowid DESC LIMIT 1) AS last
  FROM assets a WHERE a.event_id = ?1 AND a.hidden = 0 AND a.manual_lock = 0
)
)sql";

}  // namespace

// The query sums without grouping, so it returns one row even for an event with no photos, and
// COALESCE turns the NULL sums into 0. For three photos, one with a candidate and a confirmed
// number, one with only a confirmed number, and one with no numbers or readings, the result is
// unread 1, review 1.
Result<EventWorkCounts> count_event_work(Library& lib, std::string_view event_id) {
  EventWorkCounts out;
  auto r = lib.conn.for_each_row(
      kWorkCounts,
      [&](Stmt& st) {
        out.unread = st.int64(0);
        out.review = st.int64(1);
      },
      event_id);
  if (!r) return fail(r.error());
  return out;
}

Result<nlohmann::json> list_events_json(Library& lib) {
  auto events = list_events(lib);
  if (!events) return fail(events.error());
  nlohmann::json rows = nlohmann::json::array();
  for (const EventSummary& e : *events) {
    auto work = count_event_work(lib, e.id);
    // One failed look-up fails the whole list; no partial list is returned.
    if (!work) return fail(work.error());
    auto discipline = get_event_discipline(lib, e.id);
    if (!discipline) return fail(discipline.error());
    auto cover = pick_event_cover(lib, e.id);
    if (!cover) return fail(cover.error());
    nlohmann::json row = nlohmann::json::object();
    row["confirmed_photos"] = e.numbered_count;
    // `cover` is an optional inside a Result: the first `*` opens the Result, the second the
    // optional. No cover becomes JSON null.
    row["cover"] = *cover ? nlohmann::json(thumb_url(**cover)) : nlohmann::json(nullptr);
    row["created_at"] = e.created_at;
    row["discipline"] = discipline_name(*discipline);
    row["hidden"] = e.hidden_count;
    row["id"] = e.id;
    row["name"] = e.name;
    row["photos"] = e.photo_count;
    row["review_photos"] = work->review;
    row["riders"] = e.rider_count;
    row["unread_photos"] = work->unread;
    rows.push_back(std::move(row));
  }
  return nlohmann::json{{"events", std::move(rows)}};
}

Result<nlohmann::json> create_event_from_body(Library& lib, std::string_view body) {
  auto parsed = parse_json_body(body);
  if (!parsed) return fail(parsed.error());
  std::string name;
  if (parsed->is_object()) {
    if (auto it = parsed->find("name"); it != parsed->end() && it->is_string()) {
      name = trim_unicode(it->get_ref<const std::string&>());
    }
  }
  if (name.empty()) return fail(AppError::message("Scrivi il nome dell'evento."));
  // Moto applies only when the member is absent; a present null or number is refused below.
  Discipline discipline = Discipline::Moto;
  if (parsed->is_object()) {
    if (auto it = parsed->find("discipline"); it != parsed->end()) {
      // Passing null makes the message end with empty text, as there is no word to quote.
      if (!it->is_string()) return fail(unknown_discipline_error(nullptr));
      auto d = parse_discipline(it->get_ref<const std::string&>());
      if (!d) return fail(unknown_discipline_error(*it));
      discipline = *d;
    }
  }
  auto id = create_event(lib, name, std::nullopt, std::nullopt, false);
  if (!id) return fail(id.error());
  if (auto r = set_event_discipline(lib, *id, discipline); !r) return fail(r.error());
  return nlohmann::json{{"id", *id}};
}

}  // namespace pellix
