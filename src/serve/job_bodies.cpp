#include "serve/job_bodies.h"

#include "library/photos.h"
#include "library/settings.h"
#include "quality/quality.h"
#include "vision/computer_check.h"
#include "vision/models.h"

namespace pellix {

JobOperations real_job_operations() {
  JobOperations ops;
  ops.import_files = [](Library& lib, std::string_view event_id, const std::vector<std::filesystem::path>& paths,
                        const JobProgress& progress) { return import_files(lib, event_id, paths, progress); };
  ops.export_event = [](Library& lib, std::string_view event_id, const std::filesystem::path& destination,
                        const std::optional<std::vector<std::string>>& numbers, ExportKind kind,
                        const JobProgress& progress) {
    return export_event(lib, event_id, destination, numbers, kind, progress);
  };
  ops.measure_and_store_quality = [](Library& lib, std::string_view asset_id) {
    return measure_and_store_quality(lib, asset_id);
  };
  ops.write_event_keywords = [](Library& lib, std::string_view event_id, const JobProgress& progress) {
    return write_event_keywords(lib, event_id, progress);
  };
  ops.download_vision_models = [](const std::filesystem::path& models_dir, const JobProgress& progress) {
    return download_vision_models(models_dir, progress);
  };
  ops.run_computer_check = [](const std::filesystem::path& db_path) -> Result<nlohmann::json> {
    auto check = run_computer_check(db_path);
    if (!check) return std::unexpected(check.error());
    return computer_check_json(*check);
  };
  ops.scan_event_faces = [](Library& lib, std::string_view event_id, const std::filesystem::path& models_dir,
                            const JobProgress& progress) {
    return scan_event_faces(lib, event_id, models_dir, progress);
  };
  return ops;
}

Result<nlohmann::json> run_check_job(const JobOperations& ops, const std::filesystem::path& db_path) {
  if (!ops.run_computer_check) return std::unexpected(AppError::message("Errore interno: riprova."));
  return ops.run_computer_check(db_path);
}

Result<nlohmann::json> run_model_job(const JobOperations& ops, const std::filesystem::path& models_dir,
                                     const JobProgress& progress) {
  if (auto r = ops.download_vision_models(models_dir, progress); !r) return std::unexpected(r.error());
  return nlohmann::json{{"ready", true}};
}

Result<nlohmann::json> run_export_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                      const std::filesystem::path& destination,
                                      const std::optional<std::vector<std::string>>& numbers, ExportKind kind,
                                      const JobProgress& progress) {
  auto report = ops.export_event(lib, event_id, destination, numbers, kind, progress);
  if (!report) return std::unexpected(report.error());
  nlohmann::json out = nlohmann::json::object();
  out["already"] = report->already;
  out["copied"] = report->copied;
  out["destination"] = destination.string();
  out["errors"] = report->errors;
  return out;
}

Result<nlohmann::json> run_import_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                      const std::vector<std::filesystem::path>& paths, const JobProgress& progress) {
  auto report = ops.import_files(lib, event_id, paths, progress);
  if (!report) return std::unexpected(report.error());
  auto look = get_setting(lib, "default_preset");
  if (!look) return std::unexpected(look.error());
  if (*look) {
    auto assets = list_assets(lib, event_id);
    if (!assets) return std::unexpected(assets.error());
    std::vector<std::string> without_look;
    for (const auto& a : *assets)
      if (!a.edit_preset) without_look.push_back(a.id);
    // An empty list would mean every photo of the event.
    if (!without_look.empty()) {
      if (auto r = set_photos_look(lib, event_id, without_look, std::string_view(**look)); !r)
        return std::unexpected(r.error());
    }
  }
  nlohmann::json out = nlohmann::json::object();
  out["assets_created"] = report->assets_created;
  out["files_added"] = report->files_added;
  out["files_seen"] = report->files_seen;
  out["raw_without_preview"] = report->raw_without_preview;
  out["read_errors"] = report->read_errors;
  out["skipped_paths"] = report->skipped_paths;
  out["thumbnail_errors"] = report->thumbnail_errors;
  out["thumbnails"] = report->thumbnails;
  return out;
}

Result<nlohmann::json> run_quality_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                       const JobProgress& progress) {
  auto assets = list_assets(lib, event_id);
  if (!assets) return std::unexpected(assets.error());
  std::vector<std::string> visible;
  for (const auto& a : *assets)
    if (!a.hidden) visible.push_back(a.id);
  const std::uint64_t n = visible.size();
  progress(0, n);
  std::uint64_t errors = 0;
  std::uint64_t handled = 0;
  for (const auto& id : visible) {
    if (!ops.measure_and_store_quality(lib, id)) ++errors;
    progress(++handled, n);
  }
  return nlohmann::json{{"errors", errors}, {"measured", n - errors}};
}

Result<nlohmann::json> run_faces_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                     const std::filesystem::path& db_path, const JobProgress& progress) {
  auto report = ops.scan_event_faces(lib, event_id, vision_models_dir(db_path), progress);
  if (!report) return std::unexpected(report.error());
  return nlohmann::json{{"faces", report->faces}, {"people_photos", report->people_photos}, {"photos", report->photos}};
}

Result<nlohmann::json> run_xmp_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                   const JobProgress& progress) {
  auto report = ops.write_event_keywords(lib, event_id, progress);
  if (!report) return std::unexpected(report.error());
  return nlohmann::json{{"errors", report->errors}, {"skipped", report->skipped}, {"written", report->written}};
}

}  // namespace pellix
