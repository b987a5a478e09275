// The two face model files: their table, the presence test, the verified
// download from the model hub and loading them into runnable networks
// (OpenCV dnn on the CPU).
//
// Files in the models folder, for a table row named N: N, the complete file;
// N.part while it is being fetched and verified. Presence is tested by size
// only.
//
// Threading: a download and the loaded models belong to the one thread that
// runs a face pass; nothing is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/dnn.hpp>

#include "base/error.h"
#include "base/http.h"

namespace pellix {

struct FaceModelFile {
  std::string_view file_name;
  std::string_view repository;  // under the hub's "opencv" organisation
  std::uint64_t size = 0;       // bytes
  std::string_view sha256;      // 64 lower-case hex characters
};

inline constexpr std::string_view kFaceDetectorFile = "face_detection_yunet_2023mar.onnx";
inline constexpr std::string_view kFaceRecognizerFile = "face_recognition_sface_2021dec.onnx";

// The detector and the recogniser, in this order.
std::span<const FaceModelFile> face_model_files();

// One loaded network with its first input fixed to a shape.
struct OnnxModel {
  cv::dnn::Net net;
  std::vector<int> input_shape;  // the shape every input must have
};

// The loaded pair; owned by one face pass.
struct FaceModels {
  OnnxModel detector;    // 1 × 3 × 640 × 640
  OnnxModel recognizer;  // 1 × 3 × 112 × 112
};

// Where the files come from and how they are checked; the defaults are the
// published files on the process's model hub (model_hub_url).
struct FaceModelOptions {
  std::span<const FaceModelFile> files = face_model_files();
  std::string hub_url;    // empty: model_hub_url()
  DownloadLimits limits;  // 20 s to connect, 60 s without data, 5 redirects
};

// True when every file exists with exactly its listed size (the detector is
// examined first); a missing or unreadable file makes it false.
bool face_models_present(const std::filesystem::path& models_dir);
bool face_models_present(const std::filesystem::path& models_dir, const FaceModelOptions& options);

// Fetches each file that is not present from HUB/opencv/REPOSITORY/resolve/
// main/FILE into FILE.part, checks size and SHA-256 and renames it into place.
// Errors (the first ends the download; files finished earlier stay):
//   Io: the folder cannot be made, the body broke off, the part file cannot
//       be written or renamed, or sha256_file fails;
//   Message "Download del riconoscimento volti non riuscito ({e})." when no
//       answer came or its status is 400 or above ({e}: the client's text);
//   Message "Il modello dei volti scaricato non è integro ed è stato
//       scartato." for a body of another length or digest (nothing stays; a
//       body longer than listed is not read past the listed size).
Result<void> download_face_models(const std::filesystem::path& models_dir);
Result<void> download_face_models(const std::filesystem::path& models_dir, const FaceModelOptions& options);

// Reads an ONNX file, fixes its first input to `shape` and runs it once on
// zeros. Any failure (also a missing file, or a model without outputs):
// Message "Modello dei volti non caricato: {e}" with OpenCV's error text.
Result<OnnxModel> load_onnx_model(const std::filesystem::path& path, const std::vector<int>& shape);

// Both models of the folder, under their published names.
Result<FaceModels> load_face_models(const std::filesystem::path& models_dir);
Result<FaceModels> load_face_models(const std::filesystem::path& models_dir, const FaceModelOptions& options);

}  // namespace pellix
