// The photographer's library: one SQLite database file and a thumbnail folder
// beside it. A Library is owned by whoever opened it and is used by one thread
// at a time; several Library handles on the same file may be open at once
// (write-ahead log, 5 s busy timeout).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"
#include "base/sqlite.h"
#include "base/util.h"

namespace pellix {

struct Library {
  // The thumbnail folder: the database file's stem followed by ".thumbs", in
  // the database's folder. Holds "{asset id}.jpg" thumbnails and the cache
  // sub-folders "view" and "analysis".
  std::filesystem::path thumbs_dir;
  // The connection, with its own cache of up to 16 prepared statements.
  Db conn;
};

// The schema version open_library brings a database to.
inline constexpr int kSchemaVersion = 7;

// Opens the library at `path`, creating the file, its folder and the
// thumbnail folder when missing, and brings the schema to version 7. A
// database at a higher version is used as it is.
Result<Library> open_library(const std::filesystem::path& path);

// The thumbnail folder that belongs to a database path.
std::filesystem::path thumbs_dir_for(const std::filesystem::path& db_path);

// Whether an event configuration asks for leading zeros to be dropped from
// all-digit race numbers. A text scan, never a JSON parse: the first
// "collapse_leading_zeros" is followed (after spaces, quotes, colons, tabs and
// line feeds) by "true".
bool config_collapse_leading_zeros(std::string_view config_json);

// Value sets of the text columns.
namespace number_state {
inline constexpr std::string_view kConfirmed = "confirmed";
inline constexpr std::string_view kReview = "review";
}  // namespace number_state

namespace number_origin {
inline constexpr std::string_view kManual = "manual";
inline constexpr std::string_view kRoutine = "routine";
inline constexpr std::string_view kFace = "face";
inline constexpr std::string_view kAutoLocal = "auto_local";
inline constexpr std::string_view kAutoCloud = "auto_cloud";
}  // namespace number_origin

namespace cloud_state {
inline constexpr std::string_view kPendingAuthorization = "pending_authorization";
inline constexpr std::string_view kDone = "done";
inline constexpr std::string_view kSkippedLocked = "skipped_locked";
inline constexpr std::string_view kFailed = "failed";
}  // namespace cloud_state

namespace correction_action {
inline constexpr std::string_view kAssign = "assign";
inline constexpr std::string_view kVerifyUnknown = "verify_unknown";
inline constexpr std::string_view kAllowReanalysis = "allow_reanalysis";
}  // namespace correction_action

namespace scene {
inline constexpr std::string_view kRace = "race";
inline constexpr std::string_view kPeople = "people";
inline constexpr std::string_view kPack = "pack";
}  // namespace scene

}  // namespace pellix
