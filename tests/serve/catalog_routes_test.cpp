// Settings, edits, rider lists, review and clean-up routes, driven through the
// real server.
#include <gtest/gtest.h>

#include "routes_support.h"
#include "serve/catalog_routes.h"

namespace pellix {
namespace {

using nlohmann::json;
using test::error_body;

// Starts a server for each test, as gtest builds a new fixture object every time, so settings and
// photos do not carry over from one test to the next. Requests go through the server while rows
// are inserted and checked directly through lib().
class CatalogRoutes : public ::testing::Test {
 protected:
  void SetUp() override { s.start(); }
  Library& lib() { return s.lib(); }

  struct Exchange {
    std::string method;
    std::string target;
    std::string body;
    int status;
    std::string answer;  // exact body
  };
  // Sends the rows in order to the same server, so a row may rely on what the rows above it
  // changed. The checks do not stop the run, and a failure is labelled with its request by the
  // trace.
  void run_table(const std::vector<Exchange>& rows) {
    for (const Exchange& row : rows) {
      SCOPED_TRACE(row.method + " " + row.target + " " + row.body);
      auto r = s.call(row.method, row.target, row.body);
      EXPECT_EQ(r.status, row.status);
      EXPECT_EQ(r.body, row.answer);
    }
  }
  test::ServedLibrary s;
};

constexpr const char* kOk = R"({"ok":true})";
constexpr const char* kNotFound = R"({"error":"non trovato"})";

// Starts from a library without settings, sends refused requests first and accepted ones last,
// then reads the result back. The final comparison thereby also shows that the refused ones stored
// nothing.
TEST_F(CatalogRoutes, SettingsAndStudio) {
  const json fresh = s.get_json("/api/settings");
  EXPECT_EQ(fresh.at("settings"), json::object());
  EXPECT_EQ(fresh.at("version"), "0.5.1");
  EXPECT_EQ(fresh.at("library_path"), s.dir.db_path().string());
  // The presets are an array, so their order is part of the answer and is checked along with the
  // names.
  EXPECT_EQ(fresh.at("presets").dump(),
            R"([{"id":"auto","name":"Auto"},{"id":"vivid","name":"Vivace"},{"id":"sport","name":"Pista"},)"
            R"({"id":"warm","name":"Caldo"},{"id":"cool","name":"Freddo"},{"id":"bw","name":"Bianco e nero"}])");
  // The studio answer fills in blanks and false for settings that are not stored, although the
  // settings answer above is an empty object. A body of "{}" is refused because the "settings"
  // member is missing, whereas an empty settings object is accepted and changes nothing. Paths are
  // matched exactly: a trailing slash gives 404.
  run_table({
      {"GET", "/api/studio", "", 200,
       R"({"email":"","phone":"","photographer_name":"","rider_message":"","studio_name":"","watermark":false,)"
       R"("website":""})"},
      {"POST", "/api/settings", "{", 400, error_body("Richiesta non valida.")},
      {"POST", "/api/settings", "{}", 400, error_body("Impostazioni non valide.")},
      {"POST", "/api/settings", R"({"settings":"x"})", 400, error_body("Impostazioni non valide.")},
      {"POST", "/api/settings", R"({"settings":{"colour":"red"}})", 400,
       error_body("Impostazione sconosciuta: colour")},
      {"POST", "/api/settings", R"({"settings":{"default_preset":"sepia"}})", 400,
       error_body("Effetto sconosciuto: sepia")},
      {"POST", "/api/settings", R"({"settings":{}})", 200, kOk},
      {"POST", "/api/settings", R"({"settings":{"studio_name":"  Foto Rossi  ","watermark":"1"}})", 200, kOk},
      {"GET", "/api/settings/", "", 404, kNotFound},
      {"PUT", "/api/settings", "{}", 404, kNotFound},
  });
  // Text is stored trimmed, and the watermark stays the text "1" here; the studio answer is where
  // it becomes a boolean.
  EXPECT_EQ(s.get_json("/api/settings").at("settings"), json({{"studio_name", "Foto Rossi"}, {"watermark", "1"}}));
  const json studio = s.get_json("/api/studio");
  EXPECT_EQ(studio.at("studio_name"), "Foto Rossi");
  EXPECT_EQ(studio.at("watermark"), true);
}

// Works through hiding, looks, order, names, discipline and deletion on one event with two photos.
// The blocks depend on each other, since `a` and `b` keep their state from one table to the next.
TEST_F(CatalogRoutes, PhotoAndEventEdits) {
  const std::string ev = test::insert_event(lib(), {.name = "Gara"});
  const std::string a = test::insert_photo(lib(), ev);
  const std::string b = test::insert_photo(lib(), ev, {.hidden = true, .hidden_reason = "mossa"});
  // Two of the four entries are unusable, a malformed id and a number. They are dropped without an
  // error, so the request changes two photos.
  const std::string ids = R"(["NOT-AN-ID!",")" + a + R"(",5,")" + b + R"("])";
  auto hidden_of = [&](const std::string& id) { return test::count(lib(), "SELECT hidden FROM assets WHERE id = ?1", id); };
  run_table({
      {"POST", "/api/photos/hide", "[", 400, error_body("Richiesta non valida.")},
      {"POST", "/api/photos/hide", R"({"asset_ids":[]})", 400, error_body("Scegli o crea un evento.")},
      {"POST", "/api/photos/hide", R"({"event_id":")" + ev + R"(","asset_ids":[]})", 200, R"({"changed":0})"},
      {"POST", "/api/photos/hide", R"({"event_id":"  )" + ev + R"(  ","hidden":false,"asset_ids":)" + ids + "}",
       200, R"({"changed":2})"},
  });
  // Both are visible now. `a` already was, so "changed":2 counts the photos the request applied
  // to, not those whose state differed before.
  EXPECT_EQ(hidden_of(a) + hidden_of(b), 0);
  // Showing a photo again also clears the reason for which it had been hidden.
  EXPECT_FALSE(test::text(lib(), "SELECT hidden_reason FROM assets WHERE id = ?1", b));
  // The text "false" is not the JSON value false, so the photo is hidden. Only a real false, as in
  // the table above, shows photos again.
  run_table({{"POST", "/api/photos/hide",
              R"({"event_id":")" + ev + R"(","hidden":"false","reason":"buia","asset_ids":[")" + a + R"("]})", 200,
              R"({"changed":1})"}});
  EXPECT_EQ(hidden_of(a), 1);
  EXPECT_EQ(test::text(lib(), "SELECT hidden_reason FROM assets WHERE id = ?1", a), "buia");
  // Leaving out "hidden" means hide, as the next check confirms.
  run_table({{"POST", "/api/photos/hide", R"({"event_id":")" + ev + R"(","asset_ids":[")" + b + R"("]})", 200,
              R"({"changed":1})"}});
  EXPECT_EQ(hidden_of(b), 1);

  // The expected messages fix the order of the checks. For looks, the missing event is reported
  // before the unknown look. For disciplines it is the other way round: " curling " is refused as
  // unknown although no event is given. An empty look is valid. Discipline names are trimmed and
  // lowered, so "  AVIATION " is stored and answered as "aviation".
  run_table({
      {"POST", "/api/photos/look", R"({"look":"sepia"})", 400, error_body("Scegli o crea un evento.")},
      {"POST", "/api/photos/look", R"({"look":"sepia","event_id":")" + ev + R"("})", 400,
       error_body("Effetto sconosciuto: sepia")},
      {"POST", "/api/photos/look", R"({"look":"","event_id":")" + ev + R"(","asset_ids":[")" + a + R"("]})", 200,
       R"({"changed":1})"},
      {"POST", "/api/photos/order", R"({"asset_ids":[]})", 400, error_body("Scegli o crea un evento.")},
      {"POST", "/api/photos/order", R"({"event_id":")" + ev + R"(","asset_ids":[")" + b + R"(",")" + a + R"("]})",
       200, kOk},
      {"POST", "/api/photos/rename", R"({"event_id":")" + ev + R"("})", 400, error_body("Manca il campo asset_id.")},
      {"POST", "/api/photos/rename", R"({"asset_id":"0000"})", 400, error_body("Foto non trovata.")},
      {"POST", "/api/photos/rename", R"({"asset_id":")" + a + R"(","name":"  Curva  "})", 200, kOk},
      {"POST", "/api/events/rename", R"({"name":"x"})", 400, error_body("Scegli o crea un evento.")},
      {"POST", "/api/events/rename", R"({"event_id":")" + ev + R"(","name":"   "})", 400,
       error_body("Scrivi il nome dell'evento.")},
      {"POST", "/api/events/rename", R"({"event_id":"nope","name":"x"})", 400, error_body("Evento non trovato.")},
      {"POST", "/api/events/rename", R"({"event_id":")" + ev + R"(","name":"Trofeo"})", 200, kOk},
      {"POST", "/api/event/discipline", R"({"event_id":")" + ev + R"("})", 400,
       error_body("Manca il campo discipline.")},
      {"POST", "/api/event/discipline", R"({"discipline":" curling "})", 400,
       error_body("Disciplina sconosciuta: curling")},
      {"POST", "/api/event/discipline", R"({"discipline":"Aviation"})", 400, error_body("Scegli o crea un evento.")},
      {"POST", "/api/event/discipline", R"({"discipline":"kart","event_id":"nope"})", 400,
       error_body("Evento non trovato.")},
      {"POST", "/api/event/discipline", R"({"discipline":"  AVIATION ","event_id":")" + ev + R"("})", 200,
       R"({"discipline":"aviation"})"},
  });
  // Positions count from 0 in the order of the ids sent: `b` came first, so it gets 0 and `a` gets
  // 1.
  EXPECT_EQ(test::count(lib(), "SELECT sort_order FROM assets WHERE id = ?1", b), 0);
  EXPECT_EQ(test::count(lib(), "SELECT sort_order FROM assets WHERE id = ?1", a), 1);
  EXPECT_EQ(test::text(lib(), "SELECT display_name FROM assets WHERE id = ?1", a), "Curva");
  EXPECT_EQ(test::text(lib(), "SELECT name FROM events WHERE id = ?1", ev), "Trofeo");
  EXPECT_EQ(s.get_json("/api/events").at("events").at(0).at("discipline"), "aviation");

  run_table({
      {"POST", "/api/events/delete", "{}", 400, error_body("Scegli o crea un evento.")},
      {"POST", "/api/events/delete", R"({"event_id":"nope"})", 400, error_body("Evento non trovato.")},
      {"POST", "/api/events/delete", R"({"event_id":")" + ev + R"("})", 200, kOk},
  });
  // Deleting the event removes its photos from the library as well, not just the event row.
  EXPECT_EQ(test::count(lib(), "SELECT COUNT(*) FROM assets"), 0);
}

// Covers the list of entrants, rider names and cover photos. The photo has a confirmed 12 and a 30
// still under review, so both outcomes of choosing a cover can be reached.
TEST_F(CatalogRoutes, RiderLists) {
  const std::string ev = test::insert_event(lib());
  const std::string a = test::insert_photo(lib(), ev);
  test::insert_number(lib(), a, {.display = "12"});
  test::insert_number(lib(), a, {.display = "30", .state = "review"});
  const std::string csv = "numero;nome;squadra\n12;Ada;Rossi\nxx1234567;Bea;Blu\n";
  // dump() adds the quotes and escapes the line breaks. Pasting the raw text into the body would
  // make it invalid JSON.
  const std::string list_body = R"({"event_id":")" + ev + R"(","csv":)" + json(csv).dump() + "}";
  run_table({
      {"POST", "/api/entry-list", R"({"csv":"a"})", 400, error_body("Scegli o crea un evento.")},
      {"POST", "/api/entry-list", R"({"event_id":")" + ev + R"("})", 400, error_body("Il file è vuoto.")},
      {"POST", "/api/entry-list", R"({"event_id":")" + ev + R"(","csv":"numero\n5\n"})", 400,
       error_body("Servono nome, squadra o classe oltre al numero.")},
      {"POST", "/api/entry-list", list_body, 200,
       R"({"added":1,"problems":["riga 3: numero non valido «xx1234567»"],"skipped":1,"updated":0})"},
      {"POST", "/api/entry-list", list_body, 200,
       R"({"added":0,"problems":["riga 3: numero non valido «xx1234567»"],"skipped":2,"updated":0})"},
      {"POST", "/api/riders/name", R"({"grouping_key":"12"})", 400, error_body("Scegli o crea un evento.")},
      {"POST", "/api/riders/name", R"({"event_id":")" + ev + R"(","name":"x"})", 400,
       error_body("Manca il campo grouping_key.")},
      {"POST", "/api/riders/name", R"({"event_id":")" + ev + R"(","grouping_key":"44","name":" Cleo "})", 200, kOk},
      {"POST", "/api/riders/cover", R"({"event_id":")" + ev + R"(","asset_id":")" + a + R"("})", 400,
       error_body("Manca il campo grouping_key.")},
      {"POST", "/api/riders/cover", R"({"event_id":")" + ev + R"(","grouping_key":"12"})", 400,
       error_body("Manca il campo asset_id.")},
      {"POST", "/api/riders/cover", R"({"event_id":")" + ev + R"(","grouping_key":"30","asset_id":")" + a + R"("})",
       400, error_body("Questa foto non ha quel numero confermato.")},
      {"POST", "/api/riders/cover", R"({"event_id":")" + ev + R"(","grouping_key":"12","asset_id":")" + a + R"("})",
       200, kOk},
  });
  // No photo carries 44, and it can be named all the same.
  EXPECT_EQ(test::text(lib(), "SELECT name FROM riders WHERE grouping_key = '44'"), "Cleo");
  EXPECT_EQ(test::text(lib(), "SELECT asset_id FROM covers WHERE grouping_key = '12'"), a);
  // A blank name is accepted and removes the rider's row instead of storing an empty name.
  run_table({{"POST", "/api/riders/name", R"({"event_id":")" + ev + R"(","grouping_key":"44","name":"  "})", 200,
              kOk}});
  EXPECT_EQ(test::count(lib(), "SELECT COUNT(*) FROM riders WHERE grouping_key = '44'"), 0);
}

// Runs the same review twice, with the event's collapse setting off and on. It decides whether
// "012" and "12" are the same number when a candidate is confirmed.
TEST_F(CatalogRoutes, ReviewDecisions) {
  for (bool collapse : {false, true}) {
    SCOPED_TRACE(collapse);
    const std::string ev = test::insert_event_with(lib(), "moto", collapse);
    const std::string a = test::insert_photo(lib(), ev);
    test::insert_number(lib(), a, {.display = "7"});
    test::insert_number(lib(), a, {.display = "12", .state = "review"});
    test::insert_number(lib(), a, {.display = "21", .state = "review"});
    // Inserted before A.jpg, yet the answer is expected to show A.jpg.
    test::insert_file(lib(), a, {.path = "/f/B.jpg"});
    test::insert_file(lib(), a, {.path = "/f/A.jpg"});
    // Has a candidate but is hidden, so it must be missing from the list and from the count of 2.
    const std::string hidden = test::insert_photo(lib(), ev, {.hidden = true});
    test::insert_number(lib(), hidden, {.display = "5", .state = "review"});
    const std::string b = test::insert_photo(lib(), ev, {.edit_preset = "cool"});
    test::insert_number(lib(), b, {.display = "8", .state = "review"});

    const json review = s.get_json("/api/review?event=" + ev);
    // The confirmed 7 is listed under "numbers", apart from the candidates. A photo without a file
    // has an empty file name, and the thumbnail link carries the photo's preset, empty when it has
    // none.
    EXPECT_EQ(review.dump(),
              json({{"assets",
                     {{{"candidates", {"12", "21"}}, {"filename", "A.jpg"}, {"id", a}, {"numbers", {"7"}},
                       {"thumb", "/thumbs/" + a + "?look="}},
                      {{"candidates", {"8"}}, {"filename", ""}, {"id", b}, {"numbers", json::array()},
                       {"thumb", "/thumbs/" + b + "?look=cool"}}}},
                    {"count", 2},
                    {"event_id", ev}})
                  .dump());

    const std::string base = R"({"event_id":")" + ev + R"(","asset_id":")" + a + R"(")";
    // The candidate is stored as "12". With collapse on, "012" matches it; with collapse off the
    // request is refused and the photo keeps its candidates.
    auto confirm = s.post("/api/review/confirm", base + R"(,"number":"012"})");
    if (collapse) {
      EXPECT_EQ(confirm.body, kOk);
      // Confirming one candidate settles the photo: 21 was a candidate as well, but only `b` is
      // left to review.
      EXPECT_EQ(s.get_json("/api/review?event=" + ev).at("count"), 1);
      // The decision locks the photo, so an analyze job with only_new will pass over it from now
      // on.
      EXPECT_EQ(test::count(lib(), "SELECT manual_lock FROM assets WHERE id = ?1", a), 1);
      // The two are the 7 it had from the start and the 12 just confirmed. The 21 is not among
      // them.
      EXPECT_EQ(test::count(lib(), "SELECT COUNT(*) FROM asset_numbers WHERE asset_id = ?1 AND state = 'confirmed'", a),
                2);
    } else {
      EXPECT_EQ(confirm.status, 400);
      EXPECT_EQ(confirm.body, error_body("Quel numero non è tra i candidati di questa foto."));
    }
    const std::string on_b = R"({"event_id":")" + ev + R"(","asset_id":")" + b + R"("})";
    // The same request is sent twice. The first takes away the only candidate, so the second finds
    // nothing to reject and is an error.
    run_table({
        {"POST", "/api/review/reject", on_b, 200, kOk},
        {"POST", "/api/review/reject", on_b, 400, error_body("Questa foto non ha candidati da scartare.")},
    });
  }
  // Missing fields are reported before the event is looked up: "e" is no event, yet the message is
  // about the field. The GET form has no such step, so a missing event and an unknown one give the
  // same text.
  run_table({
      {"GET", "/api/review", "", 400, error_body("Evento non trovato.")},
      {"GET", "/api/review?event=nope", "", 400, error_body("Evento non trovato.")},
      {"POST", "/api/review/confirm", R"({"asset_id":"x","number":"1"})", 400, error_body("Scegli o crea un evento.")},
      {"POST", "/api/review/confirm", R"({"event_id":"e","number":"1"})", 400, error_body("Manca il campo asset_id.")},
      {"POST", "/api/review/confirm", R"({"event_id":"e","asset_id":"x"})", 400, error_body("Manca il campo number.")},
      {"POST", "/api/review/reject", R"({"event_id":"nope","asset_id":"x"})", 400,
       error_body("Evento non trovato.")},
  });
}

// Builds one event with ordinary, blurred, unreadable, hidden and unmeasured photos, and checks
// that the blurred visible one alone is suggested.
TEST_F(CatalogRoutes, CleanupSuggestions) {
  const std::string ev = test::insert_event(lib());
  // Varies sharpness and brightness and leaves the clipping values at zero, so clipping gives no
  // reason for a suggestion.
  auto q = [](double sharp, double bright) {
    return json({{"brightness", bright}, {"clipped_high", 0.0}, {"clipped_low", 0.0}, {"sharpness", sharp}}).dump();
  };
  std::vector<std::string> ids;
  // Four photos of similar sharpness, 90 to 110, set the level of the event; the 2.0 below lies
  // far under it.
  for (double sharp : {100.0, 110.0, 90.0, 105.0}) {
    ids.push_back(test::insert_photo(lib(), ev, {.quality_json = q(sharp, 120.0)}));
  }
  const std::string blurred = test::insert_photo(lib(), ev, {.quality_json = q(2.0, 120.0)});
  test::insert_photo(lib(), ev, {.quality_json = "{bad"});
  // Even less sharp than the suggested photo, but already hidden, so there is nothing left to
  // suggest.
  test::insert_photo(lib(), ev, {.hidden = true, .quality_json = q(1.0, 120.0)});
  test::insert_photo(lib(), ev);

  const json normal = s.get_json("/api/cleanup?event=" + ev);
  EXPECT_EQ(normal.at("total"), 8);
  EXPECT_EQ(normal.at("hidden"), 1);
  // Of the eight photos, seven carry some quality text, counting the hidden one and the one that
  // cannot be parsed. Counting readable values alone would give 6.
  EXPECT_EQ(normal.at("measured"), 7);
  ASSERT_EQ(normal.at("suggestions").size(), 1u);
  EXPECT_EQ(normal["suggestions"][0].dump(), json({{"id", blurred}, {"reasons", {"mossa o sfocata"}}}).dump());
  // Leaving out the strictness gives the same answer as "normal".
  EXPECT_EQ(s.get_json("/api/cleanup?event=" + ev + "&strictness=normal"), normal);
  // An unknown or missing event gives zeros here, where the review route answers with an error.
  EXPECT_EQ(s.get("/api/cleanup?event=nope").body, R"({"hidden":0,"measured":0,"suggestions":[],"total":0})");
  EXPECT_EQ(s.get("/api/cleanup").body, R"({"hidden":0,"measured":0,"suggestions":[],"total":0})");
}

}  // namespace
}  // namespace pellix
