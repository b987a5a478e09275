// Looks: named, fixed chains of tone and colour steps carried out on a decoded
// image whenever a photo is rendered. A look is stored only as its name; the
// photo's files are never changed.
//
// Everything here is pure arithmetic on images in memory: no I/O, no state,
// no errors. Any number of threads may call these functions at once.
//
// The arithmetic is single-precision float in a fixed order of operations
// (this module is built without floating-point contraction), so a look gives
// the same bytes on every machine. "round" is to nearest with halves away
// from zero; every stored value is clamped to 0…255. Luma of a pixel is
// Y = 0.2126 R + 0.7152 G + 0.0722 B, summed in that order.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "image/image.h"

namespace pellix {

// A look name: one of "bw", "auto", "warm", "cool", "vivid", "sport".
using EditPreset = std::string;

// True for exactly the six look names (byte comparison: no case folding, no
// trimming).
bool is_known_preset(std::string_view name);

// A new 8-bit RGB image of the same size: the input converted to RGB (alpha
// dropped) with the named look carried out. For a name that is not a look,
// the plain RGB conversion. The input is not changed.
Image apply_preset(const Image& image, std::string_view name);

// The image scaled to fit within size × size (triangle filter, proportions
// kept) when its longer side exceeds size, else an unscaled copy; never
// enlarged. When `name` is a look, the answer is that look applied to the
// scaled image (8-bit RGB); otherwise the scaled image in its own format.
Image fit_and_apply_preset(const Image& image, const std::optional<std::string_view>& name,
                           std::uint32_t size);

// Whether the look changes the image enough to be seen: the mean absolute
// byte difference between the RGB conversion and the look's result is at
// least 2.0. False for a name that is not a look.
bool preset_has_visible_effect(const Image& image, std::string_view name);

// The steps the looks are made of. Each works in place on an 8-bit RGB image
// (channels == 3; other images are left alone).

// Mean luma: the sum of Y over all pixels in pixel order (single precision),
// divided by the pixel count, or by 1 for an empty image; 0 for an image
// that is not RGB.
float mean_luma(const Image& rgb);

// Soft level stretch: black halfway between 0 and the 0.5 % luma percentile
// level, white halfway between the 99.5 % level and 255, gain
// min(255 / (white − black), 1.6); each value v becomes (v − black) × gain.
void stretch_levels(Image& rgb);

// Each value v becomes (v − 128) × k + 128.
void adjust_contrast(Image& rgb, float k);

// Each value c becomes (c − Y) × k + Y with Y the pixel's luma before the
// step; k = 0 gives grey.
void adjust_saturation(Image& rgb, float k);

// Raises the mean luma to `target` with one gamma curve shared by all
// channels, its exponent found by 24 bisection steps in [0.05, 1] on the
// channel histograms. Nothing happens when the target is at least 254 or the
// mean already reaches it; it never darkens.
void restore_brightness(Image& rgb, float target);

// The tone table of the "auto" look: the identity pulled by strength k
// towards the smoothstep curve (3 − 2x)x².
std::array<std::uint8_t, 256> s_curve_lut(float k);

// The tone table (v / 255)^g × 255.
std::array<std::uint8_t, 256> gamma_lut(float g);

}  // namespace pellix
