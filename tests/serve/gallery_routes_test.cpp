/*
 * Exercises the gallery control routes by calling handle_gallery_routes directly, then checks each
 * result in the reply, in the slots held in state->shared->gallery and, for some galleries, over a
 * real socket. Two slots, phones and screen, are started, replaced and stopped separately. The
 * fixture builds a ServerState on a temporary library before each test. A second test starts both
 * slots under different profile settings and compares the watermark each one ends up with.
 */
#include "serve/gallery_routes.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/raw_socket.h"
#include "library/settings.h"
#include "support/seed.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::check;

// Members are built in declaration order, so the library exists before the two events are inserted
// into it. The state comes last and is therefore destroyed first, while the database is still
// there.
struct GalleryControl : ::testing::Test {
  test::TempLibrary t;
  std::string event = test::insert_event(t.lib());
  std::string other = test::insert_event(t.lib());
  std::optional<ServerState> state;

  void SetUp() override {
    state.emplace(check(build_server_state(t.db_path(), "127.0.0.1:0")));
    state->gallery_options.phones_address = []() -> Result<std::array<std::uint8_t, 4>> {
      return std::array<std::uint8_t, 4>{127, 0, 0, 2};
    };
  }
  // GoogleTest also runs this after a failed ASSERT has cut the test body short.
  void TearDown() override { handle_gallery_routes(*state, "POST", "/api/gallery/stop", "{}"); }

  // Folds three outcomes into one pair: an empty optional (the route is not handled here) gives
  // status 0, an error gives 400 with its user text, and an answer passes through. The 400 is made
  // in this helper, not by the route.
  std::pair<int, std::string> call(std::string_view method, std::string_view path, std::string_view body = "") {
    auto r = handle_gallery_routes(*state, method, path, body);
    if (!r) return {0, "not mine"};
    if (!*r) return {400, dump_json(nlohmann::json{{"error", user_error_text(r->error())}})};
    return {(*r)->status, (*r)->body};
  }
  std::optional<GalleryShare>& phones() { return state->shared->gallery.phones; }
  std::optional<GalleryShare>& screen() { return state->shared->gallery.screen; }
};

std::string err(std::string_view text) { return dump_json(nlohmann::json{{"error", text}}); }

// Gives -1 unless the whole URL has a dotted address, a port and a path of /g/, 32 lowercase hex
// digits and a slash. Otherwise it sends a GET and gives the status parsed from the reply.
int answers(const std::string& url) {
  std::smatch m;
  if (!std::regex_search(url, m, std::regex("^http://([0-9.]+):([0-9]+)(/g/[0-9a-f]{32}/)$"))) return -1;
  const auto end = test::raw_gallery_request(m[1].str(), static_cast<std::uint16_t>(std::stoi(m[2].str())),
                                             "GET " + m[3].str() + " HTTP/1.1\r\n\r\n", 3s);
  return test::parse_answer(end.bytes).status;
}

TEST_F(GalleryControl, StartStopAndSlots) {
  EXPECT_EQ(call("GET", "/api/gallery"), std::make_pair(200, std::string(R"({"phones":null,"screen":null})")));
  EXPECT_EQ(call("POST", "/api/gallery"), std::make_pair(0, std::string("not mine")));
  EXPECT_EQ(call("GET", "/api/gallery/start"), std::make_pair(0, std::string("not mine")));
  EXPECT_EQ(call("POST", "/api/gallery/start", "{"), std::make_pair(400, err("Richiesta non valida.")));
  EXPECT_EQ(call("POST", "/api/gallery/start", R"({"where":"phones"})"),
            std::make_pair(400, err("Scegli o crea un evento.")));
  EXPECT_EQ(call("POST", "/api/gallery/stop", "x"), std::make_pair(400, err("Richiesta non valida.")));
  EXPECT_EQ(call("GET", "/gallery-qr.svg"), std::make_pair(400, err("La galleria per i telefoni non è attiva.")));

  // A missing, wrongly cased or non-string "where" falls back to the screen slot. From the second
  // turn on, the start also replaces a screen gallery that is already running.
  for (const std::string where : {R"()", R"(,"where":"PHONES")", R"(,"where":["phones"])"}) {
    const auto started = call("POST", "/api/gallery/start", R"({"event_id":")" + event + "\"" + where + "}");
    ASSERT_EQ(started.first, 200) << where;
    ASSERT_TRUE(screen()) << where;
    EXPECT_FALSE(phones());
    EXPECT_TRUE(screen()->url.starts_with("http://127.0.0.1:"));
    EXPECT_EQ(started.second, R"({"phones":null,"screen":{"event_id":")" + event + R"(","url":")" + screen()->url +
                                  R"("}})");
  }
  // Copied as a string, because the address is still needed after the slot has been emptied.
  const std::string screen_url = screen()->url;
  ASSERT_EQ(call("POST", "/api/gallery/start", R"({"event_id":")" + other + R"(","where":"phones"})").first, 200);
  ASSERT_TRUE(phones());
  const std::string phones_url = phones()->url;
  EXPECT_TRUE(phones_url.starts_with("http://127.0.0.2:"));
  EXPECT_EQ(phones()->event_id, other);
  EXPECT_EQ(answers(phones_url), 200);

  auto qr = handle_gallery_routes(*state, "GET", "/gallery-qr.svg", "");
  ASSERT_TRUE(qr && *qr);
  EXPECT_EQ((*qr)->headers, (std::vector<Header>{{"Content-Type", "image/svg+xml"}, {"Cache-Control", "no-store"}}));
  EXPECT_EQ((*qr)->body, check(qr_code_svg(phones_url)));

  // A restart of the phones slot: new address, the old one no longer answers.
  ASSERT_EQ(call("POST", "/api/gallery/start", R"({"event_id":")" + event + R"(","where":"phones"})").first, 200);
  EXPECT_NE(phones()->url, phones_url);
  EXPECT_EQ(answers(phones()->url), 200);
  EXPECT_NE(answers(phones_url), 200);
  EXPECT_EQ(answers(screen_url), 200);

  // A failed start leaves its slot empty and the other running.
  EXPECT_EQ(call("POST", "/api/gallery/start", R"({"event_id":"nope","where":"phones"})"),
            std::make_pair(400, err("Evento non trovato.")));
  EXPECT_FALSE(phones());
  EXPECT_EQ(answers(screen_url), 200);

  ASSERT_EQ(call("POST", "/api/gallery/start", R"({"event_id":")" + event + R"(","where":"phones"})").first, 200);
  const std::string again = phones()->url;
  EXPECT_EQ(call("POST", "/api/gallery/stop", R"({"where":"screen"})").first, 200);
  EXPECT_FALSE(screen());
  EXPECT_TRUE(phones());
  EXPECT_NE(answers(screen_url), 200);
  // The screen is already stopped here, so "both" must accept an empty slot.
  EXPECT_EQ(call("POST", "/api/gallery/stop", R"({"where":"both"})"),
            std::make_pair(200, std::string(R"({"phones":null,"screen":null})")));
  EXPECT_NE(answers(again), 200);
}

// The studio name wins over the photographer's. With both blank, phones show "Preview" and the
// screen shows nothing. The screen has a mark only with a name and "watermark" set to "1"; phones
// show theirs regardless.
TEST_F(GalleryControl, WatermarkBySlotAndProfile) {
  struct Case {
    std::string studio, photographer, watermark;
    std::optional<std::string> phones, screen;
  };
  const std::vector<Case> cases = {
      {"", "", "1", "Preview", std::nullopt},
      {" \t ", "", "1", "Preview", std::nullopt},
      {"  Studio Rossi ", "Anna", "1", "Studio Rossi", "Studio Rossi"},
      {"Studio Rossi", "Anna", "0", "Studio Rossi", std::nullopt},
      {"", "Anna Bianchi", "1", "Anna Bianchi", "Anna Bianchi"},
      {"", "Anna Bianchi", "", "Anna Bianchi", std::nullopt},
  };
  for (const auto& c : cases) {
    check(save_settings(t.lib(), {{"studio_name", c.studio}, {"photographer_name", c.photographer},
                                  {"watermark", c.watermark}}));
    // save_settings trims; store the untrimmed name as another build might.
    check(t.lib().conn.execute("UPDATE settings SET value = ?1 WHERE key = 'studio_name'", c.studio));
    // Both slots are started again in each turn, so the contexts checked below were made after
    // that turn's settings were stored.
    for (const std::string where : {"phones", "screen"}) {
      ASSERT_EQ(call("POST", "/api/gallery/start", R"({"event_id":")" + event + R"(","where":")" + where + "\"}").first,
                200);
    }
    EXPECT_EQ(phones()->context->watermark, c.phones) << c.studio << "/" << c.watermark;
    EXPECT_EQ(screen()->context->watermark, c.screen) << c.studio << "/" << c.watermark;
  }
}

}  // namespace
}  // namespace pellix
