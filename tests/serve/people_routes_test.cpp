/*
 * Tests the people routes by calling the router function directly, with no server or socket
 * between. Rows are seeded through the library, requests go through a server state built on the
 * same database file, and the effects are read back with SQL. Successes and errors are both
 * reduced to a status and a body, so one comparison covers either.
 */
#include <gtest/gtest.h>

#include "faces/scan.h"
#include "serve/router.h"
#include "support/seed.h"

namespace pellix {
namespace {

using test::text;

class PeopleRoutes : public ::testing::Test {
 protected:
  // Declaration order matters: lib and state both need dir, and event is inserted through lib.
  test::TempLibrary dir;
  Library& lib = dir.lib();
  ServerState state = test::check(build_server_state(dir.db_path(), "127.0.0.1:0"));
  std::string event = test::insert_event(lib);

  std::pair<int, std::string> call(std::string_view method, std::string_view path, std::string_view query,
                                   std::string_view body = "") {
    // The router gives either an answer or an error. Errors go through error_response, so the
    // tests see the status and JSON a client would get.
    auto r = route_ui_request(state, method, path, query, body);
    const UiAnswer a = r ? *r : error_response(r.error());
    return {a.status, a.body};
  }
  std::pair<int, std::string> post(std::string_view path, std::string_view body) { return call("POST", path, "", body); }
  static std::pair<int, std::string> error(std::string_view text) {
    return {400, nlohmann::json{{"error", text}}.dump()};
  }
  const std::pair<int, std::string> ok{200, R"({"ok":true})"};
};

TEST_F(PeopleRoutes, ListAnswersPeopleAndPending) {
  const auto a = test::insert_photo(lib, event), b = test::insert_photo(lib, event);
  test::insert_photo(lib, event, {.hidden = true});
  test::insert_photo(lib, event);
  const auto p = test::insert_person(lib, event, "Anna");
  for (const auto& photo : {a, b}) {
    // The face id is the photo id plus "f", which is how the expected answer can name the face of
    // photo a.
    test::check(insert_face(lib, photo + "f", photo, "[0.0,0.0,10.0,10.0]", 0.9f, "abcd"));
    test::exec(lib, "UPDATE faces SET person_id = ?1 WHERE asset_id = ?2", p, photo);
    // Marks the photo as scanned, which takes it out of the pending count.
    test::exec(lib, "UPDATE assets SET faces_scanned = 1 WHERE id = ?1", photo);
  }
  // Of the four photos two are scanned and one is hidden, which leaves 1 pending.
  EXPECT_EQ(call("GET", "/api/people", "event=" + event),
            (std::pair<int, std::string>{200, R"({"pending":1,"people":[{"face":"/faces/)" + a +
                                                  R"(f","grouping_key":null,"id":")" + p +
                                                  R"(","name":"Anna","photos":2,"suggestion":null}]})"}));
  // An event where no photo was scanned: the hidden one is again left out, and people is an empty
  // array, not null.
  const auto never = test::insert_event(lib);
  test::insert_photo(lib, never);
  test::insert_photo(lib, never, {.hidden = true});
  EXPECT_EQ(call("GET", "/api/people", "event=" + never),
            (std::pair<int, std::string>{200, R"({"pending":1,"people":[]})"}));
  for (const auto* q : {"", "event=", "event=ghost", "evento=" })
    EXPECT_EQ(call("GET", "/api/people", q), error("Evento non trovato.")) << q;
}

TEST_F(PeopleRoutes, Actions) {
  const auto p = test::insert_person(lib, event, "Anna");
  const auto q = test::insert_person(lib, event);
  const std::string pid = R"("person_id":")" + p + R"(")";

  // The spaces around the name are trimmed before it is stored.
  EXPECT_EQ(post("/api/people/name", "{" + pid + R"(,"name":"  Bea "})"), ok);
  EXPECT_EQ(text(lib, "SELECT name FROM people WHERE id = ?1", p), "Bea");
  EXPECT_EQ(post("/api/people/name", "{" + pid + R"(,"name":12})"), ok);  // not a string: removed
  EXPECT_EQ(text(lib, "SELECT name FROM people WHERE id = ?1", p), std::nullopt);

  EXPECT_EQ(post("/api/people/link", "{" + pid + R"(,"grouping_key":"12"})"), ok);  // no yes: refused
  // Only a boolean true accepts the link. The string "true" counts as a refusal, so 13 joins 12 in
  // the rejected keys, each followed by a comma.
  EXPECT_EQ(post("/api/people/link", "{" + pid + R"(,"grouping_key":"13","yes":"true"})"), ok);
  EXPECT_EQ(text(lib, "SELECT rejected_keys FROM people WHERE id = ?1", p), "12,13,");
  EXPECT_EQ(post("/api/people/link", "{" + pid + R"(,"grouping_key":"14","yes":true})"), ok);
  EXPECT_EQ(text(lib, "SELECT grouping_key FROM people WHERE id = ?1", p), "14");

  // The person in "from" disappears into the one in "into", so one of the two rows is left.
  EXPECT_EQ(post("/api/people/merge", R"({"from":")" + q + R"(","into":")" + p + R"("})"), ok);
  EXPECT_EQ(test::count(lib, "SELECT COUNT(*) FROM people"), 1);
}

TEST_F(PeopleRoutes, ActionErrors) {
  const auto p = test::insert_person(lib, event);
  const std::string pid = R"("person_id":")" + p + R"(")";
  // Fields holding only spaces count as missing. "12345" has one digit too many for a race number.
  // Merging a person with itself is refused, but the ghost pair, also identical, gets "not found",
  // so existence is checked before the two are compared.
  struct Case {
    std::string path, body, error;
  } cases[] = {
      {"/api/people/name", "not json", "Richiesta non valida."},
      {"/api/people/name", R"({"name":"x"})", "Manca il campo person_id."},
      {"/api/people/name", R"({"person_id":"ghost","name":"x"})", "Persona non trovata."},
      {"/api/people/link", R"({"person_id":"  ","grouping_key":"1"})", "Manca il campo person_id."},
      {"/api/people/link", "{" + pid + R"(,"grouping_key":"   "})", "Manca il campo grouping_key."},
      {"/api/people/link", "{" + pid + R"(,"grouping_key":"12345","yes":true})",
       "«12345» non è un numero di gara: da 1 a 4 cifre, con al massimo una lettera."},
      {"/api/people/merge", R"({"into":"x"})", "Manca il campo from."},
      {"/api/people/merge", "{\"from\":\"" + p + "\"}", "Manca il campo into."},
      {"/api/people/merge", "{\"from\":\"" + p + "\",\"into\":\"" + p + "\"}",
       "Si possono unire solo due persone diverse dello stesso evento."},
      {"/api/people/merge", R"({"from":"ghost","into":"ghost"})", "Persona non trovata."},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.path, c.body), error(c.error)) << c.path << " " << c.body;
}

}  // namespace
}  // namespace pellix
