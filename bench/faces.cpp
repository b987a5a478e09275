// Faces: the scan pass over 40 generated 12-MP JPEGs with three stand-in
// faces each, beside the floor of the same networks run raw on the same files
// (TurboJPEG decode, cv::resize, blobFromImage, forward; per face a 112 × 112
// blob and forward). Then the grouping of 5,000 faces (400 people, 2,000
// photos) beside its bare SQL, and the people list with 300 linked people
// beside its two queries alone. With PELLIX_TEST_FACE_MODELS naming a folder
// of the published files the first part runs with them too.

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

#include <opencv2/dnn.hpp>
#include <opencv2/imgproc.hpp>

#include "base/util.h"
#include "support/face_fixtures.h"
#include "faces/people.h"
#include "faces/scan.h"
#include "support/image_fixtures.h"
#include "support/seed.h"
#include "thumbs/thumbs.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace pellix;
namespace fs = std::filesystem;

constexpr int kPhotos = 40;
constexpr std::uint32_t kW = 4000, kH = 3000;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A photographic picture whose blue stays low, with three small blue squares.
std::string photo_jpeg(std::uint32_t seed) {
  Image img = test::photo_like_image(kW, kH, seed);
  // Blue is the third byte of each pixel, hence the start at 2. Dividing by 3 caps it at 255 / 3 =
  // 85, so the squares drawn below at 255 stand out clearly.
  for (std::size_t i = 2; i < img.pixels.size(); i += 3) img.pixels[i] = static_cast<std::uint8_t>(img.pixels[i] / 3);
  // Inside one 8-pixel detector cell each (6.25 × 6.25 full-frame pixels a
  // detector pixel at this size).
  const std::uint32_t xs[3] = {806, 2006, 3206}, ys[3] = {756, 1506, 2256};
  // A square is 38 pixels wide, or 6.08 detector pixels. The first runs from 806 / 6.25 = 128.96
  // to 844 / 6.25 = 135.04, inside the cell from 128 to 136. Moving or growing a square can push
  // it over a cell border.
  for (int k = 0; k < 3; ++k)
    for (std::uint32_t y = ys[k]; y < ys[k] + 38; ++y)
      for (std::uint32_t x = xs[k]; x < xs[k] + 38; ++x) {
        auto* p = img.row(y) + 3 * x;
        p[0] = 0, p[1] = 0, p[2] = 255;
      }
  return test::make_jpeg(img, 90);
}

// The nets alone on the same files; answers seconds and faces run.
std::pair<double, std::size_t> floor_run(const std::vector<fs::path>& files, OnnxModel& det, OnnxModel& rec,
                                         std::size_t faces_per_photo) {
  // The clock covers reading and decoding the file as well as the nets.
  const auto t0 = Clock::now();
  std::size_t faces = 0;
  for (const auto& f : files) {
    auto bytes = read_file(f);
    auto img = decode_jpeg(*bytes);
    // The Mat only wraps the decoded pixels without copying them, so img must stay alive as long
    // as rgb is used.
    cv::Mat rgb(static_cast<int>(img->height), static_cast<int>(img->width), CV_8UC3, img->pixels.data());
    // The longer side is scaled to 640: a 4000 x 3000 photo gets s = 0.16 and becomes 640 x 480.
    const float s = 640.0f / static_cast<float>(std::max(img->width, img->height));
    cv::Mat small, padded(640, 640, CV_8UC3, cv::Scalar(0, 0, 0));
    cv::resize(rgb, small, cv::Size(static_cast<int>(std::lround(img->width * s)), static_cast<int>(std::lround(img->height * s))), 0, 0,
               cv::INTER_AREA);
    // The region shares memory with padded, so the copy lands in its top left corner. For a 640 x
    // 480 picture the lower 160 rows stay black.
    small.copyTo(padded(cv::Rect(0, 0, small.cols, small.rows)));
    // The decoded picture is RGB, and swapRB turns it into BGR for the detector. The empty size
    // keeps the blob at 640 x 640.
    det.net.setInput(cv::dnn::blobFromImage(padded, 1.0, cv::Size(), cv::Scalar(), /*swapRB=*/true));
    std::vector<cv::Mat> outs;
    det.net.forward(outs, face_detector_outputs());
    // The crops come from fixed places and not from the detector's answer, as only the number of
    // recognizer runs matters for the time. Each crop must lie inside the photo: at a width of
    // 4000 the 19th ends at 3850 and a 20th would not fit.
    for (std::size_t k = 0; k < faces_per_photo; ++k) {
      cv::Mat crop;
      cv::resize(rgb(cv::Rect(100 + static_cast<int>(k) * 200, 100, 150, 150)), crop, cv::Size(112, 112));
      rec.net.setInput(cv::dnn::blobFromImage(crop));
      rec.net.forward();
      ++faces;
    }
  }
  return {seconds_since(t0), faces};
}

// Seeds an event with the given files, times the scan over it and then times the bare nets on the
// same files. The models loaded here serve the floor run, while the scan is given the folder and
// options instead. A failure is printed and ends only this part, not the program.
void scan_part(const char* label, test::TempLibrary& t, const std::vector<fs::path>& files, const fs::path& models_dir,
               const FaceModelOptions& options) {
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  for (const auto& f : files) {
    const auto id = test::insert_photo(lib, event);
    test::insert_file(lib, id, {.path = f.string()});
  }
  auto models = load_face_models(models_dir, options);
  if (!models) {
    std::printf("%s: models not loaded: %s\n", label, models.error().text.c_str());
    return;
  }
  const auto t0 = Clock::now();
  auto report = scan_event_faces(lib, event, models_dir, {}, options);
  const double scan_s = seconds_since(t0);
  if (!report) {
    std::printf("%s: scan failed: %s\n", label, describe_app_error(report.error()).c_str());
    return;
  }
  // The floor runs the recognizer as often per photo as the scan did on average, in whole numbers:
  // 120 faces in 40 photos give 3, while 119 would give 2. A report without photos gives 0 and
  // avoids dividing by zero.
  const std::size_t per_photo = report->photos ? report->faces / report->photos : 0;
  auto [floor_s, floor_faces] = floor_run(files, models->detector, models->recognizer, per_photo);
  // Both times cover the same files, so their plain quotient is already the ratio per photo.
  std::printf("%s: scan_event_faces %.2f photos/s, %.2f faces/s (%llu faces); nets alone %.2f photos/s, %.2f faces/s;"
              " %.2fx the floor per photo (target at most 1.2x)\n",
              label, report->photos / scan_s, report->faces / scan_s, static_cast<unsigned long long>(report->faces),
              files.size() / floor_s, floor_faces / floor_s, scan_s / floor_s);
}

// The steps build on each other: the faces are seeded without a person, the bare SQL runs and is
// undone, cluster_faces groups the same faces, and the people it leaves behind feed the list
// measurement.
void grouping_part() {
  test::TempLibrary t;
  auto& lib = t.lib();
  const auto event = test::insert_event(lib);
  constexpr int kPeople = 400, kFacePhotos = 2000, kFaces = 5000, kDim = 128;
  std::mt19937 rng(11);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<std::vector<float>> dirs(kPeople, std::vector<float>(kDim));
  // Each person is a random direction of length 1. The length needs the whole vector, so it is
  // summed in a pass of its own before anything is divided.
  for (auto& d : dirs) {
    for (auto& v : d) v = noise(rng);
    float n = 0;
    for (float v : d) n += v * v;
    for (auto& v : d) v /= std::sqrt(n);
  }
  std::vector<std::string> photos;
  test::exec(lib, "BEGIN");
  for (int i = 0; i < kFacePhotos; ++i) photos.push_back(test::insert_photo(lib, event));
  std::uniform_int_distribution<int> pick(0, kPeople - 1);
  for (int i = 0; i < kFaces; ++i) {
    auto e = dirs[pick(rng)];
    // Noise of 0.02 on each of 128 values adds a vector of length about 0.02 * sqrt(128) = 0.23 to
    // the unit direction. Two faces of one person keep a cosine near 0.95, while different people
    // lie near 0. The result is no longer exactly of length 1.
    for (auto& v : e) v += 0.02f * noise(rng);
    // Faces go round the photos in turn, so the first 1,000 photos hold three faces and the other
    // 1,000 hold two.
    test::check(insert_face(lib, new_uuid_v4(), photos[i % kFacePhotos], "[0.0,0.0,50.0,50.0]", 0.9f,
                            embedding_to_blob(e)));
  }
  test::exec(lib, "COMMIT");
  test::exec(lib, "CREATE TABLE bench_copy AS SELECT * FROM faces");

  // Bare SQL: read the faces, write 5,000 person ids and 400 people in one
  // transaction, once rolled back and once committed as cluster_faces
  // commits (then undone, untimed).
  auto bare_sql = [&](bool commit) {
    // The clock runs until after the commit or rollback, so the cost of ending the transaction is
    // part of the result.
    const auto t0 = Clock::now();
    auto tx = Transaction::begin(lib.conn);
    std::vector<std::string> ids;
    (void)lib.conn.for_each_row(
        "SELECT f.id, f.asset_id, f.embedding FROM faces f JOIN assets a ON a.id = f.asset_id "
        "WHERE a.event_id = ?1 AND f.person_id IS NULL ORDER BY a.rowid, f.rowid",
        [&](Stmt& st) {
          // The id is kept for the updates below. The embedding is only fetched, so that reading
          // it counts in the time.
          ids.push_back(st.text(0));
          (void)st.blob(2);
        },
        event);
    std::vector<std::string> people;
    const auto now = now_utc_text();
    for (int i = 0; i < kPeople; ++i) {
      people.push_back(new_uuid_v4());
      (void)insert_person(lib, people.back(), event, now);
    }
    // Faces are dealt to the people in turn, with no regard to likeness: face 400 goes to person 0
    // again, and each person ends with 12 or 13 faces.
    for (std::size_t i = 0; i < ids.size(); ++i)
      (void)lib.conn.execute("UPDATE faces SET person_id = ?1 WHERE id = ?2", people[i % kPeople], ids[i]);
    if (commit) {
      test::check(tx->commit());
    } else {
      tx->rollback();
    }
    // The time is taken here, before the undo.
    const double s = seconds_since(t0);
    // The read above and the grouping below must both start from faces without a person. The faces
    // are detached first, so none points to a deleted person.
    if (commit) {
      test::exec(lib, "UPDATE faces SET person_id = NULL");
      test::exec(lib, "DELETE FROM people");
    }
    return s;
  };
  const double rolled_back = bare_sql(false);
  const double committed = bare_sql(true);
  auto t0 = Clock::now();
  test::check(cluster_faces(lib, event));
  const double grouped = seconds_since(t0);
  std::printf("cluster_faces: 5000 faces into %lld people in %.3f s; bare SQL %.3f s committed, %.3f s rolled back; "
              "%.2fx / %.2fx (target at most 3x)\n",
              static_cast<long long>(test::count(lib, "SELECT COUNT(*) FROM people")), grouped, committed, rolled_back,
              grouped / committed, grouped / rolled_back);

  // People list with 300 linked people and numbers on their photos.
  test::exec(lib, "BEGIN");
  auto ids = test::check(lib.conn.query_texts("SELECT id FROM people ORDER BY id LIMIT 300"));
  // The linked people get the keys "1" to "300", or fewer if the grouping made fewer people. The
  // photos below carry the numbers 1 to 350, so 301 to 350 belong to no linked person.
  for (std::size_t i = 0; i < ids.size(); ++i)
    test::exec(lib, "UPDATE people SET grouping_key = ?1 WHERE id = ?2", std::to_string(i + 1), ids[i]);
  for (int i = 0; i < kFacePhotos; ++i)
    test::insert_number(lib, photos[i], {.display = std::to_string(1 + i % 350), .origin = "auto_local"});
  test::exec(lib, "COMMIT");
  constexpr int kRounds = 20;
  t0 = Clock::now();
  std::size_t rows = 0;
  for (int r = 0; r < kRounds; ++r) {
    (void)lib.conn.for_each_row(
        "SELECT p.id, p.name, p.grouping_key, p.rejected_keys, f.id, f.asset_id, f.box_json "
        "FROM people p JOIN faces f ON f.person_id = p.id JOIN assets a ON a.id = f.asset_id "
        "WHERE p.event_id = ?1 AND a.hidden = 0",
        [&](Stmt& st) {
          // Adding up the text lengths makes the callback really fetch the columns it is timed
          // for.
          rows += st.text(0).size() + st.text(6).size();
        },
        event);
    (void)lib.conn.for_each_row(
        "SELECT grouping_key, asset_id FROM asset_numbers WHERE event_id = ?1 AND state = 'confirmed' "
        "AND origin NOT IN ('face', 'routine')",
        [&](Stmt& st) { rows += st.text(0).size() + st.text(1).size(); }, event);
  }
  const double queries = seconds_since(t0) / kRounds;
  t0 = Clock::now();
  std::size_t listed = 0;
  // The sum over 20 rounds is divided by the rounds again when printed, which gives the length of
  // one list.
  for (int r = 0; r < kRounds; ++r) listed += test::check(list_people(lib, event)).size();
  const double list = seconds_since(t0) / kRounds;
  std::printf("list_people: %zu people in %.2f ms; its two queries alone %.2f ms; %.2fx (target at most 2x)\n",
              listed / kRounds, list * 1e3, queries * 1e3, list / queries);
  (void)rows;
}

}  // namespace

int main() {
  test::TempLibrary t;
  std::vector<fs::path> files;
  for (int i = 0; i < kPhotos; ++i) {
    files.push_back(t.dir() / ("photo" + std::to_string(i) + ".jpg"));
    test::write_bytes(files.back(), photo_jpeg(static_cast<std::uint32_t>(i + 1)));
  }
  {
    test::StandInModels stand_ins(t.dir() / "models");
    scan_part("stand-in models", t, files, stand_ins.dir(), stand_ins.options());
  }
  // A variable that is set but empty counts as not set.
  if (const char* published = std::getenv("PELLIX_TEST_FACE_MODELS"); published && *published) {
    // A second library keeps this event apart from the first one's photos and faces. The photo
    // files still lie in the folder of t, which therefore has to stay alive.
    test::TempLibrary t2;
    scan_part("published models", t2, files, published, FaceModelOptions{});
  } else {
    std::printf("published models: not run (PELLIX_TEST_FACE_MODELS not set)\n");
  }
  grouping_part();
  return 0;
}
