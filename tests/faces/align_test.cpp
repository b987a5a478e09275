/*
 * Checks the way from detected landmarks to a stored face: fitting a transform, warping the
 * 112x112 crop, sampling pixels, computing the embedding and saving the face picture. The geometry
 * tests use small synthetic images whose expected bytes can be worked out by hand. The embedding
 * test compares a model's output with values stored in a file, read through the same blob decoder
 * that an earlier test checks. The rest covers the box text and boxes or paths that cannot be used
 * normally.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/util.h"
#include "faces/align.h"
#include "support/face_fixtures.h"
#include "faces/scan.h"
#include "support/scratch_dir.h"
#include "thumbs/thumbs.h"

namespace pellix {
namespace {

// Five landmarks as x, y pairs, in crop coordinates. They are the fit's target, so a face already
// at these positions needs no movement.
constexpr float kTemplate[10] = {38.2946f, 51.6963f, 73.5318f, 51.5014f, 56.0252f,
                                 71.7366f, 41.5493f, 92.3655f, 70.7299f, 92.2041f};

// The parameter is a reference to an array of exactly ten floats, so passing a shorter array does
// not compile. Box and score keep their defaults.
FaceDetection with_landmarks(const float (&pts)[10]) {
  FaceDetection d;
  for (int i = 0; i < 10; ++i) d.landmarks[i] = pts[i];
  return d;
}

TEST(FaceAlignment, TemplateLandmarksGiveTheIdentity) {
  const auto t = fit_face_transform(with_landmarks(kTemplate));
  EXPECT_NEAR(t.a, 1.0f, 1e-5);
  EXPECT_NEAR(t.b, 0.0f, 1e-5);
  // The shift gets a looser tolerance because an error in a or b is multiplied by coordinates of
  // up to about 92 before it reaches tx and ty.
  EXPECT_NEAR(t.tx, 0.0f, 1e-3);
  EXPECT_NEAR(t.ty, 0.0f, 1e-3);
  Image img(200, 150, 3);
  // Neighbouring pixels differ under this pattern, by 21 modulo 251 along a row, so a crop shifted
  // by one pixel would not compare equal.
  for (std::size_t i = 0; i < img.pixels.size(); ++i) img.pixels[i] = static_cast<std::uint8_t>(i * 7 % 251);
  const auto face = warp_face_crop(112, 112, FaceTransform{1, 0, 0, 0}, img);
  // The steps sample rows 0, 37, 74 and 111, so the crop's last row is included.
  for (std::uint32_t y = 0; y < 112; y += 37)
    for (std::uint32_t x = 0; x < 112; x += 29)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(face.row(y)[3 * x + c], img.row(y)[3 * x + c]);
}

TEST(FaceAlignment, RotatedFaceComesOutUpright) {
  // The template turned by 90 degrees about the origin and moved into view:
  // (x, y) -> (200 - y, x).
  float turned[10];
  for (int i = 0; i < 5; ++i) {
    // The first point (38.2946, 51.6963) becomes (148.3037, 38.2946).
    turned[2 * i] = 200 - kTemplate[2 * i + 1];
    turned[2 * i + 1] = kTemplate[2 * i];
  }
  const auto t = fit_face_transform(with_landmarks(turned));
  EXPECT_NEAR(t.a, 0.0f, 1e-5);
  // Only the size of b is checked here; the loop below settles its sign. With b = -1, tx = 0 and
  // ty = 200 the first turned point maps to u = 38.2946 and v = 200 - 148.3037 = 51.6963, its
  // template position.
  EXPECT_NEAR(std::abs(t.b), 1.0f, 1e-5);
  for (int i = 0; i < 5; ++i) {
    const float u = t.a * turned[2 * i] - t.b * turned[2 * i + 1] + t.tx;
    const float v = t.b * turned[2 * i] + t.a * turned[2 * i + 1] + t.ty;
    EXPECT_NEAR(u, kTemplate[2 * i], 1e-3);
    EXPECT_NEAR(v, kTemplate[2 * i + 1], 1e-3);
  }
}

TEST(FaceAlignment, DegenerateLandmarksTakeTheTopLeftColour) {
  float same[10];
  // Five identical points have no extent, so neither scale nor rotation can be derived from them.
  // The fit must return zeros instead of dividing by a zero spread.
  for (float& v : same) v = 30;
  const auto t = fit_face_transform(with_landmarks(same));
  EXPECT_EQ(t.a, 0.0f);
  EXPECT_EQ(t.b, 0.0f);
  // The square starts at (1, 1), so a sample taken there instead of at the corner would show 200,
  // not 7.
  auto img = test::squares_image(50, 50, {{1, 1, 40, {200, 10, 10}}}, {7, 8, 9});
  const auto face = warp_face_crop(112, 112, t, img);
  // Byte 300 is red of column 100, and byte 16 in the next check is green of column 5.
  EXPECT_EQ(face.row(100)[300], 7);
  EXPECT_EQ(face.row(5)[16], 8);
}

TEST(FaceAlignment, BilinearSampling) {
  Image img(30, 30, 3);
  // Just three bytes are set, two reds side by side and one green in the last column; the cases
  // rely on the others being zero.
  img.row(20)[3 * 10] = 100;
  img.row(20)[3 * 11] = 201;
  img.row(5)[3 * 29 + 1] = 255;
  struct Case {
    float x, y;
    int channel;
    int expected;
  } cases[] = {
      {10.5f, 20.0f, 0, 151},  // 150.5 rounds away from zero
      {10.0f, 20.0f, 0, 100},
      {10.0f, 20.5f, 0, 50},   // the row below is black
      {29.5f, 5.0f, 1, 128},   // beyond the right edge is black: 127.5
      {-0.5f, -0.5f, 0, 0},
      {std::numeric_limits<float>::quiet_NaN(), 3.0f, 0, 0},
      {1e30f, 1e30f, 0, 0},
  };
  // NaN and 1e30 have no pixel index, and converting them to an integer is undefined in C++, so
  // the sampler has to settle on black before it indexes.
  for (const auto& c : cases) EXPECT_EQ(sample_bilinear(img, c.x, c.y)[c.channel], c.expected) << c.x << "," << c.y;
}

TEST(FaceAlignment, BorderOfTheImageIsBlack) {
  auto img = test::squares_image(60, 60, {}, {200, 200, 200});
  const auto face = warp_face_crop(112, 112, FaceTransform{1, 0, 0, 0}, img);
  // The 60x60 image covers only part of the 112x112 crop: column 80 lies past its right edge and
  // row 90 below its bottom.
  EXPECT_EQ(face.row(10)[3 * 10], 200);
  EXPECT_EQ(face.row(10)[3 * 80], 0);
  EXPECT_EQ(face.row(90)[3 * 10], 0);
}

TEST(FaceAlignment, EmbeddingBlobs) {
  const FaceEmbedding e = {1.0f, -2.5f, 0.0f};
  const std::string blob = embedding_to_blob(e);
  ASSERT_EQ(blob.size(), 12u);
  EXPECT_EQ(static_cast<unsigned char>(blob[3]), 0x3f);  // 1.0f little-endian: 00 00 80 3f
  EXPECT_EQ(static_cast<unsigned char>(blob[2]), 0x80);
  EXPECT_EQ(embedding_from_blob(blob), e);
  // Only whole groups of four bytes become floats: six bytes give one value and the two left over
  // are dropped, while three bytes give none.
  EXPECT_EQ(embedding_from_blob(blob.substr(0, 6)), std::vector<float>{1.0f});
  EXPECT_TRUE(embedding_from_blob(blob.substr(0, 3)).empty());
}

TEST(FaceAlignment, BoxJson) {
  const float inf = std::numeric_limits<float>::infinity();
  EXPECT_EQ(box_json(812.5f, 240.0f, 96.25f, 118.0f), "[812.5,240.0,96.25,118.0]");
  // The digits are the shortest that identify the float. Widening 0.1f to double first would print
  // a long tail of digits.
  EXPECT_EQ(box_json(0.1f, -3.0f, 1.0f / 3.0f, 0.0f), "[0.1,-3.0,0.33333334,0.0]");
  // JSON has no NaN or infinity, so each such coordinate becomes null and the array keeps its four
  // places.
  EXPECT_EQ(box_json(std::nanf(""), inf, -inf, 1e20f), "[null,null,null,1e+20]");
}

// The face picture: which part of the picture ends up in it is read back from
// a picture whose left and right halves differ.
TEST(FaceAlignment, FacePictureCrops) {
  test::ScratchDir dir;
  struct Case {
    const char* what;
    FaceDetection d;
    std::uint32_t w, h;
    // The colours at the picture's left and right edge, middle row.
    std::uint8_t left_red, right_red;
  } cases[] = {
      // 100 × 80 centred at (50, 50): side 150, corner clamped to (0, 0); the
      // picture spans x 0..150 of an image whose red half starts at 75.
      {"corner", {0, 10, 100, 80}, 1000, 800, 0, 255},
      // Near the right edge: the crop is cut back and stretched.
      {"right edge", {930, 300, 60, 60}, 1000, 800, 255, 255},
  };
  for (const auto& c : cases) {
    Image img(c.w, c.h, 3);
    // Only red is written, so the boundary at x = 75 is the one feature to find again after
    // cropping and scaling.
    for (std::uint32_t y = 0; y < c.h; ++y)
      for (std::uint32_t x = 0; x < c.w; ++x) img.row(y)[3 * x] = x >= 75 ? 255 : 0;
    const auto path = dir / (std::string(c.what) + ".jpg");
    ASSERT_TRUE(save_face_crop(img, c.d, path).has_value()) << c.what;
    auto back = open_image_oriented(path);
    ASSERT_TRUE(back.has_value());
    ASSERT_EQ(back->width, 160u);
    ASSERT_EQ(back->height, 160u);
    // Columns 2 and 157 sit just inside the picture's edges, and the tolerance of 40 leaves room
    // for scaling and JPEG loss.
    EXPECT_NEAR(back->row(80)[3 * 2], c.left_red, 40) << c.what;
    EXPECT_NEAR(back->row(80)[3 * 157], c.right_red, 40) << c.what;
    if (std::string(c.what) == "corner") {
      // 150 source pixels fill 160 columns, so column 76 reads about x = 71 and column 84 about x
      // = 79, on either side of the boundary.
      EXPECT_NEAR(back->row(80)[3 * 76], 0, 40);  // source x 75 of 150 is half way
      EXPECT_NEAR(back->row(80)[3 * 84], 255, 40);
    }
  }
}

TEST(FaceAlignment, FacePictureOfAnInfiniteOrNaNBox) {
  test::ScratchDir dir;
  auto img = test::squares_image(100, 100, {});
  const float inf = std::numeric_limits<float>::infinity();
  FaceDetection wild[] = {{inf, inf, inf, inf, {}, 1}, {std::nanf(""), 5, std::nanf(""), 20, {}, 1}, {-inf, 0, 10, -inf, {}, 1}};
  // Only success is required here; what the picture shows for such a box is left open.
  for (const auto& d : wild) EXPECT_TRUE(save_face_crop(img, d, dir / "w.jpg").has_value());
}

TEST(FaceAlignment, FacePictureWriteFailureIsAnImageError) {
  test::ScratchDir dir;
  // The directory "missing" is never created, so the file cannot be opened for writing.
  auto r = save_face_crop(test::squares_image(50, 50, {}), FaceDetection{0, 0, 10, 10, {}, 1},
                          dir / "missing" / "x.jpg");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, AppErrorKind::Image);
}

TEST(FaceAlignment, StandInEmbeddingMatchesNumpy) {
  auto model = load_onnx_model(test::face_model_source("recognizer.onnx"), {1, 3, 112, 112});
  ASSERT_TRUE(model.has_value()) << model.error().text;
  Image img(130, 120, 3);
  // The three factors differ, so swapped axes or swapped channels would change the model's input.
  // At 130x120 the image also covers the whole crop, which keeps black borders out of it.
  for (std::uint32_t y = 0; y < img.height; ++y)
    for (std::uint32_t x = 0; x < img.width; ++x)
      for (int c = 0; c < 3; ++c) img.row(y)[3 * x + c] = static_cast<std::uint8_t>((3 * x + 5 * y + 7 * c) % 256);
  auto e = embed_face(*model, FaceTransform{1, 0, 0, 0}, img);
  ASSERT_TRUE(e.has_value()) << e.error().text;
  auto expected_bytes = read_file(test::face_model_source("recognizer_expected.bin"));
  ASSERT_TRUE(expected_bytes.has_value());
  const auto expected = embedding_from_blob(*expected_bytes);
  ASSERT_EQ(e->size(), 128u);
  ASSERT_EQ(expected.size(), 128u);
  float norm = 0;
  for (std::size_t i = 0; i < 128; ++i) {
    EXPECT_NEAR((*e)[i], expected[i], 1e-4) << i;
    norm += (*e)[i] * (*e)[i];
  }
  // The sum of squares must be 1, meaning that embed_face returns a vector of unit length.
  EXPECT_NEAR(norm, 1.0f, 1e-5);
  EXPECT_EQ(embedding_to_blob(*e).size(), 512u);
}

}  // namespace
}  // namespace pellix
