// The routes that start background jobs and answer the job record.
#pragma once

#include <optional>
#include <string_view>

#include "serve/server.h"

namespace pellix {

// The export kind of a request: "jpeg", "raw" or "looks" exactly, else looks
// when `with_looks` is true, else every file.
ExportKind export_kind_of_request(const nlohmann::json& body);

// The answer of GET /api/model for the library at `db_path`: the download
// size, the last computer check (null when none), whether llama-server was
// found and whether both model files are complete.
nlohmann::json model_status_json(const std::filesystem::path& db_path);

// POST /api/import, /api/analyze, /api/cloud, /api/export, /api/xmp,
// /api/model/download, /api/model/check, /api/quality and /api/faces/scan
// start a job; GET /api/job, /api/import and /api/analyze answer the record;
// GET /api/model answers model_status_json. None for any other request.
std::optional<Result<UiAnswer>> handle_job_routes(ServerState& state, std::string_view method,
                                                  std::string_view path, std::string_view body);

}  // namespace pellix
