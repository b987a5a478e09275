/*
 * Works through an event's photos one at a time: prepare and decode the image, detect faces, then
 * in a single transaction replace the photo's face rows and set its scanned flag. Face models are
 * fetched and loaded once, before the loop, and shared by the photos. A photo that cannot be
 * opened counts as scanned with no faces, while a detection, embedding or database error ends the
 * pass. Clustering and number assignment come last because they work on the event as a whole,
 * using the rows committed by the loop.
 */
#include "faces/scan.h"

#include <charconv>
#include <cmath>

#include "base/util.h"
#include "faces/align.h"
#include "faces/detection.h"
#include "faces/people.h"
#include "library/analysis_image.h"
#include "library/number_rules.h"
#include "thumbs/thumbs.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {

// Digits and a minus sign alone mean a whole number, so 12 becomes 12.0, while 0.5 and 1e+20
// already read as floats and stay as they are.
void append_float(std::string& out, float v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  const std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  out += text;
  if (text.find_first_not_of("-0123456789") == std::string_view::npos) out += ".0";
}

// Depends on the numeric order of Discipline: inserting or reordering values up to 4 changes which
// events get their scene set below.
bool motor_discipline(Discipline d) { return static_cast<int>(d) <= 4; }

}  // namespace

std::string box_json(float x, float y, float w, float h) {
  std::string out = "[";
  append_float(out, x);
  out += ',';
  append_float(out, y);
  out += ',';
  append_float(out, w);
  out += ',';
  append_float(out, h);
  out += ']';
  return out;
}

Result<void> insert_face(Library& lib, std::string_view id, std::string_view asset_id, std::string_view box,
                         float score, std::string_view embedding) {
  // The blob is a view over the caller's bytes, so embedding must stay alive until execute
  // returns.
  const auto* p = reinterpret_cast<const std::uint8_t*>(embedding.data());
  auto r = lib.conn.execute(
      "INSERT INTO faces (id, asset_id, person_id, box_json, score, embedding) VALUES (?1, ?2, NULL, ?3, ?4, ?5)", id,
      asset_id, box, static_cast<double>(score), Blob{std::span<const std::uint8_t>(p, embedding.size())});
  if (!r) return fail(r.error());
  return {};
}

Result<Image> open_face_scan_image(const fs::path& path) { return open_image_oriented(path); }

Result<FaceScanReport> scan_event_faces(Library& lib, std::string_view event_id, const fs::path& models_dir,
                                        const JobProgress& progress) {
  return scan_event_faces(lib, event_id, models_dir, progress, FaceModelOptions{});
}

Result<FaceScanReport> scan_event_faces(Library& lib, std::string_view event_id, const fs::path& models_dir,
                                        const JobProgress& progress, const FaceModelOptions& options) {
  // The ids are collected before the loop starts, so the total given to progress stays fixed.
  // Hidden photos keep their flag at 0 and are picked up by a later pass once visible.
  auto photos = lib.conn.query_texts(
      "SELECT id FROM assets WHERE event_id = ?1 AND hidden = 0 AND faces_scanned = 0 ORDER BY rowid", event_id);
  if (!photos) return fail(photos.error());
  auto discipline = get_event_discipline(lib, event_id);
  if (!discipline) return fail(discipline.error());

  FaceScanReport report;
  if (!photos->empty()) {
    if (!face_models_present(models_dir, options)) {
      if (auto r = download_face_models(models_dir, options); !r) return fail(r.error());
    }
    auto models = load_face_models(models_dir, options);
    if (!models) return fail(models.error());

    const fs::path faces_dir = lib.thumbs_dir / "faces";
    std::error_code ec;
    fs::create_directories(faces_dir, ec);
    if (ec) return fail(AppError::io(ec));

    const std::uint64_t total = photos->size();
    if (progress) progress(0, total);
    for (const auto& photo : *photos) {
      // Stays empty when preparing or decoding fails; the photo then skips detection but still
      // goes through the transaction.
      std::optional<Image> image;
      if (auto path = prepare_analysis_image(lib, photo)) {
        if (auto opened = open_face_scan_image(*path)) image = std::move(*opened);
      }
      std::vector<FaceDetection> detections;
      if (image) {
        auto found = detect_faces(models->detector, *image);
        if (!found) return fail(found.error());
        detections = keep_large_faces(std::move(*found), image->width, image->height);
      }

      // Opened after detection, so the slow detector does not run inside a transaction. Old rows,
      // new rows and the flag change together.
      auto tx = Transaction::begin(lib.conn);
      if (!tx) return fail(tx.error());
      // A photo whose flag was set back to 0 may have rows from an earlier pass; without this its
      // faces would be stored twice.
      if (auto r = lib.conn.execute("DELETE FROM faces WHERE asset_id = ?1", photo); !r) return fail(r.error());
      if (image && !detections.empty()) {
        // A three-channel image is moved, not copied, so image's pixels must not be used after
        // this line.
        const Image rgb = image->channels == 3 ? std::move(*image) : to_rgb(*image);
        for (const auto& d : detections) {
          // The id names both the row and its picture file, which is how the two are matched.
          const std::string id = new_uuid_v4();
          auto embedding = embed_face(models->recognizer, fit_face_transform(d), rgb);
          if (!embedding) return fail(embedding.error());
          // The picture is written before the row, so a row is inserted only once its picture
          // exists.
          if (auto r = save_face_crop(rgb, d, faces_dir / (id + ".jpg")); !r) return fail(r.error());
          if (auto r = insert_face(lib, id, photo, box_json(d.x, d.y, d.w, d.h), d.score,
                                   embedding_to_blob(*embedding));
              !r)
            return fail(r.error());
        }
        if (motor_discipline(*discipline)) {
          // Any scene other than NULL or 'race' is kept.
          if (auto r = lib.conn.execute(
                  "UPDATE assets SET scene = 'people' WHERE id = ?1 AND (scene IS NULL OR scene = 'race')", photo);
              !r)
            return fail(r.error());
        }
        report.faces += detections.size();
        report.people_photos += 1;
      }
      if (auto r = lib.conn.execute("UPDATE assets SET faces_scanned = 1 WHERE id = ?1", photo); !r)
        return fail(r.error());
      if (auto r = tx->commit(); !r) return fail(r.error());
      report.photos += 1;
      if (progress) progress(report.photos, total);
    }
  }

  // If this or the next step fails, the photos are already committed; the next call finds nothing
  // to scan and comes straight back here.
  if (auto r = cluster_faces(lib, event_id); !r) return fail(r.error());
  if (auto r = apply_numbers_from_faces(lib, event_id); !r) return fail(r.error());
  return report;
}

}  // namespace pellix
