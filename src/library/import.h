// Photo import: brings photo files into an event. Files stay where they are;
// the library records their paths, sizes, times and digests, makes one
// thumbnail per photo and reads the capture time. Files of one folder whose
// names differ only in the extension (case ignored) become one photo.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/hash.h"
#include "base/services.h"
#include "library/library.h"

namespace pellix {

// What one import did; the keys of the import job's report, in this order.
struct ImportReport {
  std::uint64_t files_seen = 0;
  std::uint64_t files_added = 0;
  std::uint64_t assets_created = 0;
  std::uint64_t skipped_paths = 0;
  std::uint64_t thumbnails = 0;
  std::uint64_t raw_without_preview = 0;
  std::vector<std::string> thumbnail_errors;
  std::vector<std::string> read_errors;
};

// The report as the import job answers it, keys in the order above (callers
// that read it include nlohmann/json.hpp).
nlohmann::ordered_json import_report_json(const ImportReport& report);

// Values of previews.source.
namespace preview_source {
inline constexpr std::string_view kLocalRaster = "local_raster";
inline constexpr std::string_view kRawEmbedded = "raw_embedded";
inline constexpr std::string_view kRawDeveloped = "raw_developed";
}  // namespace preview_source
using PreviewSource = std::string_view;

// Values of files.role.
namespace file_role {
inline constexpr std::string_view kOriginal = "original";
inline constexpr std::string_view kSibling = "sibling";
}  // namespace file_role
using FileRole = std::string_view;

// Imports the files and folders (walked depth first, links passed over) into
// the event. Each photo is committed on its own; a failure keeps what earlier
// photos committed. Progress counts photo groups: (0, G), then one call per group.
Result<ImportReport> import_files(Library& lib, std::string_view event_id,
                                  const std::vector<std::filesystem::path>& paths, const JobProgress& progress);

// The event exists, the list is not empty, and every path can be examined.
Result<void> check_import_request(Library& lib, std::string_view event_id,
                                  const std::vector<std::filesystem::path>& paths);

// The event exists and the folder is an existing folder.
Result<void> check_import_folder(Library& lib, std::string_view event_id, const std::filesystem::path& folder);

// By the file's lower-case extension (base/util.h): a camera RAW file; a photo
// the import takes (RAW, JPEG or PNG).
bool is_raw_file(const std::filesystem::path& path);
bool is_supported_photo(const std::filesystem::path& path);

// "{parent}|{lower-case stem}" of a supported file; none for an unsupported
// file, a path without parent, or a folder or stem that is not valid UTF-8.
std::optional<std::string> group_key_for_path(const std::filesystem::path& path);

}  // namespace pellix
