/*
 * Looks a character up in the sorted table of its font and writes its rows as right-aligned bits,
 * widening font B's glyphs to fill their larger cell.
 */
#include "render/ticket_font.h"

#include <algorithm>
#include <span>

namespace nubo {

namespace {

struct GlyphA {
  char32_t code;
  std::uint16_t rows[24];
};

// Bit 7 is the leftmost dot here; glyphRows moves it to bit 8, so 0x80 becomes 0x100.
struct GlyphB {
  char32_t code;
  std::uint8_t rows[16];
};

#include "render/ticket_font.inc"

// Binary search: the table must be in ascending order of code, or glyphs it holds may be missed.
template <typename Glyph, std::size_t N>
const Glyph* find(const Glyph (&table)[N], char32_t code) {
  std::span<const Glyph> all(table);
  auto it = std::lower_bound(all.begin(), all.end(), code,
                             [](const Glyph& g, char32_t c) { return g.code < c; });
  return it != all.end() && it->code == code ? &*it : nullptr;
}

}  // namespace

bool glyphRows(TicketFont font, char32_t code, std::uint32_t* rows) {
  if (font == TicketFont::A) {
    const GlyphA* g = find(kGlyphsA, code);
    if (!g) return false;
    std::copy(std::begin(g->rows), std::end(g->rows), rows);
    return true;
  }
  const GlyphB* g = find(kGlyphsB, code);
  if (!g) return false;
  // The 8-dot glyph in the 9-dot cell: one blank column on the right, one blank row below.
  for (int r = 0; r < 16; ++r) rows[r] = std::uint32_t(g->rows[r]) << 1;
  rows[16] = 0;
  return true;
}

}  // namespace nubo
