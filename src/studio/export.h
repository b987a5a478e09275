// Export of an event's photos into a destination folder, one sub-folder per
// race number ("{prefix}{number}", or "Unknown" for photos without one when
// all numbers are exported). Existing files are never overwritten: a target
// already holding the same bytes is left alone, any other gets a numbered
// name "{stem} ({n}).{ext}". Each file is written under a temporary name
// (starting with ".") in its folder and moved into place only when complete.
//
// Runs on the caller's thread with the caller's Library; reads the database,
// never writes it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/services.h"
#include "library/library.h"
#include "library/photos.h"

namespace pellix {

// Which files of a photo go out.
enum class ExportKind {
  All,    // "both": every existing file
  Jpeg,   // "jpeg": its ".jpg", ".jpeg" and ".png" files
  Raw,    // "raw": its other files
  Looks,  // "looks": one picture, rendered with the photo's look when it has one
};

// The kind named by a request text ("both", "jpeg", "raw", "looks"); none for another text.
std::optional<ExportKind> parse_export_kind(std::string_view text);

struct ExportReport {
  std::uint64_t copied = 0;   // files written
  std::uint64_t already = 0;  // planned files found present with identical content
  std::vector<std::string> errors;
};

// One file of a photo to export, before folders are assigned.
struct ExportItem {
  std::string asset_id;
  std::filesystem::path source;
  std::string file_name;             // target file name
  std::vector<std::string> numbers;  // the photo's confirmed display numbers
  std::optional<std::string> look;   // set only for the looks kind
};

// One file to write.
struct ExportCopy {
  std::string asset_id;
  std::filesystem::path source;
  std::filesystem::path target;
  std::optional<std::string> look;

  bool operator==(const ExportCopy&) const = default;
};

struct ExportPlan {
  std::vector<ExportCopy> copies;
  std::uint64_t already = 0;
};

// Exports the event's visible photos. Errors (before anything is written):
// those of get_collapse_flag (EventNotFound), get_setting, list_assets,
// list_files and list_confirmed_numbers. Per-file problems go to `errors`.
Result<ExportReport> export_event(Library& lib, std::string_view event_id, const std::filesystem::path& destination,
                                  const std::optional<std::vector<std::string>>& numbers, ExportKind kind,
                                  const JobProgress& progress);

// Assigns the items their folders and free target names. `taken` holds the
// paths already present in the export folders; a first target found there
// with the source's exact bytes (and no look) counts as already present.
ExportPlan plan_export_copies(const std::vector<ExportItem>& items, const std::filesystem::path& destination,
                              const std::optional<std::vector<std::string>>& numbers, bool collapse_leading_zeros,
                              std::string_view prefix, std::set<std::filesystem::path> taken);

// Writes a copy with a look into the open file descriptor; answers a failure text or none.
using ExportRenderer = std::function<std::optional<std::string>(Library&, const ExportCopy&, int fd)>;

// Writes the copies in order, calling progress (i, n) before copy i and (n, n)
// at the end; answers one failure text per failed copy.
std::vector<std::string> copy_export_files(const std::vector<ExportCopy>& copies, Library& lib,
                                           const ExportRenderer& renderer, const JobProgress& progress);

// The photo's full-size image with the copy's look, as a JPEG of quality 75
// written to fd. Answers a failure text or none.
std::optional<std::string> export_rendered_photo(Library& lib, const ExportCopy& copy, int fd);

// The text with / \ : * ? " < > | each replaced by "-".
std::string sanitize_file_name(std::string_view text);

// The records whose stored extension is (is not) ".jpg", ".jpeg" or ".png".
std::vector<FileRecord> keep_raster_files(const std::vector<FileRecord>& files);
std::vector<FileRecord> keep_non_raster_files(const std::vector<FileRecord>& files);

}  // namespace pellix
