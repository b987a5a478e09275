/*
 * Drives the rider lock's routes, and the narrowed screen behind the lock, by calling the handlers
 * directly on a server state. Kiosk owns a temporary library, that state and a settable clock;
 * building the state again over the same library stands for a restart. call() goes straight to the
 * rider routes, while route() passes through the full router and so meets the gate. RiderScreen
 * adds photos with real image files and starts the lock before each test. Calls in a test share
 * one state, so their order matters: a start, a wrong PIN or a clock step changes later answers.
 */
#include "serve/rider_routes.h"

#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <unordered_set>

#include "base/base64.h"
#include "studio/views.h"
#include "library/number_rules.h"
#include "library/riders.h"
#include "library/settings.h"
#include "base/util.h"
#include "serve/photo_list.h"
#include "serve/router.h"
#include "support/image_fixtures.h"
#include "support/seed.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::check;
using Clock = std::chrono::steady_clock;

struct Kiosk : ::testing::Test {
  test::TempLibrary t;
  // Members are initialised in the order they are declared, so the library above must stay ahead
  // of the events inserted into it.
  std::string event = test::insert_event(t.lib());
  std::string other = test::insert_event(t.lib());
  // Optional so that build() can replace the whole state while the library and its stored lock
  // stay.
  std::optional<ServerState> state;
  Clock::time_point base = Clock::now();
  // The time the routes see is base plus offset. Tests move offset forward instead of waiting out
  // a lockout.
  Clock::duration offset{};

  void build() {
    // The new state is complete before emplace destroys the old one, so for a moment both hold a
    // port; port 0 lets the system choose a free one for each.
    state.emplace(check(build_server_state(t.db_path(), "127.0.0.1:0")));
    // Two rounds keep the digests quick. A test that works out the stored digest itself must pass
    // the same count.
    state->pin_digest_rounds = 2;
    // Installed after the state is built, so restoring a stored lock cannot have used this clock.
    // The lambda reads both members at each call, so a changed offset counts at once.
    state->clock = [this] { return base + offset; };
  }
  void SetUp() override { build(); }

  // Status and body of one rider route.
  std::pair<int, std::string> call(std::string_view method, std::string_view path, std::string_view body = "") {
    auto r = handle_rider_routes(*state, method, path, body);
    // A failed result becomes a 400 with the user's text, the same form in which the server
    // answers a failed handler.
    if (!r) return {400, dump_json(nlohmann::json{{"error", user_error_text(r.error())}})};
    return {r->status, r->body};
  }
  std::optional<std::string> stored() {
    return test::text(t.lib(), "SELECT value FROM settings WHERE key = 'rider_lock'");
  }
};

std::string err(std::string_view text) { return dump_json(nlohmann::json{{"error", text}}); }
const std::pair<int, std::string> kOn{200, R"({"active":true})"};
const std::pair<int, std::string> kOff{200, R"({"active":false})"};

TEST_F(Kiosk, StartAndStopTable) {
  // The spaces around the PIN are trimmed before the check and the digest: further down, the
  // stored digest must equal that of "1234".
  const std::string start_ok = R"({"event_id":")" + event + R"(","pin":" 1234 "})";
  struct Step {
    std::string method, path, body;
    std::pair<int, std::string> want;
    // Added to the clock before the step's call, and kept for the steps after it.
    Clock::duration advance{};
  };
  // The start rows show the order of the checks: readable JSON, event id, pin field, PIN form,
  // then whether the event exists. The Arabic digits are four characters and eight bytes, so
  // either way the length would pass; they fail for not being ASCII digits. Once a lock is active,
  // start refuses before it even parses the body.
  const std::vector<Step> steps = {
      {"GET", "/api/rider", "", {200, R"({"active":false,"event_id":null})"}},
      {"POST", "/api/rider/stop", "", kOff},
      {"POST", "/api/rider/start", "{", {400, err("Richiesta non valida.")}},
      {"POST", "/api/rider/start", R"({"pin":"1234"})", {400, err("Scegli o crea un evento.")}},
      {"POST", "/api/rider/start", R"({"event_id":")" + event + R"("})", {400, err("Manca il campo pin.")}},
      {"POST", "/api/rider/start", R"({"event_id":")" + event + R"(","pin":"123"})",
       {400, err("Il PIN deve avere da 4 a 8 cifre.")}},
      {"POST", "/api/rider/start", R"({"event_id":")" + event + R"(","pin":"123456789"})",
       {400, err("Il PIN deve avere da 4 a 8 cifre.")}},
      {"POST", "/api/rider/start", R"({"event_id":")" + event + R"(","pin":"12a4"})",
       {400, err("Il PIN deve avere da 4 a 8 cifre.")}},
      {"POST", "/api/rider/start", R"({"event_id":")" + event + R"(","pin":"١٢٣٤"})",
       {400, err("Il PIN deve avere da 4 a 8 cifre.")}},
      {"POST", "/api/rider/start", R"({"event_id":"nope","pin":"1234"})", {400, err("Evento non trovato.")}},
      {"GET", "/api/rider/start", "", {404, R"({"error":"non trovato"})"}},
      {"POST", "/api/rider", "", {404, R"({"error":"non trovato"})"}},
      {"POST", "/api/rider/start", start_ok, kOn},
      {"GET", "/api/rider", "", {200, R"({"active":true,"event_id":")" + event + R"("})"}},
      {"POST", "/api/rider/start", "not json", {400, err("La galleria pilota è già attiva.")}},
      {"POST", "/api/rider/stop", "", {400, err("Richiesta non valida.")}},
      {"POST", "/api/rider/stop", "{}", {400, err("Manca il campo pin.")}},
      {"POST", "/api/rider/stop", R"({"pin":"0000"})", {400, err("PIN sbagliato.")}},
      {"POST", "/api/rider/stop", R"({"pin":"0001"})", {400, err("PIN sbagliato.")}},
      {"POST", "/api/rider/stop", R"({"pin":"0002"})", {400, err("PIN sbagliato.")}},
      {"POST", "/api/rider/stop", R"({"pin":"12345"})", {400, err("PIN sbagliato.")}},
      {"POST", "/api/rider/stop", R"({"pin":"x"})", {400, err("PIN sbagliato.")}},
      // The fifth wrong PIN starts a minute's lockout; the right one is refused too.
      {"POST", "/api/rider/stop", R"({"pin":"1234"})", {400, err("Troppi tentativi. Riprova fra un minuto.")}},
      {"POST", "/api/rider/stop", R"({"pin":"1234"})", {400, err("Troppi tentativi. Riprova fra un minuto.")}, 59s},
      {"POST", "/api/rider/stop", R"({"pin":"9"})", {400, err("PIN sbagliato.")}, 1s},
      {"POST", "/api/rider/stop", R"({"pin":"1234"})", kOff},
      {"GET", "/api/rider", "", {200, R"({"active":false,"event_id":null})"}},
  };
  // The stop rows count to five wrong PINs: 0000, 0001, 0002, 12345 and x. The right PIN is then
  // refused at 0 and at 59 seconds, and those refusals do not lengthen the lockout. At exactly 60
  // seconds PINs are compared again, and one more wrong PIN does not lock at once, so the count
  // has started afresh.
  for (const auto& s : steps) {
    offset += s.advance;
    EXPECT_EQ(call(s.method, s.path, s.body), s.want) << s.method << " " << s.path << " " << s.body;
    if (s.want == kOn) {
      const auto text = stored();
      ASSERT_TRUE(text);
      // The salt is made when the lock starts, so the test takes it from the state to rebuild the
      // expected text.
      const std::string salt = state->shared->rider_lock->salt;
      // The digest array is a temporary that lasts to the end of the full expression, long enough
      // for the string to copy its 32 bytes.
      EXPECT_EQ(*text, event + ":" + salt + ":" + encode_base64url(std::string(
                                                       reinterpret_cast<const char*>(pin_digest(salt, "1234", 2).data()), 32)));
      // Event id, colon, 32 salt characters, colon, and 43 digits for the 32-byte digest without
      // padding.
      EXPECT_EQ(text->size(), event.size() + 1 + 32 + 1 + 43);
      EXPECT_EQ(text->find("1234"), std::string::npos);
    }
  }
  // The last successful stop also removes the setting, so a restart would find no lock.
  EXPECT_FALSE(stored());
}

TEST(PinDigest, RealRoundsAndBothStoredForms) {
  const std::string salt = "0123456789abcdef0123456789abcdef";
  const auto t0 = Clock::now();
  // No round count is passed, so this one call, timed alone, runs at the default cost and not at
  // the fixture's two rounds.
  const auto real = pin_digest(salt, "2468");
  const auto took = Clock::now() - t0;
  EXPECT_NE(real, pin_digest(salt, "2469"));
  EXPECT_NE(real, pin_digest("fedcba9876543210fedcba9876543210", "2468"));
  // The same salt and PIN give another digest under another round count, so start and stop have to
  // agree on it.
  EXPECT_NE(real, pin_digest(salt, "2468", 2));
  EXPECT_GT(took, 20ms);  // a digest is costly to try PIN after PIN
  // Known PBKDF2-HMAC-SHA256 value (RFC 7914 test vector, 1 round, first 32 bytes).
  const auto vector = pin_digest("salt", "passwd", 1);
  EXPECT_EQ(encode_base64url(std::string(reinterpret_cast<const char*>(vector.data()), 32)),
            "VawEblbjCJ_sFpHCJUS2BflBhSFt3gRl5oudV8INrLw");
  // The other stored form is a single SHA-256 over salt, colon and PIN. The test computes it with
  // OpenSSL itself, so the helper is not compared with its own result.
  const auto plain = plain_pin_digest(salt, "2468");
  std::array<std::uint8_t, 32> sha{};
  const std::string text = salt + ":2468";
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), sha.data());
  EXPECT_EQ(plain, sha);
}

TEST_F(Kiosk, RestoreAfterRestart) {
  ASSERT_EQ(call("POST", "/api/rider/start", R"({"event_id":")" + event + R"(","pin":"5678"})"), kOn);
  // The base is moved to the present just before the rebuild, because the restored lock's pause
  // runs from the time of the restore.
  base = Clock::now();
  offset = {};
  build();
  ASSERT_TRUE(state->shared->rider_lock);
  // Even the right PIN is refused at first: a restart begins with a pause, so restarting is no way
  // round the limit on attempts.
  EXPECT_EQ(call("POST", "/api/rider/stop", R"({"pin":"5678"})"), std::make_pair(400, err("Troppi tentativi. Riprova fra un minuto.")));
  // The pause is 60 seconds from the restore, which happens slightly after base was read; the
  // extra second covers that gap.
  offset = 61s;
  EXPECT_EQ(call("POST", "/api/rider/stop", R"({"pin":"5678"})"), kOff);

  // A lock stored as SHA-256 of salt, ":" and PIN opens with its PIN.
  const std::string salt = "00112233445566778899aabbccddeeff";
  const auto plain = plain_pin_digest(salt, "4321");
  // Written straight to the settings, since the start route stores the PBKDF2 form instead.
  check(set_rider_lock(t.lib(), event + ":" + salt + ":" +
                                    encode_base64url(std::string(reinterpret_cast<const char*>(plain.data()), 32))));
  base = Clock::now();
  // Set before the rebuild, so the clock is already past the pause when the first PIN is tried.
  offset = 61s;
  build();
  ASSERT_TRUE(state->shared->rider_lock);
  // The wrong PIN goes first, because the successful stop below removes the lock.
  EXPECT_EQ(call("POST", "/api/rider/stop", R"({"pin":"1111"})"), std::make_pair(400, err("PIN sbagliato.")));
  EXPECT_EQ(call("POST", "/api/rider/stop", R"({"pin":"4321"})"), kOff);

  // Restore cases: malformed and wrong-length digests are no lock and stay;
  // a deleted event's lock is dropped with its setting.
  struct Case {
    std::string stored;
    // Whether the text is still in the settings after the restore. In both cases the state has no
    // lock.
    bool kept;
  };
  // 31 bytes encode to 42 digits and 33 bytes to 44, so both decode well but are not a digest's 32
  // bytes. Only the last case is well formed, and it names an event that does not exist.
  for (const Case& c : {Case{event + ":" + salt + ":" + encode_base64url(std::string(31, 'x')), true},
                        Case{event + ":" + salt + ":" + encode_base64url(std::string(33, 'x')), true},
                        Case{event + ":" + salt, true},
                        Case{event + ":" + salt + ":" + encode_base64url(std::string(32, 'x')) + "=", true},
                        Case{"gone:" + salt + ":" + encode_base64url(std::string(32, 'x')), false}}) {
    check(set_rider_lock(t.lib(), c.stored));
    build();
    EXPECT_FALSE(state->shared->rider_lock) << c.stored;
    EXPECT_EQ(stored(), c.kept ? std::optional(c.stored) : std::nullopt) << c.stored;
  }
}

// The strings hold the ids of seeded photos, each named for what riders may or may not see of it.
struct RiderScreen : Kiosk {
  std::string shown, unnumbered, hidden_photo, elsewhere, second;
  // Seeds a photo with a real JPEG as its file and another as its thumbnail, because the image
  // routes read and render actual bytes. Without a number the photo has none at all; with one, the
  // number is inserted with the seed's default state.
  std::string photo(const std::string& ev, test::PhotoSeed seed, std::optional<std::string> number) {
    const auto id = test::insert_photo(t.lib(), ev, seed);
    const auto file = t.dir() / (id + ".jpg");
    test::write_bytes(file, test::make_jpeg(test::photo_like_image(320, 240, 3)));
    test::insert_file(t.lib(), id, {.path = file.string()});
    const auto thumb = test::insert_thumb(t.lib(), id, false);
    test::write_bytes(thumb, test::make_jpeg(test::photo_like_image(160, 120, 4)));
    if (number) test::insert_number(t.lib(), id, {.display = *number});
    return id;
  }
  void SetUp() override {
    // Must come first: it builds the state that the start call at the end needs.
    Kiosk::SetUp();
    // Sort order 1 against 0 below puts this photo after the second one in the lists, although it
    // is inserted first.
    shown = photo(event, {.sort_order = 1, .edit_preset = std::string("bw")}, "46");
    second = photo(event, {.sort_order = 0}, "46");
    unnumbered = photo(event, {}, std::nullopt);
    // A number still in review does not open a photo to riders, so this one counts as unnumbered.
    test::insert_number(t.lib(), unnumbered, {.display = "12", .state = "review"});
    hidden_photo = photo(event, {.hidden = true}, "46");
    elsewhere = photo(other, {}, "46");
    // Carries the right number but has neither file nor thumbnail, and the rider's list must leave
    // it out.
    const auto no_thumb = test::insert_photo(t.lib(), event);
    test::insert_number(t.lib(), no_thumb, {.display = "46"});
    ASSERT_EQ(call("POST", "/api/rider/start", R"({"event_id":")" + event + R"(","pin":"1234"})"), kOn);
  }
  std::pair<int, std::string> route(std::string_view method, std::string_view path, std::string_view query = "",
                                    std::string_view body = "") {
    // Goes through the router, where the gate is applied, unlike call(), which enters the rider
    // routes directly.
    auto r = route_ui_request(*state, method, path, query, body);
    if (!r) return {400, dump_json(nlohmann::json{{"error", user_error_text(r.error())}})};
    return {r->status, r->body};
  }
};

TEST_F(RiderScreen, GateAndBranch) {
  // Two different refusals: the gate's 403 for routes closed to riders, and a 400 for an open
  // image route whose photo they may not see.
  const std::pair<int, std::string> gate{403, err("Galleria pilota attiva. Serve il PIN del fotografo.")};
  const std::pair<int, std::string> missing{400, err("Foto non trovata.")};
  struct Case {
    std::string method, path, query;
    std::pair<int, std::string> want;
  };
  // The trailing slash decides the branch: "/thumbs" is gated, while "/thumbs/" is an image route
  // with an empty id and finds no photo. Hidden photos, those of another event and ids that are no
  // photo get the same answer, so it does not tell which it was. The event list names the locked
  // event alone, though the library holds two.
  const std::vector<Case> cases = {
      {"POST", "/api/events", "", gate},
      {"POST", "/api/import", "", gate},
      {"GET", "/api/people", "event=" + event, gate},
      {"GET", "/faces/" + shown, "", gate},
      {"GET", "/api/settings", "", gate},
      {"GET", "/api/gallery", "", gate},
      {"POST", "/api/assets", "", gate},
      {"GET", "/thumbs", "", gate},
      {"GET", "/thumbs/", "", missing},
      {"GET", "/view/", "", missing},
      {"GET", "/view", "", gate},
      {"GET", "/api/events", "", {200, R"({"events":[{"id":")" + event + R"(","name":"Evento"}]})"}},
      {"GET", "/thumbs/" + unnumbered, "", missing},
      {"GET", "/thumbs/" + hidden_photo, "", missing},
      {"GET", "/thumbs/" + elsewhere, "", missing},
      {"GET", "/view/" + elsewhere, "", missing},
      {"GET", "/thumbs/../library.sqlite", "", missing},
      {"GET", "/thumbs/" + std::string(80, 'a'), "", missing},
  };
  for (const auto& c : cases) EXPECT_EQ(route(c.method, c.path, c.query), c.want) << c.method << " " << c.path;

  // Photos riders may see: the thumbnail with its look, the view with its
  // look even when the query asks for the original.
  auto thumb = route_ui_request(*state, "GET", "/thumbs/" + shown, "try=none", "");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200);
  // The expected bytes come from the renderer itself, so the route must hand out the rendered
  // thumbnail, here with the "bw" look.
  EXPECT_EQ(thumb->body, check(read_file(*check(render_thumbnail(t.lib(), shown)))));
  auto view = route_ui_request(*state, "GET", "/view/" + shown, "original=1", "");
  ASSERT_TRUE(view);
  EXPECT_EQ(view->body, check(read_file(check(render_view(t.lib(), shown, 1600, true)))));

  const auto studio = route(("GET"), "/api/studio");
  EXPECT_EQ(studio.first, 200);
  EXPECT_EQ(studio.second, dump_json(studio_profile_json(check(load_studio_profile(t.lib())))));
}

TEST_F(RiderScreen, PhotoList) {
  // Keys stand in alphabetical order, as nlohmann::json writes them, because the answers are
  // compared as text.
  auto row = [](const std::string& id, const std::string& look) {
    return R"({"filename":"","formats":[],"id":")" + id +
           R"(","manual_lock":false,"numbers":["46"],"review_numbers":[],"status":"CONFIRMED","thumb":"/thumbs/)" + id +
           "?look=" + look + R"("})";
  };
  const std::string groups = dump_json(check(rider_groups_json(t.lib(), event)));
  const std::string both = R"({"assets":[)" + row(second, "") + "," + row(shown, "bw") + R"(],"groups":)" + groups +
                           R"(,"rider":true})";
  struct Case {
    std::string query, want;
  };
  // The event in the query has no effect; the list stays with the locked event. An empty number
  // means no filter, and 12, which exists only in review, gives no photos but still the full
  // groups.
  for (const Case& c : {Case{"", both}, Case{"event=" + other, both}, Case{"number=", both},
                        Case{"number=46&event=" + other, both},
                        Case{"number=12", R"({"assets":[],"groups":)" + groups + R"(,"rider":true})"}}) {
    EXPECT_EQ(route("GET", "/api/assets", c.query), std::make_pair(200, c.want)) << c.query;
  }
}

// The one-number lists read only that number's photos in full and count the
// event from a narrower read: rows, counts and groups must be those of the
// whole list.
TEST_F(Kiosk, OneNumberListsMatchTheWholeList) {
  Library& lib = t.lib();
  // Collapsing makes "7" and "07" one number. Each round uses an event of its own, so rows from
  // the first do not reach the second.
  for (bool collapse : {false, true}) {
    SCOPED_TRACE(collapse);
    const std::string ev = test::insert_event_with(lib, "moto", collapse);
    const std::string person = test::insert_person(lib, ev, "Ada");
    // The key must be made with the event's own collapse setting, or the stored number would not
    // match the one looked up.
    auto number = [&](const std::string& id, const std::string& display, const char* state = "confirmed") {
      test::insert_number(lib, id, {.display = display, .key = make_grouping_key(display, collapse), .state = state});
    };
    // Has two confirmed numbers and one in review, so it belongs in the lists for 7 and 13 but not
    // in the one for 12.
    const std::string a = test::insert_photo(
        lib, ev, {.sort_order = 2, .edit_preset = std::string("warm"), .quality_json = R"({"sharpness":2})"});
    number(a, "7");
    number(a, "13");
    number(a, "12", "review");
    test::insert_file(lib, a, {.path = "/f/b.jpg"});
    test::insert_file(lib, a, {.path = "/f/a.cr3"});
    test::insert_thumb(lib, a);
    test::insert_result(lib, a, {.status = "CONFIRMED"});
    test::insert_result(lib, a, {.status = "REVIEW_REQUIRED", .engine = "basic"});
    test::insert_face(lib, a, person);
    const std::string b = test::insert_photo(lib, ev, {.sort_order = 1, .manual_lock = true, .display_name = "Arrivo"});
    number(b, "07");
    test::insert_file(lib, b, {.path = "/f/c.jpg"});
    test::insert_thumb(lib, b);
    test::insert_result(lib, b, {.status = "UNKNOWN"});
    // This photo and the next two also carry a 7, but one is hidden, one has no file and one has
    // the number only in review. None of them may add a row to the list for 7.
    const std::string hidden = test::insert_photo(lib, ev, {.hidden = true});
    number(hidden, "7");
    test::insert_file(lib, hidden, {.path = "/f/d.jpg"});
    const std::string fileless = test::insert_photo(lib, ev);
    number(fileless, "7");
    test::insert_thumb(lib, fileless);
    const std::string candidate = test::insert_photo(lib, ev);
    number(candidate, "7", "review");
    test::insert_file(lib, candidate, {.path = "/f/e.jpg"});
    test::insert_result(lib, candidate, {.status = "PROCESSING_ERROR"});
    // Has a file but no thumbnail; it is the second of the two rows expected for 13.
    const std::string pack = test::insert_photo(lib, ev, {.scene = std::string("pack")});
    number(pack, "13");
    test::insert_file(lib, pack, {.path = "/f/f.jpg"});
    test::insert_result(lib, pack, {.status = "UNKNOWN"});
    const std::string locked = test::insert_photo(lib, ev, {.manual_lock = true});
    number(locked, "9", "review");
    test::insert_file(lib, locked, {.path = "/f/g.jpg"});
    test::insert_photo(lib, ev);
    // Two results and no number or file: it must count as one photo in the totals, not two.
    const std::string read_twice = test::insert_photo(lib, ev);
    test::insert_result(lib, read_twice, {.status = "UNKNOWN"});
    test::insert_result(lib, read_twice, {.status = "PROCESSING_ERROR"});
    // The same number in another event, which must change neither rows nor counts.
    const std::string elsewhere = test::insert_photo(lib, other);
    test::insert_number(lib, elsewhere, {.display = "7"});
    test::insert_file(lib, elsewhere, {.path = "/f/h.jpg"});
    test::insert_thumb(lib, elsewhere);
    test::insert_rider(lib, ev, "13", "Bea");

    ASSERT_EQ(call("POST", "/api/rider/start", R"({"event_id":")" + ev + R"(","pin":"1234"})"), kOn);
    auto rider_list = [&](const std::string& query) {
      auto r = route_ui_request(*state, "GET", "/api/assets", query, "");
      // A lambda that returns a value cannot use ASSERT, so a failed request is recorded here and
      // an empty JSON value goes back.
      EXPECT_TRUE(r && r->status == 200);
      return r ? nlohmann::json::parse(r->body) : nlohmann::json();
    };
    const nlohmann::json whole = check(list_event_assets(lib, ev, ""));
    const nlohmann::json rider_whole = rider_list("");
    struct Case {
      std::string number;
      std::size_t rows;
    };
    // For 7 the photos are the one marked "7" and, when collapsing, the one marked "07" as well.
    // 12 and 9 exist only in review and 99 not at all.
    for (const Case& c : std::vector<Case>{{"7", collapse ? 2u : 1u}, {"07", collapse ? 2u : 1u}, {"13", 2},
                                           {"12", 0}, {"9", 0}, {"99", 0}}) {
      SCOPED_TRACE(c.number);
      std::unordered_set<std::string> ids;
      // The expected rows are the whole list's own rows picked by these ids, so their order and
      // content must match too.
      for (RiderPhoto& p : check(list_rider_photos(lib, ev, c.number, collapse))) ids.insert(p.asset_id);
      nlohmann::json rows = nlohmann::json::array(), rider_rows = nlohmann::json::array();
      std::int64_t hidden_rows = 0;
      for (const nlohmann::json& row : whole["assets"]) {
        if (!ids.contains(row["id"].get<std::string>())) continue;
        rows.push_back(row);
        hidden_rows += row["hidden"].get<bool>();
      }
      for (const nlohmann::json& row : rider_whole["assets"]) {
        if (ids.contains(row["id"].get<std::string>())) rider_rows.push_back(row);
      }
      nlohmann::json stats = whole["stats"];
      // Only the hidden count follows the listed rows; the other counts stay those of the whole
      // event.
      stats["hidden"] = hidden_rows;

      const nlohmann::json one = check(list_event_assets(lib, ev, c.number));
      EXPECT_EQ(one["assets"].size(), c.rows);
      // Comparing the dumped text covers row order and each field at once.
      EXPECT_EQ(one["assets"].dump(), rows.dump());
      EXPECT_EQ(one["stats"].dump(), stats.dump());
      EXPECT_EQ(one["groups"].dump(), whole["groups"].dump());
      const nlohmann::json rider_one = rider_list("number=" + c.number);
      EXPECT_EQ(rider_one["assets"].dump(), rider_rows.dump());
      EXPECT_EQ(rider_one["groups"].dump(), rider_whole["groups"].dump());
    }
    // The total of 9 takes in the hidden photo, the bare one and the one without files; the two
    // locked ones are those seeded with manual_lock. The figures are the same with and without
    // collapsing.
    EXPECT_EQ(whole["stats"].dump(), R"({"cloud_pending":0,"confirmed":4,"hidden":1,"locked":2,"review":2,)"
                                      R"("total":9,"unknown":1})");
    // The next round starts a lock for its own event, and a start is refused while one is active.
    ASSERT_EQ(call("POST", "/api/rider/stop", R"({"pin":"1234"})"), kOff);
  }
}

}  // namespace
}  // namespace pellix
