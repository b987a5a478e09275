/*
 * Collects the files to export from an event's visible photos, has plan_export_copies turn them
 * into copies, and passes those to copy_export_files. Settings, photos, files and confirmed
 * numbers are read first, so a library error there returns before copy_export_files is called. A
 * photo lacking the wanted kind of file, or a copy that fails, does not stop the run but becomes
 * an error line in the report.
 */
#include <dirent.h>

#include <fmt/format.h>

#include "library/number_rules.h"
#include "library/settings.h"
#include "library/snapshot.h"
#include "studio/export.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {


// The names in a folder (none when it cannot be listed).
std::vector<std::string> entry_names(const fs::path& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  // A plain file lands here too: opendir refuses it, so callers may pass any entry without
  // checking that it is a folder.
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    // The view points into a buffer the next readdir may overwrite; emplace_back makes the copy
    // that outlives it.
    const std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

// The paths already present in the destination's export folders.
std::set<fs::path> existing_export_files(const fs::path& destination, std::string_view prefix) {
  std::set<fs::path> taken;
  for (const auto& folder : entry_names(destination)) {
    // An empty prefix matches every folder name.
    if (!folder.starts_with(prefix) && folder != "Unknown") continue;
    for (const auto& name : entry_names(destination / folder)) taken.insert(destination / folder / name);
  }
  return taken;
}

// The stored file name without its last extension; "foto" when nothing is left.
std::string file_stem(const std::string& filename) {
  // "a.b.jpg" gives "a.b", a name without a dot stays whole, and ".jpg" leaves nothing and so
  // gives "foto".
  const auto dot = filename.rfind('.');
  std::string stem = dot == std::string::npos ? filename : filename.substr(0, dot);
  return stem.empty() ? "foto" : stem;
}

}  // namespace

Result<ExportReport> export_event(Library& lib, std::string_view event_id, const fs::path& destination,
                                  const std::optional<std::vector<std::string>>& numbers, ExportKind kind,
                                  const JobProgress& progress) {
  auto collapse = get_collapse_flag(lib, event_id);
  if (!collapse) return fail(collapse.error());
  auto stored_prefix = get_setting(lib, setting_key::kFolderPrefix);
  if (!stored_prefix) return fail(stored_prefix.error());
  const std::string prefix = stored_prefix->value_or("Rider_");
  auto assets = list_assets(lib, event_id);
  if (!assets) return fail(assets.error());

  ExportReport report;
  std::vector<ExportItem> items;
  for (const auto& asset : *assets) {
    if (asset.hidden) continue;
    auto listed = list_files(lib, asset.id);
    if (!listed) return fail(listed.error());
    const auto files = keep_existing_files(std::move(*listed));
    // Past this point files.front() is valid, which the Looks case and the error text below rely
    // on.
    if (files.empty()) continue;
    std::vector<FileRecord> selected;
    switch (kind) {
      case ExportKind::All: selected = files; break;
      case ExportKind::Jpeg: selected = keep_raster_files(files); break;
      case ExportKind::Raw: selected = keep_non_raster_files(files); break;
      case ExportKind::Looks: {
        auto raster = keep_raster_files(files);
        // Looks exports one file per photo: the first raster file, or the first file of any kind
        // when there is none.
        selected.push_back(raster.empty() ? files.front() : raster.front());
        break;
      }
    }
    // Reached only for Jpeg and Raw, since All and Looks select at least one file here; hence just
    // two names in the message.
    if (selected.empty()) {
      report.errors.push_back(
          fmt::format("{}: nessun file {}", files.front().filename, kind == ExportKind::Jpeg ? "JPEG" : "RAW"));
      continue;
    }
    auto confirmed = list_confirmed_numbers(lib, asset.id);
    if (!confirmed) return fail(confirmed.error());
    for (const auto& file : selected) {
      ExportItem item{asset.id, file.path, {}, *confirmed, std::nullopt};
      if (kind == ExportKind::Looks && asset.edit_preset) item.look = asset.edit_preset;
      std::string extension = "jpg";
      // With a look the name ends in "jpg" whatever the source is. Otherwise the file keeps its
      // own extension without leading dots: ".cr2" gives "cr2", and an empty one gives a name with
      // no dot.
      if (!item.look) {
        const auto first = file.extension.find_first_not_of('.');
        extension = first == std::string::npos ? "" : file.extension.substr(first);
      }
      const std::string stem = asset.display_name ? sanitize_file_name(*asset.display_name) : file_stem(file.filename);
      item.file_name = extension.empty() ? stem : fmt::format("{}.{}", stem, extension);
      items.push_back(std::move(item));
    }
  }

  const ExportPlan plan = plan_export_copies(items, destination, numbers, *collapse, prefix,
                                             existing_export_files(destination, prefix));
  auto failures = copy_export_files(plan.copies, lib, export_rendered_photo, progress);
  // The counts are unsigned, so the comparison keeps the subtraction from wrapping: 10 copies with
  // 2 failures give 8.
  report.copied = plan.copies.size() > failures.size() ? plan.copies.size() - failures.size() : 0;
  report.already = plan.already;
  for (auto& f : failures) report.errors.push_back(std::move(f));
  return report;
}

}  // namespace pellix
