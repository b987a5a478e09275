// The request to the product web service.
#include "base/http.h"
#include "cloud/detail.h"
#include "cloud/online.h"
#include "thumbs/thumbs.h"

namespace pellix {

// Sends the request and sorts failures by how far it got. A failed exchange is kUnreachable,
// differing only in its message; once an answer is complete, its status and body decide in
// interpret_online_answer.
OnlineResult<OnlineReading> request_online_reading(std::string_view jpeg, const NumberRules& rules,
                                                   const OnlineOptions& options) {
  // Refused before any network use, as a fault of this photo and not of the service.
  if (jpeg.empty())
    return std::unexpected(OnlineError{OnlineError::kThisPhoto, "Nessun JPEG da mandare. Il RAW non viene caricato."});
  HttpRequest req;
  req.url = options.base_url + "/api/v1/analysis";
  req.method = "POST";
  req.headers = {{"Content-Type", "application/json"}};
  // The discipline comes from the same rules that later filter the numbers in the answer.
  req.body = cloud_detail::online_request_body(jpeg, rules.discipline);
  req.total_limit = options.time_limit;
  auto answer = http_request(req);
  if (!answer) {
    // Once the headers are in, only the body is missing: the time limit too
    // counts as an interrupted answer.
    if (answer.error().stage == HttpFailure::Body)
      return std::unexpected(OnlineError{OnlineError::kUnreachable, "Risposta interrotta: " + answer.error().text});
    return std::unexpected(OnlineError{
        OnlineError::kUnreachable,
        "Il modello online non è stato chiamato con successo. Nessun numero è stato assegnato. " + answer.error().text});
  }
  return interpret_online_answer(answer->status, answer->body, rules);
}

OnlineResult<OnlineReading> read_photo_online(const Result<std::filesystem::path>& prepared, const NumberRules& rules,
                                              const OnlineOptions& options) {
  // A failed preparation or encoding ends here as kThisPhoto, before any request, so it never
  // looks like a service that cannot be reached.
  if (!prepared) return std::unexpected(OnlineError{OnlineError::kThisPhoto, describe_app_error(prepared.error())});
  auto jpeg = make_upload_jpeg(*prepared);
  if (!jpeg) return std::unexpected(OnlineError{OnlineError::kThisPhoto, describe_app_error(jpeg.error())});
  // The request only views the JPEG bytes; the local string keeps them alive until the call
  // returns.
  return request_online_reading(*jpeg, rules, options);
}

}  // namespace pellix
