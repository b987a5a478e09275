/*
 * Fetches the two face networks into a directory and loads them for use on the CPU. A download is
 * collected in memory, written under a temporary name, checked by size and digest, and only then
 * renamed, so a file that fails a check does not reach its final name. Loading is separate and
 * downloads nothing: the files must already be there. The overloads without options run the same
 * code with default options.
 */
#include "faces/models.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>

#include <fmt/format.h>

#include "base/hash.h"
#include "base/services.h"

namespace pellix {

namespace fs = std::filesystem;

namespace {

// load_face_models takes entry 0 as the detector and entry 1 as the recogniser, so the order
// matters. Size and digest must change together with the file they describe, or its download is
// discarded.
constexpr std::array<FaceModelFile, 2> kFiles = {{
    {kFaceDetectorFile, "face_detection_yunet", 232589,
     "8f2383e4dd3cfbb4553ea8718107fc0423210dc964f9f4280604804ed2552fa4"},
    {kFaceRecognizerFile, "face_recognition_sface", 38696353,
     "0ba9fbfa01b5270c96627c4ef784da859931e02f04419c829e83484087c34e79"},
}};

// Compares the size only; the digest is checked in fetch_file before the rename. A missing file
// sets ec and counts as absent.
bool file_present(const fs::path& dir, const FaceModelFile& f) {
  std::error_code ec;
  const auto size = fs::file_size(dir / f.file_name, ec);
  return !ec && size == f.size;
}

AppError integrity_error() {
  return AppError::message("Il modello dei volti scaricato non è integro ed è stato scartato.");
}

Result<void> write_whole(const fs::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(AppError::io(errno));
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped, and an
  // interrupted call is repeated.
  while (done < bytes.size()) {
    const ssize_t w = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return fail(AppError::io(err));
    }
    done += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close.
  if (::close(fd) != 0) return fail(AppError::io(errno));
  return {};
}

Result<void> fetch_file(const fs::path& dir, const FaceModelFile& f, const std::string& hub,
                        const DownloadLimits& limits) {
  const std::string url = fmt::format("{}/opencv/{}/resolve/main/{}", hub, f.repository, f.file_name);
  std::string body;
  bool too_long = false;
  auto on_status = [&](long) {
    body.reserve(f.size);
    return true;
  };
  auto on_piece = [&](std::string_view piece) {
    // Refusing the piece that would pass the expected size bounds the memory used, however much
    // the server sends.
    if (body.size() + piece.size() > f.size) {
      too_long = true;
      return false;
    }
    body.append(piece);
    return true;
  };
  auto end = http_stream(download_request(url, 0, limits), on_status, on_piece);
  // Tested before the stream's own result, so an oversized body is reported as an integrity error
  // whatever http_stream returns after the refusal.
  if (too_long) return fail(integrity_error());
  if (!end) {
    if (end.error().stage == HttpFailure::Request)
      return fail(AppError::message(
          fmt::format("Download del riconoscimento volti non riuscito ({}).", end.error().text)));
    return fail(AppError::io_text(end.error().text));
  }

  // The temporary file lies in the same directory, so the rename stays on one file system and
  // replaces an old file of that name in one step.
  const fs::path part = dir / (std::string(f.file_name) + ".part");
  if (auto w = write_whole(part, body); !w) return w;
  std::error_code ec;
  // Only a body that is too short can get here with the wrong size.
  if (body.size() != f.size) {
    fs::remove(part, ec);
    return fail(integrity_error());
  }
  // The digest is taken from the file, not from body, so it also covers what was written.
  auto digest = sha256_file(part);
  if (!digest) return fail(digest.error());
  if (*digest != f.sha256) {
    fs::remove(part, ec);
    return fail(integrity_error());
  }
  fs::rename(part, dir / f.file_name, ec);
  if (ec) return fail(AppError::io(ec));
  return {};
}

AppError load_error(std::string_view e) { return AppError::message(fmt::format("Modello dei volti non caricato: {}", e)); }

}  // namespace

std::span<const FaceModelFile> face_model_files() { return kFiles; }

bool face_models_present(const fs::path& models_dir) { return face_models_present(models_dir, FaceModelOptions{}); }

bool face_models_present(const fs::path& models_dir, const FaceModelOptions& options) {
  for (const auto& f : options.files)
    if (!file_present(models_dir, f)) return false;
  return true;
}

Result<void> download_face_models(const fs::path& models_dir) {
  return download_face_models(models_dir, FaceModelOptions{});
}

Result<void> download_face_models(const fs::path& models_dir, const FaceModelOptions& options) {
  std::error_code ec;
  fs::create_directories(models_dir, ec);
  if (ec) return fail(AppError::io(ec));
  const std::string hub = options.hub_url.empty() ? model_hub_url() : options.hub_url;
  for (const auto& f : options.files) {
    // Files already in place are skipped, so a call repeated after a failure fetches only what is
    // still absent.
    if (file_present(models_dir, f)) continue;
    if (auto r = fetch_file(models_dir, f, hub, options.limits); !r) return r;
  }
  return {};
}

Result<OnnxModel> load_onnx_model(const fs::path& path, const std::vector<int>& shape) {
  try {
    OnnxModel m;
    m.net = cv::dnn::readNetFromONNX(path.string());
    if (m.net.empty()) return fail(load_error("empty network"));
    m.net.setPreferableBackend(cv::dnn::DNN_BACKEND_OPENCV);
    m.net.setPreferableTarget(cv::dnn::DNN_TARGET_CPU);
    if (m.net.getUnconnectedOutLayersNames().empty()) return fail(load_error("the model has no output"));
    m.input_shape = shape;
    // One run on zeros makes a network that cannot work with this input shape fail here, at load
    // time, rather than on the first photo.
    cv::Mat zeros(static_cast<int>(shape.size()), shape.data(), CV_32F, cv::Scalar(0));
    m.net.setInput(zeros);
    std::vector<cv::Mat> outs;
    m.net.forward(outs, m.net.getUnconnectedOutLayersNames());
    return m;
  } catch (const cv::Exception& e) {
    // cv::Exception derives from std::exception, so its handler has to come first for the shorter
    // err text to be used.
    return fail(load_error(e.err));
  } catch (const std::exception& e) {
    return fail(load_error(e.what()));
  }
}

Result<FaceModels> load_face_models(const fs::path& models_dir) { return load_face_models(models_dir, FaceModelOptions{}); }

Result<FaceModels> load_face_models(const fs::path& models_dir, const FaceModelOptions& options) {
  // Both entries are indexed below, so a shorter table must be refused first.
  if (options.files.size() < 2) return fail(load_error("model table incomplete"));
  auto detector = load_onnx_model(models_dir / options.files[0].file_name, {1, 3, 640, 640});
  if (!detector) return fail(detector.error());
  auto recognizer = load_onnx_model(models_dir / options.files[1].file_name, {1, 3, 112, 112});
  if (!recognizer) return fail(recognizer.error());
  return FaceModels{std::move(*detector), std::move(*recognizer)};
}

}  // namespace pellix
