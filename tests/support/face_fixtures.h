// Shared pieces of the face tests and benchmark: the generated stand-in
// models, pictures with coloured squares, and a models folder holding the
// stand-ins under the published names with a table of their real sizes and
// digests. Linking this file points the process's model hub at a closed
// loopback port, so no face test can reach a real hub.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "faces/models.h"
#include "image/image.h"

namespace pellix::test {

std::filesystem::path face_model_source(const char* name);

// A w × h picture of one colour with a filled square of another.
struct Square {
  std::uint32_t x = 0, y = 0, side = 0;
  std::array<std::uint8_t, 3> colour{0, 0, 255};
};
Image squares_image(std::uint32_t w, std::uint32_t h, const std::vector<Square>& squares,
                    std::array<std::uint8_t, 3> background = {90, 90, 90});

// The stand-ins copied into a folder under the published names.
class StandInModels {
 public:
  explicit StandInModels(const std::filesystem::path& dir);
  const FaceModelOptions& options() const { return options_; }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
  std::array<std::string, 2> digests_;
  std::array<FaceModelFile, 2> files_;
  FaceModelOptions options_;
};

}  // namespace pellix::test
