// The vision model files: their table, the models folder, the presence test
// and the resumable, verified download from the model hub.
//
// Files in the models folder, for a table row named N:
//   N        the complete, verified file;
//   N.ok     its marker, holding the expected digest (64 hex characters, no
//            line end); written last, so a file counts as present only once
//            it is complete and verified;
//   N.part   a download in progress: the first bytes of N.
//
// Threading: the download runs on one job thread at a time; the presence test
// may run on any thread meanwhile and never sees a half-written file as
// present. Nothing else is shared.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http.h"
#include "base/services.h"

namespace pellix {

struct VisionModelFile {
  std::string_view file_name;
  std::uint64_t size = 0;       // bytes
  std::string_view sha256;      // expected digest, 64 lower-case hex characters
};

// The language model and its vision projector, in download order.
std::span<const VisionModelFile> vision_model_files();

// The sum of the two sizes: the progress total of a download.
inline constexpr std::uint64_t kVisionModelsTotalBytes = 1552463168;

// The file names the vision server is started with.
inline constexpr std::string_view kVisionLanguageModelFile = "Qwen3VL-2B-Instruct-Q4_K_M.gguf";
inline constexpr std::string_view kVisionProjectorFile = "mmproj-Qwen3VL-2B-Instruct-Q8_0.gguf";

// "models" in the folder of the library database; "models" in the current
// folder when the path has no (or an empty) parent.
std::filesystem::path vision_models_dir(const std::filesystem::path& library_db);

// True when every row's file exists with exactly its size and its marker is a
// regular file (its content is not read). Unreadable metadata counts as absent.
bool vision_models_present(const std::filesystem::path& models_dir);
bool vision_models_present(const std::filesystem::path& models_dir, std::span<const VisionModelFile> files);

// The download source: PELLIX_MODEL_BASE_URL when set (valid UTF-8), used
// unchanged; else the model hub's address (model_hub_url) followed by
// "/Qwen/Qwen3-VL-2B-Instruct-GGUF/resolve/main". A file's address is the
// base, "/" and its name.
std::string vision_model_base_url();

struct VisionDownloadOptions {
  std::span<const VisionModelFile> files = vision_model_files();
  std::string base_url;  // empty: vision_model_base_url()
  DownloadLimits limits;  // 20 s to connect, 60 s without data, 5 redirects
};

// Fetches every row that is not present into N.part (resuming a partial file
// with a Range request; appending only when the final answer is 206),
// verifies size and SHA-256, moves it to N and writes the marker.
// progress(done, total) is called after every chunk of up to 1 MiB written
// and when a row is finished: done counts the earlier rows in full plus the
// current row's bytes; total is the sum of the table's sizes.
// Errors (the first ends the download; rows finished earlier stay present):
//   Io: the folder cannot be made, a partial file cannot be deleted, opened
//       or written, the move or the marker write fails;
//   Message "Download non riuscito ({}). Controlla la connessione e riprova:
//       riprende da dove si era fermato." when no answer came or its status
//       is 400 or above (the partial file is kept);
//   Message "Download interrotto ({}). Riprova: riprende da dove si era
//       fermato." when the body broke off (what arrived is kept);
//   the error of sha256_file;
//   Message "Il file scaricato non è integro ed è stato scartato. Riprova il
//       download." for a wrong size or digest (the partial file is deleted).
Result<void> download_vision_models(const std::filesystem::path& models_dir, const JobProgress& progress);
Result<void> download_vision_models(const std::filesystem::path& models_dir, const JobProgress& progress,
                                    const VisionDownloadOptions& options);

}  // namespace pellix
