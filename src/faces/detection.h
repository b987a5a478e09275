// Face detection on one upright image with the detector network, and the
// filter that drops small faces. Pure functions of their inputs; the network
// is used by the calling thread only.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "base/error.h"
#include "faces/models.h"
#include "image/image.h"

namespace pellix {

// One face: box (top-left corner and size), five landmarks (eye on the
// image's left, eye on the right, nose tip, mouth corner left, mouth corner
// right) as x, y pairs, and the detection score, in pixels of the image.
struct FaceDetection {
  float x = 0, y = 0, w = 0, h = 0;
  std::array<float, 10> landmarks{};
  float score = 0;
};

// The detector's output names, asked in this order: class scores, objectness,
// box deltas and landmark deltas, each for the strides 8, 16 and 32.
const std::vector<cv::String>& face_detector_outputs();

// Writes the detector input: three planes of 640 × 640 floats (blue, green,
// red) holding the 8-bit values of the RGB image at its top-left, 0 in the
// margins. `out` holds 3 × 640 × 640 floats.
void fill_bgr_planes(const Image& rgb, float* out);

// The output at `index` as flat floats; empty when there is no such output or
// its element type is not 32-bit float.
std::vector<float> tensor_to_vec(const std::vector<cv::Mat>& outputs, std::size_t index);

// Decodes the twelve outputs of a run on an image scaled by s: anchors scoring
// at least 0.8, sorted by score (highest first, stable), overlaps of 0.3 or
// more suppressed, coordinates divided by s. Fewer than twelve outputs, or
// box or landmark outputs shorter than the anchors they describe:
// Message "Ricerca dei volti non riuscita: {e}".
Result<std::vector<FaceDetection>> decode_face_outputs(const std::vector<cv::Mat>& outputs, float s);

// Intersection over union (the union at least 1.1920929e-7).
float face_overlap(const FaceDetection& a, const FaceDetection& b);

// Walks candidates sorted by score and keeps each one whose overlap with every
// face kept before it is below 0.3.
std::vector<FaceDetection> suppress_overlaps(const std::vector<FaceDetection>& sorted);

// Runs the detector on the image (any channel count) and decodes the result.
// Errors: Message "Ricerca dei volti non riuscita: {e}" with OpenCV's text.
Result<std::vector<FaceDetection>> detect_faces(OnnxModel& detector, const Image& image);

// The faces whose box height is at least 40 and at least 0.04 × max(W, H),
// order kept.
std::vector<FaceDetection> keep_large_faces(std::vector<FaceDetection> detections, std::uint32_t width,
                                            std::uint32_t height);

// The float as an int, saturating at the int range; NaN gives 0.
int saturate_to_int(float v);

}  // namespace pellix
