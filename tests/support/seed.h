// Test seeding: a library in a fresh temporary folder and direct inserts of
// the rows tests need (plain INSERTs with bound parameters, no library logic).
// Every insert answers the new row's id; a failed statement throws
// std::runtime_error with the database's message, which fails the test.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "library/library.h"
#include "support/scratch_dir.h"

namespace pellix::test {

// A library "library.sqlite" in a unique temporary folder, removed with
// everything in it when the object goes away.
class TempLibrary {
 public:
  TempLibrary();
  ~TempLibrary();
  TempLibrary(const TempLibrary&) = delete;
  TempLibrary& operator=(const TempLibrary&) = delete;

  Library& lib() { return *lib_; }
  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path db_path() const { return dir_.path() / "library.sqlite"; }
  const std::filesystem::path& thumbs_dir() const { return lib_->thumbs_dir; }

 private:
  ScratchDir dir_;
  std::optional<Library> lib_;
};

// Throws std::runtime_error with the error's technical text when r failed.
template <class T>
T check(Result<T> r) {
  if (!r) throw std::runtime_error(describe_app_error(r.error()));
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// Runs a statement with bound parameters, throwing on failure.
template <class... A>
void exec(Library& lib, std::string_view sql, const A&... args) {
  check(lib.conn.execute(sql, args...));
}

// The integer in column 0 of the first row (0 when there is no row).
template <class... A>
std::int64_t count(Library& lib, std::string_view sql, const A&... args) {
  return check(lib.conn.query_int(sql, args...)).value_or(0);
}

// The text in column 0 of the first row; none when no row or NULL.
template <class... A>
std::optional<std::string> text(Library& lib, std::string_view sql, const A&... args) {
  return check(lib.conn.query_text(sql, args...));
}

struct EventSeed {
  std::string name = "Evento";
  std::string config_json = R"({"collapse_leading_zeros":false})";
  std::optional<std::string> created_at{};  // default: now
};
std::string insert_event(Library& lib, const EventSeed& seed = {});

// An event whose configuration names the discipline (and the collapse flag).
std::string insert_event_with(Library& lib, std::string_view discipline, bool collapse = false);

struct PhotoSeed {
  std::optional<std::string> captured_at{};
  bool hidden = false;
  std::optional<std::string> hidden_reason{};
  std::optional<std::int64_t> sort_order{};
  bool manual_lock = false;
  std::optional<std::string> display_name{};
  std::optional<std::string> edit_preset{};
  std::optional<std::string> scene{};
  std::optional<std::string> content_hash{};  // default: unique
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};
  std::optional<std::int64_t> orientation{};
  std::optional<std::string> quality_json{};
};
std::string insert_photo(Library& lib, std::string_view event_id, const PhotoSeed& seed = {});

struct FileSeed {
  std::string path{};  // the file name and extension (".jpg", as the import stores it) come from it
  std::string role = "original";
  std::optional<std::int64_t> byte_size{};
};
std::string insert_file(Library& lib, std::string_view asset_id, const FileSeed& seed);

struct PreviewSeed {
  std::string path{};
  std::string kind = "thumb";
  std::string source = "local_raster";
  std::optional<std::int64_t> width{};
  std::optional<std::int64_t> height{};
};
std::string insert_preview(Library& lib, std::string_view asset_id, const PreviewSeed& seed);

// A thumbnail preview at thumbs_dir/{asset id}.jpg; with write_file the file is
// created there too (a few bytes, not a real JPEG). Answers the path.
std::filesystem::path insert_thumb(Library& lib, std::string_view asset_id, bool write_file = true);

struct NumberSeed {
  std::string display{};
  std::optional<std::string> key{};  // default: the display text
  std::string origin = "auto_local";
  std::string state = "confirmed";
  bool locked = false;
  std::optional<std::string> result_id{};
};
// A row of asset_numbers; its event is the photo's.
std::string insert_number(Library& lib, std::string_view asset_id, const NumberSeed& seed);

struct ResultSeed {
  std::string status = "CONFIRMED";
  std::string engine = "vision";
  std::string engine_version = "test";
  std::string policy_version = "test";
  bool applied = true;
};
std::string insert_result(Library& lib, std::string_view asset_id, const ResultSeed& seed = {});

std::string insert_observation(Library& lib, std::string_view result_id, std::string_view text, bool accepted = true);

std::string insert_cloud_task(Library& lib, std::string_view asset_id, std::string_view state,
                              std::optional<std::string> created_at = std::nullopt);

std::string insert_correction(Library& lib, std::string_view asset_id, std::string_view action,
                              std::optional<std::string> display = std::nullopt);

void insert_rider(Library& lib, std::string_view event_id, std::string_view key, std::string_view name = "Pilota",
                  std::optional<std::string> team = std::nullopt, std::optional<std::string> klass = std::nullopt);

void insert_cover(Library& lib, std::string_view event_id, std::string_view key, std::string_view asset_id);

std::string insert_person(Library& lib, std::string_view event_id, std::optional<std::string> name = std::nullopt,
                          std::optional<std::string> key = std::nullopt);

// A face with a small box and a 4-float embedding.
std::string insert_face(Library& lib, std::string_view asset_id, std::optional<std::string> person_id = std::nullopt);

// Rows of the reserved job tables, so deletions can be checked against them.
std::string insert_analysis_job(Library& lib, std::string_view event_id, std::string_view asset_id);
std::string insert_export_job(Library& lib, std::string_view event_id);

// One stored number as tests compare it.
struct NumberRow {
  std::string display{};
  std::string key{};
  std::string origin{};
  std::string state{};
  bool locked = false;

  bool operator==(const NumberRow&) const = default;
};
// The photo's numbers ordered by grouping key.
std::vector<NumberRow> numbers_of(Library& lib, std::string_view asset_id);

}  // namespace pellix::test
