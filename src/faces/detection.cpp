/*
 * Finds faces by shrinking or enlarging the image until its longer side is 640, running the
 * network once and decoding its twelve outputs. The resized image sits at the top-left of the
 * input without an offset, so decode_face_outputs gets back to photo pixels by dividing by the one
 * scale s. Candidates from the three strides are pooled and sorted before suppress_overlaps, which
 * depends on that order. keep_large_faces is a separate step for the caller, working on photo
 * pixels.
 */
#include "faces/detection.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace pellix {

namespace {

constexpr int kSide = 640;
constexpr float kScoreFloor = 0.8f;
constexpr float kOverlapLimit = 0.3f;
constexpr float kEpsilon = 1.1920929e-7f;

AppError detection_error(std::string_view e) {
  return AppError::message(fmt::format("Ricerca dei volti non riuscita: {}", e));
}

// A key that orders floats by the IEEE total order.
std::int32_t total_order_key(float v) {
  // Negative floats grow as integers while their value falls, so their lower 31 bits are flipped:
  // −1.0 becomes 0xC07FFFFF and −2.0 becomes 0xBFFFFFFF, which is smaller as a signed number.
  // Unlike a plain float comparison, this stays a valid sort order even with NaN.
  auto bits = std::bit_cast<std::int32_t>(v);
  return bits < 0 ? bits ^ INT32_MAX : bits;
}

// Averages k × k blocks of an RGB image (partial blocks at the right and
// bottom over the pixels they have): a cheap first reduction before the
// triangle filter for large photos.
Image box_shrink(const Image& src, std::uint32_t k) {
  // Rounded up so that leftover pixels get a block: 1000 columns with k = 3 give 334 blocks, the
  // last one a single pixel wide.
  const std::uint32_t w = (src.width + k - 1) / k, h = (src.height + k - 1) / k;
  Image out(w, h, 3);
  std::vector<std::uint32_t> sums(static_cast<std::size_t>(w) * 3);
  for (std::uint32_t oy = 0; oy < h; ++oy) {
    std::fill(sums.begin(), sums.end(), 0u);
    const std::uint32_t y0 = oy * k, y1 = std::min(src.height, y0 + k);
    for (std::uint32_t y = y0; y < y1; ++y) {
      const std::uint8_t* p = src.row(y);
      for (std::uint32_t ox = 0; ox < w; ++ox) {
        const std::uint32_t n = std::min(k, src.width - ox * k);
        std::uint32_t r = 0, g = 0, b = 0;
        for (std::uint32_t i = 0; i < n; ++i, p += 3) {
          r += p[0];
          g += p[1];
          b += p[2];
        }
        std::uint32_t* s = &sums[static_cast<std::size_t>(ox) * 3];
        s[0] += r;
        s[1] += g;
        s[2] += b;
      }
    }
    std::uint8_t* dst = out.row(oy);
    for (std::uint32_t ox = 0; ox < w; ++ox) {
      const std::uint32_t n = (y1 - y0) * (std::min(src.width, ox * k + k) - ox * k);
      // Adding n / 2 rounds to nearest: a sum of 10 over 4 pixels gives 12 / 4 = 3.
      for (int c = 0; c < 3; ++c) dst[3 * ox + c] = static_cast<std::uint8_t>((sums[3 * ox + c] + n / 2) / n);
    }
  }
  return out;
}

}  // namespace

float face_overlap(const FaceDetection& a, const FaceDetection& b) {
  // Each extent is floored at 0 before multiplying, or boxes apart on both axes would get a
  // positive area from two negative extents. Two 10 × 10 boxes shifted by 5 along one axis share
  // 50 of 150, an overlap of 0.33.
  const float iw = std::max(0.0f, std::min(a.x + a.w, b.x + b.w) - std::max(a.x, b.x));
  const float ih = std::max(0.0f, std::min(a.y + a.h, b.y + b.h) - std::max(a.y, b.y));
  const float inter = iw * ih;
  const float uni = a.w * a.h + b.w * b.h - inter;
  return inter / std::max(uni, kEpsilon);
}

std::vector<FaceDetection> suppress_overlaps(const std::vector<FaceDetection>& sorted) {
  std::vector<FaceDetection> kept;
  for (const auto& c : sorted) {
    bool drop = false;
    // Only kept faces are compared, so a dropped candidate cannot suppress a later one.
    for (const auto& k : kept) {
      if (face_overlap(c, k) >= kOverlapLimit) {
        drop = true;
        break;
      }
    }
    if (!drop) kept.push_back(c);
  }
  return kept;
}

// The range tests come before the cast because converting an out-of-range float to int is
// undefined. The cast itself truncates towards zero.
int saturate_to_int(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483520.0f) return INT_MAX;  // the largest float below 2^31
  if (v <= -2147483648.0f) return INT_MIN;
  return static_cast<int>(v);
}

const std::vector<cv::String>& face_detector_outputs() {
  // decode_face_outputs finds outputs by position (k, 3 + k, 6 + k, 9 + k), so this order must not
  // change without it.
  static const std::vector<cv::String> names = {"cls_8",   "cls_16",  "cls_32",  "obj_8",
                                                "obj_16",  "obj_32",  "bbox_8",  "bbox_16",
                                                "bbox_32", "kps_8",   "kps_16",  "kps_32"};
  return names;
}

void fill_bgr_planes(const Image& rgb, float* out) {
  const std::size_t plane = static_cast<std::size_t>(kSide) * kSide;
  std::fill(out, out + 3 * plane, 0.0f);
  const std::uint32_t w = std::min<std::uint32_t>(rgb.width, kSide);
  const std::uint32_t h = std::min<std::uint32_t>(rgb.height, kSide);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = rgb.row(y);
    float* b = out + static_cast<std::size_t>(y) * kSide;
    float* g = b + plane;
    float* r = g + plane;
    for (std::uint32_t x = 0; x < w; ++x) {
      r[x] = row[3 * x];
      g[x] = row[3 * x + 1];
      b[x] = row[3 * x + 2];
    }
  }
}

std::vector<float> tensor_to_vec(const std::vector<cv::Mat>& outputs, std::size_t index) {
  if (index >= outputs.size()) return {};
  const cv::Mat& m = outputs[index];
  if (m.depth() != CV_32F || m.empty()) return {};
  // Reading through one pointer needs contiguous memory, so a matrix with gaps between rows is
  // cloned first.
  const cv::Mat flat = m.isContinuous() ? m : m.clone();
  const auto* p = flat.ptr<float>();
  return std::vector<float>(p, p + flat.total() * flat.channels());
}

Result<std::vector<FaceDetection>> decode_face_outputs(const std::vector<cv::Mat>& outputs, float s) {
  if (outputs.size() < 12) return fail(detection_error(fmt::format("the detector gave {} outputs, not 12", outputs.size())));
  std::vector<FaceDetection> candidates;
  for (std::size_t k = 0; k < 3; ++k) {
    const int stride = 8 << k;
    // 80, 40 and 20 columns for the strides 8, 16 and 32.
    const std::size_t cols = static_cast<std::size_t>(kSide / stride);
    const auto cls = tensor_to_vec(outputs, k);
    const auto obj = tensor_to_vec(outputs, 3 + k);
    const auto box = tensor_to_vec(outputs, 6 + k);
    const auto kps = tensor_to_vec(outputs, 9 + k);
    const std::size_t n = std::min(cls.size(), obj.size());
    // A stride whose class or objectness output is missing or not float adds no candidates and is
    // no error.
    if (n == 0) continue;
    if (box.size() < 4 * n || kps.size() < 10 * n)
      return fail(detection_error(fmt::format("short box or landmark output for stride {}", stride)));
    const float fs = static_cast<float>(stride);
    for (std::size_t i = 0; i < n; ++i) {
      // The geometric mean of both scores: 0.9 and 0.8 give 0.849 and pass, 0.9 and 0.7 give 0.794
      // and do not. Clamping keeps the product from going negative under the root.
      const float score = std::sqrt(std::clamp(cls[i], 0.0f, 1.0f) * std::clamp(obj[i], 0.0f, 1.0f));
      if (!(score >= kScoreFloor)) continue;  // NaN is skipped too
      // Anchors run row by row. At stride 8, i = 85 is column 5, row 1; with all box deltas 0 the
      // box is 8 × 8 around (40, 8), so its corner is (36, 4).
      const float col = static_cast<float>(i % cols);
      const float row = static_cast<float>(i / cols);
      FaceDetection d;
      d.w = std::exp(box[4 * i + 2]) * fs;
      d.h = std::exp(box[4 * i + 3]) * fs;
      d.x = (col + box[4 * i]) * fs - d.w / 2;
      d.y = (row + box[4 * i + 1]) * fs - d.h / 2;
      for (std::size_t j = 0; j < 5; ++j) {
        d.landmarks[2 * j] = (col + kps[10 * i + 2 * j]) * fs;
        d.landmarks[2 * j + 1] = (row + kps[10 * i + 2 * j + 1]) * fs;
      }
      d.score = score;
      candidates.push_back(d);
    }
  }
  std::stable_sort(candidates.begin(), candidates.end(), [](const FaceDetection& a, const FaceDetection& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  std::vector<FaceDetection> kept = suppress_overlaps(candidates);
  for (auto& d : kept) {
    d.x /= s;
    d.y /= s;
    d.w /= s;
    d.h /= s;
    for (auto& v : d.landmarks) v /= s;
  }
  return kept;
}

Result<std::vector<FaceDetection>> detect_faces(OnnxModel& detector, const Image& image) {
  if (image.empty()) return fail(detection_error("empty image"));
  const float s = static_cast<float>(kSide) / static_cast<float>(std::max(image.width, image.height));
  auto side = [&](std::uint32_t v) {
    // A very thin image could round to 0 pixels: 10000 × 5 has s = 0.064 and a height of 0.32,
    // which the clamp raises to 1.
    const float scaled = std::round(static_cast<float>(v) * s);
    return static_cast<std::uint32_t>(std::clamp(scaled, 1.0f, static_cast<float>(kSide)));
  };
  // source holds the converted copy that rgb refers to; an image already in RGB is used without
  // copying.
  const Image source = image.channels == 3 ? Image() : to_rgb(image);
  const Image& rgb = image.channels == 3 ? image : source;
  const std::uint32_t rw = side(image.width), rh = side(image.height);
  // Photos many times the input size are first averaged in blocks, keeping
  // at least twice the input size for the triangle filter.
  const std::uint32_t k = std::min(image.width / std::max(rw, 1u), image.height / std::max(rh, 1u)) / 2;
  // For 6000 × 4000 the target is 640 × 427 and k = 9 / 2 = 4, so the triangle filter starts from
  // 1500 × 1000.
  const Image resized = k >= 2 ? resize_triangle(box_shrink(rgb, k), rw, rh) : resize_triangle(rgb, rw, rh);

  const int shape[] = {1, 3, kSide, kSide};
  cv::Mat input(4, shape, CV_32F);
  fill_bgr_planes(resized, input.ptr<float>());
  std::vector<cv::Mat> outputs;
  try {
    detector.net.setInput(input);
    detector.net.forward(outputs, face_detector_outputs());
  } catch (const cv::Exception& e) {
    return fail(detection_error(e.err));
  }
  return decode_face_outputs(outputs, s);
}

std::vector<FaceDetection> keep_large_faces(std::vector<FaceDetection> detections, std::uint32_t width,
                                            std::uint32_t height) {
  const float limit = 0.04f * static_cast<float>(std::max(width, height));
  // The relative limit takes over above a longer side of 1000: at 4000 it is 160. The negated test
  // also drops a NaN height.
  std::erase_if(detections, [&](const FaceDetection& d) { return !(d.h >= 40.0f && d.h >= limit); });
  return detections;
}

}  // namespace pellix
