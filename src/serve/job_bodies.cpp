/*
 * Runs the work of each background job and turns its report into the JSON the client reads. A body
 * calls its entry in JobOperations, adds the library steps that belong before or after it, and
 * copies the report's fields into an object. An error normally ends the body and becomes the job's
 * result; the face pass of an analyze run and single photos of a quality run are the exceptions.
 * No body undoes earlier steps when a later one fails. Most bodies hand the progress callback on
 * to the operation, while the quality body counts for itself.
 */
#include "serve/job_bodies.h"

#include <iostream>
#include <unordered_set>

#include "library/burst_routine.h"
#include "library/photos.h"
#include "library/results_store.h"
#include "library/settings.h"
#include "quality/quality.h"
#include "vision/computer_check.h"
#include "vision/models.h"

namespace pellix {

// The lambdas capture nothing, so the table can be copied freely into job closures. The two online
// entries build their readers from base_url on every call, which lets each job use its own
// address.
JobOperations real_job_operations() {
  JobOperations ops;
  ops.read_event_numbers = [](Library& lib, std::string_view event_id, const std::vector<std::string>& asset_ids,
                              const std::filesystem::path& db_path, const std::string& base_url,
                              const JobProgress& progress) {
    return read_event_numbers(lib, event_id, asset_ids, db_path, progress, real_event_readers(base_url));
  };
  ops.check_pending_online = [](Library& lib, std::string_view event_id, const std::string& base_url,
                                const JobProgress& progress) {
    return check_pending_online(lib, event_id, progress, real_event_readers(base_url));
  };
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
  // The check is converted to JSON inside the entry, so run_check_job and a replacement entry deal
  // with plain JSON and not with the check's own type.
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

namespace {

// The photos an analyze run reads, in list order: all of them, or with
// only_new the unlocked ones that have no result yet. The photos with a
// result come from one query over the event.
Result<std::vector<std::string>> analyze_selection(Library& lib, std::string_view event_id, bool only_new) {
  auto assets = list_assets(lib, event_id);
  if (!assets) return fail(assets.error());
  std::vector<std::string> ids;
  ids.reserve(assets->size());
  if (!only_new) {
    for (const auto& a : *assets) ids.push_back(a.id);
    return ids;
  }
  // The query leaves out locked photos, so a locked photo with a result is missing from the set.
  // The loop below must therefore test manual_lock itself. With a read, b locked and read, and c
  // unread, the set is {a}; a is dropped by the set, b by its lock, and the run reads c.
  auto read = lib.conn.query_texts(
      "SELECT DISTINCT recognition_results.asset_id FROM recognition_results "
      "JOIN assets ON assets.id = recognition_results.asset_id "
      "WHERE assets.event_id = ?1 AND assets.manual_lock = 0",
      event_id);
  if (!read) return fail(read.error());
  const std::unordered_set<std::string> with_result(read->begin(), read->end());
  for (const auto& a : *assets)
    if (!a.manual_lock && !with_result.contains(a.id)) ids.push_back(a.id);
  return ids;
}

}  // namespace

nlohmann::json stop_reason_json(const StopReason& reason) {
  const char* kind = reason.kind == 0 ? "offline" : reason.kind == 1 ? "limit" : "error";
  return nlohmann::json{{"kind", kind}, {"message", reason.message}};
}

// `offline` is tested as well as `reader`, because a named reader may have read nothing. With
// online 5, offline 3 and a reader the answer is "mixed"; with online 5 and offline 0 it is
// "cloud".
std::string analyze_reader_name(const EventReadReport& report) {
  if (report.online > 0) return report.reader && report.offline > 0 ? "mixed" : "cloud";
  return report.reader.value_or("cloud");
}

Result<nlohmann::json> run_analyze_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                       const std::filesystem::path& db_path, bool only_new,
                                       const std::string& base_url, const JobProgress& progress) {
  auto ids = analyze_selection(lib, event_id, only_new);
  if (!ids) return fail(ids.error());
  auto report = ops.read_event_numbers(lib, event_id, *ids, db_path, base_url, progress);
  // Only a failed Result ends the job here. A run that stopped early still returns a report, so
  // the steps below go on and its reason is passed on in `stopped`.
  if (!report) return fail(report.error());

  nlohmann::json people_photos;  // null unless the face pass succeeds
  // The face pass gets the event and not the ids, so only_new does not narrow it.
  auto faces = ops.scan_event_faces(lib, event_id, vision_models_dir(db_path), progress);
  if (faces) {
    people_photos = faces->people_photos;
  } else {
    std::cerr << "volti non cercati: " << describe_app_error(faces.error()) << std::endl;
  }
  // Runs after the reading, so the results of this run are there for it to work with. From here on
  // an error fails the job again, and the report of the finished reading is lost with it.
  if (auto r = propagate_burst_numbers(lib, event_id); !r) return fail(r.error());
  // Listed last, so that the number describes the event as this run leaves it.
  auto pending = list_pending_cloud_tasks(lib, event_id);
  if (!pending) return fail(pending.error());

  // Starts as an object because a default json is null; without any outcome the client gets {} and
  // can still look up keys.
  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [outcome, n] : report->counts) counts[outcome] = n;
  nlohmann::json out = nlohmann::json::object();
  out["cloud_pending"] = pending->size();
  out["counts"] = std::move(counts);
  out["errors"] = report->errors;
  out["offline"] = report->offline;
  out["online"] = report->online;
  out["people_photos"] = std::move(people_photos);
  out["reader"] = analyze_reader_name(*report);
  // Null means that the reading gave no reason for stopping.
  out["stopped"] = report->stopped ? stop_reason_json(*report->stopped) : nlohmann::json();
  return out;
}

Result<nlohmann::json> run_cloud_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                     const std::string& base_url, const JobProgress& progress) {
  auto counts = ops.check_pending_online(lib, event_id, base_url, progress);
  if (!counts) return fail(counts.error());
  // Same step as after an analyze run, since new readings have come in here too. If it fails, the
  // done and failed counts are not reported.
  if (auto r = propagate_burst_numbers(lib, event_id); !r) return fail(r.error());
  return nlohmann::json{{"done", counts->done}, {"failed", counts->failed}};
}

Result<nlohmann::json> run_check_job(const JobOperations& ops, const std::filesystem::path& db_path) {
  // Calling an empty std::function throws std::bad_function_call, so an unset entry is turned into
  // an ordinary error here. The other bodies call their entries untested and need them filled.
  if (!ops.run_computer_check) return std::unexpected(AppError::message("Errore interno: riprova."));
  return ops.run_computer_check(db_path);
}

Result<nlohmann::json> run_model_job(const JobOperations& ops, const std::filesystem::path& models_dir,
                                     const JobProgress& progress) {
  // The operation returns no value, so success itself is the whole report.
  if (auto r = ops.download_vision_models(models_dir, progress); !r) return std::unexpected(r.error());
  return nlohmann::json{{"ready", true}};
}

Result<nlohmann::json> run_export_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                      const std::filesystem::path& destination,
                                      const std::optional<std::vector<std::string>>& numbers, ExportKind kind,
                                      const JobProgress& progress) {
  auto report = ops.export_event(lib, event_id, destination, numbers, kind, progress);
  // `errors` travels inside a successful answer; the job fails only when export_event returns an
  // error instead of a report.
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
  // An error and an unset look are different cases: the first fails the job, the second skips the
  // whole step and goes straight to the report.
  auto look = get_setting(lib, "default_preset");
  if (!look) return std::unexpected(look.error());
  if (*look) {
    auto assets = list_assets(lib, event_id);
    if (!assets) return std::unexpected(assets.error());
    // Photos that already have a look are left out, so the default never replaces a choice made
    // before. With three photos, one of them with a look, two ids are passed on.
    std::vector<std::string> without_look;
    for (const auto& a : *assets)
      if (!a.edit_preset) without_look.push_back(a.id);
    // An empty list would mean every photo of the event.
    if (!without_look.empty()) {
      if (auto r = set_photos_look(lib, event_id, without_look, std::string_view(**look)); !r)
        return std::unexpected(r.error());
    }
  }
  // Built after the look step, so when that step fails the client gets its error and none of the
  // import counts.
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
  // Announces the total before the first, possibly slow, photo. An event without visible photos
  // reports 0 of 0 and ends with both counts at zero.
  progress(0, n);
  std::uint64_t errors = 0;
  std::uint64_t handled = 0;
  for (const auto& id : visible) {
    if (!ops.measure_and_store_quality(lib, id)) ++errors;
    // Counts failed photos as well, so progress always ends at n. With 10 visible photos and 2
    // failures it reaches 10, and the report says errors 2 and measured 8.
    progress(++handled, n);
  }
  return nlohmann::json{{"errors", errors}, {"measured", n - errors}};
}

Result<nlohmann::json> run_faces_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                     const std::filesystem::path& db_path, const JobProgress& progress) {
  auto report = ops.scan_event_faces(lib, event_id, vision_models_dir(db_path), progress);
  // Here a failed face pass fails the job, unlike in run_analyze_job, because it is the job's only
  // work.
  if (!report) return std::unexpected(report.error());
  return nlohmann::json{{"faces", report->faces}, {"people_photos", report->people_photos}, {"photos", report->photos}};
}

Result<nlohmann::json> run_xmp_job(const JobOperations& ops, Library& lib, std::string_view event_id,
                                   const JobProgress& progress) {
  auto report = ops.write_event_keywords(lib, event_id, progress);
  // As with an export, `errors` is part of a successful report and does not fail the job.
  if (!report) return std::unexpected(report.error());
  return nlohmann::json{{"errors", report->errors}, {"skipped", report->skipped}, {"written", report->written}};
}

}  // namespace pellix
