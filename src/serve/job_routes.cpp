/*
 * Starts the background jobs on request and reports their status and that of the vision models. A
 * POST passes from handle_job_routes to its route, which checks the fields against the state's
 * library, so that a bad request is answered at once and starts nothing. The route then packs the
 * checked values into a closure around one of the job bodies, and start_and_answer hands it to
 * start_job. The closures hold copies, because the request's own variables may be gone while the
 * job runs, and they work with the Library passed to them and not with the state's.
 */
#include "serve/job_routes.h"

#include <fmt/format.h>

#include "library/events.h"
#include "library/import.h"
#include "serve/job_bodies.h"
#include "vision/computer_check.h"
#include "vision/models.h"
#include "vision/vision.h"

namespace pellix {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The status is read right after a successful start, so the client gets it without a second
// request. An error from start_job becomes the answer instead.
Result<UiAnswer> start_and_answer(ServerState& state, JobKind kind, std::string folder, JobBody body) {
  if (auto r = start_job(state.db_path, state.job, std::move(kind), std::move(folder), std::move(body)); !r)
    return std::unexpected(r.error());
  return json_ok(job_status_json(*state.job));
}

Result<UiAnswer> import_route(ServerState& state, const json& body, const std::string& event_id) {
  std::vector<fs::path> paths;
  std::string folder;
  const auto member = body.find("paths");
  // An array in `paths` wins over `path`, even when it is empty; any other type is ignored and
  // `path` becomes required.
  if (member != body.end() && member->is_array()) {
    paths = collect_json_paths(body, "paths");
    if (auto r = check_import_request(state.library, event_id, paths); !r) return std::unexpected(r.error());
    // One path is shown as itself, several as a count: three paths give "3 elementi trascinati".
    folder = paths.size() == 1 ? paths.front().string() : fmt::format("{} elementi trascinati", paths.size());
  } else {
    auto path = required_text_field(body, "path");
    if (!path) return std::unexpected(path.error());
    if (auto r = check_import_folder(state.library, event_id, *path); !r) return std::unexpected(r.error());
    paths = {fs::path(*path)};
    folder = *path;
  }
  // A copy of the whole table, which the closure copies again, so the job does not reach back into
  // the state for its operations.
  JobOperations ops = state.operations;
  return start_and_answer(state, "import", std::move(folder),
                          [ops, event_id, paths](Library& lib, const JobProgress& progress) {
                            return run_import_job(ops, lib, event_id, paths, progress);
                          });
}

Result<UiAnswer> export_route(ServerState& state, const json& body, const std::string& event_id) {
  auto destination = required_text_field(body, "destination");
  // The field's own error is replaced by a request to choose a folder, which tells the user what
  // to do.
  if (!destination) return std::unexpected(AppError::message("Scegli la cartella dove esportare."));
  if (auto r = require_event(state.library, event_id); !r) return std::unexpected(r.error());
  const auto member = body.find("numbers");
  std::optional<std::vector<std::string>> numbers;
  // A missing `numbers`, or one that is no array, leaves the optional empty and is not an error.
  if (member != body.end() && member->is_array()) numbers = collect_trimmed_json_strings(body, "numbers");
  numbers = non_empty_list(std::move(numbers));
  const ExportKind kind = export_kind_of_request(body);
  JobOperations ops = state.operations;
  fs::path dest = *destination;
  return start_and_answer(state, "export", *destination,
                          [ops, event_id, dest, numbers, kind](Library& lib, const JobProgress& progress) {
                            return run_export_job(ops, lib, event_id, dest, numbers, kind, progress);
                          });
}

// Routes whose body carries only the event id.
Result<UiAnswer> event_job_route(ServerState& state, const json& body, std::string_view path) {
  auto event_id = required_text_field(body, "event_id");
  if (!event_id) return std::unexpected(event_id.error());
  // These two leave before the event check below because they make their own: import within its
  // path checks, export after its destination, so a missing destination is reported before an
  // unknown event.
  if (path == "/api/import") return import_route(state, body, *event_id);
  if (path == "/api/export") return export_route(state, body, *event_id);
  if (auto r = require_event(state.library, *event_id); !r) return std::unexpected(r.error());
  JobOperations ops = state.operations;
  const std::string id = *event_id;
  if (path == "/api/xmp")
    return start_and_answer(state, "xmp", "", [ops, id](Library& lib, const JobProgress& progress) {
      return run_xmp_job(ops, lib, id, progress);
    });
  if (path == "/api/faces/scan") {
    const fs::path db = state.db_path;
    return start_and_answer(state, "faces", "", [ops, id, db](Library& lib, const JobProgress& progress) {
      return run_faces_job(ops, lib, id, db, progress);
    });
  }
  if (path == "/api/analyze" || path == "/api/cloud") {
    // The address is settled now and captured as text, so the job keeps it to the end. An address
    // in state.online goes before the site's default.
    const std::string base_url = state.online ? state.online->base_url : site_base_url();
    if (path == "/api/cloud")
      return start_and_answer(state, "cloud", "", [ops, id, base_url](Library& lib, const JobProgress& progress) {
        return run_cloud_job(ops, lib, id, base_url, progress);
      });
    const auto flag = body.find("only_new");
    // Only a JSON true counts; "true" as text or the number 1 reads every photo. The type is
    // tested first because get<bool> throws on a value of another type.
    const bool only_new = flag != body.end() && flag->is_boolean() && flag->get<bool>();
    const fs::path db = state.db_path;
    return start_and_answer(state, "analyze", "",
                            [ops, id, db, only_new, base_url](Library& lib, const JobProgress& progress) {
                              return run_analyze_job(ops, lib, id, db, only_new, base_url, progress);
                            });
  }
  // What remains is /api/quality. An event path added to the list in handle_job_routes without a
  // branch of its own above would end here and start a quality job.
  return start_and_answer(state, "quality", "", [ops, id](Library& lib, const JobProgress& progress) {
    return run_quality_job(ops, lib, id, progress);
  });
}

}  // namespace

// A known `kind` decides alone, and an unknown one is passed over without an error.
// {"kind":"raw","with_looks":true} gives Raw, {"kind":"tiff","with_looks":true} falls through to
// Looks, and an empty object gives All.
ExportKind export_kind_of_request(const json& body) {
  const auto kind = body.find("kind");
  if (kind != body.end() && kind->is_string()) {
    const std::string& text = kind->get_ref<const std::string&>();
    if (text == "jpeg") return ExportKind::Jpeg;
    if (text == "raw") return ExportKind::Raw;
    if (text == "looks") return ExportKind::Looks;
  }
  const auto looks = body.find("with_looks");
  if (looks != body.end() && looks->is_boolean() && looks->get<bool>()) return ExportKind::Looks;
  return ExportKind::All;
}

json model_status_json(const fs::path& db_path) {
  // `ready` and `engine` are found out separately, so either can be true without the other.
  const bool ready = vision_models_present(vision_models_dir(db_path));
  const bool engine = locate_llama_server().has_value();
  std::optional<json> check = load_computer_check(db_path);
  json out = json::object();
  out["bytes"] = kVisionModelsTotalBytes;
  // Null tells the client that no check result could be loaded.
  out["check"] = check ? *check : json();
  out["engine"] = engine;
  out["ready"] = ready;
  return out;
}

std::optional<Result<UiAnswer>> handle_job_routes(ServerState& state, std::string_view method,
                                                  std::string_view path, std::string_view body) {
  if (method == "GET") {
    // All three paths give the same answer, since the state holds a single job status whatever its
    // kind.
    if (path == "/api/job" || path == "/api/import" || path == "/api/analyze") return json_ok(job_status_json(*state.job));
    if (path == "/api/model") return json_ok(model_status_json(state.db_path));
    return std::nullopt;
  }
  if (method != "POST") return std::nullopt;
  const bool event_job = path == "/api/import" || path == "/api/export" || path == "/api/xmp" ||
                         path == "/api/quality" || path == "/api/faces/scan" || path == "/api/analyze" ||
                         path == "/api/cloud";
  const bool model_job = path == "/api/model/download" || path == "/api/model/check";
  // The path is settled before the body is parsed, so malformed JSON meant for another route is
  // not answered with an error here.
  if (!event_job && !model_job) return std::nullopt;

  // The model routes also need a body that parses, although they read no field from it.
  auto parsed = parse_json_body(body);
  if (!parsed) return Result<UiAnswer>(std::unexpected(parsed.error()));
  if (event_job) return event_job_route(state, *parsed, path);

  JobOperations ops = state.operations;
  if (path == "/api/model/download") {
    // The folder is worked out now, so the closure needs neither the state nor the Library it is
    // given.
    const fs::path models = vision_models_dir(state.db_path);
    return start_and_answer(state, "model", "", [ops, models](Library&, const JobProgress& progress) {
      return run_model_job(ops, models, progress);
    });
  }
  // Only /api/model/check can reach this point.
  const fs::path db = state.db_path;
  return start_and_answer(state, "check", "",
                          [ops, db](Library&, const JobProgress&) { return run_check_job(ops, db); });
}

}  // namespace pellix
