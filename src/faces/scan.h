// The face scan pass of an event: finds the faces on its photos not scanned
// yet, stores each with its box, score, embedding and face picture, marks the
// photos scanned, then groups the faces into people and gives the numbers
// from faces. Runs on the calling job's thread with its Library.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/services.h"
#include "faces/models.h"
#include "image/image.h"
#include "library/library.h"

namespace pellix {

// A row of faces.
struct FaceRecord {
  std::string id;
  std::string asset_id;
  std::optional<std::string> person_id;
  std::string box_json;
  float score = 0;
  std::string embedding;  // little-endian float32 values
};

// A row of people.
struct Person {
  std::string id;
  std::string event_id;
  std::optional<std::string> name;
  std::optional<std::string> grouping_key;
  std::string rejected_keys;  // refused numbers, each followed by ","
  std::string created_at;
};

struct FaceScanReport {
  std::uint64_t photos = 0;         // photos scanned by this pass
  std::uint64_t faces = 0;          // faces stored
  std::uint64_t people_photos = 0;  // photos with at least one stored face
};

// The box as a JSON array [x,y,w,h] without spaces: each value in the
// shortest form that reads back as the same float, ".0" on whole numbers,
// null when not finite.
std::string box_json(float x, float y, float w, float h);

// Inserts a faces row with no person.
Result<void> insert_face(Library& lib, std::string_view id, std::string_view asset_id, std::string_view box,
                         float score, std::string_view embedding);

// The decoded image, upright by its EXIF orientation.
Result<Image> open_face_scan_image(const std::filesystem::path& path);

// Scans the event's visible photos whose faces_scanned is 0, in import order,
// one transaction per photo, calling progress(done, total); fetches the models
// into models_dir when missing (only when there is a photo to scan); then runs
// cluster_faces and apply_numbers_from_faces (also when nothing was listed).
// Errors: EventNotFound; those of the models; Io for the faces folder;
// Message "Ricerca dei volti non riuscita: {e}" and "Riconoscimento del volto
// non riuscito: {e}"; Image for a face picture; Sqlite. Photos committed
// before an error stay scanned.
Result<FaceScanReport> scan_event_faces(Library& lib, std::string_view event_id,
                                        const std::filesystem::path& models_dir, const JobProgress& progress);
Result<FaceScanReport> scan_event_faces(Library& lib, std::string_view event_id,
                                        const std::filesystem::path& models_dir, const JobProgress& progress,
                                        const FaceModelOptions& options);

}  // namespace pellix
