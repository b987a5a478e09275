/*
 * Fills a temporary library with rows by running fixed INSERT statements, so tests can set up
 * states directly. The id-bearing inserts make a fresh UUID, bind it with the seed's values and
 * return it, and that id links the next row: event to photo, photo to files, previews, numbers,
 * faces and results, result to observations. Statements go through exec, whose check turns a
 * failure into an exception. numbers_of reads the stored numbers back for comparison.
 */
#include "support/seed.h"

#include <fstream>
#include <system_error>

#include "base/util.h"

namespace pellix::test {

namespace fs = std::filesystem;

// db_path() needs the folder, which exists by now because dir_ is declared before lib_. If opening
// fails, check throws and the already built dir_ still removes the folder.
TempLibrary::TempLibrary() { lib_.emplace(check(open_library(db_path()))); }

// The library closes before its folder goes.
TempLibrary::~TempLibrary() { lib_.reset(); }

std::string insert_event(Library& lib, const EventSeed& seed) {
  const std::string id = new_uuid_v4();
  // Bound once as ?4 and used for both created_at and updated_at, so a new event's two times are
  // equal.
  const std::string at = seed.created_at.value_or(now_utc_text());
  exec(lib,
       "INSERT INTO events (id, name, config_json, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)", id,
       seed.name, seed.config_json, at);
  return id;
}

std::string insert_event_with(Library& lib, std::string_view discipline, bool collapse) {
  EventSeed seed;
  // For discipline "x" and collapse true this gives
  // {"collapse_leading_zeros":true,"discipline":"x"}. The discipline is inserted without JSON
  // escaping, so it must hold no quotes, backslashes or control characters.
  seed.config_json = std::string(R"({"collapse_leading_zeros":)") + (collapse ? "true" : "false") +
                     R"(,"discipline":")" + std::string(discipline) + "\"}";
  return insert_event(lib, seed);
}

std::string insert_photo(Library& lib, std::string_view event_id, const PhotoSeed& seed) {
  // The id also feeds the default content hash, "hash-" plus the id, so photos seeded without a
  // hash do not share one.
  const std::string id = new_uuid_v4();
  exec(lib,
       "INSERT INTO assets (id, event_id, content_hash, captured_at, orientation, width, height, import_status, "
       "manual_lock, created_at, hidden, hidden_reason, sort_order, display_name, edit_preset, quality_json, scene) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'indexed', ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)",
       id, event_id, seed.content_hash.value_or("hash-" + id), seed.captured_at, seed.orientation, seed.width,
       seed.height, seed.manual_lock, now_utc_text(), seed.hidden, seed.hidden_reason, seed.sort_order,
       seed.display_name, seed.edit_preset, seed.quality_json, seed.scene);
  return id;
}

std::string insert_file(Library& lib, std::string_view asset_id, const FileSeed& seed) {
  const std::string id = new_uuid_v4();
  const fs::path p(seed.path);
  // A path without an extension is stored with empty text here. Name and extension come from the
  // path text alone; the file need not exist.
  const std::string ext = lowercase_extension(p).value_or("");
  exec(lib,
       "INSERT INTO files (id, asset_id, role, path, path_status, filename, extension, byte_size) "
       "VALUES (?1, ?2, ?3, ?4, 'present', ?5, ?6, ?7)",
       id, asset_id, seed.role, seed.path, p.filename().string(), ext, seed.byte_size);
  return id;
}

std::string insert_preview(Library& lib, std::string_view asset_id, const PreviewSeed& seed) {
  const std::string id = new_uuid_v4();
  exec(lib,
       "INSERT INTO previews (id, asset_id, kind, path, width, height, source, created_at) "
       "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
       id, asset_id, seed.kind, seed.path, seed.width, seed.height, seed.source, now_utc_text());
  return id;
}

fs::path insert_thumb(Library& lib, std::string_view asset_id, bool write_file) {
  const fs::path path = lib.thumbs_dir / (std::string(asset_id) + ".jpg");
  // The preview row is written either way. With write_file false it names a file this function did
  // not create, which lets a test cover a missing thumbnail.
  if (write_file) {
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the bytes are written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << "thumb";
  }
  insert_preview(lib, asset_id, PreviewSeed{.path = path.string()});
  return path;
}

std::string insert_number(Library& lib, std::string_view asset_id, const NumberSeed& seed) {
  const std::string id = new_uuid_v4();
  // INSERT ... SELECT copies event_id from the photo's own row, so a number cannot be seeded under
  // a different event than its photo.
  exec(lib,
       "INSERT INTO asset_numbers (id, asset_id, event_id, display_number, grouping_key, origin, state, "
       "locked_manual, result_id, updated_at) "
       "SELECT ?1, ?2, event_id, ?3, ?4, ?5, ?6, ?7, ?8, ?9 FROM assets WHERE id = ?2",
       id, asset_id, seed.display, seed.key.value_or(seed.display), seed.origin, seed.state, seed.locked,
       seed.result_id, now_utc_text());
  // For an unknown asset id the SELECT yields no row and the statement succeeds without inserting.
  // The change count is what reveals it.
  if (lib.conn.changes() != 1) throw std::runtime_error("insert_number: no such photo");
  return id;
}

std::string insert_result(Library& lib, std::string_view asset_id, const ResultSeed& seed) {
  const std::string id = new_uuid_v4();
  // Observations hang on the id returned here, so a result has to be seeded before them.
  exec(lib,
       "INSERT INTO recognition_results (id, asset_id, engine, engine_version, policy_version, status, applied, "
       "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
       id, asset_id, seed.engine, seed.engine_version, seed.policy_version, seed.status, seed.applied,
       now_utc_text());
  return id;
}

std::string insert_observation(Library& lib, std::string_view result_id, std::string_view text, bool accepted) {
  const std::string id = new_uuid_v4();
  // The text is bound once as ?3 and fills raw_text, normalized_text and grouping_key alike; no
  // normalization happens here.
  exec(lib,
       "INSERT INTO number_observations (id, result_id, raw_text, normalized_text, grouping_key, evidence_json, "
       "uncalibrated_score, accepted) VALUES (?1, ?2, ?3, ?3, ?3, '{}', 0, ?4)",
       id, result_id, text, accepted);
  return id;
}

std::string insert_cloud_task(Library& lib, std::string_view asset_id, std::string_view state,
                              std::optional<std::string> created_at) {
  const std::string id = new_uuid_v4();
  // A given time sets updated_at as well as created_at, so a task can be seeded as old in both
  // columns.
  const std::string at = created_at.value_or(now_utc_text());
  exec(lib,
       "INSERT INTO cloud_tasks (id, asset_id, state, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?4)", id,
       asset_id, state, at);
  return id;
}

std::string insert_correction(Library& lib, std::string_view asset_id, std::string_view action,
                              std::optional<std::string> display) {
  const std::string id = new_uuid_v4();
  // The display text doubles as the grouping key through ?4.
  exec(lib,
       "INSERT INTO manual_corrections (id, asset_id, action, display_number, grouping_key, created_at) "
       "VALUES (?1, ?2, ?3, ?4, ?4, ?5)",
       id, asset_id, action, display, now_utc_text());
  return id;
}

void insert_rider(Library& lib, std::string_view event_id, std::string_view key, std::string_view name,
                  std::optional<std::string> team, std::optional<std::string> klass) {
  // Neither this table's insert nor the covers one writes an id, so both functions return nothing;
  // rows are found by event and grouping key.
  exec(lib, "INSERT INTO riders (event_id, grouping_key, name, team, class) VALUES (?1, ?2, ?3, ?4, ?5)", event_id,
       key, name, team, klass);
}

void insert_cover(Library& lib, std::string_view event_id, std::string_view key, std::string_view asset_id) {
  exec(lib, "INSERT INTO covers (event_id, grouping_key, asset_id) VALUES (?1, ?2, ?3)", event_id, key, asset_id);
}

std::string insert_person(Library& lib, std::string_view event_id, std::optional<std::string> name,
                          std::optional<std::string> key) {
  const std::string id = new_uuid_v4();
  // The key links a person to a number's group within the event; without name and key the person
  // is anonymous.
  exec(lib, "INSERT INTO people (id, event_id, name, grouping_key, created_at) VALUES (?1, ?2, ?3, ?4, ?5)", id,
       event_id, name, key, now_utc_text());
  return id;
}

std::string insert_face(Library& lib, std::string_view asset_id, std::optional<std::string> person_id) {
  const std::string id = new_uuid_v4();
  // Four times 0.5 squared is 1, so the vector has unit length. Each seeded face gets the same
  // vector, so embeddings cannot tell them apart.
  const float embedding[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  // The floats are stored as their raw 16 bytes in the machine's own byte order. The array
  // outlives the exec call that reads it.
  const Blob blob{std::span(reinterpret_cast<const std::uint8_t*>(embedding), sizeof embedding)};
  exec(lib,
       "INSERT INTO faces (id, asset_id, person_id, box_json, score, embedding) VALUES (?1, ?2, ?3, ?4, 0.9, ?5)",
       id, asset_id, person_id, std::string_view(R"({"x":0,"y":0,"w":10,"h":10})"), blob);
  return id;
}

std::string insert_analysis_job(Library& lib, std::string_view event_id, std::string_view asset_id) {
  const std::string id = new_uuid_v4();
  // One time serves available_at, created_at and updated_at, so the queued job is due from the
  // moment it is created.
  const std::string now = now_utc_text();
  exec(lib,
       "INSERT INTO analysis_jobs (id, event_id, asset_id, stage, state, priority, available_at, created_at, "
       "updated_at) VALUES (?1, ?2, ?3, 'read', 'queued', 0, ?4, ?4, ?4)",
       id, event_id, asset_id, now);
  return id;
}

std::string insert_export_job(Library& lib, std::string_view event_id) {
  const std::string id = new_uuid_v4();
  const std::string now = now_utc_text();
  // The job is stored as already done; the destination is only text in the row, and nothing is
  // written there.
  exec(lib,
       "INSERT INTO export_jobs (id, event_id, destination, options_json, state, created_at, updated_at) "
       "VALUES (?1, ?2, '/tmp/out', '{}', 'done', ?3, ?3)",
       id, event_id, now);
  return id;
}

std::vector<NumberRow> numbers_of(Library& lib, std::string_view asset_id) {
  // The fixed order by grouping key lets tests compare the whole vector with an expected list. A
  // photo without numbers gives an empty one.
  auto st = check(lib.conn.prepare(
      "SELECT display_number, grouping_key, origin, state, locked_manual FROM asset_numbers WHERE asset_id = ?1 "
      "ORDER BY grouping_key"));
  st.bind_all(asset_id);
  std::vector<NumberRow> out;
  while (check(st.step())) out.push_back({st.text(0), st.text(1), st.text(2), st.text(3), st.int64(4) != 0});
  return out;
}

}  // namespace pellix::test
