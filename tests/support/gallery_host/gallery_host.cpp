// A gallery share on a seeded library, for the page tests: prints the share's
// URL on a line, then reads commands from standard input, one a line:
//   add NUMBER   adds a visible photo with that confirmed number ("ok")
//   quit         stops the share and exits (so does the end of input)
#include <cstdio>
#include <iostream>
#include <string>

#include "gallery/shares.h"
#include "library/settings.h"
#include "support/image_fixtures.h"
#include "support/seed.h"

namespace {

using namespace pellix;

std::string add_photo(test::TempLibrary& t, const std::string& event, const std::string& number, std::uint32_t seed) {
  Library& lib = t.lib();
  const auto id = test::insert_photo(lib, event);
  const auto file = t.dir() / (id + ".jpg");
  test::write_bytes(file, test::make_jpeg(test::photo_like_image(600, 400, seed)));
  test::insert_file(lib, id, {.path = file.string()});
  const auto thumb = test::insert_thumb(lib, id, false);
  test::write_bytes(thumb, test::make_jpeg(test::photo_like_image(300, 200, seed)));
  test::insert_number(lib, id, {.display = number});
  return id;
}

}  // namespace

int main() {
  try {
    test::TempLibrary t;
    Library& lib = t.lib();
    test::check(save_settings(lib, {{"studio_name", "Studio <i>Foto</i>"},
                                    {"photographer_name", "Anna Bianchi"},
                                    {"email", "anna@example.it"},
                                    {"phone", ""},
                                    {"website", "foto.example.it"},
                                    {"rider_message", "Grazie a tutti <b>piloti</b>!"}}));
    const std::string event = test::insert_event(lib, {.name = "Gara <script>alert(1)</script>"});
    for (std::uint32_t i = 0; i < 3; ++i) add_photo(t, event, "46", 10 + i);
    add_photo(t, event, "A12", 20);
    add_photo(t, event, "7", 30);
    test::insert_rider(lib, event, "46", "Mario <img src=x onerror=alert(1)>", std::string("Team A"),
                       std::string("Pro"));
    test::insert_rider(lib, event, "A12", "Luca");

    auto share = start_gallery_share(t.db_path(), event, false, std::nullopt);
    if (!share) {
      std::fprintf(stderr, "gallery_host: %s\n", describe_app_error(share.error()).c_str());
      return 1;
    }
    std::cout << share->url << std::endl;
    std::string line;
    std::uint32_t seed = 40;
    while (std::getline(std::cin, line)) {
      if (line.rfind("add ", 0) == 0) {
        add_photo(t, event, line.substr(4), seed++);
        std::cout << "ok" << std::endl;
      } else if (line == "quit") {
        break;
      }
    }
    stop_gallery_share(*share);
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gallery_host: %s\n", e.what());
    return 1;
  }
}
