/*
 * Turns one line of UTF-8 text into placed glyphs, then into an 8-bit mask. Layout makes the text
 * valid, decodes it to scalar values and moves a pen along by kerning and advance; drawing loads
 * each glyph's outline, maps it through OutlineSink into a raster the size of that glyph's box and
 * merges the result into the mask. FreeType is asked for font units throughout, and scale_for
 * supplies the factor to pixels for both steps, which keeps advances and outlines in proportion.
 */
#include "text/text_mask.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_OUTLINE_H
#include FT_TRUETYPE_TABLES_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "text/coverage_raster.h"
#include "text/embedded_font.h"

namespace pellix {

namespace {

// OS/2 fsSelection bit 7: use the typographic ascender and descender.
constexpr FT_UShort kUseTypoMetrics = 1u << 7;

// Does not return, so the code after each check in Font may rely on it having passed.
[[noreturn]] void font_broken(const char* what) {
  std::fprintf(stderr, "pellix: embedded font: %s\n", what);
  std::abort();
}

// The embedded font parsed for one call: a library of its own and a face on
// the compiled-in bytes (not copied).
class Font {
 public:
  Font() {
    if (FT_Init_FreeType(&library_) != 0) font_broken("FreeType did not start");
    if (FT_New_Memory_Face(library_, text_detail::kEmbeddedFont,
                           static_cast<FT_Long>(text_detail::kEmbeddedFontSize), 0, &face_) != 0) {
      font_broken("cannot be parsed");
    }
    const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(face_, FT_SFNT_OS2));
    const auto* hhea = static_cast<const TT_HoriHeader*>(FT_Get_Sfnt_Table(face_, FT_SFNT_HHEA));
    // FreeType reports a missing OS/2 table as version 0xFFFF. Ascender and descender come from
    // the same table in either branch, since scale_for takes their difference.
    if (os2 != nullptr && os2->version != 0xFFFF && (os2->fsSelection & kUseTypoMetrics) != 0) {
      ascender_ = os2->sTypoAscender;
      descender_ = os2->sTypoDescender;
    } else if (hhea != nullptr) {
      ascender_ = hhea->Ascender;
      descender_ = hhea->Descender;
    } else {
      font_broken("no 'hhea' table");
    }
    for (FT_Int i = 0; i < face_->num_charmaps; ++i) {
      if (face_->charmaps[i]->encoding == FT_ENCODING_UNICODE) unicode_maps_.push_back(face_->charmaps[i]);
    }
  }
  // The face goes first: FT_Done_FreeType also frees the library's remaining faces, so face_ would
  // dangle after it.
  ~Font() {
    if (face_ != nullptr) FT_Done_Face(face_);
    FT_Done_FreeType(library_);
  }
  // A copy would release the same face and library twice.
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;

  float ascender() const { return static_cast<float>(ascender_); }
  float descender() const { return static_cast<float>(descender_); }

  // The glyph of the first Unicode map, in the font's order, that maps c; else 0.
  std::uint16_t glyph_of(char32_t c) {
    // Selecting a map changes the face's state, and FreeType refuses some maps, such as those for
    // variation selectors; these are passed over. Index 0 means the map lacks the character, so
    // the next one is tried.
    for (FT_CharMap map : unicode_maps_) {
      if (FT_Set_Charmap(face_, map) != 0) continue;
      const FT_UInt g = FT_Get_Char_Index(face_, static_cast<FT_ULong>(c));
      if (g != 0) return static_cast<std::uint16_t>(g);
    }
    return 0;
  }

  // Advance in font units; 0 for an id outside the font.
  float advance(std::uint16_t g) {
    if (g >= face_->num_glyphs) return 0.0f;
    FT_Fixed adv = 0;
    // With FT_LOAD_NO_SCALE the advance comes in font units rather than 16.16 pixels, so it needs
    // no shift.
    if (FT_Get_Advance(face_, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING, &adv) != 0) return 0.0f;
    return static_cast<float>(adv);
  }

  // Pair kerning from the 'kern' table in font units; 0 without one.
  float kerning(std::uint16_t left, std::uint16_t right) {
    if (!FT_HAS_KERNING(face_)) return 0.0f;
    FT_Vector v{0, 0};
    if (FT_Get_Kerning(face_, left, right, FT_KERNING_UNSCALED, &v) != 0) return 0.0f;
    return static_cast<float>(v.x);
  }

  // Loads the unscaled, unhinted outline of g; null for a glyph without one.
  const FT_Outline* outline(std::uint16_t g, FT_BBox& box) {
    // The result points into the face's single glyph slot, so it must be used before the next
    // load. The box encloses the control points too, hence it may be larger than the ink but never
    // cuts it.
    if (g >= face_->num_glyphs) return nullptr;
    if (FT_Load_Glyph(face_, g, FT_LOAD_NO_SCALE | FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return nullptr;
    const FT_GlyphSlot slot = face_->glyph;
    if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_points == 0) return nullptr;
    FT_Outline_Get_CBox(&slot->outline, &box);
    if (box.xMax <= box.xMin || box.yMax <= box.yMin) return nullptr;
    return &slot->outline;
  }

 private:
  FT_Library library_ = nullptr;
  FT_Face face_ = nullptr;
  FT_Short ascender_ = 0;
  FT_Short descender_ = 0;
  std::vector<FT_CharMap> unicode_maps_;
};

// Scalar values of a text that is valid UTF-8.
std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    int len = 1;
    char32_t c = b;
    if (b >= 0xF0) {
      len = 4;
      c = b & 0x07;
    } else if (b >= 0xE0) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xC0) {
      len = 2;
      c = b & 0x1F;
    }
    // Each continuation byte adds six bits: E2 82 AC starts as 2, becomes 2 × 64 + 2 = 130, then
    // 130 × 64 + 44 = 8364, U+20AC.
    for (int k = 1; k < len && i + k < s.size(); ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(c);
    i += static_cast<std::size_t>(len);
  }
  return out;
}

// Maps font units to the glyph's grid and feeds the rasteriser.
struct OutlineSink {
  CoverageRaster* raster;
  float kx, ky, x, y, left, top;
  float px(const FT_Vector* v) const { return static_cast<float>(v->x) * kx + x - left; }
  // Font y runs upwards and raster y downwards, hence the subtraction.
  float py(const FT_Vector* v) const { return y - top - static_cast<float>(v->y) * ky; }
};

// The four callbacks get the sink through FreeType's user pointer; returning 0 lets the
// decomposition go on.
int sink_move(const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  s->raster->move_to(s->px(to), s->py(to));
  return 0;
}
int sink_line(const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  s->raster->line_to(s->px(to), s->py(to));
  return 0;
}
int sink_conic(const FT_Vector* c, const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  s->raster->quad_to(s->px(c), s->py(c), s->px(to), s->py(to));
  return 0;
}
int sink_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  auto* s = static_cast<OutlineSink*>(user);
  s->raster->cubic_to(s->px(c1), s->py(c1), s->px(c2), s->py(c2), s->px(to), s->py(to));
  return 0;
}

// The descender is normally negative, so the difference is the full height: 1900 and -500 at size
// 24 give 24 / 2400 = 0.01 pixels per unit.
float scale_for(const Font& font, float pixel_size) {
  return pixel_size / (font.ascender() - font.descender());
}

// An extent of 10.2 gives 11 + 2 = 13, and zero or less gives 3. The upper limit plus 2 is exactly
// the largest 32-bit value; it is held in a double because a float cannot represent it.
std::uint32_t mask_side(float extent) {
  const float c = std::ceil(extent);
  // Non-finite or huge extents cannot be allocated anyway; keep the type's range.
  const double v = std::isfinite(c) ? std::clamp(static_cast<double>(c), 1.0, 4294967293.0) : 1.0;
  return static_cast<std::uint32_t>(v) + 2;
}

}  // namespace

TextLayout layout_text(std::string_view text, float pixel_size) {
  Font font;
  const float k = scale_for(font, pixel_size);
  const float baseline = font.ascender() * k;
  TextLayout layout;
  float x = 0.0f;
  bool has_previous = false;
  std::uint16_t previous = 0;
  for (char32_t c : decode_utf8(to_valid_utf8(text))) {
    const std::uint16_t g = font.glyph_of(c);
    // Kerning moves the pen before the glyph is placed, so it shifts this glyph and all later
    // ones. A separate flag marks the first glyph because 0 is itself a valid previous id.
    if (has_previous) x = x + k * font.kerning(previous, g);
    layout.glyphs.push_back(PlacedGlyph{g, pixel_size, pixel_size, x, baseline});
    x = x + k * font.advance(g);
    previous = g;
    has_previous = true;
  }
  // The width follows the pen, not the ink, so an outline reaching beyond it by more than the
  // spare pixels is cut off.
  layout.width = mask_side(x);
  layout.height = mask_side(font.ascender() * k - font.descender() * k);
  return layout;
}

void draw_glyphs(TextMask& mask, std::span<const PlacedGlyph> glyphs) {
  Font font;
  // The two zeros are FreeType's shift and delta: coordinates reach the callbacks unchanged.
  const FT_Outline_Funcs funcs{sink_move, sink_line, sink_conic, sink_cubic, 0, 0};
  for (const PlacedGlyph& pg : glyphs) {
    FT_BBox box{};
    const FT_Outline* outline = font.outline(pg.glyph_id, box);
    if (outline == nullptr) continue;
    const float k = scale_for(font, pg.scale_y);
    const float kx = scale_for(font, pg.scale_x);
    // Splitting off the whole pixels lets floor and ceil work on small numbers, where a float
    // keeps more of the fraction. A pen at 100.25 with a box starting at 0.5 pixels gives
    // floor(0.75) + 100 = 100.
    const float tx = std::trunc(pg.x), ty = std::trunc(pg.y);
    const float fx = pg.x - tx, fy = pg.y - ty;
    const float left = std::floor(fx + static_cast<float>(box.xMin) * kx) + tx;
    const float top = std::floor(fy - static_cast<float>(box.yMax) * k) + ty;
    const float right = std::ceil(fx + static_cast<float>(box.xMax) * kx) + tx;
    const float bottom = std::ceil(fy - static_cast<float>(box.yMin) * k) + ty;
    const float gw = right - left, gh = bottom - top;
    // Written as a negation so that NaN sizes are skipped as well.
    if (!(gw > 0.0f && gh > 0.0f)) continue;
    CoverageRaster raster(static_cast<std::uint32_t>(gw), static_cast<std::uint32_t>(gh));
    OutlineSink sink{&raster, kx, k, pg.x, pg.y, left, top};
    // Only the descriptor is copied, to get a non-const pointer for FreeType; the points still
    // belong to the glyph slot.
    FT_Outline copy = *outline;
    if (FT_Outline_Decompose(&copy, &funcs, &sink) != 0) continue;
    const std::vector<float> cov = raster.coverage();
    // Signed, because a glyph may start left of or above the mask; negative positions are dropped
    // before the index is formed.
    const auto il = static_cast<std::int64_t>(left), it = static_cast<std::int64_t>(top);
    for (std::uint32_t j = 0; j < raster.height(); ++j) {
      const std::int64_t my = it + j;
      if (my < 0 || my >= mask.height) continue;
      for (std::uint32_t i = 0; i < raster.width(); ++i) {
        const std::int64_t mx = il + i;
        if (mx < 0 || mx >= mask.width) continue;
        const std::uint8_t v = coverage_byte(cov[static_cast<std::size_t>(j) * raster.width() + i]);
        std::uint8_t& dst = mask.pixels[static_cast<std::size_t>(my) * mask.width + static_cast<std::size_t>(mx)];
        // Taking the maximum makes the drawing order irrelevant: 200 over 90 gives 200 either way,
        // where adding would darken overlaps.
        if (v > dst) dst = v;
      }
    }
  }
}

TextMask render_text_mask(std::string_view text, float pixel_size) {
  const TextLayout layout = layout_text(text, pixel_size);
  TextMask mask;
  mask.width = layout.width;
  mask.height = layout.height;
  // draw_glyphs indexes by width and height without resizing, so the buffer must have its full
  // size first.
  mask.pixels.assign(static_cast<std::size_t>(mask.width) * mask.height, 0);
  draw_glyphs(mask, layout.glyphs);
  return mask;
}

}  // namespace pellix
