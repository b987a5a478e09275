// The local vision reader: a vision-language model behind an OpenAI-style
// chat-completion endpoint reads the race numbers of one photo at a time.
//
// A VisionReader is the handle of that endpoint: either an address named by
// PELLIX_VISION_URL, or a llama-server child process started on 127.0.0.1
// with the model files, a fresh port and a fresh API key. It is made and
// used by one reading thread; dropping it ends the server. Its only lock is
// the mutex of the prefetch queue.
//
// Reading a photo: the photo becomes a JPEG of at most 1024 pixels a side,
// the model's streamed answer gives each number the lowest probability of the
// tokens that spelled it, an answer that looks like a pack gives no number,
// and an answer that is not fully certain is checked by a second pass on a
// 640-pixel copy. The next photo is prepared on a detached worker thread while
// the current one is read.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"
#include "image/image.h"
#include "library/number_rules.h"
#include "library/results_store.h"

namespace pellix {

// ---- Prepared images and the prefetch queue --------------------------------

// A photo ready for the model: upright, fitted into 1024 × 1024, and its JPEG
// at quality 85.
struct PreparedVisionImage {
  Image image;
  std::string jpeg;
};

// The shared state of one background preparation. The worker thread and the
// queue entry each hold it, so dropping the entry never waits for the worker;
// a worker that ends after its entry is gone has its answer discarded.
class PreparationWorker {
 public:
  // Blocks until the worker has ended and answers its result; a worker that
  // ended by an exception gives the Message "Preparazione della foto interrotta.".
  Result<PreparedVisionImage> wait();
  // True once the worker has ended (never blocks).
  bool finished();

  // Called once by the worker thread: its answer, or none when it threw.
  void finish(std::optional<Result<PreparedVisionImage>> answer);

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::optional<Result<PreparedVisionImage>> answer_;  // none after an exception
};

// One photo in preparation.
struct PrefetchEntry {
  std::filesystem::path path;  // the analysis image path; compared component by component
  std::shared_ptr<PreparationWorker> worker;
};

// At most two entries, oldest first, guarded by `mutex`, which is held only
// while an entry is searched for, removed or appended. Moving a queue (only
// done while the reader is not yet shared) moves its entries.
struct PrefetchQueue {
  std::mutex mutex;
  std::deque<PrefetchEntry> entries;

  PrefetchQueue() = default;
  PrefetchQueue(PrefetchQueue&& other) noexcept : entries(std::move(other.entries)) {}
  PrefetchQueue& operator=(PrefetchQueue&& other) noexcept {
    entries = std::move(other.entries);
    return *this;
  }
};

// ---- The reader handle and its server -------------------------------------

// The handle of a vision endpoint. Movable, not copyable; dropping it stops
// its server (see stop_llama_server) and drops the queued preparations, whose
// workers run on and whose answers are discarded.
struct VisionReader {
  std::optional<ChildProcess> server_process;  // only when llama-server was started here
  std::string base_url;                        // endpoint base, no trailing "/"
  std::string model_name;                      // "model" of every request; empty for a started server
  std::optional<std::string> api_key;          // bearer token; always set for a started server
  PrefetchQueue prefetched;

  VisionReader() = default;
  VisionReader(VisionReader&& other) noexcept;
  VisionReader& operator=(VisionReader&& other) noexcept;
  VisionReader(const VisionReader&) = delete;
  VisionReader& operator=(const VisionReader&) = delete;
  ~VisionReader();
};

// Time limits of the readiness wait.
struct LlamaServerTimings {
  std::chrono::milliseconds ready_limit{180'000};  // the whole wait
  std::chrono::milliseconds probe_limit{2'000};    // one GET /health
  std::chrono::milliseconds probe_pause{300};      // between probes
};

// The folder of /proc/self/exe, or none.
std::optional<std::filesystem::path> running_program_dir();

// Where the server programs are looked for and how long a start may take.
struct VisionStartOptions {
  // The running program's folder; none when it cannot be had.
  std::optional<std::filesystem::path> program_dir = running_program_dir();
  LlamaServerTimings timings{};
};

// A reader for the endpoint of PELLIX_VISION_URL, if set (no model-file
// check, nothing started); else, when the model files beside the database are
// present, llama-server started from locate_llama_server's answer and then
// from "llama/cpu/llama-server" in the program folder, the first that gets
// ready. Never fails: when every start failed the last error is written to
// standard error as "lettore visivo non avviato: {}\n" and the answer is none;
// no model files or no program give none without a message.
std::optional<VisionReader> start_vision_reader(const std::filesystem::path& db_path,
                                                const VisionStartOptions& options = {});

// A reader for PELLIX_VISION_URL (trailing "/" removed, which may leave it
// empty) with the model PELLIX_VISION_MODEL (empty when unset); none when the
// address is not set. A variable is set when it exists and is valid UTF-8.
std::optional<VisionReader> vision_reader_from_env();

// The llama-server program to start: PELLIX_LLAMA_SERVER alone when set (none
// unless it is a regular file); else in the program folder
// "../Resources/llama/llama-server", "llama/llama-server", "llama-server";
// then "llama-server" in each PATH folder. A symbolic link or a folder never
// counts. None without a program folder.
std::optional<std::filesystem::path> locate_llama_server(
    const std::optional<std::filesystem::path>& program_dir = running_program_dir());

// Starts the program on 127.0.0.1 with a free port, a fresh key (passed as
// LLAMA_API_KEY in its environment only) and the model files of models_dir,
// all standard streams on the null device, and blocks until GET /health
// answers below 400 while the process still runs. Errors: Io for the port;
// Message "Il lettore dei numeri non è partito: {}", "Il lettore dei numeri si
// è fermato all'avvio ({})." (exit status text), "Il lettore dei numeri non ha
// risposto in tempo."; the process is stopped on every error.
Result<VisionReader> spawn_llama_server(const std::filesystem::path& program, const std::filesystem::path& models_dir,
                                        const LlamaServerTimings& timings = {});

// Kills the reader's server process (SIGKILL) and waits for it; errors are
// ignored. Does nothing without a server process.
void stop_llama_server(VisionReader& reader);

// ---- Reading a photo -------------------------------------------------------

// One entry of the streamed token list.
struct StreamToken {
  std::string text;
  float probability = 0.0f;
};

// A normalised race number read by the model and its confidence (0 to 1).
struct VisionCandidate {
  std::string text;
  float confidence = 0.0f;

  bool operator==(const VisionCandidate&) const = default;
};

// The model identifier of every result of this reader.
inline constexpr std::string_view kVisionEngineVersion = "qwen3-vl-2b-q4";

// A number is certain at this confidence or above.
inline constexpr float kCertainConfidence = 0.995f;

// Overall limit of one chat-completion request, answer included.
inline constexpr std::chrono::milliseconds kVisionRequestLimit{300'000};

// Starts the preparation of the image at `path` on a detached worker thread
// and queues it; a full queue (2 entries) drops its oldest entry first. Never
// fails (when no thread can be started, nothing is queued).
void prefetch_vision_image(VisionReader& reader, const std::filesystem::path& path);

// As prefetch_vision_image, with the worker running `prepare` instead of
// prepare_vision_image (tests and benchmarks).
void prefetch_vision_image_with(VisionReader& reader, const std::filesystem::path& path,
                                std::function<Result<PreparedVisionImage>(const std::filesystem::path&)> prepare);

// Reads the numbers of one photo: its prefetched image when queued (taken out
// of the queue and waited for), else prepared here; a first pass; a second
// pass on a 640-pixel copy unless the first answer was a pack, empty, or
// fewer than 3 numbers all certain. Errors: the preparation's error, "Preparazione
// della foto interrotta." for a worker that threw, and ask_vision_model's.
Result<RecognitionResult> read_photo_with_vision(VisionReader& reader, const std::filesystem::path& path,
                                                 const NumberRules& rules,
                                                 std::chrono::milliseconds request_limit = kVisionRequestLimit);

// The photo (decoder by extension) scaled by min(1024 / width, 1024 / height)
// (each side rounded, at least 1; smaller photos are enlarged) with the
// triangle filter, turned upright by its EXIF orientation, and its JPEG.
// Errors: AppError Image.
Result<PreparedVisionImage> prepare_vision_image(const std::filesystem::path& path);

// The image as 8-bit RGB (alpha dropped) in a JPEG of quality 85. Errors: AppError Image.
Result<std::string> encode_vision_jpeg(const Image& image);

// The prompt the discipline's events are read with.
std::string_view vision_prompt(Discipline d);

// The exact request body sent for the JPEG: compact JSON, keys in ascending
// order at every level, the JPEG as a Base64 data address.
std::string vision_request_body(std::string_view model_name, std::string_view jpeg, const NumberRules& rules);

// POSTs the JPEG to base_url + "/v1/chat/completions" (bearer key when the
// reader has one) under an overall limit and reads the streamed answer line
// by line, stopping early once what was read looks like a pack. Errors
// (Message): "Il lettore dei numeri non ha risposto: {}" for a failed request
// (no connection, time limit, status 400 or above), "Risposta illeggibile dal
// lettore: {}" for a line that cannot be read, is not UTF-8 or whose data is
// not JSON.
Result<std::vector<VisionCandidate>> ask_vision_model(const VisionReader& reader, std::string_view jpeg,
                                                      const NumberRules& rules,
                                                      std::chrono::milliseconds limit = kVisionRequestLimit);

// The numbers spelled by the tokens, cut into words at every character other
// than an ASCII letter or digit (in "aviation" a "-" after a letter stays in
// the word), each word normalised by the event's rules; a word's confidence is
// the lowest probability of the tokens that gave its digits (and, in
// aviation, its letters). Reading order, repeats kept.
std::vector<VisionCandidate> numbers_from_tokens(const std::vector<StreamToken>& tokens, const NumberRules& rules);

// True for more than 8 entries, a text present 3 or more times, or three
// consecutive integers among the distinct all-digit texts.
bool looks_like_pack(const std::vector<VisionCandidate>& candidates);

// One entry per distinct text in order of first appearance, each with the
// largest confidence of its text (NaN ignored).
std::vector<VisionCandidate> merge_duplicate_numbers(const std::vector<VisionCandidate>& candidates);

// The result for confident and uncertain texts: uncertain texts that are
// confident too are dropped; REVIEW_REQUIRED when any uncertain text is left,
// else CONFIRMED when any confident text, else UNKNOWN; no scene.
RecognitionResult build_vision_result(const std::vector<std::string>& confident,
                                      const std::vector<std::string>& uncertain);

// Numbers read by both passes are confident; the others, sorted by bytes and
// without repeats, uncertain. A second pass that is a pack sends every
// first-pass number to review.
RecognitionResult merge_vision_passes(const std::vector<VisionCandidate>& first,
                                      const std::vector<VisionCandidate>& second);

}  // namespace pellix
