/*
 * Turns a face's landmarks into an embedding, and its box into a small JPEG. fit_face_transform
 * maps the landmarks onto the template, warp_face_crop walks that map backwards through
 * sample_bilinear, and embed_face feeds the aligned pixels to the recogniser and scales the answer
 * to unit length. save_face_crop stands apart from this path and needs the box alone. The two blob
 * functions fix the byte order of stored embeddings.
 */
#include "faces/align.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

#include "base/util.h"
#include "thumbs/thumbs.h"

namespace pellix {

namespace {

constexpr float kEpsilon = 1.1920929e-7f;
constexpr float kTemplate[5][2] = {
    {38.2946f, 51.6963f}, {73.5318f, 51.5014f}, {56.0252f, 71.7366f}, {41.5493f, 92.3655f}, {70.7299f, 92.2041f}};
// The mean of the five template points: their x values add up to 280.1308, a fifth of which is
// 56.02616. The fit puts the landmark mean here, so both centres must change together with
// kTemplate.
constexpr float kCentreX = 56.026161f;
constexpr float kCentreY = 71.900780f;
constexpr int kFaceSide = 112;
constexpr std::uint32_t kPictureSide = 160;

std::uint32_t load_le32(const char* p) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(p[i]);
  return v;
}

}  // namespace

FaceTransform fit_face_transform(const FaceDetection& d) {
  float mx = 0, my = 0;
  for (int i = 0; i < 5; ++i) {
    mx += d.landmarks[2 * i];
    my += d.landmarks[2 * i + 1];
  }
  mx /= 5;
  my /= 5;
  // s is the squared spread of the landmarks about their mean; num_a and num_b sum dot and cross
  // products with the template offsets, so a and b become scale × cosine and scale × sine.
  // Unrotated landmarks spread twice as wide as the template give a = 0.5, b = 0.
  float s = 0, num_a = 0, num_b = 0;
  for (int i = 0; i < 5; ++i) {
    const float px = d.landmarks[2 * i] - mx, py = d.landmarks[2 * i + 1] - my;
    const float qx = kTemplate[i][0] - kCentreX, qy = kTemplate[i][1] - kCentreY;
    s += px * px + py * py;
    num_a += px * qx + py * qy;
    num_b += px * qy - py * qx;
  }
  // Five coinciding landmarks have no spread; the floor then gives a = b = 0 instead of a division
  // by zero.
  s = std::max(s, kEpsilon);
  FaceTransform t;
  t.a = num_a / s;
  t.b = num_b / s;
  t.tx = kCentreX - (t.a * mx - t.b * my);
  t.ty = kCentreY - (t.b * mx + t.a * my);
  return t;
}

std::array<std::uint8_t, 3> sample_bilinear(const Image& rgb, float x, float y) {
  // Floor, not truncation, keeps the weights right beyond the left edge: x = −0.25 gives x0 = −1
  // and fx = 0.75, so column 0 counts three quarters and the black outside one quarter.
  const float fx0 = std::floor(x), fy0 = std::floor(y);
  const int x0 = saturate_to_int(fx0), y0 = saturate_to_int(fy0);
  const float fx = x - fx0, fy = y - fy0;
  // Coordinates are 64-bit because x0 may be INT_MAX after saturation, where X + 1 would overflow
  // an int.
  auto px = [&](long long xx, long long yy, int c) -> float {
    if (xx < 0 || yy < 0 || xx >= rgb.width || yy >= rgb.height) return 0.0f;
    return rgb.row(static_cast<std::uint32_t>(yy))[static_cast<std::size_t>(xx) * rgb.channels + c];
  };
  std::array<std::uint8_t, 3> out{};
  const long long X = x0, Y = y0;
  for (int c = 0; c < 3; ++c) {
    const float v = (px(X + 1, Y + 1, c) * fx + px(X, Y + 1, c) * (1 - fx)) * fy +
                    (px(X + 1, Y, c) * fx + px(X, Y, c) * (1 - fx)) * (1 - fy);
    const float r = std::round(v);
    // An infinite or NaN coordinate makes the weights NaN, and converting NaN to an integer is
    // undefined.
    out[c] = std::isnan(r) ? 0 : static_cast<std::uint8_t>(std::clamp(r, 0.0f, 255.0f));
  }
  return out;
}

Image warp_face_crop(std::uint32_t width, std::uint32_t height, const FaceTransform& t, const Image& rgb) {
  Image out(width, height, 3);
  const float d = std::max(t.a * t.a + t.b * t.b, kEpsilon);
  for (std::uint32_t v = 0; v < height; ++v) {
    std::uint8_t* row = out.row(v);
    const float dv = static_cast<float>(v) - t.ty;
    for (std::uint32_t u = 0; u < width; ++u) {
      const float du = static_cast<float>(u) - t.tx;
      // The inverse of a scaled rotation is its transpose over a² + b²: with a = 0.5 and b = 0, du
      // = 10 gives x = 5 / 0.25 = 20.
      const float x = (t.a * du + t.b * dv) / d;
      const float y = (t.a * dv - t.b * du) / d;
      const auto p = sample_bilinear(rgb, x, y);
      std::memcpy(row + 3 * u, p.data(), 3);
    }
  }
  return out;
}

void fill_rgb_planes(const Image& face, float* out) {
  const std::size_t plane = static_cast<std::size_t>(kFaceSide) * kFaceSide;
  std::fill(out, out + 3 * plane, 0.0f);
  const std::uint32_t w = std::min<std::uint32_t>(face.width, kFaceSide);
  const std::uint32_t h = std::min<std::uint32_t>(face.height, kFaceSide);
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = face.row(y);
    for (std::uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) out[c * plane + y * kFaceSide + x] = row[3 * x + c];
  }
}

Result<FaceEmbedding> embed_face(OnnxModel& recognizer, const FaceTransform& transform, const Image& rgb) {
  const Image face = warp_face_crop(kFaceSide, kFaceSide, transform, rgb);
  const int shape[] = {1, 3, kFaceSide, kFaceSide};
  cv::Mat input(4, shape, CV_32F);
  fill_rgb_planes(face, input.ptr<float>());
  std::vector<cv::Mat> outputs;
  try {
    recognizer.net.setInput(input);
    recognizer.net.forward(outputs, recognizer.net.getUnconnectedOutLayersNames());
  } catch (const cv::Exception& e) {
    return fail(AppError::message(fmt::format("Riconoscimento del volto non riuscito: {}", e.err)));
  }
  FaceEmbedding v = tensor_to_vec(outputs, 0);
  float sum = 0;
  for (float x : v) sum += x * x;
  // The floor keeps an all-zero output at zeros instead of NaN; an empty one passes through both
  // loops and is returned as success.
  const float n = std::max(std::sqrt(sum), kEpsilon);
  for (float& x : v) x /= n;
  return v;
}

Result<void> save_face_crop(const Image& rgb, const FaceDetection& d, const std::filesystem::path& path) {
  if (rgb.empty()) return fail(AppError::image("empty image"));
  const float w = std::isnan(d.w) ? d.h : d.w;
  const float h = std::isnan(d.h) ? d.w : d.h;
  float side = 1.5f * std::max(w, h);
  // The negated test also catches the NaN left when both box sizes are NaN.
  if (!(side >= 1.0f)) side = 1.0f;
  // Clamping to the last pixel leaves at least one row and column to copy; size − 1 relies on the
  // empty check above.
  auto corner = [](float v, std::uint32_t size) {
    if (std::isnan(v)) return 0;
    return saturate_to_int(std::clamp(v, 0.0f, static_cast<float>(size - 1)));
  };
  const int left = corner(d.x + d.w / 2 - side / 2, rgb.width);
  const int top = corner(d.y + d.h / 2 - side / 2, rgb.height);
  const long long side_px = saturate_to_int(side);
  const auto cw = static_cast<std::uint32_t>(std::max(1LL, std::min<long long>(side_px, rgb.width - left)));
  const auto ch = static_cast<std::uint32_t>(std::max(1LL, std::min<long long>(side_px, rgb.height - top)));

  Image crop(cw, ch, 3);
  for (std::uint32_t y = 0; y < ch; ++y) {
    const std::uint8_t* src = rgb.row(static_cast<std::uint32_t>(top) + y) + static_cast<std::size_t>(left) * rgb.channels;
    std::uint8_t* dst = crop.row(y);
    if (rgb.channels == 3) {
      std::memcpy(dst, src, static_cast<std::size_t>(cw) * 3);
    } else {
      for (std::uint32_t x = 0; x < cw; ++x)
        for (int c = 0; c < 3; ++c) dst[3 * x + c] = src[x * rgb.channels + std::min<std::uint32_t>(c, rgb.channels - 1)];
    }
  }
  auto jpeg = encode_jpeg(resize_triangle(crop, kPictureSide, kPictureSide), 75);
  if (!jpeg) return fail(AppError::image(jpeg.error().text));
  if (auto w2 = write_file_atomic(path, *jpeg); !w2) return fail(AppError::image(describe_app_error(w2.error())));
  return {};
}

std::vector<float> embedding_from_blob(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 4);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(load_le32(bytes.data() + 4 * i));
  return out;
}

std::string embedding_to_blob(const FaceEmbedding& e) {
  std::string out(e.size() * 4, '\0');
  for (std::size_t i = 0; i < e.size(); ++i) {
    // The bit pattern is stored, so values come back exactly: 1.0 is 0x3F800000 and becomes the
    // bytes 00 00 80 3F.
    const auto v = std::bit_cast<std::uint32_t>(e[i]);
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((v >> (8 * b)) & 0xff);
  }
  return out;
}

}  // namespace pellix
