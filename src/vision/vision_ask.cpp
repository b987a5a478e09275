// The chat-completion request, its streamed answer, and the reading of one
// photo in one or two passes.
#include <cmath>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http.h"
#include "base/text.h"
#include "vision/vision.h"

namespace pellix {

namespace {

using nlohmann::json;

constexpr std::uint32_t kSecondPassSide = 640;
// Compared with "<": one or two certain numbers are accepted after a single pass, three or more
// are always read again.
constexpr std::size_t kForceSecondPass = 3;

AppError unreadable(std::string_view why) {
  return AppError::message(fmt::format("Risposta illeggibile dal lettore: {}", why));
}

// The member or element at a path of keys and indexes, or null.
const json* at_path(const json& root, std::initializer_list<std::variant<const char*, std::size_t>> steps) {
  const json* cur = &root;
  for (const auto& step : steps) {
    if (const auto* key = std::get_if<const char*>(&step)) {
      // The type is checked before each step, so a reply of an unexpected shape gives null instead
      // of an exception. The returned pointer points into root and lives no longer than it.
      if (!cur->is_object()) return nullptr;
      const auto it = cur->find(*key);
      if (it == cur->end()) return nullptr;
      cur = &*it;
    } else {
      const std::size_t i = std::get<std::size_t>(step);
      if (!cur->is_array() || i >= cur->size()) return nullptr;
      cur = &(*cur)[i];
    }
  }
  return cur;
}

bool ends_alnum(std::string_view s) {
  if (s.empty()) return false;
  const char c = s.back();
  return is_ascii_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// Collects content and token probabilities from the answer's lines.
class StreamCollector {
 public:
  explicit StreamCollector(const NumberRules& rules) : rules_(rules) {}

  // False ends the reading: "[DONE]", an answer that already looks like a
  // pack, or an error (kept in error()).
  bool line(std::string_view line) {
    if (!is_valid_utf8(line)) {
      error_ = unreadable("stream did not contain valid UTF-8");
      return false;
    }
    // Blank lines and other event-stream fields carry no data and are skipped without ending the
    // reading.
    if (!line.starts_with("data: ")) return true;
    const std::string_view payload = trim_unicode(line.substr(6));
    // Tested before parsing, since "[DONE]" is not valid JSON and would be reported as an
    // unreadable answer.
    if (payload == "[DONE]") return false;
    json chunk;
    try {
      chunk = json::parse(payload);
    } catch (const json::exception& e) {
      error_ = unreadable(e.what());
      return false;
    }
    // A chunk without text is no error; it simply adds nothing.
    if (const json* c = at_path(chunk, {"choices", std::size_t{0}, "delta", "content"}); c && c->is_string()) {
      content_ += c->get_ref<const std::string&>();
    }
    if (const json* list = at_path(chunk, {"choices", std::size_t{0}, "logprobs", "content"});
        list && list->is_array()) {
      for (const auto& entry : *list) {
        if (!entry.is_object()) continue;
        const auto token = entry.find("token");
        if (token == entry.end() || !token->is_string()) continue;
        const auto lp = entry.find("logprob");
        // The log probability is a natural logarithm: 0 gives 1.0 and about -0.105 gives 0.9. A
        // missing one counts as probability 0.
        const double p = lp != entry.end() && lp->is_number() ? std::exp(lp->get<double>()) : 0.0;
        tokens_.push_back(StreamToken{token->get<std::string>(), static_cast<float>(p)});
      }
    }
    // The last number may still be growing while its last token ends in a
    // letter or digit; what is complete decides the early stop.
    auto candidates = numbers_from_tokens(tokens_, rules_);
    // After "12, 13, 14" the 14 is held back, as it may become 140. Only a following separator
    // lets it complete the run of three and stop the stream.
    if (!tokens_.empty() && ends_alnum(tokens_.back().text) && !candidates.empty()) candidates.pop_back();
    return !looks_like_pack(candidates);
  }

  const std::optional<AppError>& error() const { return error_; }

  // Reads all tokens again, now with the last number that line() may have held back. If no token
  // list came, the whole text serves as one token of probability 0, so its numbers are still found
  // but with confidence 0.
  std::vector<VisionCandidate> finish() {
    if (tokens_.empty()) tokens_.push_back(StreamToken{content_, 0.0f});
    return numbers_from_tokens(tokens_, rules_);
  }

 private:
  // Held by reference: the rules must outlive the collector.
  const NumberRules& rules_;
  std::string content_;
  std::vector<StreamToken> tokens_;
  std::optional<AppError> error_;
};

}  // namespace

Result<std::vector<VisionCandidate>> ask_vision_model(const VisionReader& reader, std::string_view jpeg,
                                                      const NumberRules& rules, std::chrono::milliseconds limit) {
  HttpRequest request;
  request.url = reader.base_url + "/v1/chat/completions";
  request.method = "POST";
  request.headers.emplace_back("Content-Type", "application/json");
  if (reader.api_key) request.headers.emplace_back("Authorization", "Bearer " + *reader.api_key);
  request.body = vision_request_body(reader.model_name, jpeg, rules);
  request.total_limit = limit;

  StreamCollector collector(rules);
  auto end = http_stream_lines(request, [&](std::string_view line) { return collector.line(line); });
  // Checked before the transfer result, because a collector that stops on its own error ends the
  // stream early, and an early stop is not a transfer failure.
  if (collector.error()) return fail(*collector.error());
  if (!end) {
    // A failure at the Request stage means no usable answer began; at a later stage the answer
    // broke off and is reported as unreadable.
    if (end.error().stage == HttpFailure::Request) {
      return fail(AppError::message(fmt::format("Il lettore dei numeri non ha risposto: {}", end.error().text)));
    }
    return fail(unreadable(end.error().text));
  }
  return collector.finish();
}

// Takes the prefetched picture or prepares it now, then asks the model once. A pack, an empty
// answer or a few certain numbers end there; otherwise a smaller copy is read and the two answers
// are merged.
Result<RecognitionResult> read_photo_with_vision(VisionReader& reader, const std::filesystem::path& path,
                                                 const NumberRules& rules, std::chrono::milliseconds request_limit) {
  std::shared_ptr<PreparationWorker> worker;
  {
    std::lock_guard lock(reader.prefetched.mutex);
    auto& entries = reader.prefetched.entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
      if (it->path == path) {
        // The entry leaves the queue under the lock, since a worker's answer can be taken only
        // once. The waiting happens after the lock is released, so prefetching can go on
        // meanwhile.
        worker = std::move(it->worker);
        entries.erase(it);
        break;
      }
    }
  }
  // A preparation still running is awaited, not repeated, and its failure is final: the photo is
  // not prepared a second time.
  auto prepared = worker ? worker->wait() : prepare_vision_image(path);
  if (!prepared) return fail(prepared.error());

  auto first = ask_vision_model(reader, prepared->jpeg, rules, request_limit);
  if (!first) return fail(first.error());
  // The result holds no numbers and has status Unknown; only the scene tells a pack from a photo
  // where nothing was read.
  if (looks_like_pack(*first)) {
    RecognitionResult pack = build_vision_result({}, {});
    pack.scene = "pack";
    return pack;
  }
  const auto merged = merge_duplicate_numbers(*first);
  std::vector<std::string> texts;
  bool all_certain = true;
  for (const auto& c : merged) {
    texts.push_back(c.text);
    all_certain = all_certain && c.confidence >= kCertainConfidence;
  }
  if (texts.empty()) return build_vision_result({}, {});
  if (all_certain && texts.size() < kForceSecondPass) return build_vision_result(texts, {});

  // Scaled from the picture in memory, so the file is not opened again.
  auto small = encode_vision_jpeg(resize_fit(prepared->image, kSecondPassSide, kSecondPassSide));
  if (!small) return fail(small.error());
  auto second = ask_vision_model(reader, *small, rules, request_limit);
  if (!second) return fail(second.error());
  // The unmerged lists are passed on, because the pack test on the second one needs its
  // duplicates.
  return merge_vision_passes(*first, *second);
}

}  // namespace pellix
