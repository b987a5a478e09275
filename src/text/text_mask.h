// One line of text drawn in the embedded TrueType font into an 8-bit coverage
// mask (0 no ink, 255 full ink). Pure functions without shared state: the font
// bytes are read-only and parsed afresh on every call, so any number of
// threads may call these side by side. None of them fails on any text.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace pellix {

// An 8-bit grey image: `pixels` holds width × height bytes, rows from the top,
// each row left to right. Masks from render_text_mask are at least 3 × 3.
struct TextMask {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;

  std::uint8_t at(std::uint32_t x, std::uint32_t y) const {
    return pixels[static_cast<std::size_t>(y) * width + x];
  }
};

// One glyph of a laid-out line: the glyph id, its pixel scale both ways (the
// pixel size) and its position: the pen's x and the baseline's y, in pixels
// from the mask's left and top.
struct PlacedGlyph {
  std::uint16_t glyph_id = 0;
  float scale_x = 0;
  float scale_y = 0;
  float x = 0;
  float y = 0;
};

// A laid-out line and the size of the mask it needs: the pen's end rounded up
// (at least 1) plus 2, and the ascender-to-descender height rounded up (at
// least 1) plus 2.
struct TextLayout {
  std::vector<PlacedGlyph> glyphs;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

// Lays out the UTF-8 text on one line at pixel size S > 0 (the font's
// ascender-to-descender height in pixels): advances and 'kern' pairs, glyph 0
// for characters the font lacks, bytes that are not UTF-8 read as U+FFFD.
TextLayout layout_text(std::string_view text, float pixel_size);

// Draws the glyphs' outlines into the mask; each pixel keeps the larger of its
// byte and the glyph's coverage. Ink outside the mask is dropped.
void draw_glyphs(TextMask& mask, std::span<const PlacedGlyph> glyphs);

// The text drawn at pixel size S: layout_text, a zero mask of its size, then
// draw_glyphs.
TextMask render_text_mask(std::string_view text, float pixel_size);

}  // namespace pellix
