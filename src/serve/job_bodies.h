// The bodies of the background jobs and their reports. Each body reaches its
// long operation through JobOperations, which holds the real operations
// unless a test replaces an entry.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/services.h"
#include "faces/scan.h"
#include "library/import.h"
#include "library/library.h"
#include "recognize/event_reading.h"
#include "studio/export.h"
#include "studio/xmp.h"

namespace pellix {

struct JobOperations {
  // The reading run over the listed photos; online reading goes to the web
  // service at base_url.
  std::function<Result<EventReadReport>(Library&, std::string_view event_id, const std::vector<std::string>& asset_ids,
                                        const std::filesystem::path& db_path, const std::string& base_url,
                                        const JobProgress&)>
      read_event_numbers;
  // The photos waiting for an online reading, sent again to base_url.
  std::function<Result<PendingOnlineCounts>(Library&, std::string_view event_id, const std::string& base_url,
                                            const JobProgress&)>
      check_pending_online;
  std::function<Result<ImportReport>(Library&, std::string_view event_id, const std::vector<std::filesystem::path>&,
                                     const JobProgress&)>
      import_files;
  std::function<Result<ExportReport>(Library&, std::string_view event_id, const std::filesystem::path& destination,
                                     const std::optional<std::vector<std::string>>& numbers, ExportKind,
                                     const JobProgress&)>
      export_event;
  std::function<Result<void>(Library&, std::string_view asset_id)> measure_and_store_quality;
  std::function<Result<KeywordReport>(Library&, std::string_view event_id, const JobProgress&)>
      write_event_keywords;
  std::function<Result<void>(const std::filesystem::path& models_dir, const JobProgress&)> download_vision_models;
  // The computer check of the library at the database path, as its JSON object.
  std::function<Result<nlohmann::json>(const std::filesystem::path& db_path)> run_computer_check;
  // The face pass of an event with the face models in models_dir.
  std::function<Result<FaceScanReport>(Library&, std::string_view event_id, const std::filesystem::path& models_dir,
                                       const JobProgress&)>
      scan_event_faces;
};

// The table filled with the real operations.
JobOperations real_job_operations();

// The JSON of a stop reason: kind "offline" (0), "limit" (1) or "error"
// (any other), and its message.
nlohmann::json stop_reason_json(const StopReason& reason);

// The reader of an analyze report: with online readings "mixed" when a local
// reader also read photos, else "cloud"; without them the local reader's name,
// or "cloud" when none ran.
std::string analyze_reader_name(const EventReadReport& report);

// "analyze": reads the event's photos (with only_new, the unlocked photos
// without any result), then the face pass, whose failure only writes
// "volti non cercati: {}" to standard error and leaves people_photos null,
// the burst routine and the pending online count. Report: cloud_pending,
// counts, errors, offline, online, people_photos, reader, stopped.
Result<nlohmann::json> run_analyze_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                       const std::filesystem::path& db_path, bool only_new,
                                       const std::string& base_url, const JobProgress& progress);

// "cloud": sends the waiting photos online again, then the burst routine.
// Report: done, failed.
Result<nlohmann::json> run_cloud_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                     const std::string& base_url, const JobProgress& progress);

// "check": the computer check's object, unchanged; progress stays 0/0.
Result<nlohmann::json> run_check_job(const JobOperations& ops, const std::filesystem::path& db_path);

// "model": {"ready":true} once both model files are in the folder.
Result<nlohmann::json> run_model_job(const JobOperations& ops, const std::filesystem::path& models_dir,
                                     const JobProgress& progress);

// "export": already, copied, destination, errors.
Result<nlohmann::json> run_export_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                      const std::filesystem::path& destination,
                                      const std::optional<std::vector<std::string>>& numbers, ExportKind kind,
                                      const JobProgress& progress);

// "import": the import report; afterwards the stored default look is given to
// every photo of the event without a look. A failure of that step fails the
// job, the imported photos stay.
Result<nlohmann::json> run_import_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                      const std::vector<std::filesystem::path>& paths, const JobProgress& progress);

// "quality": measures every visible photo; a photo's failure is only counted.
Result<nlohmann::json> run_quality_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                       const JobProgress& progress);

// "faces": the face pass with the models folder beside the library database;
// faces, people_photos, photos.
Result<nlohmann::json> run_faces_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                     const std::filesystem::path& db_path, const JobProgress& progress);

// "xmp": errors, skipped, written.
Result<nlohmann::json> run_xmp_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                   const JobProgress& progress);

}  // namespace pellix
