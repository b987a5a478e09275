/*
 * Prepares inputs for face tests: pictures painted pixel by pixel, and a folder of model files
 * with a table describing them. The StandInModels constructor copies each model first, then
 * measures and hashes the copy, so the table in options_ matches the bytes on disk.
 */
#include "support/face_fixtures.h"

#include <stdexcept>

#include "base/hash.h"
#include "base/services.h"

namespace pellix::test {

namespace fs = std::filesystem;

namespace {
// No face test may reach a real hub: the process-wide hub is a closed port.
const bool kHubClosed = [] {
  set_model_hub_url("http://127.0.0.1:1");
  return true;
}();
}  // namespace

fs::path face_model_source(const char* name) { return fs::path(PELLIX_FACE_TEST_MODELS_DIR) / name; }

Image squares_image(std::uint32_t w, std::uint32_t h, const std::vector<Square>& squares,
                    std::array<std::uint8_t, 3> background) {
  Image img(w, h, 3);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) img.row(y)[3 * x + c] = background[c];
  // Squares are painted in list order, so a later one covers an earlier one. Parts beyond the edge
  // are cut off: with w = 100, x = 90 and side = 20, columns 90 to 99 are filled.
  for (const auto& s : squares)
    for (std::uint32_t y = s.y; y < std::min(h, s.y + s.side); ++y)
      for (std::uint32_t x = s.x; x < std::min(w, s.x + s.side); ++x)
        for (int c = 0; c < 3; ++c) img.row(y)[3 * x + c] = s.colour[c];
  return img;
}

StandInModels::StandInModels(const fs::path& dir) : dir_(dir) {
  (void)kHubClosed;
  fs::create_directories(dir);
  // Paired by index with face_model_files(), so the order here must match that table.
  const char* sources[2] = {"detector.onnx", "recognizer.onnx"};
  const auto published = face_model_files();
  for (int i = 0; i < 2; ++i) {
    const fs::path target = dir / published[i].file_name;
    fs::copy_file(face_model_source(sources[i]), target, fs::copy_options::overwrite_existing);
    auto digest = sha256_file(target);
    if (!digest) throw std::runtime_error("digest");
    digests_[i] = *digest;
    files_[i] = FaceModelFile{published[i].file_name, published[i].repository, fs::file_size(target), digests_[i]};
  }
  options_.files = files_;
}

}  // namespace pellix::test
