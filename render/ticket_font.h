// The printer's two resident fonts as bitmaps: font A in cells of 12 x 24 dots, font B in cells
// of 9 x 17. The glyphs are a subset of Terminus Font (SIL Open Font License 1.1, see
// render/font/OFL.txt), made into a table by render/font/make_ticket_font.py.
#pragma once

#include <cstdint>

namespace nubo {

enum class TicketFont { A, B };

struct FontCell {
  int width;
  int height;
};

constexpr FontCell fontCell(TicketFont font) {
  return font == TicketFont::A ? FontCell{12, 24} : FontCell{9, 17};
}

// Fills rows[0 .. cell height) with the glyph of code, the leftmost dot of the cell in bit
// (cell width - 1). Returns false, and leaves rows alone, when the font has no such glyph.
bool glyphRows(TicketFont font, char32_t code, std::uint32_t* rows);

}  // namespace nubo
