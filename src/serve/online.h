// The product web service as the local server uses it: support requests,
// the latest program version (cached for the run once the service answered)
// and a reachability test. Every function may run on any thread; the update
// cache serialises concurrent update checks.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/services.h"  // site_base_url

namespace pellix {

// The platform text sent with support requests.
inline constexpr std::string_view kPlatformText = "linux x86_64";

// What is sent to the service with a support request.
struct SupportRequest {
  nlohmann::json email;  // copied from the request (null when absent)
  nlohmann::json lang;
  std::string log;  // the UI log tail, or ""
  nlohmann::json message;
  std::string os;
  std::string version;
};

// The answer of GET /api/update.
struct UpdateInfo {
  bool available = false;
  std::string current;
  std::optional<std::string> latest;
  std::string url;
};

// {"available","current","latest","url"}.
nlohmann::json update_info_json(const UpdateInfo& info);

// The one answer of the service kept for the run, behind its own mutex.
struct UpdateCache {
  std::mutex mutex;
  std::optional<UpdateInfo> info;
};

// The pieces of a dotted version: "+"-optional decimal digits that fit in 64
// bits, any other piece 0; "" gives {0}.
std::vector<std::uint64_t> parse_version_parts(std::string_view text);

// Whether `latest` (leading lower-case "v" removed) is newer than `current`.
bool is_newer_version(std::string_view latest, std::string_view current);

// POSTs the request as JSON to "{base}/api/v1/support"; the service's JSON
// answer, or Message: "Server non raggiungibile. Controlla la connessione."
// (no exchange), "Risposta del server illeggibile." (not JSON), the answer's
// `error` text or "Il server ha rifiutato la richiesta." (status >= 400).
Result<nlohmann::json> send_support_request(const SupportRequest& request, std::string_view base_url,
                                            std::chrono::milliseconds limit = std::chrono::seconds(15));

// Parses the body, adds the last 32,000 bytes of the UI log when `include_log`
// is true, and sends it.
Result<nlohmann::json> handle_support_request(std::string_view body, const std::filesystem::path& ui_log,
                                              std::string_view base_url,
                                              std::chrono::milliseconds limit = std::chrono::seconds(15));

// The cached answer, else asks "{base}/api/v1/latest"; stores the result only
// when the service answered (status below 400 and a JSON body). Never fails.
UpdateInfo check_for_update(UpdateCache& cache, std::string_view base_url,
                            std::chrono::milliseconds limit = std::chrono::seconds(20));

// False when PELLIX_FORCE_OFFLINE is set (any value); else whether a TCP
// connection to the address's host and port succeeds within 3 s per address.
bool is_online(std::string_view address);

}  // namespace pellix
