/*
 * Covers the life of a share around the server itself: picking the address phones can reach,
 * starting and stopping shares, the errors of a failed start, and the QR code made from the URL.
 * The address choice is tested on made-up interface lists, while the fixture replaces it with a
 * loopback address so that phone shares run without a network. Shares started through the fixture
 * are recorded and stopped in its destructor. The helpers host_port and status_of check a share
 * purely through its URL, as a visitor would.
 */
#include <gtest/gtest.h>

#include <net/if.h>

#include <regex>
#include <thread>

#include "support/raw_socket.h"
#include "gallery/shares.h"
#include "support/image_fixtures.h"
#include "support/process.h"
#include "support/scratch_dir.h"
#include "support/seed.h"

namespace pellix {
namespace {

using namespace std::chrono_literals;
using test::check;
using test::RawEnd;
using Addr = std::array<std::uint8_t, 4>;

// An interface counts only with both flags set; the table also tries each flag alone and expects
// no address.
constexpr unsigned kUp = IFF_UP | IFF_RUNNING;

// The name is the same for all of these entries, so results turn on the flags, the address and the
// order in the list.
InterfaceAddress iface(Addr a, unsigned flags = kUp) { return {"eth", flags, a}; }

TEST(PhonesAddress, ChoiceTable) {
  const std::string none = "Nessuna rete locale. Collega il computer a un Wi-Fi o crea un hotspot, poi riprova.";
  struct Case {
    std::string name;
    std::vector<InterfaceAddress> list;
    std::optional<Addr> want;
  };
  // An interface without an IPv4 address has to be skipped, not read.
  const InterfaceAddress v6{"eth0", kUp, std::nullopt};
  const std::vector<Case> cases = {
      {"nothing", {}, std::nullopt},
      {"loopback and link-local only", {iface({127, 0, 0, 1}), iface({169, 254, 3, 4}), v6}, std::nullopt},
      {"127/8 is loopback", {iface({127, 1, 2, 3})}, std::nullopt},
      {"public before private", {iface({8, 8, 8, 8}), iface({192, 168, 1, 20})}, Addr{192, 168, 1, 20}},
      {"only public: the first", {iface({8, 8, 8, 8}), iface({1, 1, 1, 1})}, Addr{8, 8, 8, 8}},
      {"10/8", {iface({11, 0, 0, 1}), iface({10, 9, 8, 7})}, Addr{10, 9, 8, 7}},
      {"172.16/12 bounds", {iface({172, 15, 0, 1}), iface({172, 32, 0, 1}), iface({172, 31, 0, 1})},
       Addr{172, 31, 0, 1}},
      {"172.16 lower bound", {iface({172, 15, 0, 1}), iface({172, 16, 0, 1})}, Addr{172, 16, 0, 1}},
      {"192.169 is public", {iface({192, 169, 0, 1}), iface({192, 168, 0, 9})}, Addr{192, 168, 0, 9}},
      {"first private in order", {iface({192, 168, 5, 5}), iface({10, 0, 0, 2})}, Addr{192, 168, 5, 5}},
      {"down or without carrier", {iface({192, 168, 1, 2}, IFF_UP), iface({10, 0, 0, 3}, IFF_RUNNING)}, std::nullopt},
      {"up one after one without carrier", {iface({192, 168, 1, 2}, IFF_UP), iface({8, 8, 4, 4})}, Addr{8, 8, 4, 4}},
  };
  for (const auto& c : cases) {
    auto got = usable_ipv4_address(c.list);
    if (c.want) {
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().kind, AppErrorKind::Message);
      EXPECT_EQ(got.error().text, none) << c.name;
    }
  }
  // The system's own list has at least the loopback interface, up.
  const auto system = check(list_interface_addresses());
  bool loopback = false;
  for (const auto& i : system) loopback = loopback || (i.ipv4 && (*i.ipv4)[0] == 127 && (i.flags & IFF_UP));
  EXPECT_TRUE(loopback);
}

TEST(GalleryControl, FirstNonEmptyFieldAndDefaults) {
  // White space alone counts as empty, including the ideographic space in "e", and the number in
  // "b" is passed over as it is not a string. The result keeps its own spaces, and the order of
  // the names asked for decides, so "c" wins over "d".
  const nlohmann::json o = {{"a", "  "}, {"b", 3}, {"c", " Studio "}, {"d", "x"}, {"e", "\u3000"}};
  EXPECT_EQ(first_non_empty_field(o, {"a", "b", "missing", "c", "d"}), " Studio ");
  EXPECT_EQ(first_non_empty_field(o, {"a", "b", "e"}), std::nullopt);
  EXPECT_EQ(first_non_empty_field(nlohmann::json::array(), {"a"}), std::nullopt);
  EXPECT_EQ(default_watermark_text(), "Preview");
}

// Holds the library, one event and the shares started so far. The destructor's body runs before
// the members are destroyed, so the shares are stopped while the library still exists.
struct Shares : ::testing::Test {
  test::TempLibrary t;
  std::string event = test::insert_event(t.lib());
  GalleryShareOptions loopback_phones;
  std::vector<GalleryShare> started;

  Shares() {
    // A second loopback address tells a phones share from a screen share, which is on 127.0.0.1.
    loopback_phones.phones_address = []() -> Result<Addr> { return Addr{127, 0, 0, 2}; };
  }
  ~Shares() override {
    // A test may already have stopped one of these through started, so stopping a share twice has
    // to be harmless.
    for (auto& s : started) stop_gallery_share(s);
  }
  // Returns a copy while the stored share stays in started. To stop one early, a test uses the
  // stored element.
  GalleryShare start(bool phones, std::optional<std::string> watermark = std::nullopt) {
    started.push_back(check(start_gallery_share(t.db_path(), event, phones, watermark, loopback_phones)));
    return started.back();
  }
};

// The pattern is anchored at both ends, so it also checks the URL's form: numeric host, port, 32
// lower-case hex digits and a final slash. Anything else gives an empty host and port 0, which
// makes the caller's checks fail.
std::pair<std::string, std::uint16_t> host_port(const std::string& url) {
  const std::smatch m = [&] {
    std::smatch r;
    std::regex_search(url, r, std::regex("^http://([0-9.]+):([0-9]+)/g/[0-9a-f]{32}/$"));
    return r;
  }();
  if (m.empty()) return {"", 0};
  return {m[1].str(), static_cast<std::uint16_t>(std::stoi(m[2].str()))};
}

// The path already ends in a slash, so the suffix is given without one. When nothing answers there
// are no bytes to parse, and the status is 0.
int status_of(const std::string& url, const std::string& suffix = "") {
  const auto [host, port] = host_port(url);
  const auto path = url.substr(url.find("/g/"));
  const RawEnd end = test::raw_gallery_request(host, port, "GET " + path + suffix + " HTTP/1.1\r\n\r\n", 3s);
  return test::parse_answer(end.bytes).status;
}

TEST_F(Shares, ScreenAndPhonesStartStopAndRestart) {
  GalleryShare screen = start(false);
  EXPECT_EQ(host_port(screen.url).first, "127.0.0.1");
  EXPECT_EQ(screen.event_id, event);
  EXPECT_EQ(screen.context->watermark, std::nullopt);
  EXPECT_EQ(status_of(screen.url), 200);

  GalleryShare phones = start(true, std::string("  Studio Rossi \n"));
  EXPECT_EQ(host_port(phones.url).first, "127.0.0.2");
  EXPECT_EQ(phones.context->watermark, "Studio Rossi");
  EXPECT_EQ(status_of(phones.url, "api/photos?number=1"), 200);
  // Another share's prefix is not this one's.
  const auto [host, port] = host_port(phones.url);
  // The screen share's path is sent to the phones share's port. Both show the same event, but a
  // prefix is valid only on its own share.
  const auto screen_path = screen.url.substr(screen.url.find("/g/"));
  EXPECT_EQ(test::parse_answer(test::raw_gallery_request(host, port, "GET " + screen_path + " HTTP/1.1\r\n\r\n").bytes)
                .status,
            404);

  // A restart in the phones slot: new port and prefix, the old URL is dead.
  const std::string old_url = phones.url;
  // Index 1 is the phones share, as start appended the screen share first.
  stop_gallery_share(started[1]);
  GalleryShare again = start(true, std::string("Preview"));
  EXPECT_NE(again.url, old_url);
  EXPECT_NE(again.url.substr(again.url.find("/g/")), old_url.substr(old_url.find("/g/")));
  EXPECT_EQ(status_of(again.url), 200);
  EXPECT_EQ(status_of(old_url), 0);
  // A watermark of white space only is none.
  GalleryShare blank = start(false, std::string(" \t "));
  EXPECT_EQ(blank.context->watermark, std::nullopt);
  // The first share has to keep running through the stop and the later starts.
  EXPECT_EQ(status_of(screen.url), 200);
}

TEST_F(Shares, StartFailures) {
  auto missing = start_gallery_share(t.db_path(), "no-such-event", false, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, AppErrorKind::EventNotFound);

  GalleryShareOptions no_network;
  // Runs the real choice on a list that has only loopback and link-local entries, so its message
  // has to come through start_gallery_share unchanged.
  no_network.phones_address = [] { return usable_ipv4_address({iface({127, 0, 0, 1}), iface({169, 254, 1, 1})}); };
  auto phones = start_gallery_share(t.db_path(), event, true, std::nullopt, no_network);
  ASSERT_FALSE(phones);
  EXPECT_EQ(phones.error().text,
            "Nessuna rete locale. Collega il computer a un Wi-Fi o crea un hotspot, poi riprova.");

  GalleryShareOptions foreign;
  // The choice succeeds here and the failure comes from binding the socket, hence the Io kind
  // below.
  foreign.phones_address = []() -> Result<Addr> { return Addr{203, 0, 113, 7}; };  // not on this machine
  auto unbound = start_gallery_share(t.db_path(), event, true, std::nullopt, foreign);
  ASSERT_FALSE(unbound);
  EXPECT_EQ(unbound.error().kind, AppErrorKind::Io);

  test::ScratchDir dir;
  std::filesystem::create_directory(dir / "db.sqlite");  // a folder where the database should be
  auto unopened = start_gallery_share(dir / "db.sqlite", event, false, std::nullopt);
  EXPECT_FALSE(unopened);
}

TEST(QrCode, SizeShapeAndDecodedText) {
  const std::string url = "http://192.168.1.20:51234/g/0123456789abcdef0123456789abcdef/";
  // The length matters: the expected symbol size further down is worked out for 61 bytes.
  ASSERT_EQ(url.size(), 61u);
  const std::string svg = check(qr_code_svg(url));
  std::smatch m;
  ASSERT_TRUE(std::regex_search(svg, m, std::regex(R"re(width="(\d+)" height="(\d+)" viewBox="0 0 (\d+) (\d+)")re")));
  const int size = std::stoi(m[1].str());
  EXPECT_EQ(m[2].str(), m[1].str());
  EXPECT_EQ(m[3].str(), m[1].str());
  // Six pixels per module is the smallest whole scale that reaches 240 with 41 modules: 5 gives
  // 205, 6 gives 246.
  EXPECT_GE(size, 240);
  EXPECT_NE(svg.find(R"(shape-rendering="crispEdges")"), std::string::npos);
  EXPECT_NE(svg.find(R"(fill="#ffffff")"), std::string::npos);
  EXPECT_NE(svg.find(R"(fill="#111111")"), std::string::npos);
  // 61 bytes at level M need version 4: 33 modules + 8 of quiet zone, 6 px each.
  EXPECT_EQ(size, 41 * 6);

  // Only the decoding needs these tools. The checks above have already run and still count where
  // the tools are absent.
  if (!test::tool_installed("rsvg-convert") || !test::tool_installed("zbarimg")) GTEST_SKIP() << "no QR tools";
  test::ScratchDir dir;
  test::write_bytes(dir / "qr.svg", svg);
  ASSERT_TRUE(test::run_quiet({"rsvg-convert", "-o", (dir / "qr.png").string(), (dir / "qr.svg").string()}));
  const auto decoded = test::run_capture({"zbarimg", "--raw", "-q", (dir / "qr.png").string()});
  ASSERT_TRUE(decoded);
  // zbarimg ends its output with a line break.
  EXPECT_EQ(*decoded, url + "\n");
}

}  // namespace
}  // namespace pellix
