/*
 * Applies named colour looks to images and tells whether a look changes a picture visibly.
 * apply_preset converts to RGB, notes the mean luma, runs the look's steps in place on that copy,
 * and ends by lifting the brightness back with a gamma curve. Level stretching takes its limits
 * from a luma histogram, so a few extreme pixels do not set them. Each step rounds to bytes again,
 * so the order of the steps affects the result.
 */
#include "edit/looks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdlib>

namespace pellix {
namespace {

using Histogram = std::array<std::uint64_t, 256>;

// The Rec. 709 luma weights. They add up to 1, so a grey pixel's luma is its own level.
constexpr float kWeightR = 0.2126f;
constexpr float kWeightG = 0.7152f;
constexpr float kWeightB = 0.0722f;

// round half away from zero, then clamp to a byte (NaN becomes 0).
std::uint8_t round_half_away_to_byte(float x) {
  const float r = std::round(x);
  // Written as a negated test because NaN fails every comparison and so ends here, before the
  // cast, which is undefined for values outside the byte range.
  if (!(r > 0.0f)) return 0;
  if (r >= 255.0f) return 255;
  return static_cast<std::uint8_t>(r);
}

float luma(const std::uint8_t* p) {
  return kWeightR * static_cast<float>(p[0]) + kWeightG * static_cast<float>(p[1]) +
         kWeightB * static_cast<float>(p[2]);
}

// The luma and per-channel loops step three bytes per pixel. The public in-place functions return
// without a change when this is false.
bool is_rgb(const Image& img) { return img.channels == 3; }

// Widened before multiplying, so large sides do not overflow 32 bits.
std::size_t pixel_count(const Image& img) { return static_cast<std::size_t>(img.width) * img.height; }

// Each pixel counts in bin min(round(Y), 255).
Histogram luma_histogram(const Image& rgb) {
  Histogram h{};
  const std::size_t n = pixel_count(rgb);
  const std::uint8_t* p = rgb.pixels.data();
  for (std::size_t i = 0; i < n; ++i, p += 3) {
    const float r = std::round(luma(p));
    const unsigned bin = r >= 255.0f ? 255u : static_cast<unsigned>(r);
    ++h[bin];
  }
  return h;
}

// The smallest level whose cumulative count exceeds floor(p × count), the
// target taken in single precision.
int percentile_level(const Histogram& h, std::size_t count, float p) {
  // For 1000 pixels and p = 0.003 the target is 3, so the result is the level of the fourth
  // darkest pixel.
  const auto target = static_cast<std::uint32_t>(std::floor(p * static_cast<float>(count)));
  std::uint64_t cumulative = 0;
  for (int i = 0; i < 256; ++i) {
    cumulative += h[static_cast<std::size_t>(i)];
    if (cumulative > target) return i;
  }
  return 255;
}

void apply_lut(Image& rgb, const std::array<std::uint8_t, 256>& lut) {
  for (auto& v : rgb.pixels) v = lut[v];
}

// "auto" stretch from the 0.3 % and 99.7 % levels, the middle of the two
// landing on 127.5; skipped when they lie less than 8 levels apart.
void auto_levels(Image& rgb) {
  const Histogram h = luma_histogram(rgb);
  const std::size_t n = pixel_count(rgb);
  if (n == 0) return;
  const int lo = percentile_level(h, n, 0.003f);
  const int hi = percentile_level(h, n, 0.997f);
  // Also keeps a flat picture, where hi equals lo, from dividing by zero below.
  if (hi - lo < 8) return;
  // Levels 50 and 200 give gain 1.7 and offset -50, landing on 0 and 255. Levels 100 and 150 would
  // need 5.1, are held to 1.8 and reach only about 82.5 and 172.5, still centred on 127.5.
  const float gain = std::min(255.0f / static_cast<float>(hi - lo), 1.8f);
  const float offset = static_cast<float>(lo + hi) * -0.5f + 127.5f / gain;
  for (auto& v : rgb.pixels) v = round_half_away_to_byte((static_cast<float>(v) + offset) * gain);
}

// Red to R × fr and blue to B × fb; green stays.
void scale_red_blue(Image& rgb, float fr, float fb) {
  const std::size_t n = pixel_count(rgb);
  std::uint8_t* p = rgb.pixels.data();
  for (std::size_t i = 0; i < n; ++i, p += 3) {
    p[0] = round_half_away_to_byte(static_cast<float>(p[0]) * fr);
    p[2] = round_half_away_to_byte(static_cast<float>(p[2]) * fb);
  }
}

}  // namespace

bool is_known_preset(std::string_view name) {
  return name == "bw" || name == "auto" || name == "warm" || name == "cool" || name == "vivid" ||
         name == "sport";
}

float mean_luma(const Image& rgb) {
  if (!is_rgb(rgb)) return 0.0f;
  const std::size_t n = pixel_count(rgb);
  float sum = 0.0f;
  const std::uint8_t* p = rgb.pixels.data();
  for (std::size_t i = 0; i < n; ++i, p += 3) sum += luma(p);
  return sum / (n == 0 ? 1.0f : static_cast<float>(n));
}

// Stretches only halfway: black lies midway between 0 and the low level, white midway between the
// high level and 255. Levels 20 and 235 give 10 and 245, a gain of about 1.085, and move to 11 and
// 244.
void stretch_levels(Image& rgb) {
  if (!is_rgb(rgb)) return;
  const std::size_t n = pixel_count(rgb);
  if (n == 0) return;
  const Histogram h = luma_histogram(rgb);
  const float low = static_cast<float>(percentile_level(h, n, 0.005f));
  const float high = static_cast<float>(percentile_level(h, n, 0.995f));
  const float black = low * 0.5f;
  const float white = high + (255.0f - high) * 0.5f;
  // white - black is at least 127.5, as high is never below low, so the division cannot fail and
  // the gain stays below or at 2 even before the cap.
  const float gain = std::min(255.0f / (white - black), 1.6f);
  for (auto& v : rgb.pixels) v = round_half_away_to_byte((static_cast<float>(v) - black) * gain);
}

void adjust_contrast(Image& rgb, float k) {
  if (!is_rgb(rgb)) return;
  // Level 128 stays put and the others move away from it when k is above 1: with k = 1.15, 228
  // becomes 243.
  for (auto& v : rgb.pixels) v = round_half_away_to_byte((static_cast<float>(v) - 128.0f) * k + 128.0f);
}

void adjust_saturation(Image& rgb, float k) {
  if (!is_rgb(rgb)) return;
  const std::size_t n = pixel_count(rgb);
  std::uint8_t* p = rgb.pixels.data();
  for (std::size_t i = 0; i < n; ++i, p += 3) {
    // Taken once before the channels change, since all three must move around the same luma. With
    // k = 0 each becomes y, a grey pixel.
    const float y = luma(p);
    for (int c = 0; c < 3; ++c) p[c] = round_half_away_to_byte((static_cast<float>(p[c]) - y) * k + y);
  }
}

// Only ever brightens: it finds the gentlest gamma curve that brings the mean luma up to the
// target and applies it to all channels. A picture already bright enough is left as it is.
void restore_brightness(Image& rgb, float target) {
  if (!is_rgb(rgb)) return;
  if (target >= 254.0f) return;
  if (mean_luma(rgb) >= target) return;

  // Counts per channel let each trial exponent cost 768 terms instead of a pass over the whole
  // picture.
  std::array<Histogram, 3> hist{};
  const std::size_t n = pixel_count(rgb);
  const std::uint8_t* p = rgb.pixels.data();
  for (std::size_t i = 0; i < n; ++i, p += 3) {
    ++hist[0][p[0]];
    ++hist[1][p[1]];
    ++hist[2][p[2]];
  }
  const float weights[3] = {kWeightR, kWeightG, kWeightB};
  const float divisor = n == 0 ? 1.0f : static_cast<float>(n);

  // Bisection on the exponent: `lower` always holds the largest exponent
  // known to reach the target (or the floor 0.05 when none does).
  float lower = 0.05f;
  float upper = 1.0f;
  // A smaller exponent is brighter, so reaching the target moves the search up towards 1. For a
  // picture all at level 64 and target 128, 0.525 is too dark, 0.2875 is enough, and the search
  // closes in on about 0.499. After 24 halvings the gap is below 0.0000001.
  for (int step = 0; step < 24; ++step) {
    const float mid = (upper + lower) * 0.5f;
    float sum = 0.0f;
    for (int c = 0; c < 3; ++c) {
      for (int j = 0; j < 256; ++j) {
        const float count = static_cast<float>(hist[static_cast<std::size_t>(c)][static_cast<std::size_t>(j)]);
        sum += count * weights[c] * 255.0f * std::pow(static_cast<float>(j) / 255.0f, mid);
      }
    }
    if (sum / divisor >= target) {
      lower = mid;
    } else {
      upper = mid;
    }
  }
  // lower, not upper, is the side that met the target. The table keeps 0 and 255 fixed, and equal
  // channels stay equal, so a "bw" picture stays grey.
  apply_lut(rgb, gamma_lut(lower));
}

// Blends the straight line with the curve 3x² - 2x³ in the share k. The ends stay fixed, darker
// levels sink and lighter ones rise: with k = 0.35, 64 becomes 56 and 191 becomes 199.
std::array<std::uint8_t, 256> s_curve_lut(float k) {
  std::array<std::uint8_t, 256> lut{};
  for (int v = 0; v < 256; ++v) {
    const float x = static_cast<float>(v) / 255.0f;
    lut[static_cast<std::size_t>(v)] =
        round_half_away_to_byte((((3.0f - (x + x)) * (x * x) - x) * k + x) * 255.0f);
  }
  return lut;
}

// Exponents below 1 brighten the middle levels: with g = 0.5, 64 becomes 128.
std::array<std::uint8_t, 256> gamma_lut(float g) {
  std::array<std::uint8_t, 256> lut{};
  for (int v = 0; v < 256; ++v) {
    lut[static_cast<std::size_t>(v)] =
        round_half_away_to_byte(std::pow(static_cast<float>(v) / 255.0f, g) * 255.0f);
  }
  return lut;
}

Image apply_preset(const Image& image, std::string_view name) {
  Image work = to_rgb(image);
  if (!is_known_preset(name)) return work;
  // Measured before any step, as restore_brightness needs the brightness of the unedited picture.
  const float m = mean_luma(work);

  if (name == "bw") {
    stretch_levels(work);
    adjust_saturation(work, 0.0f);
    adjust_contrast(work, 1.15f);
    restore_brightness(work, m);
  } else if (name == "vivid") {
    stretch_levels(work);
    adjust_contrast(work, 1.12f);
    adjust_saturation(work, 1.3f);
    restore_brightness(work, m);
  } else if (name == "sport") {
    stretch_levels(work);
    adjust_contrast(work, 1.18f);
    adjust_saturation(work, 1.15f);
    work = unsharp_mask(work, 1.2f, 3);
    restore_brightness(work, m);
  } else if (name == "warm") {
    stretch_levels(work);
    scale_red_blue(work, 1.06f, 0.93f);
    adjust_saturation(work, 1.08f);
    restore_brightness(work, m);
  } else if (name == "cool") {
    stretch_levels(work);
    scale_red_blue(work, 0.95f, 1.06f);
    restore_brightness(work, m);
  } else {  // "auto"
    auto_levels(work);
    apply_lut(work, s_curve_lut(0.35f));
    adjust_saturation(work, 1.18f);
    // Dark pictures get a target raised by 35 % of their distance to 110: a mean of 60 aims for
    // 77.5.
    restore_brightness(work, m >= 110.0f ? m : m + (110.0f - m) * 0.35f);
  }
  return work;
}

Image fit_and_apply_preset(const Image& image, const std::optional<std::string_view>& name,
                           std::uint32_t size) {
  // Scaled before the look, so the look's levels and sharpening work on the pixels that are
  // returned. Smaller pictures are not enlarged.
  Image scaled = std::max(image.width, image.height) > size ? resize_fit(image, size, size) : image;
  // Without a known name the picture skips apply_preset, and with it the conversion to RGB.
  if (name && is_known_preset(*name)) return apply_preset(scaled, *name);
  return scaled;
}

bool preset_has_visible_effect(const Image& image, std::string_view name) {
  // Compared in RGB on both sides, so the conversion itself does not count as an effect; an
  // unknown name therefore gives a difference of 0.
  const Image before = to_rgb(image);
  const Image after = apply_preset(image, name);
  const std::size_t len = std::min(before.pixels.size(), after.pixels.size());
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < len; ++i) {
    sum += static_cast<std::uint64_t>(std::abs(static_cast<int>(before.pixels[i]) - static_cast<int>(after.pixels[i])));
  }
  const double bytes = before.pixels.empty() ? 1.0 : static_cast<double>(before.pixels.size());
  // The mean change per channel byte must reach 2 levels: for 100 pixels, 300 bytes, the
  // differences must add up to 600.
  return static_cast<double>(sum) / bytes >= 2.0;
}

}  // namespace pellix
