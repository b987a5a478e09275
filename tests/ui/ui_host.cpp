// The real UI server on a seeded temporary library, for the page tests in
// headless Chromium.
//
//   ui_host [SEED]
//
// SEED is a JSON object (all members optional):
//   {"events": [{"name": "Gara", "discipline": "moto", "created_at": "2026-05-01T09:00:00Z",
//                "photos": 12 | {"CONFIRMED": 3, "REVIEW_REQUIRED": 2, "UNKNOWN": 1,
//                                "UNANALYZED": 4, "ERROR": 1, "HIDDEN": 1},
//                "numbers": 10,          confirmed photos cycle through "1".."numbers"
//                           | ["07", "12"],      or through these display numbers
//                "collapse_leading_zeros": true,  all-digit keys drop their leading zeros
//                "people": [{"name": "Anna", "number": "7", "photos": [0, 3]}],
//                                        faces on those photos (indexes in seed order), each
//                                        person with a generated face picture
//                "pending": 2,           with people: the last photos not yet searched for faces
//                "cloud_pending": 2,     the first UNKNOWN photos wait for an online reading
//                "riders": [{"number": "7", "name": "Mario", "team": "A", "class": "Pro"}]}],
//    "settings": {"studio_name": "..."},
//    "folder": 3,                        a folder of that many small distinct JPEGs to import
//    "quality_folder": true}             a folder of four 640x480 JPEGs for the quality check:
//                                        sharp.jpg, blurred.jpg, dark.jpg, burnt.jpg
// A number for "photos" means that many unread photos. Photos of one event are
// captured a second apart in the order of the table above; every thumbnail and
// original is a hard link to one JPEG, so 20,000 photos are cheap.
//
// Prints the page address ("http://127.0.0.1:PORT/") on the first line and a
// JSON line {"dir", "token", "folder", "quality_folder", "events": [{"id", "name", "assets"}]}
// on the second; then reads standard input and quits on "quit" or its end.
// The product web service, the model hubs and the vision model base point at a
// closed loopback port, so nothing leaves the machine; phone gallery shares
// start on 127.0.0.2, never on a LAN address.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/services.h"
#include "library/number_rules.h"
#include "library/settings.h"
#include "support/image_fixtures.h"
#include "support/scoped_env.h"
#include "support/seed.h"
#include "support/ui_server.h"

namespace {

using namespace pellix;
namespace fs = std::filesystem;
using nlohmann::json;

// Status order of a photo table, and how many photos each status gets.
const char* const kStatuses[] = {"CONFIRMED", "REVIEW_REQUIRED", "UNKNOWN", "UNANALYZED", "ERROR", "HIDDEN"};

std::string capture_time(std::int64_t second) {
  // 2026-05-01T08:00:00Z plus the given seconds (less than a day's worth).
  const std::int64_t h = (8 + second / 3600) % 24, m = (second / 60) % 60, s = second % 60;
  auto two = [](std::int64_t v) { return std::string(v < 10 ? "0" : "") + std::to_string(v); };
  return "2026-05-01T" + two(h) + ":" + two(m) + ":" + two(s) + "Z";
}

// A generated face picture: a head on a coloured ground, `seed` choosing the colours.
Image face_picture(std::uint32_t seed) {
  const std::uint32_t side = 160;
  Image img(side, side, 3);
  static const std::uint8_t ground[][3] = {{58, 96, 140}, {120, 70, 60}, {60, 110, 80}, {110, 90, 140}, {150, 120, 50}};
  static const std::uint8_t skin[][3] = {{236, 196, 160}, {198, 150, 110}, {141, 100, 70}, {224, 172, 130}};
  static const std::uint8_t hair[3] = {40, 30, 25}, eye[3] = {30, 30, 35}, mouth[3] = {150, 60, 60};
  const std::uint8_t* g = ground[seed % 5];
  const std::uint8_t* shirt = ground[(seed + 2) % 5];
  const std::uint8_t* s = skin[seed % 4];
  auto inside = [](double x, double y, double cx, double cy, double rx, double ry) {
    const double dx = (x - cx) / rx, dy = (y - cy) / ry;
    return dx * dx + dy * dy <= 1.0;
  };
  for (std::uint32_t y = 0; y < side; ++y) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < side; ++x) {
      const double fx = x, fy = y;
      const std::uint8_t* c = g;
      if (inside(fx, fy, 80, 160, 66, 42)) c = shirt;
      if (inside(fx, fy, 80, 62, 44, 48)) c = hair;
      if (inside(fx, fy, 80, 78, 37, 45)) c = s;
      if (inside(fx, fy, 65, 72, 5, 6) || inside(fx, fy, 95, 72, 5, 6)) c = eye;
      if (inside(fx, fy, 80, 100, 14, 6) && fy > 100) c = mouth;
      for (int k = 0; k < 3; ++k) row[x * 3 + k] = c[k];
    }
  }
  return img;
}

// Grey 4 × 4 pixel cells of random levels base..base+36: the same fine texture
// (and Laplacian variance) at any mean level.
Image cell_texture(std::uint32_t w, std::uint32_t h, int base) {
  Image img(w, h, 3);
  std::uint32_t s = 2463534242u;
  std::vector<std::uint8_t> cells(static_cast<std::size_t>(w / 4 + 1) * (h / 4 + 1));
  for (auto& c : cells) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    c = static_cast<std::uint8_t>(base + static_cast<int>(s % 37));
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    std::uint8_t* row = img.row(y);
    for (std::uint32_t x = 0; x < w; ++x) {
      const std::uint8_t v = cells[static_cast<std::size_t>(y / 4) * (w / 4 + 1) + x / 4];
      row[x * 3] = row[x * 3 + 1] = row[x * 3 + 2] = v;
    }
  }
  return img;
}

// Three passes of a 31-pixel box blur along rows and columns (edges clamped).
Image box_blurred(Image img) {
  const int w = static_cast<int>(img.width), h = static_cast<int>(img.height), r = 15;
  std::vector<std::uint8_t> out(img.pixels.size());
  auto at = [&](int x, int y, int k) { return static_cast<std::size_t>(y * w + x) * 3 + k; };
  for (int pass = 0; pass < 6; ++pass) {
    const bool rows = pass % 2 == 0;
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) {
        for (int k = 0; k < 3; ++k) {
          int sum = 0;
          for (int d = -r; d <= r; ++d) {
            const int xx = rows ? std::clamp(x + d, 0, w - 1) : x, yy = rows ? y : std::clamp(y + d, 0, h - 1);
            sum += img.pixels[at(xx, yy, k)];
          }
          out[at(x, y, k)] = static_cast<std::uint8_t>(sum / (2 * r + 1));
        }
      }
    }
    img.pixels.swap(out);
  }
  return img;
}

struct Masters {
  fs::path thumb;
  fs::path original;
};

json seed_event(test::TempLibrary& t, const json& spec, const Masters& masters, std::int64_t index) {
  Library& lib = t.lib();
  test::EventSeed es;
  es.name = spec.value("name", "Evento " + std::to_string(index + 1));
  const bool collapse = spec.value("collapse_leading_zeros", false);
  json config = {{"collapse_leading_zeros", collapse}};
  if (spec.contains("discipline")) config["discipline"] = spec["discipline"];
  es.config_json = config.dump();
  if (spec.contains("created_at")) es.created_at = spec["created_at"].get<std::string>();
  const std::string event = test::insert_event(lib, es);

  json counts = json::object();
  const json photos = spec.value("photos", json(0));
  if (photos.is_number()) counts["UNANALYZED"] = photos;
  else counts = photos;
  std::vector<std::string> numbers;
  if (const json given = spec.value("numbers", json(10)); given.is_array()) {
    for (const json& n : given) numbers.push_back(n.get<std::string>());
  } else {
    for (int i = 1; i <= std::max(1, given.get<int>()); ++i) numbers.push_back(std::to_string(i));
  }
  int cloud_pending = spec.value("cloud_pending", 0);

  const fs::path originals = t.dir() / "photos";
  fs::create_directories(originals);
  fs::create_directories(t.thumbs_dir());
  json ids = json::array();
  std::int64_t n = 0, confirmed = 0;
  for (const char* status : kStatuses) {
    const std::int64_t how_many = counts.value(status, 0);
    const std::string s = status;
    for (std::int64_t i = 0; i < how_many; ++i, ++n) {
      test::PhotoSeed ps;
      ps.captured_at = capture_time(n);
      ps.width = 600;
      ps.height = 400;
      ps.hidden = s == "HIDDEN";
      if (ps.hidden) ps.hidden_reason = "manual";
      const std::string id = test::insert_photo(lib, event, ps);
      const fs::path original = originals / (id + ".jpg");
      fs::create_hard_link(masters.original, original);
      test::insert_file(lib, id, {.path = original.string()});
      fs::create_hard_link(masters.thumb, test::insert_thumb(lib, id, false));
      if (s == "CONFIRMED") {
        const std::string result = test::insert_result(lib, id, {.status = "CONFIRMED"});
        const std::string& display = numbers[confirmed++ % numbers.size()];
        test::insert_number(lib, id, {.display = display, .key = make_grouping_key(display, collapse), .result_id = result});
      } else if (s == "REVIEW_REQUIRED") {
        const std::string result = test::insert_result(lib, id, {.status = "REVIEW_REQUIRED"});
        test::insert_number(lib, id, {.display = std::to_string(100 + n), .state = "review", .result_id = result});
      } else if (s == "UNKNOWN") {
        test::insert_result(lib, id, {.status = "UNKNOWN"});
        if (cloud_pending > 0) {
          test::insert_cloud_task(lib, id, "pending_authorization");
          --cloud_pending;
        }
      } else if (s == "ERROR") {
        test::insert_result(lib, id, {.status = "PROCESSING_ERROR"});
      }
      ids.push_back(id);
    }
  }
  for (const json& r : spec.value("riders", json::array())) {
    std::optional<std::string> team, klass;
    if (r.contains("team")) team = r["team"].get<std::string>();
    if (r.contains("class")) klass = r["class"].get<std::string>();
    test::insert_rider(lib, event, make_grouping_key(r.at("number").get<std::string>(), collapse),
                       r.value("name", "Pilota"), team, klass);
  }
  if (spec.contains("people")) {
    fs::create_directories(t.thumbs_dir() / "faces");
    std::uint32_t seed = 0;
    for (const json& p : spec["people"]) {
      std::optional<std::string> name, key;
      if (p.contains("name")) name = p["name"].get<std::string>();
      if (p.contains("number")) key = make_grouping_key(p["number"].get<std::string>(), collapse);
      const std::string person = test::insert_person(lib, event, name, key);
      const std::string picture = test::make_jpeg(face_picture(seed++), 85);
      for (const json& i : p.value("photos", json::array())) {
        const std::string face = test::insert_face(lib, ids.at(i.get<std::size_t>()).get<std::string>(), person);
        test::write_bytes(t.thumbs_dir() / "faces" / (face + ".jpg"), picture);
      }
    }
    test::exec(lib, "UPDATE assets SET faces_scanned = 1 WHERE event_id = ?1", event);
    const std::size_t pending = std::min<std::size_t>(spec.value("pending", 0), ids.size());
    for (std::size_t i = ids.size() - pending; i < ids.size(); ++i)
      test::exec(lib, "UPDATE assets SET faces_scanned = 0 WHERE id = ?1", ids[i].get<std::string>());
  }
  return {{"id", event}, {"name", es.name}, {"assets", ids}};
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const json seed = argc > 1 ? json::parse(argv[1]) : json::object();
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(test::closed_loopback_port());
    set_model_hub_url(nowhere);
    ::setenv("PELLIX_MODEL_BASE_URL", nowhere.c_str(), 1);

    test::TempLibrary t;
    Library& lib = t.lib();
    Masters masters{t.dir() / "master-thumb.jpg", t.dir() / "master-photo.jpg"};
    test::write_bytes(masters.thumb, test::make_jpeg(test::photo_like_image(360, 240, 7), 80));
    test::write_bytes(masters.original, test::make_jpeg(test::photo_like_image(1200, 800, 7), 85));

    json events = json::array();
    test::exec(lib, "BEGIN IMMEDIATE");
    std::int64_t index = 0;
    for (const json& e : seed.value("events", json::array())) events.push_back(seed_event(t, e, masters, index++));
    test::exec(lib, "COMMIT");
    if (seed.contains("settings")) test::check(save_settings(lib, seed["settings"]));

    json folder = nullptr;
    if (const int jpegs = seed.value("folder", 0); jpegs > 0) {
      const fs::path dir = t.dir() / "incoming";
      fs::create_directories(dir);
      for (int i = 0; i < jpegs; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "IMG_%04d.jpg", i + 1);
        test::write_bytes(dir / name, test::make_jpeg(test::photo_like_image(320, 240, 100 + i), 80));
      }
      folder = dir.string();
    }

    json quality_folder = nullptr;
    if (seed.value("quality_folder", false)) {
      const fs::path dir = t.dir() / "quality";
      fs::create_directories(dir);
      test::write_bytes(dir / "sharp.jpg", test::make_jpeg(cell_texture(640, 480, 102), 92));
      test::write_bytes(dir / "blurred.jpg", test::make_jpeg(box_blurred(cell_texture(640, 480, 102)), 92));
      test::write_bytes(dir / "dark.jpg", test::make_jpeg(cell_texture(640, 480, 0), 92));
      test::write_bytes(dir / "burnt.jpg", test::make_jpeg(cell_texture(640, 480, 219), 92));
      quality_folder = dir.string();
    }

    auto state = build_server_state(t.db_path(), "127.0.0.1:0");
    if (state) {
      state->online->base_url = nowhere;
      state->gallery_options.phones_address = [] { return Result<std::array<std::uint8_t, 4>>({127, 0, 0, 2}); };
    }
    test::TestUiServer server(std::move(state));
    std::cout << server.base_url() << "/" << std::endl;
    std::cout << json{{"dir", t.dir().string()}, {"token", server.token()}, {"folder", folder}, {"quality_folder", quality_folder},
                      {"events", events}}
                     .dump()
              << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
    }
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "ui_host: %s\n", e.what());
    return 1;
  }
}
