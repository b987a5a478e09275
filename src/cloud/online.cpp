// The upload JPEG, the request body and the reading of the service's answer.
#include "cloud/online.h"

#include <openssl/evp.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/services.h"
#include "cloud/detail.h"
#include "library/policy.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

constexpr std::uint32_t kUploadSide = 1024;
constexpr int kUploadQuality = 80;
constexpr const char* kRefused = "Il servizio online ha rifiutato la richiesta.";

OnlineError error_of(int kind, std::string message) { return OnlineError{kind, std::move(message)}; }

// Gives every text of one list the same score, keeping the order.
std::vector<NumberItem> items(const std::vector<std::string>& texts, std::int64_t score) {
  std::vector<NumberItem> out;
  out.reserve(texts.size());
  for (const auto& t : texts) out.push_back(NumberItem{t, t, score, true});
  return out;
}

}  // namespace

OnlineOptions default_online_options() { return OnlineOptions{site_base_url(), std::chrono::milliseconds(90'000)}; }

namespace cloud_detail {

std::string base64_encode(std::string_view bytes) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * (6 / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(std::max(n, 0)));
  return out;
}

// Joins the JSON by hand. Base64 holds no character that needs escaping; the discipline's name
// goes in as it is, so it must not need any either.
std::string online_request_body(std::string_view jpeg, Discipline discipline) {
  std::string body = "{";
  if (discipline != Discipline::Moto) {
    body += "\"discipline\":\"";
    body += discipline_name(discipline);
    body += "\",";
  }
  body += "\"image_base64\":\"";
  body += base64_encode(jpeg);
  body += "\"}";
  return body;
}

}  // namespace cloud_detail

Result<std::string> make_upload_jpeg(const std::filesystem::path& path) {
  // Read from the file itself, as the orientation is applied separately after decoding. Without a
  // readable value, 1 means already upright.
  const std::uint32_t orientation = read_exif_orientation(path).value_or(1);
  auto decoded = decode_image_file(path);
  if (!decoded) return fail(decoded.error());
  Image img = std::move(*decoded);
  // Shrinking first leaves fewer pixels to turn, and the square box makes the order harmless to
  // the fit: 4000 × 3000 becomes 1024 × 768, then 768 × 1024 if the orientation asks for a quarter
  // turn.
  if (std::max(img.width, img.height) > kUploadSide) img = resize_fit(img, kUploadSide, kUploadSide);
  img = apply_exif_orientation(std::move(img), orientation);
  return encode_jpeg(img, kUploadQuality);
}

RecognitionResult build_online_result(const std::vector<std::string>& clear_texts,
                                      const std::vector<std::string>& review_texts, std::string_view model,
                                      const NumberRules& rules) {
  const std::vector<std::string> clear = filter_candidate_numbers(rules, clear_texts);
  std::vector<std::string> review = filter_candidate_numbers(rules, review_texts);
  // Compared after both lists went through the same filter, so two spellings that it makes equal
  // count as one number. A number that is also clear must not force a review.
  std::erase_if(review, [&](const std::string& t) { return std::find(clear.begin(), clear.end(), t) != clear.end(); });
  RecognitionResult r;
  // One review number outranks any clear ones. If the rules keep all texts, clear {12} with review
  // {12, 34} leaves review {34}: the status is ReviewRequired and 12 is still accepted.
  r.status = !review.empty() ? RecognitionStatus::ReviewRequired
             : !clear.empty() ? RecognitionStatus::Confirmed
                              : RecognitionStatus::Unknown;
  r.engine_version = std::string(model);
  r.accepted = items(clear, 9000);
  r.review = items(review, 6000);
  return r;
}

OnlineResult<OnlineReading> interpret_online_answer(long status, std::string_view body, const NumberRules& rules) {
  using nlohmann::json;
  // With exceptions off, malformed text gives a discarded value for which is_object() is false, so
  // both paths below handle it without a catch.
  const json doc = json::parse(body, nullptr, /*allow_exceptions=*/false);
  // The status is judged before the body, so an error page that is not JSON still gets the right
  // kind, with the standard message.
  if (status >= 400) {
    std::string message = kRefused;
    if (doc.is_object()) {
      auto it = doc.find("error");
      if (it != doc.end() && it->is_string()) message = it->get<std::string>();
    }
    if (status == 400 || status == 413 || status == 422)
      return std::unexpected(error_of(OnlineError::kThisPhoto, message + " Nessun numero è stato assegnato."));
    if (status == 401 || status == 403) return std::unexpected(error_of(OnlineError::kForbidden, message));
    if (status == 402 || status == 429) return std::unexpected(error_of(OnlineError::kRefusing, message));
    return std::unexpected(error_of(OnlineError::kService, message));
  }
  // JSON that is no object (an array, null, a number) holds none of the
  // members read below: it is no answer either.
  if (!doc.is_object()) {
    return std::unexpected(
        error_of(OnlineError::kThisPhoto, "La risposta del modello non è JSON. Nessun numero è stato assegnato."));
  }
  std::string model = "cloud";
  if (auto it = doc.find("model"); it != doc.end() && it->is_string()) model = it->get<std::string>();
  // Stays true when the member is missing or no boolean: without a clear word from the service,
  // all numbers go to review.
  bool manual_review = true;
  if (auto it = doc.find("manual_review"); it != doc.end() && it->is_boolean()) manual_review = it->get<bool>();
  std::vector<std::string> clear, review;
  if (auto it = doc.find("candidates"); it != doc.end() && it->is_array()) {
    for (const json& c : *it) {
      if (!c.is_object()) continue;
      auto number = c.find("number");
      // A number sent as a JSON number instead of a string is skipped, and the other candidates
      // still count.
      if (number == c.end() || !number->is_string()) continue;
      auto cl = c.find("clear");
      // Only an explicit false makes a candidate unclear. With manual_review false, a "7" without
      // the member goes to clear and an "8" with "clear": false goes to review.
      const bool unclear = cl != c.end() && cl->is_boolean() && !cl->get<bool>();
      (manual_review || unclear ? review : clear).push_back(number->get<std::string>());
    }
  }
  std::optional<std::string> scene;
  if (auto it = doc.find("scene"); it != doc.end() && it->is_string()) {
    const std::string s = it->get<std::string>();
    // Other scene names are dropped, so the result carries one of these three or none.
    if (s == "people" || s == "race" || s == "pack") scene = s;
  }
  // Doubtful numbers are given up for a "pack" scene. As manual_review sends every candidate to
  // review, such an answer then ends as Unknown with no numbers.
  if (scene == "pack") review.clear();
  OnlineReading reading{build_online_result(clear, review, model, rules)};
  // Set last because build_online_result leaves the scene empty; scene is moved from here and must
  // not be read afterwards.
  reading.result.scene = std::move(scene);
  return reading;
}

}  // namespace pellix
