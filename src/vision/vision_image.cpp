// Photo preparation for the model and the background prefetch queue.
#include <exception>
#include <system_error>
#include <thread>

#include "thumbs/thumbs.h"
#include "vision/vision.h"

namespace pellix {

namespace {

constexpr std::uint32_t kFirstPassSide = 1024;
constexpr std::size_t kQueueLength = 2;
constexpr int kVisionJpegQuality = 85;

}  // namespace

// Call this once per worker: the answer is moved out, and a second call would return a moved-from
// value.
Result<PreparedVisionImage> PreparationWorker::wait() {
  std::unique_lock lock(mutex_);
  // The condition covers spurious wakeups and a finish() that came before the wait.
  done_cv_.wait(lock, [this] { return done_; });
  if (!answer_) return fail(AppError::message("Preparazione della foto interrotta."));
  return std::move(*answer_);
}

bool PreparationWorker::finished() {
  std::lock_guard lock(mutex_);
  return done_;
}

// An empty answer means the preparation threw; wait() turns it into an error.
void PreparationWorker::finish(std::optional<Result<PreparedVisionImage>> answer) {
  {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
    done_ = true;
  }
  done_cv_.notify_all();
}

Result<std::string> encode_vision_jpeg(const Image& image) {
  if (image.channels == 3) return encode_jpeg(image, kVisionJpegQuality);
  return encode_jpeg(to_rgb(image), kVisionJpegQuality);
}

// The JPEG serves the first pass, and the picture is kept to be scaled for the second.
Result<PreparedVisionImage> prepare_vision_image(const std::filesystem::path& path) {
  auto image = open_image_fitted(path, kFirstPassSide, kFirstPassSide);
  if (!image) return fail(image.error());
  auto jpeg = encode_vision_jpeg(*image);
  if (!jpeg) return fail(jpeg.error());
  return PreparedVisionImage{std::move(*image), std::move(*jpeg)};
}

void prefetch_vision_image_with(VisionReader& reader, const std::filesystem::path& path,
                                std::function<Result<PreparedVisionImage>(const std::filesystem::path&)> prepare) {
  auto worker = std::make_shared<PreparationWorker>();
  try {
    // The detached thread holds its own share of the worker and its own path, so it may outlive
    // both the queue entry and the reader.
    std::thread([worker, path, prepare = std::move(prepare)] {
      std::optional<Result<PreparedVisionImage>> answer;
      try {
        answer = prepare(path);
      } catch (...) {
        // An exception leaving the thread would end the program, and without finish() a waiting
        // reader would never wake.
        answer.reset();
      }
      worker->finish(std::move(answer));
    }).detach();
  } catch (const std::system_error&) {
    return;  // no thread: the photo is prepared when it is read
  }
  std::lock_guard lock(reader.prefetched.mutex);
  auto& entries = reader.prefetched.entries;
  while (entries.size() >= kQueueLength) entries.pop_front();
  // A worker pushed out of the queue still runs to its end, but its picture is dropped.
  entries.push_back(PrefetchEntry{path, std::move(worker)});
}

void prefetch_vision_image(VisionReader& reader, const std::filesystem::path& path) {
  prefetch_vision_image_with(reader, path, prepare_vision_image);
}

}  // namespace pellix
