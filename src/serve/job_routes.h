// The routes that start background jobs and answer the job record.
#pragma once

#include <optional>
#include <string_view>

#include "serve/server.h"

namespace pellix {

// The export kind of a request: "jpeg", "raw" or "looks" exactly, else looks
// when `with_looks` is true, else every file.
ExportKind export_kind_of_request(const nlohmann::json& body);

// POST /api/import, /api/analyze, /api/cloud, /api/export, /api/xmp,
// /api/model/download, /api/model/check and /api/quality start a job; GET
// /api/job, /api/import and /api/analyze answer the record. None for any
// other request.
std::optional<Result<UiAnswer>> handle_job_routes(ServerState& state, std::string_view method,
                                                  std::string_view path, std::string_view body);

}  // namespace pellix
