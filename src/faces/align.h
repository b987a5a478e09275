// Five-point alignment of a face to the 112 × 112 template, its embedding by
// the recogniser network, the embedding's byte form and the 160 × 160 face
// picture. All images are 8-bit RGB. Pure functions except save_face_crop,
// which writes one file.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "faces/detection.h"
#include "faces/models.h"
#include "image/image.h"

namespace pellix {

// Maps a photo point (x, y) to the aligned face: u = a·x − b·y + tx,
// v = b·x + a·y + ty.
struct FaceTransform {
  float a = 1, b = 0, tx = 0, ty = 0;
};

// The recogniser's output divided by its length; faces compare by dot product.
using FaceEmbedding = std::vector<float>;

// The least-squares similarity transform carrying the five landmarks onto the
// template points.
FaceTransform fit_face_transform(const FaceDetection& detection);

// One RGB pixel at (x, y), bilinear between the four neighbours; pixels
// outside the image are black. Values round half away from zero.
std::array<std::uint8_t, 3> sample_bilinear(const Image& rgb, float x, float y);

// The width × height aligned face: each output pixel (u, v) samples the photo
// at the transform's inverse.
Image warp_face_crop(std::uint32_t width, std::uint32_t height, const FaceTransform& transform, const Image& rgb);

// Writes the recogniser input from a 112 × 112 face: planes red, green, blue
// of 8-bit values as floats. `out` holds 3 × 112 × 112 floats.
void fill_rgb_planes(const Image& face, float* out);

// The embedding of the face the transform aligns. Errors: Message
// "Riconoscimento del volto non riuscito: {e}" with OpenCV's text. An output
// that is not 32-bit float gives an empty embedding.
Result<FaceEmbedding> embed_face(OnnxModel& recognizer, const FaceTransform& transform, const Image& rgb);

// Writes the 160 × 160 JPEG (quality 75) of the square of 1.5 × the box's
// larger side around the box centre, cut back at the image edges. Errors:
// Image with the encoder's or the writer's text.
Result<void> save_face_crop(const Image& rgb, const FaceDetection& detection, const std::filesystem::path& path);

// The little-endian float32 values of a BLOB; 1 to 3 trailing bytes ignored.
std::vector<float> embedding_from_blob(std::string_view bytes);
// The BLOB form: 4 little-endian bytes per value.
std::string embedding_to_blob(const FaceEmbedding& embedding);

}  // namespace pellix
