/*
 * Checks face detection from raw network outputs to the final list of boxes. Most tests build the
 * twelve output tensors by hand, set a few anchors and compare the decoded faces with values
 * worked out from stride, column and row. Others call the overlap, height, conversion and
 * input-filling helpers directly. The last two run a real model on pictures of coloured squares,
 * which covers scaling, inference and decoding together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "faces/detection.h"
#include "support/face_fixtures.h"

namespace pellix {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Twelve outputs with n anchors per stride, every score 0.
struct HandOutputs {
  // The index is 3 × part + k: 0 to 2 hold class scores, 3 to 5 object scores, 6 to 8 boxes and 9
  // to 11 landmarks, for strides 8, 16 and 32 in that order.
  std::vector<std::vector<float>> values;
  explicit HandOutputs(std::size_t n = 100) {
    for (int part = 0; part < 4; ++part) {
      // Values per anchor: one for either score, four for a box, ten for five landmark points.
      const std::size_t per = part < 2 ? 1 : part == 2 ? 4 : 10;
      for (int k = 0; k < 3; ++k) values.emplace_back(n * per, 0.0f);
    }
  }
  // Sets anchor i of stride index k.
  void anchor(int k, std::size_t i, float cls, float obj, std::array<float, 4> box = {0.5f, 0.5f, 0, 0}) {
    // The default box puts the centre in the middle of the cell, and its zero size values decode
    // to one stride: at scale 1, anchor 2 of stride 8 gives x = 2.5 × 8 - 4 = 16 and width 8.
    values[k][i] = cls;
    values[3 + k][i] = obj;
    for (int j = 0; j < 4; ++j) values[6 + k][4 * i + j] = box[j];
  }
  std::vector<cv::Mat> mats() const {
    std::vector<cv::Mat> out;
    // cv::Mat only wraps the pointer it is given, so without clone() the matrices would dangle
    // once this object is gone, as with HandOutputs().mats() in a test below. The const_cast is
    // needed because the constructor takes a non-const pointer.
    for (const auto& v : values) out.push_back(cv::Mat(1, static_cast<int>(v.size()), CV_32F, const_cast<float*>(v.data())).clone());
    return out;
  }
};

TEST(FaceDecoding, ScoresAtTheThreshold) {
  struct Case {
    // The score is the square root of class times object score, and 0.8 itself still passes: 0.8 ×
    // 0.79 = 0.632 gives 0.795 and is dropped. NaN must not slip through the comparison.
    float cls, obj;
    bool kept;
  } cases[] = {
      {1.2f, 0.7f, true},    // class clamped to 1: √0.7 ≈ 0.837
      {0.8f, 0.79f, false},  // ≈ 0.795
      {1.0f, 0.64f, true},   // exactly 0.8
      {kNaN, 1.0f, false},
      {1.0f, kNaN, false},
      {-1.0f, 1.0f, false},
  };
  for (const auto& c : cases) {
    HandOutputs h;
    h.anchor(0, 3, c.cls, c.obj);
    auto faces = decode_face_outputs(h.mats(), 1.0f);
    ASSERT_TRUE(faces.has_value());
    EXPECT_EQ(faces->size(), c.kept ? 1u : 0u) << c.cls << " " << c.obj;
    if (c.kept && !faces->empty()) {
      EXPECT_TRUE((*faces)[0].score >= 0.8f && (*faces)[0].score <= 1.0f);
    }
  }
}

TEST(FaceDecoding, GeometryOrderAndScale) {
  // 6400 anchors are the full 80x80 grid of stride 8 on a 640x640 input, so anchor 81 = 80 + 1 has
  // a valid row and column.
  HandOutputs h(6400);
  // stride 8, anchor 81: column 1, row 1.
  h.anchor(0, 81, 0.81f, 1.0f, {0.5f, 0.25f, 0.0f, 0.0f});
  // Output 9 holds the landmarks of stride 8, and anchor 81 starts at 81 × 10 = 810.
  for (int j = 0; j < 10; ++j) h.values[9][810 + j] = 0.1f * static_cast<float>(j);
  // stride 32, anchor 21: column 1, row 1 of 20; higher score, far away box.
  h.anchor(2, 21 + 5, 1.0f, 1.0f);
  auto faces = decode_face_outputs(h.mats(), 0.5f);
  ASSERT_TRUE(faces.has_value());
  ASSERT_EQ(faces->size(), 2u);
  EXPECT_FLOAT_EQ((*faces)[0].score, 1.0f);  // highest first
  const auto& f = (*faces)[1];
  // Dividing by the scale returns from network input to source pixels: (12 - 4) / 0.5 = 16.
  EXPECT_FLOAT_EQ(f.x, (1.5f * 8 - 4) / 0.5f);
  EXPECT_FLOAT_EQ(f.y, (1.25f * 8 - 4) / 0.5f);
  EXPECT_FLOAT_EQ(f.w, 16.0f);
  EXPECT_FLOAT_EQ(f.h, 16.0f);
  EXPECT_FLOAT_EQ(f.score, std::sqrt(0.81f));  // not divided
  for (int j = 0; j < 5; ++j) {
    // Landmarks are offsets from the cell's corner, in strides: for j = 1, x is (1 + 0.2) × 8 /
    // 0.5 = 19.2.
    EXPECT_FLOAT_EQ(f.landmarks[2 * j], (1 + 0.1f * static_cast<float>(2 * j)) * 8 / 0.5f);
    EXPECT_FLOAT_EQ(f.landmarks[2 * j + 1], (1 + 0.1f * static_cast<float>(2 * j + 1)) * 8 / 0.5f);
  }
}

TEST(FaceDecoding, EqualScoresKeepCandidateOrder) {
  HandOutputs h(6400);
  // The anchors are set in reverse of the expected order, so the result shows the decoder's own
  // order: stride first, then anchor. None of the boxes overlap, so suppression removes nothing.
  h.anchor(1, 500, 1.0f, 1.0f);
  h.anchor(0, 10, 1.0f, 1.0f);
  h.anchor(0, 2, 1.0f, 1.0f);
  auto faces = decode_face_outputs(h.mats(), 1.0f);
  ASSERT_TRUE(faces.has_value());
  ASSERT_EQ(faces->size(), 3u);
  EXPECT_FLOAT_EQ((*faces)[0].x, 2.5f * 8 - 4);   // stride 8, anchor 2
  EXPECT_FLOAT_EQ((*faces)[1].x, 10.5f * 8 - 4);  // stride 8, anchor 10
  EXPECT_FLOAT_EQ((*faces)[2].w, 16.0f);          // stride 16 last
}

TEST(FaceDecoding, BrokenOutputsAreErrorsOrEmpty) {
  // Only the start of the message is fixed; the detail after it may vary.
  const std::string prefix = "Ricerca dei volti non riuscita: ";
  {
    auto mats = HandOutputs().mats();
    mats.pop_back();
    auto r = decode_face_outputs(mats, 1.0f);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
  }
  {
    HandOutputs h;
    h.anchor(1, 0, 1.0f, 1.0f);
    h.values[9 + 1].resize(10 * 100 - 1);  // landmark output one value short
    auto r = decode_face_outputs(h.mats(), 1.0f);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().text.starts_with(prefix)) << r.error().text;
  }
  {
    // An output of another element type counts as empty: its stride gives nothing.
    HandOutputs h;
    h.anchor(0, 0, 1.0f, 1.0f);
    h.anchor(2, 0, 1.0f, 1.0f);
    auto mats = h.mats();
    // The class scores of stride 8 become doubles, so its face disappears, and the survivor's
    // width of 32 shows that it came from stride 32.
    mats[0].convertTo(mats[0], CV_64F);
    EXPECT_TRUE(tensor_to_vec(mats, 0).empty());
    // Index 12 is one past the last output and must also give an empty vector, not an out-of-range
    // read.
    EXPECT_TRUE(tensor_to_vec(mats, 12).empty());
    auto r = decode_face_outputs(mats, 1.0f);
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u);
    EXPECT_FLOAT_EQ((*r)[0].w, 32.0f);
  }
}

TEST(FaceDecoding, SuppressionAtThreeTenths) {
  auto box = [](float x, float y, float w, float h, float score) {
    FaceDetection d;
    d.x = x, d.y = y, d.w = w, d.h = h, d.score = score;
    return d;
  };
  struct Case {
    // The narrow box lies inside the 10x10 one, so the union is 100: width 3 overlaps by 30 / 100
    // = 0.3 and is removed, width 2.9 by 0.29 and stays. The limit itself therefore counts as
    // overlapping.
    float inner_width;
    std::size_t kept;
  } cases[] = {{3.0f, 1}, {2.9f, 2}};
  for (const auto& c : cases) {
    const auto a = box(0, 0, 10, 10, 0.95f);
    const auto b = box(0, 0, c.inner_width, 10, 0.9f);
    auto kept = suppress_overlaps({a, b});
    ASSERT_EQ(kept.size(), c.kept) << c.inner_width;
    EXPECT_FLOAT_EQ(kept[0].score, 0.95f);
  }
  EXPECT_FLOAT_EQ(face_overlap(box(0, 0, 0, 0, 1), box(0, 0, 0, 0, 1)), 0.0f);  // no division by zero
}

TEST(FaceDecoding, KeepLargeFacesTestsOnlyTheHeight) {
  auto face = [](float w, float h) {
    FaceDetection d;
    d.w = w, d.h = h;
    return d;
  };
  struct Case {
    // The minimum height depends on the picture: 160 passes at 4000x3000 and 40 at 640x480, while
    // a tenth less fails. A width of 10 does not matter, and a NaN height is dropped.
    std::uint32_t W, H;
    float w, h;
    bool kept;
  } cases[] = {
      {4000, 3000, 200, 159.9f, false}, {4000, 3000, 10, 160, true}, {640, 480, 100, 39.9f, false},
      {640, 480, 100, 40, true},        {800, 600, 30, 45, true},    {800, 600, 30, kNaN, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keep_large_faces({face(c.w, c.h)}, c.W, c.H).size(), c.kept ? 1u : 0u) << c.W << " " << c.h;
  // The middle face is too low; the other two must keep their input order, although the last is
  // taller.
  auto order = keep_large_faces({face(1, 50), face(1, 10), face(2, 60)}, 100, 100);
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[1].w, 2);
}

TEST(FaceDecoding, SaturatingConversions) {
  // A plain cast of NaN or an out-of-range float to int is undefined in C++, so these inputs need
  // defined results. Values in range lose their fraction towards zero, hence -2 for -2.7.
  EXPECT_EQ(saturate_to_int(kNaN), 0);
  EXPECT_EQ(saturate_to_int(std::numeric_limits<float>::infinity()), INT32_MAX);
  EXPECT_EQ(saturate_to_int(-std::numeric_limits<float>::infinity()), INT32_MIN);
  EXPECT_EQ(saturate_to_int(-2.7f), -2);
  EXPECT_EQ(saturate_to_int(3e9f), INT32_MAX);
}

TEST(FaceDecoding, BgrPlanesWithZeroMargins) {
  Image img(2, 1, 3);
  img.pixels = {10, 20, 30, 40, 50, 60};
  // The buffer starts at -1, so a zero in a margin proves that the function wrote it.
  std::vector<float> planes(3 * 640 * 640, -1.0f);
  fill_bgr_planes(img, planes.data());
  const std::size_t plane = 640 * 640;
  EXPECT_EQ(planes[0], 30);  // blue first
  EXPECT_EQ(planes[plane], 20);
  EXPECT_EQ(planes[2 * plane], 10);
  EXPECT_EQ(planes[1], 60);
  EXPECT_EQ(planes[2], 0);    // right margin
  EXPECT_EQ(planes[640], 0);  // bottom margin
}

class StandInDetector : public ::testing::Test {
 protected:
  // Runs before each test of the fixture; a failed ASSERT here makes gtest skip the test body, so
  // no test uses an unloaded model.
  void SetUp() override {
    auto m = load_onnx_model(test::face_model_source("detector.onnx"), {1, 3, 640, 640});
    ASSERT_TRUE(m.has_value()) << m.error().text;
    model = std::move(*m);
  }
  OnnxModel model;
};

TEST_F(StandInDetector, BlueSquareFoundInPlaceRedSquareNot) {
  struct Case {
    std::uint32_t w, h;
    test::Square square;
    bool found;
  } cases[] = {
      {1280, 960, {400, 300, 200, {0, 0, 255}}, true},  // s = 0.5
      {320, 200, {100, 60, 60, {0, 0, 255}}, true},     // s = 2, enlarged
      {4000, 3000, {1800, 1200, 300, {0, 0, 255}}, true},  // block-averaged first
      {1280, 960, {400, 300, 200, {255, 0, 0}}, false},
      {1280, 960, {400, 300, 0, {0, 0, 255}}, false},  // background only
  };
  for (const auto& c : cases) {
    auto faces = detect_faces(model, test::squares_image(c.w, c.h, {c.square}));
    ASSERT_TRUE(faces.has_value()) << faces.error().text;
    EXPECT_EQ(!faces->empty(), c.found) << c.w;
    const float s = 640.0f / static_cast<float>(std::max(c.w, c.h));
    // The slack is 16 input pixels converted to source pixels: 32 for the 1280 wide picture, 100
    // for the 4000 wide one.
    const float slack = 16 / s;  // half a coarse cell
    // Centres are compared, not box edges, because a decoded box need not match the square's size.
    // A case without faces passes through here unchecked.
    for (const auto& f : *faces) {
      const float cx = f.x + f.w / 2, cy = f.y + f.h / 2;
      EXPECT_GE(cx, static_cast<float>(c.square.x) - slack);
      EXPECT_LE(cx, static_cast<float>(c.square.x + c.square.side) + slack);
      EXPECT_GE(cy, static_cast<float>(c.square.y) - slack);
      EXPECT_LE(cy, static_cast<float>(c.square.y + c.square.side) + slack);
      EXPECT_FLOAT_EQ(f.score, 1.0f);
    }
  }
}

TEST_F(StandInDetector, BottomMarginIsEmpty) {
  // A blue band at the very bottom of a 4:3 picture ends at input row 480;
  // nothing may be found below it.
  auto faces = detect_faces(model, test::squares_image(1280, 960, {{0, 900, 60}}));
  ASSERT_TRUE(faces.has_value());
  ASSERT_FALSE(faces->empty());
  // At scale 0.5 the picture ends at y = 960, and 32 more source pixels allow for half a coarse
  // cell.
  for (const auto& f : *faces) EXPECT_LE(f.y + f.h / 2, 960.0f + 32.0f);
}

}  // namespace
}  // namespace pellix
