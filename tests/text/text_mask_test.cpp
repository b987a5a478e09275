#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <string>

#include "text/coverage_raster.h"
#include "text/text_mask.h"

namespace pellix {
namespace {

std::uint32_t ink(const TextMask& m) {
  return static_cast<std::uint32_t>(std::count_if(m.pixels.begin(), m.pixels.end(), [](auto v) { return v > 0; }));
}

TextMask blank(std::uint32_t w, std::uint32_t h) {
  TextMask m;
  m.width = w;
  m.height = h;
  m.pixels.assign(static_cast<std::size_t>(w) * h, 0);
  return m;
}

TEST(TextMask, SizesFollowTheFontMetrics) {
  struct Case {
    const char* text;
    float size;
    std::uint32_t width, height;
  };
  const Case cases[] = {
      {"", 18.0f, 3, 20},
      {"46", 120.0f, 106, 122},
      {"46   ", 120.0f, 177, 122},
      {"\xe4\xb8\x80", 120.0f, 43, 122},  // U+4E00, not in the font: glyph 0
      {"7", 50.0f, 0, 53},                // 50 × (1900 + 500) / 2400 in single precision exceeds 50
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const TextMask m = render_text_mask(c.text, c.size);
    if (c.width != 0) {
      EXPECT_EQ(m.width, c.width);
    }
    EXPECT_EQ(m.height, c.height);
    EXPECT_EQ(m.pixels.size(), static_cast<std::size_t>(m.width) * m.height);
  }
  EXPECT_EQ(ink(render_text_mask("", 18.0f)), 0u);
}

TEST(TextMask, DigitsSitOnTheBaselineInsideTheMargin) {
  const TextMask m = render_text_mask("46", 120.0f);
  ASSERT_EQ(m.width, 106u);
  ASSERT_EQ(m.height, 122u);
  const std::vector<PlacedGlyph> g = layout_text("46", 120.0f).glyphs;
  ASSERT_EQ(g.size(), 2u);
  EXPECT_FLOAT_EQ(g[0].y, 95.0f);
  EXPECT_FLOAT_EQ(g[0].x, 0.0f);
  EXPECT_FLOAT_EQ(g[0].scale_x, 120.0f);
  EXPECT_GT(g[1].x, 40.0f);
  // The "4" has a flat foot on the baseline: full ink in row 94, none from row 95.
  const auto four_cols = static_cast<std::uint32_t>(g[1].x);
  std::uint8_t row94 = 0;
  for (std::uint32_t x = 0; x < four_cols; ++x) {
    row94 = std::max(row94, m.at(x, 94));
    for (std::uint32_t y = 95; y < m.height; ++y) ASSERT_EQ(m.at(x, y), 0) << x << "," << y;
  }
  EXPECT_EQ(row94, 255);
  // The two-pixel margin at the right and at the bottom stays empty.
  for (std::uint32_t y = 0; y < m.height; ++y)
    for (std::uint32_t x = 0; x < m.width; ++x)
      if (x >= m.width - 2 || y >= m.height - 2) {
        ASSERT_EQ(m.at(x, y), 0) << x << "," << y;
      }
  EXPECT_GT(ink(m), 1500u);
}

TEST(TextMask, TrailingSpacesOnlyWiden) {
  const TextMask a = render_text_mask("46", 120.0f);
  const TextMask b = render_text_mask("46   ", 120.0f);
  ASSERT_EQ(a.height, b.height);
  for (std::uint32_t y = 0; y < b.height; ++y)
    for (std::uint32_t x = 0; x < b.width; ++x)
      ASSERT_EQ(b.at(x, y), x < a.width ? a.at(x, y) : 0) << x << "," << y;
}

TEST(TextMask, MissingCharacterDrawsTheBoxAndAdvances) {
  const TextLayout l = layout_text("\xe4\xb8\x80" "4", 120.0f);
  ASSERT_EQ(l.glyphs.size(), 2u);
  EXPECT_EQ(l.glyphs[0].glyph_id, 0);
  EXPECT_FLOAT_EQ(l.glyphs[1].x, 803.0f * 0.05f);
  const TextMask box = render_text_mask("\xe4\xb8\x80", 120.0f);
  EXPECT_GT(ink(box), 200u);
  // A byte that is not UTF-8 is read as U+FFFD.
  const TextLayout bad = layout_text("\xff", 120.0f);
  ASSERT_EQ(bad.glyphs.size(), 1u);
  EXPECT_EQ(bad.glyphs[0].glyph_id, layout_text("\xef\xbf\xbd", 120.0f).glyphs[0].glyph_id);
}

TEST(TextMask, OverlappingGlyphsKeepTheLargerCoverage) {
  // In "fj" the tail of the j reaches under the f: their columns overlap.
  const TextLayout fj = layout_text("fj", 120.0f);
  ASSERT_EQ(fj.glyphs.size(), 2u);
  TextMask f = blank(fj.width, fj.height), j = blank(fj.width, fj.height);
  draw_glyphs(f, std::span(fj.glyphs).first(1));
  draw_glyphs(j, std::span(fj.glyphs).last(1));
  auto columns = [](const TextMask& m) {
    std::uint32_t lo = m.width, hi = 0;
    for (std::uint32_t y = 0; y < m.height; ++y)
      for (std::uint32_t x = 0; x < m.width; ++x)
        if (m.at(x, y) > 0) {
          lo = std::min(lo, x);
          hi = std::max(hi, x);
        }
    return std::pair(lo, hi);
  };
  EXPECT_LT(columns(j).first, columns(f).second);
  const TextMask both = render_text_mask("fj", 120.0f);
  for (std::size_t i = 0; i < both.pixels.size(); ++i) ASSERT_EQ(both.pixels[i], std::max(f.pixels[i], j.pixels[i])) << i;

  // Two "4"s half a glyph apart share ink; each pixel keeps the larger value.
  const TextLayout four = layout_text("4", 120.0f);
  PlacedGlyph pair[2] = {four.glyphs[0], four.glyphs[0]};
  pair[1].x += 10.5f;
  const std::uint32_t w = four.width + 11, h = four.height;
  TextMask a = blank(w, h), b = blank(w, h), ab = blank(w, h);
  draw_glyphs(a, std::span(pair, 1));
  draw_glyphs(b, std::span(pair + 1, 1));
  draw_glyphs(ab, pair);
  int saturating = 0;
  for (std::size_t i = 0; i < ab.pixels.size(); ++i) {
    ASSERT_EQ(ab.pixels[i], std::max(a.pixels[i], b.pixels[i])) << i;
    if (a.pixels[i] + b.pixels[i] > 255) ++saturating;
  }
  EXPECT_GT(saturating, 100);  // where a sum would have gone past full ink
}

TEST(TextMask, InkLeftOfTheMaskIsDroppedNotWrapped) {
  // A leading "j" reaches left of column 0: drawn at x = 0 and at x = 10 (same
  // fractions), the first must equal the second shifted left, minus what fell off.
  const TextLayout l = layout_text("j", 120.0f);
  ASSERT_EQ(l.glyphs.size(), 1u);
  const std::uint32_t shift = 10;
  TextMask at0 = blank(l.width, l.height), at10 = blank(l.width + shift, l.height);
  PlacedGlyph moved = l.glyphs[0];
  moved.x += static_cast<float>(shift);
  draw_glyphs(at0, l.glyphs);
  draw_glyphs(at10, std::span(&moved, 1));
  int lost = 0;
  for (std::uint32_t y = 0; y < l.height; ++y) {
    for (std::uint32_t x = 0; x < at10.width; ++x) {
      if (x < shift) lost += at10.at(x, y) > 0;
      else ASSERT_EQ(at0.at(x - shift, y), at10.at(x, y)) << x << "," << y;
    }
  }
  EXPECT_GT(lost, 0);
  EXPECT_GT(ink(at0), 0u);
}

TEST(CoverageRaster, SignedAreaIsAccumulatedNotClamped) {
  // Two squares of the same winding, 2..6 and 4..8, on a 10 × 10 grid, plus a
  // half-pixel offset square 1.5..3.5 on the row band 8..9.
  CoverageRaster r(10, 10);
  auto square = [&](float x0, float y0, float x1, float y1) {
    r.move_to(x0, y0);
    r.line_to(x1, y0);
    r.line_to(x1, y1);
    r.line_to(x0, y1);
    r.close();
  };
  square(2, 2, 6, 6);
  square(4, 4, 8, 8);
  square(1.5f, 8.5f, 3.5f, 9.0f);
  const std::vector<float> c = r.coverage();
  auto at = [&](int x, int y) { return c[static_cast<std::size_t>(y) * 10 + x]; };
  EXPECT_FLOAT_EQ(at(0, 0), 0.0f);
  EXPECT_FLOAT_EQ(at(2, 2), 1.0f);
  EXPECT_FLOAT_EQ(at(5, 5), 2.0f);
  EXPECT_FLOAT_EQ(at(7, 7), 1.0f);
  EXPECT_FLOAT_EQ(at(9, 5), 0.0f);
  EXPECT_FLOAT_EQ(at(1, 8), 0.25f);
  EXPECT_FLOAT_EQ(at(2, 8), 0.5f);
  EXPECT_FLOAT_EQ(at(3, 8), 0.25f);
  EXPECT_EQ(coverage_byte(at(5, 5)), 255);
  EXPECT_EQ(coverage_byte(at(2, 8)), 128);  // 127.5 rounds away from zero
  const std::pair<float, std::uint8_t> bytes[] = {{0.0f, 0}, {0.001f, 0}, {0.25f, 64}, {1.0f, 255}, {7.0f, 255}};
  for (auto [cov, byte] : bytes) EXPECT_EQ(coverage_byte(cov), byte) << cov;
}

TEST(CoverageRaster, CurvesEncloseTheirArea) {
  // A circle of radius 20 as four quadratic and, separately, four cubic arcs;
  // the summed coverage approximates the enclosed area.
  const float cx = 25, cy = 25, rad = 20;
  CoverageRaster q(50, 50), cu(50, 50);
  const float kc = rad * 0.5522847f;
  // Quadratic: eight 45-degree arcs.
  q.move_to(cx + rad, cy);
  for (int i = 1; i <= 8; ++i) {
    const float a0 = (i - 1) * 3.14159265f / 4.0f, a1 = i * 3.14159265f / 4.0f, am = 0.5f * (a0 + a1);
    const float cr = rad / std::cos(3.14159265f / 8.0f);
    q.quad_to(cx + cr * std::cos(am), cy + cr * std::sin(am), cx + rad * std::cos(a1), cy + rad * std::sin(a1));
  }
  cu.move_to(cx + rad, cy);
  cu.cubic_to(cx + rad, cy + kc, cx + kc, cy + rad, cx, cy + rad);
  cu.cubic_to(cx - kc, cy + rad, cx - rad, cy + kc, cx - rad, cy);
  cu.cubic_to(cx - rad, cy - kc, cx - kc, cy - rad, cx, cy - rad);
  cu.cubic_to(cx + kc, cy - rad, cx + rad, cy - kc, cx + rad, cy);
  const float area = 3.14159265f * rad * rad;
  for (CoverageRaster* r : {&q, &cu}) {
    SCOPED_TRACE(r == &q ? "quadratic" : "cubic");
    const std::vector<float> c = r->coverage();
    const float sum = std::accumulate(c.begin(), c.end(), 0.0f);
    EXPECT_NEAR(sum, area, area * 0.01f);
    EXPECT_FLOAT_EQ(c[25 * 50 + 25], 1.0f);
    EXPECT_FLOAT_EQ(c[0], 0.0f);
    EXPECT_LE(*std::max_element(c.begin(), c.end()), 1.0001f);
  }
}

}  // namespace
}  // namespace pellix
