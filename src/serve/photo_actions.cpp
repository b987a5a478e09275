/*
 * Carries out single-photo requests. Each route parses the JSON body, takes its required ids,
 * calls the library and stops at the first error, so nothing is changed or shown for an incomplete
 * request. The reveal route also picks one of the photo's files and checks the disk before handing
 * it to the desktop.
 */
#include "serve/photo_actions.h"

#include <system_error>

#include "library/manual_numbers.h"
#include "serve/answers.h"
#include "serve/links.h"

namespace pellix {

namespace {
const nlohmann::json kOk = nlohmann::json{{"ok", true}};
}  // namespace

// Returns a copy, so the result does not depend on the lifetime of the list; with several
// originals the earliest in list order wins.
std::optional<FileRecord> find_original_file(const std::vector<FileRecord>& files) {
  for (const FileRecord& f : files) {
    if (f.role == "original") return f;
  }
  return std::nullopt;
}

Result<nlohmann::json> assign_route(Library& lib, std::string_view body) {
  auto parsed = parse_json_body(body);
  if (!parsed) return fail(parsed.error());
  auto event_id = required_text_field(*parsed, "event_id");
  if (!event_id) return fail(event_id.error());
  auto asset_id = required_text_field(*parsed, "asset_id");
  if (!asset_id) return fail(asset_id.error());
  if (auto r = assign_numbers_by_hand(lib, *event_id, *asset_id, collect_json_strings(*parsed, "numbers")); !r) {
    return fail(r.error());
  }
  return kOk;
}

Result<nlohmann::json> unlock_route(Library& lib, std::string_view body) {
  auto parsed = parse_json_body(body);
  if (!parsed) return fail(parsed.error());
  auto asset_id = required_text_field(*parsed, "asset_id");
  if (!asset_id) return fail(asset_id.error());
  if (auto r = allow_reanalysis(lib, *asset_id); !r) return fail(r.error());
  return kOk;
}

Result<nlohmann::json> reveal_route(Library& lib, std::string_view body) {
  auto parsed = parse_json_body(body);
  if (!parsed) return fail(parsed.error());
  auto asset_id = required_text_field(*parsed, "asset_id");
  if (!asset_id) return fail(asset_id.error());
  auto files = list_files(lib, *asset_id);
  if (!files) return fail(files.error());
  std::optional<FileRecord> chosen = find_original_file(*files);
  // For a photo with no original, the first listed file stands in; only an empty list ends as
  // asset not found.
  if (!chosen && !files->empty()) chosen = files->front();
  if (!chosen) return fail(AppError::asset_not_found());
  std::error_code ec;
  // The error_code overload does not throw: a path that cannot be examined counts as absent and
  // gets the same message. The check matters because the desktop fallback opens just the folder
  // and would not notice a missing file.
  if (!std::filesystem::exists(std::filesystem::path(chosen->path), ec)) {
    return fail(AppError::message("Il file non è più in quella cartella."));
  }
  if (auto r = reveal_in_explorer(chosen->path); !r) return fail(r.error());
  return kOk;
}

}  // namespace pellix
