// Events, photo list and image routes, driven through the real server.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "routes_support.h"
#include "serve/photo_list.h"
#include "support/image_fixtures.h"

namespace pellix {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::error_body;

constexpr std::string_view kEventNotFound = "Evento non trovato.";
// Malformed, unknown and unusable photo ids all get this one text, so a client can't tell these
// cases apart.
constexpr std::string_view kPhotoNotFound = "Foto non trovata.";

class LibraryRoutes : public ::testing::Test {
 protected:
  // The server must be started before a test seeds rows through lib(), which is the same library
  // the routes read from.
  void SetUp() override { s.start(); }
  Library& lib() { return s.lib(); }
  test::ServedLibrary s;
};

// Yields a null JSON value when the id isn't listed. Check for that before using at(), which
// throws on null.
json event_tile(const json& list, const std::string& id) {
  for (const json& e : list.at("events")) {
    if (e.at("id") == id) return e;
  }
  return nullptr;
}

// One photo per row, each in an event of its own: which of the two work
// counters it lands in.
TEST_F(LibraryRoutes, EventCountsByPhotoState) {
  using test::NumberSeed;
  using test::ResultSeed;
  // seed runs after the photo is inserted and receives its id, so a row can attach numbers and
  // readings to it.
  struct Row {
    const char* name;
    test::PhotoSeed photo;
    std::function<void(Library&, const std::string&)> seed;
    int unread, review;
  };
  // A photo is unread only when it is visible, unlocked and has no reading at all; a failed
  // reading already takes it out. It needs review when it is unlocked and has a candidate number,
  // even next to a confirmed one. Without any number, the newest reading decides, and only the
  // exact text REVIEW_REQUIRED counts. A confirmed number outweighs such a reading, so that row
  // gives 0 and 0.
  const std::vector<Row> rows = {
      {"never read", {}, [](Library&, const std::string&) {}, 1, 0},
      {"hidden, never read", {.hidden = true}, [](Library&, const std::string&) {}, 0, 0},
      {"locked with a candidate", {.manual_lock = true},
       [](Library& l, const std::string& a) { test::insert_number(l, a, {.display = "5", .state = "review"}); }, 0, 0},
      {"locked, never read", {.manual_lock = true}, [](Library&, const std::string&) {}, 0, 0},
      {"confirmed and candidate", {},
       [](Library& l, const std::string& a) {
         test::insert_number(l, a, {.display = "5"});
         test::insert_number(l, a, {.display = "6", .state = "review"});
       },
       0, 1},
      {"confirmed, newest reading to review", {},
       [](Library& l, const std::string& a) {
         test::insert_number(l, a, {.display = "5"});
         test::insert_result(l, a, ResultSeed{.status = "REVIEW_REQUIRED"});
       },
       0, 0},
      {"newest reading to review", {},
       [](Library& l, const std::string& a) {
         // Insertion order makes the second result the newest. The next row swaps the two calls
         // and expects 0 instead of 1.
         test::insert_result(l, a, ResultSeed{.status = "UNKNOWN"});
         test::insert_result(l, a, ResultSeed{.status = "REVIEW_REQUIRED"});
       },
       0, 1},
      {"older reading to review, newest unknown", {},
       [](Library& l, const std::string& a) {
         test::insert_result(l, a, ResultSeed{.status = "REVIEW_REQUIRED"});
         test::insert_result(l, a, ResultSeed{.status = "UNKNOWN"});
       },
       0, 0},
      {"reading failed", {},
       [](Library& l, const std::string& a) { test::insert_result(l, a, ResultSeed{.status = "PROCESSING_ERROR"}); },
       0, 0},
      {"status compared exactly", {},
       [](Library& l, const std::string& a) { test::insert_result(l, a, ResultSeed{.status = "review_required"}); },
       0, 0},
  };
  // Runs parallel to rows. Everything is seeded before the single request, so counts leaking from
  // one event into another would show up as well.
  std::vector<std::string> ids;
  for (const Row& row : rows) {
    const std::string ev = test::insert_event(lib());
    row.seed(lib(), test::insert_photo(lib(), ev, row.photo));
    ids.push_back(ev);
  }
  const json list = s.get_json("/api/events");
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const json tile = event_tile(list, ids[i]);
    ASSERT_FALSE(tile.is_null());
    EXPECT_EQ(tile.at("unread_photos"), rows[i].unread);
    EXPECT_EQ(tile.at("review_photos"), rows[i].review);
    // A hidden photo still counts in photos; hidden is a separate tally and isn't subtracted from
    // it.
    EXPECT_EQ(tile.at("photos"), 1);
    EXPECT_EQ(tile.at("hidden"), rows[i].photo.hidden ? 1 : 0);
  }
}

TEST_F(LibraryRoutes, EventTilesAndCreation) {
  // Fixed name and time, so that the whole tile can be compared as text below.
  const std::string empty = test::insert_event(lib(), {.name = "Vuoto", .created_at = "2026-01-01T00:00:00Z"});
  const std::string full = test::insert_event_with(lib(), "kart");
  const std::string a = test::insert_photo(lib(), full);
  test::insert_thumb(lib(), a);
  test::insert_number(lib(), a, {.display = "7"});
  const std::string b = test::insert_photo(lib(), full);
  // Shown as 07 but filed under key 7, like the first photo's number. Two confirmed photos
  // therefore make one rider.
  test::insert_number(lib(), b, {.display = "07", .key = "7"});

  auto reply = s.get("/api/events");
  ASSERT_EQ(reply.status, 200);
  const json list = json::parse(reply.body);
  const json e = event_tile(list, empty);
  // Comparing the full dump also catches a member that was added, dropped or changed type. An
  // event without photos has a null cover.
  EXPECT_EQ(e.dump(), json({{"confirmed_photos", 0}, {"cover", nullptr}, {"created_at", "2026-01-01T00:00:00Z"},
                            {"discipline", "moto"}, {"hidden", 0}, {"id", empty}, {"name", "Vuoto"}, {"photos", 0},
                            {"review_photos", 0}, {"riders", 0}, {"unread_photos", 0}})
                          .dump());
  const json f = event_tile(list, full);
  EXPECT_EQ(f.at("cover"), "/thumbs/" + a);
  EXPECT_EQ(f.at("discipline"), "kart");
  EXPECT_EQ(f.at("confirmed_photos"), 2);
  EXPECT_EQ(f.at("riders"), 1);

  struct Row {
    std::string body;
    std::string error;  // empty: created
  };
  // The name must be a string with something other than blanks in it. An unknown discipline is
  // echoed exactly as sent, so " Kartt " keeps its spaces in the message. Null or a number is
  // refused too, with nothing to echo; only leaving the member out selects the default, moto.
  const std::vector<Row> rows = {
      {"nope", "Richiesta non valida."},
      {R"({"name":"   "})", "Scrivi il nome dell'evento."},
      {R"({"name":5})", "Scrivi il nome dell'evento."},
      {R"({})", "Scrivi il nome dell'evento."},
      {R"({"name":"Gara","discipline":"motoo"})", "Disciplina sconosciuta: motoo"},
      {R"({"name":"Gara","discipline":" Kartt "})", "Disciplina sconosciuta:  Kartt "},
      {R"({"name":"Gara","discipline":null})", "Disciplina sconosciuta: "},
      {R"({"name":"Gara","discipline":3})", "Disciplina sconosciuta: "},
  };
  // The refused bodies must not leave a row behind, so the count is compared again after the loop.
  const std::int64_t before = test::count(lib(), "SELECT COUNT(*) FROM events");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.body);
    auto r = s.post("/api/events", row.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_body(row.error));
  }
  EXPECT_EQ(test::count(lib(), "SELECT COUNT(*) FROM events"), before);

  // Name and discipline are both trimmed, and the discipline is also lowercased before it is
  // matched and stored.
  auto made = s.post("/api/events", R"({"name":"  Trofeo  ","discipline":" GYMNASTICS "})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = json::parse(made.body).at("id");
  auto plain = s.post("/api/events", R"({"name":"Senza"})");
  const std::string id2 = json::parse(plain.body).at("id");
  const json after = s.get_json("/api/events");
  EXPECT_EQ(after.at("events").at(0).at("id"), id2);  // newest first
  EXPECT_EQ(event_tile(after, id).at("name"), "Trofeo");
  EXPECT_EQ(event_tile(after, id).at("discipline"), "gymnastics");
  EXPECT_EQ(event_tile(after, id2).at("discipline"), "moto");
}

// One event covering each status rule, its totals, and the row members.
TEST_F(LibraryRoutes, PhotoListRowsAndTotals) {
  using test::ResultSeed;
  const std::string ev = test::insert_event(lib());
  // Photos are listed in the order they are inserted here, and the expected table below depends on
  // that.
  auto photo = [&](test::PhotoSeed seed = {}) { return test::insert_photo(lib(), ev, seed); };
  // A locked photo is settled: the confirmed 3 makes it CONFIRMED and the candidate 4 doesn't
  // reopen it. The next photo is locked with only a candidate and ends up UNKNOWN, not in review.
  const std::string locked_conf = photo({.manual_lock = true});
  test::insert_number(lib(), locked_conf, {.display = "3", .locked = true});
  test::insert_number(lib(), locked_conf, {.display = "4", .state = "review"});
  const std::string locked_cand = photo({.manual_lock = true});
  test::insert_number(lib(), locked_cand, {.display = "9", .state = "review"});
  // The spaces around the stored quality text are harmless: it is parsed and answered as an
  // object.
  const std::string cand = photo({.edit_preset = "warm", .quality_json = R"( {"sharpness":1.5} )"});
  test::insert_number(lib(), cand, {.display = "3"});
  test::insert_number(lib(), cand, {.display = "12", .state = "review"});
  test::insert_number(lib(), cand, {.display = "2", .state = "review"});
  test::insert_thumb(lib(), cand);
  // The broken quality text must turn into null for this photo without failing the whole list.
  const std::string conf = photo({.display_name = "Arrivo", .scene = "race", .quality_json = "{bad"});
  test::insert_number(lib(), conf, {.display = "3"});
  test::insert_result(lib(), conf, ResultSeed{.status = "REVIEW_REQUIRED", .engine = "basic"});
  test::insert_thumb(lib(), conf);
  test::insert_file(lib(), conf, {.path = "/foto/b/IMG_1.cr3"});
  test::insert_file(lib(), conf, {.path = "/foto/a/IMG_1.jpg", .role = "sibling"});
  // The extension starts with a non-ASCII letter, to check that formats are uppercased beyond
  // ASCII: ñef becomes ÑEF.
  test::insert_file(lib(), conf, {.path = "/foto/c/ritratto.ñef"});
  const std::string unread = photo();
  const std::string error = photo();
  test::insert_result(lib(), error, ResultSeed{.status = "PROCESSING_ERROR"});
  const std::string to_review = photo({.hidden = true});
  test::insert_result(lib(), to_review, ResultSeed{.status = "REVIEW_REQUIRED"});
  const std::string other = photo();
  // The reading says CONFIRMED but no number row exists, so the photo counts as UNKNOWN.
  // Confirmation comes from the numbers, not from a reading's status.
  test::insert_result(lib(), other, ResultSeed{.status = "CONFIRMED", .engine = "cloud"});
  // Pending and failed tasks both count as waiting, which gives cloud_pending 2 once the locked
  // photo's task is left out.
  test::insert_cloud_task(lib(), unread, "pending_authorization");
  test::insert_cloud_task(lib(), error, "failed");
  test::insert_cloud_task(lib(), locked_cand, "failed");  // locked: not waiting
  const std::string person = test::insert_person(lib(), ev);
  test::insert_face(lib(), conf, person);

  auto reply = s.get("/api/assets?event=" + ev);
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json list = json::parse(reply.body);
  const std::vector<std::pair<std::string, std::string>> want = {
      {locked_conf, "CONFIRMED"}, {locked_cand, "UNKNOWN"}, {cand, "REVIEW_REQUIRED"},
      {conf, "CONFIRMED"},       {unread, "UNANALYZED"},   {error, "ERROR"},
      {to_review, "REVIEW_REQUIRED"}, {other, "UNKNOWN"}};
  ASSERT_EQ(list.at("assets").size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(list["assets"][i]["id"], want[i].first) << i;
    EXPECT_EQ(list["assets"][i]["status"], want[i].second) << i;
  }
  // Confirmed, review and unknown add up to 6 of 8; the unread photo and the failed one appear
  // only in total. The hidden photo is counted in review as well as in hidden, and locked overlaps
  // the status counts too.
  EXPECT_EQ(list.at("stats").dump(), R"({"cloud_pending":2,"confirmed":2,"hidden":1,"locked":2,"review":2,)"
                                     R"("total":8,"unknown":2})");

  const json& c = list["assets"][2];
  // Confirmed and candidate numbers are kept apart. The candidates come as 12, 2, so they aren't
  // sorted by value. The photo's look is part of the thumbnail address, so that address changes
  // with the look.
  EXPECT_EQ(c.dump(), json({{"display_name", nullptr}, {"engine", nullptr}, {"filename", ""},
                            {"formats", json::array()}, {"hidden", false}, {"id", cand}, {"look", "warm"},
                            {"manual_lock", false}, {"numbers", {"3"}}, {"people", json::array()},
                            {"quality", {{"sharpness", 1.5}}}, {"review_numbers", {"12", "2"}}, {"scene", nullptr},
                            {"status", "REVIEW_REQUIRED"}, {"thumb", "/thumbs/" + cand + "?look=warm"}})
                          .dump());
  const json& d = list["assets"][3];
  EXPECT_EQ(d["display_name"], "Arrivo");
  EXPECT_EQ(d["engine"], "basic");
  // The sibling file's path would sort first, but the name shown is that of the .cr3 file.
  EXPECT_EQ(d["filename"], "IMG_1.cr3");
  EXPECT_EQ(d["formats"], json({"CR3", "JPG", "ÑEF"}));
  EXPECT_EQ(d["people"], json({person}));
  EXPECT_TRUE(d["quality"].is_null());
  EXPECT_EQ(d["scene"], "race");
  // Without a look the parameter is still there, just empty.
  EXPECT_EQ(d["thumb"], "/thumbs/" + conf + "?look=");
  EXPECT_TRUE(list["assets"][4]["thumb"].is_null());
  EXPECT_TRUE(list["assets"][4]["engine"].is_null());

  struct Err {
    std::string target;
    std::string_view text;
  };
  // A missing, an empty and an unknown event id all get the same refusal; none of them falls back
  // to listing everything.
  for (const Err& e : std::vector<Err>{{"/api/assets", kEventNotFound},
                                       {"/api/assets?event=", kEventNotFound},
                                       {"/api/assets?event=nope", kEventNotFound}}) {
    SCOPED_TRACE(e.target);
    auto r = s.get(e.target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, error_body(e.text));
  }
}

TEST_F(LibraryRoutes, NumberFilterAndGroups) {
  // Both passes share one library but use an event of their own, so the totals of 4 also show that
  // the other event's photos stay out.
  for (bool collapse : {false, true}) {
    SCOPED_TRACE(collapse);
    const std::string ev = test::insert_event_with(lib(), "moto", collapse);
    const std::string seven = test::insert_photo(lib(), ev);
    test::insert_number(lib(), seven, {.display = "7", .key = "7"});
    test::insert_file(lib(), seven, {.path = "/f/a.jpg"});
    const std::string zero_seven = test::insert_photo(lib(), ev);
    // The seed writes the key itself: with collapse 07 is filed under 7, without it the two
    // numbers stay apart.
    test::insert_number(lib(), zero_seven, {.display = "07", .key = collapse ? "7" : "07"});
    test::insert_file(lib(), zero_seven, {.path = "/f/b.jpg"});
    const std::string hidden = test::insert_photo(lib(), ev, {.hidden = true});
    test::insert_number(lib(), hidden, {.display = "7"});
    test::insert_file(lib(), hidden, {.path = "/f/c.jpg"});
    const std::string thirteen = test::insert_photo(lib(), ev);
    test::insert_number(lib(), thirteen, {.display = "13"});
    test::insert_thumb(lib(), thirteen);
    // An empty rider name is answered as null, while an empty class stays an empty string.
    test::insert_rider(lib(), ev, "13", "", "Squadra", "");
    test::insert_rider(lib(), ev, "7", "Ada");

    const json seven_list = s.get_json("/api/assets?event=" + ev + "&number=7");
    std::vector<std::string> got;
    for (const json& row : seven_list["assets"]) got.push_back(row["id"]);
    // The filter compares keys, not displayed text, so 07 matches number=7 only when collapsed.
    // The hidden photo showing 7 is left out in both passes.
    const std::vector<std::string> want =
        collapse ? std::vector<std::string>{seven, zero_seven} : std::vector<std::string>{seven};
    EXPECT_EQ(got, want);
    // Total and confirmed cover the whole event, hidden photo included, and not just the filtered
    // rows. The hidden count reads 0 on this filtered list, although one of the four photos is
    // hidden.
    EXPECT_EQ(seven_list["stats"]["total"], 4);
    EXPECT_EQ(seven_list["stats"]["confirmed"], 4);
    EXPECT_EQ(seven_list["stats"]["hidden"], 0);
    // A number nobody has gives an empty list, not an error.
    EXPECT_EQ(s.get_json("/api/assets?event=" + ev + "&number=99")["assets"], json::array());

    const json groups = seven_list["groups"];
    std::vector<std::string> keys, shown;
    for (const json& g : groups) {
      keys.push_back(g["grouping_key"]);
      shown.push_back(g["display_number"]);
    }
    if (collapse) {
      // Even when collapsed, 07 and 7 remain two groups that share a key. Order follows the
      // numeric value, so 13 comes last although it would precede 7 as text.
      EXPECT_EQ(shown, (std::vector<std::string>{"07", "7", "13"}));
      EXPECT_EQ(keys, (std::vector<std::string>{"7", "7", "13"}));
    } else {
      EXPECT_EQ(keys, (std::vector<std::string>{"07", "7", "13"}));
    }
    const json& last = groups.back();
    EXPECT_EQ(last.dump(), json({{"class", ""}, {"cover", thirteen}, {"display_number", "13"},
                                 {"grouping_key", "13"}, {"name", nullptr}, {"photos", 1}, {"team", "Squadra"}})
                               .dump());
    for (const json& g : groups) {
      if (g["display_number"] == "7") {
        EXPECT_EQ(g["name"], "Ada");
      }
      // Uncollapsed, 07 has a key of its own and must not pick up the name of rider 7.
      if (g["display_number"] == "07" && !collapse) {
        EXPECT_TRUE(g["name"].is_null());
      }
    }
  }
}

TEST(PhotoListDerivations, KeepOrder) {
  // The ids are deliberately out of alphabetical order, so a helper that sorted them would fail.
  // The hidden photo a is dropped only by visible_asset_ids; the check for a missing look keeps
  // it.
  std::vector<AssetRecord> assets(3);
  assets[0].id = "c";
  assets[0].edit_preset = "bw";
  assets[1].id = "a";
  assets[1].hidden = true;
  assets[2].id = "b";
  EXPECT_EQ(asset_ids_of(assets), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(asset_ids_without_look(assets), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(visible_asset_ids(assets), (std::vector<std::string>{"c", "b"}));
  EXPECT_EQ(looks_by_asset(assets), (std::unordered_map<std::string, std::string>{{"c", "bw"}}));
}

// Real JPEGs through the real imaging.
class ImageRoutes : public LibraryRoutes {
 protected:
  void SetUp() override {
    // Comes first because the lines below seed through lib(), which needs the served library to be
    // up.
    LibraryRoutes::SetUp();
    ev = test::insert_event(lib());
    photo = test::insert_photo(lib(), ev, {.edit_preset = "bw"});
    thumb = test::make_jpeg(test::quadrant_image(64, 48));
    // The stored thumbnail is 64 by 48 and the original 320 by 240. The test keeps the thumbnail's
    // encoded bytes, so that it can tell an untouched file from a rendered one.
    test::write_bytes(lib().thumbs_dir / (photo + ".jpg"), thumb);
    test::insert_preview(lib(), photo, {.path = (lib().thumbs_dir / (photo + ".jpg")).string()});
    const fs::path original = s.dir.dir() / "shots" / "IMG_0001.jpg";
    fs::create_directories(original.parent_path());
    test::write_bytes(original, test::make_jpeg(test::quadrant_image(320, 240)));
    test::insert_file(lib(), photo, {.path = original.string()});
  }
  std::string ev, photo, thumb;
};

TEST_F(ImageRoutes, ThumbnailsViewsAndFaces) {
  // try=none asks for no look at all and returns the stored file byte for byte.
  auto plain = s.get("/thumbs/" + photo + "?try=none");
  ASSERT_EQ(plain.status, 200) << plain.body;
  EXPECT_EQ(plain.header("Content-Type"), "image/jpeg");
  EXPECT_EQ(plain.body, thumb);

  auto own = s.get("/thumbs/" + photo);
  ASSERT_EQ(own.status, 200) << own.body;
  EXPECT_NE(own.body, thumb);  // with its own look
  // An unknown try value falls back to the photo's own look, and so does BW, since names match by
  // exact case. The look parameter doesn't choose the look: look=warm still gives the bw picture.
  EXPECT_EQ(s.get("/thumbs/" + photo + "?try=sepia").body, own.body);
  EXPECT_EQ(s.get("/thumbs/" + photo + "?try=BW").body, own.body);
  EXPECT_EQ(s.get("/thumbs/" + photo + "?look=warm").body, own.body);
  // A valid try wins over the photo's own look, which allows a preview without changing the photo.
  auto warm = s.get("/thumbs/" + photo + "?try=warm&look=bw");
  ASSERT_EQ(warm.status, 200);
  EXPECT_NE(warm.body, own.body);
  EXPECT_NE(warm.body, thumb);

  auto view = s.get("/view/" + photo + "?look=warm");
  auto original = s.get("/view/" + photo + "?original");
  // Only the presence of the parameter counts, so original=0 still asks for the original.
  auto original_valued = s.get("/view/" + photo + "?original=0");
  ASSERT_EQ(view.status, 200) << view.body;
  ASSERT_EQ(original.status, 200) << original.body;
  EXPECT_NE(view.body, original.body);
  EXPECT_EQ(original.body, original_valued.body);
  // The view was requested with look=warm, yet the cached file carries bw, the look the photo
  // really has. The unedited view is cached under a name of its own, so neither can be served in
  // place of the other.
  EXPECT_TRUE(fs::exists(lib().thumbs_dir / "view" / (photo + "-bw-v3-1600.jpg")));
  EXPECT_TRUE(fs::exists(lib().thumbs_dir / "view" / (photo + "-orig-v3-1600.jpg")));

  const std::string face = "0123abcd-0000-4000-8000-000000000000";
  fs::create_directories(lib().thumbs_dir / "faces");
  // Only a file is written, with no face row in the library: the route finds face pictures by id
  // under thumbs_dir.
  test::write_bytes(lib().thumbs_dir / "faces" / (face + ".jpg"), thumb);
  auto f = s.get("/faces/" + face);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, thumb);
  // Still a well-formed id, just without a file, so the answer is the missing file text and not
  // the photo one.
  auto missing = s.get("/faces/" + std::string(face).replace(0, 1, "f"));
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, error_body("File o cartella non trovati. Controlla il percorso."));
}

TEST_F(ImageRoutes, RefusedIdsAndEscapes) {
  const std::string outside = test::insert_photo(lib(), ev);
  const fs::path secret = s.dir.dir() / "secret.jpg";
  test::write_bytes(secret, thumb);
  // The preview path lies inside thumbs_dir but the link leads outside it. The route must judge
  // where the path really ends up, and refuses the photo with or without a look.
  fs::create_symlink(secret, lib().thumbs_dir / (outside + ".jpg"));
  test::insert_preview(lib(), outside, {.path = (lib().thumbs_dir / (outside + ".jpg")).string()});
  const std::string no_thumb = test::insert_photo(lib(), ev);

  struct Row {
    std::string target;
    int status;
    std::string_view text;
  };
  // One character more than the 79 accepted as valid form in the table below.
  const std::string eighty(80, 'a');
  // Known image prefixes answer 400 whatever is wrong with the id: too long, not hexadecimal,
  // followed by a further segment or empty. Paths that merely resemble a route, such as /thumb or
  // /views/, match nothing and get 404.
  const std::vector<Row> rows = {
      {"/thumbs/" + eighty, 400, kPhotoNotFound},
      {"/thumbs/" + std::string(79, 'a'), 400, kPhotoNotFound},  // valid form, no such photo
      {"/thumbs/g", 400, kPhotoNotFound},
      {"/thumbs/" + photo + "/x", 400, kPhotoNotFound},
      {"/thumbs/", 400, kPhotoNotFound},
      {"/view/", 400, kPhotoNotFound},
      {"/faces/", 400, kPhotoNotFound},
      {"/view/" + eighty, 400, kPhotoNotFound},
      {"/thumbs/" + outside, 400, kPhotoNotFound},
      {"/thumbs/" + outside + "?try=none", 400, kPhotoNotFound},
      {"/thumbs/" + no_thumb, 400, kPhotoNotFound},
      {"/thumbs/" + no_thumb + "?try=none", 400, kPhotoNotFound},
      {"/thumb", 404, "non trovato"},
      {"/views/" + photo, 404, "non trovato"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.target);
    auto r = s.get(row.target);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, error_body(row.text));
  }
  // Sent as raw bytes so that the dots reach the server as written. They are treated as part of a
  // malformed face id and refused with 400; the path is not collapsed first.
  const std::string dotted = test::raw_exchange(
      s.server->port(), "GET /faces/../" + photo + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                            std::to_string(s.server->port()) + "\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(test::raw_status(dotted), 400);
  EXPECT_EQ(test::raw_body(dotted), error_body(kPhotoNotFound));
  // The image routes answer GET only, so a POST to a valid photo matches no route.
  auto post = s.post("/thumbs/" + photo, "{}");
  EXPECT_EQ(post.status, 404);
}

}  // namespace
}  // namespace pellix
