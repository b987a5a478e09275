/*
 * Brings a fixed table of large files into a folder over HTTP and tells whether they are all in
 * place. For each row not yet present, download_vision_models lets fetch_row extend the partial
 * file, then checks length and digest, renames the file and writes the marker. fetch_row receives
 * the body through callbacks that fill a PartWriter, which writes it to disk in blocks. Progress
 * between runs is kept only in the folder: the partial file's length is the point to resume from.
 * The marker must stay the last step, because row_present trusts it without hashing the file
 * again.
 */
#include "vision/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/text.h"
#include "base/util.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {

// The sizes add up to 1,552,463,168, which models.h repeats as kVisionModelsTotalBytes; a change
// here must be made there too.
constexpr std::array<VisionModelFile, 2> kFiles = {{
    {kVisionLanguageModelFile, 1107409952, "089d75c52f4b7ffc56ba998ffc50aae89fcafc755f9e7208aacca281dca6c2ae"},
    {kVisionProjectorFile, 445053216, "f9a68fabba69c3b81e153367b2c7521030b0fa8bb0de400c9599c8e6725f9c82"},
}};

constexpr std::size_t kChunk = 1 << 20;

fs::path with_suffix(const fs::path& dir, std::string_view name, std::string_view suffix) {
  return dir / (std::string(name) + std::string(suffix));
}

// N with exactly the listed size and its marker as a regular file.
bool row_present(const fs::path& dir, const VisionModelFile& f) {
  std::error_code ec;
  const auto size = fs::file_size(dir / f.file_name, ec);
  // The error is tested first because file_size answers the largest possible number when it fails.
  if (ec || size != f.size) return false;
  return fs::is_regular_file(with_suffix(dir, f.file_name, ".ok"), ec) && !ec;
}

// The partial file being written: its descriptor, the bytes waiting in the
// 1 MiB buffer, and the count of bytes in the file.
class PartWriter {
 public:
  // Covers the returns that skip close(); bytes still in the buffer are not written here.
  ~PartWriter() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> open(const fs::path& path, bool append) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd_ < 0) return fail(AppError::io(errno));
    return {};
  }
  bool is_open() const { return fd_ >= 0; }
  std::size_t buffered() const { return buffer_.size(); }
  void add(std::string_view piece) { buffer_.append(piece); }
  // Writes the buffer out; answers the bytes written.
  Result<std::size_t> flush() {
    std::size_t done = 0;
    // A write may take only part of the data or be interrupted by a signal, so the loop goes on
    // from the bytes already taken. The buffer is emptied only after full success; flushing again
    // after an error could put the same bytes into the file twice.
    while (done < buffer_.size()) {
      const ssize_t w = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(AppError::io(errno));
      }
      done += static_cast<std::size_t>(w);
    }
    buffer_.clear();
    return done;
  }
  Result<void> close() {
    const int fd = fd_;
    // Cleared before closing, so the destructor cannot close the same number again, even when
    // close reports an error.
    fd_ = -1;
    if (fd >= 0 && ::close(fd) != 0) return fail(AppError::io(errno));
    return {};
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

AppError integrity_error() {
  return AppError::message("Il file scaricato non è integro ed è stato scartato. Riprova il download.");
}

// Fetches the rest of one row into its partial file; answers the partial
// file's length afterwards.
Result<std::uint64_t> fetch_row(const fs::path& part, const std::string& url, std::uint64_t have,
                                const VisionModelFile& f, std::uint64_t done_before, std::uint64_t total,
                                const JobProgress& progress, const DownloadLimits& limits) {
  PartWriter writer;
  std::optional<AppError> local_error;
  // Keeps the requested offset, because have changes as the answer is written.
  const std::uint64_t asked_from = have;

  auto open_part = [&](long status) {
    // Any status but 206 means the body starts at byte 0. Keeping the old bytes would put the
    // whole file behind its own beginning, so the count returns to 0 and the file is truncated.
    if (asked_from > 0 && status != 206) have = 0;  // the range was ignored
    auto opened = writer.open(part, have > 0);
    if (!opened) {
      local_error = opened.error();
      return false;
    }
    return true;
  };
  auto flush = [&]() -> bool {
    auto wrote = writer.flush();
    if (!wrote) {
      local_error = wrote.error();
      return false;
    }
    have += *wrote;
    if (progress) progress(done_before + have, total);
    return true;
  };
  auto on_piece = [&](std::string_view piece) {
    while (!piece.empty()) {
      // Fills the buffer to exactly 1 MiB: with 1,000,000 bytes waiting, a piece of 100,000 gives
      // 48,576, is flushed, and leaves 51,424 for the next round. A full buffer is flushed at
      // once, so take is at least 1 and the loop advances.
      const std::size_t take = std::min(piece.size(), kChunk - writer.buffered());
      writer.add(piece.substr(0, take));
      piece.remove_prefix(take);
      if (writer.buffered() == kChunk && !flush()) return false;
    }
    // More than the listed size can never verify: stop reading.
    return have + writer.buffered() <= f.size;
  };

  auto end = http_stream(download_request(url, asked_from, limits), open_part, on_piece);
  // A disk error met in a callback goes ahead of the stream's own result, and returning here
  // avoids a second flush after a failed one.
  if (local_error) return fail(*local_error);
  // An answer without a body may leave the file unopened; opening it here still applies the status
  // rule to have.
  if (end && !writer.is_open() && !open_part(end->status)) return fail(*local_error);
  // Whatever arrived is kept, so a later run resumes from it.
  if (writer.is_open() && writer.buffered() > 0 && !flush()) return fail(*local_error);
  if (writer.is_open()) {
    auto closed = writer.close();
    if (!closed) return fail(closed.error());
  }
  // Handled only after the flush and close, so the bytes received are on file when the message
  // promises to resume.
  if (!end) {
    if (end.error().stage == HttpFailure::Request) {
      return fail(AppError::message(fmt::format(
          "Download non riuscito ({}). Controlla la connessione e riprova: riprende da dove si era fermato.",
          end.error().text)));
    }
    return fail(AppError::message(
        fmt::format("Download interrotto ({}). Riprova: riprende da dove si era fermato.", end.error().text)));
  }
  return have;
}

}  // namespace

std::span<const VisionModelFile> vision_model_files() { return kFiles; }

fs::path vision_models_dir(const fs::path& library_db) {
  const fs::path parent = library_db.parent_path();
  if (parent.empty()) return fs::path("models");
  return parent / "models";
}

bool vision_models_present(const fs::path& models_dir) { return vision_models_present(models_dir, kFiles); }

// An empty table counts as present.
bool vision_models_present(const fs::path& models_dir, std::span<const VisionModelFile> files) {
  for (const auto& f : files) {
    if (!row_present(models_dir, f)) return false;
  }
  return true;
}

std::string vision_model_base_url() {
  if (const char* env = std::getenv("PELLIX_MODEL_BASE_URL"); env && is_valid_utf8(env)) return env;
  return model_hub_url() + "/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main";
}

Result<void> download_vision_models(const fs::path& models_dir, const JobProgress& progress) {
  return download_vision_models(models_dir, progress, VisionDownloadOptions{});
}

Result<void> download_vision_models(const fs::path& models_dir, const JobProgress& progress,
                                    const VisionDownloadOptions& options) {
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return fail(AppError::io(ec));
  const std::string base = options.base_url.empty() ? vision_model_base_url() : options.base_url;
  std::uint64_t total = 0;
  for (const auto& f : options.files) total += f.size;

  // Bytes of the rows already finished. With the first row done and 1,000 bytes of the second
  // written, progress reports 1,107,410,952.
  std::uint64_t done_before = 0;
  for (const auto& f : options.files) {
    const fs::path target = models_dir / f.file_name;
    const fs::path marker = with_suffix(models_dir, f.file_name, ".ok");
    const fs::path part = with_suffix(models_dir, f.file_name, ".part");
    if (row_present(models_dir, f)) {
      if (progress) progress(done_before + f.size, total);
      done_before += f.size;
      continue;
    }

    std::uint64_t have = fs::file_size(part, ec);
    if (ec) have = 0;
    if (have > f.size) {
      // A file longer than the listed size cannot be a beginning of it. remove also answers false
      // when nothing was there, so only ec tells a failure.
      if (!fs::remove(part, ec) && ec) return fail(AppError::io(ec));
      have = 0;
    }
    // A partial file of full length, left by a run that ended before the rename, skips the request
    // and goes straight to the checks.
    if (have < f.size) {
      auto fetched = fetch_row(part, fmt::format("{}/{}", base, f.file_name), have, f, done_before, total, progress,
                               options.limits);
      if (!fetched) return fail(fetched.error());
      have = *fetched;
    }
    // Reached when the transfer ended without an error but with the wrong length. Deleting the
    // file makes the next run start from zero, while a failed transfer returned above and kept it.
    if (have != f.size) {
      fs::remove(part, ec);
      return fail(integrity_error());
    }
    // Hashes the whole file from disk, since its first bytes may come from an earlier run.
    auto digest = sha256_file(part);
    if (!digest) return fail(digest.error());
    if (*digest != f.sha256) {
      fs::remove(part, ec);
      return fail(integrity_error());
    }
    // Both names are in the same folder, so the rename replaces an old target in one step.
    fs::rename(part, target, ec);
    if (ec) return fail(AppError::io(ec));
    // If this fails, the verified file is in place but counts as absent, and the next run fetches
    // it again.
    auto marked = write_file_atomic(marker, f.sha256);
    if (!marked) return fail(marked.error());
    if (progress) progress(done_before + f.size, total);
    done_before += f.size;
  }
  return {};
}

}  // namespace pellix
