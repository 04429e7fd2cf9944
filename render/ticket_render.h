// Draws ESC/POS bytes as the ticket printer would print them: a simulated thermal head of 203
// dots per inch, 384 dots across on 58 mm paper and 576 on 80 mm. What paper cannot show (a cut,
// a drawer pulse, a command this printer would not know, bytes cut short, a ticket beyond the
// limits) is drawn as a small band of its own, with a word that says it.
//
// Every byte string is a ticket: nothing here fails or loops without end, and the picture never
// grows beyond maxHeightDots rows.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "render/dot_grid.h"

namespace nubo {

inline constexpr int kPaper58Dots = 384;
inline constexpr int kPaper80Dots = 576;
// 3 m of paper at 8 dots per millimetre: longer than any ticket worth seeing, small enough to
// draw in a moment (2.4 MB of dots at 80 mm).
inline constexpr int kMaxTicketDots = 24000;
// Default line spacing of ESC 2: 30 dots, about 3.75 mm.
inline constexpr int kDefaultLineSpacing = 30;
// Height of a mark's band: font B with two dots above and below.
inline constexpr int kMarkBandDots = 21;

struct RenderOptions {
  int paperDots = kPaper58Dots;  // 384 or 576; any width from 8 to 2048 is drawn
  int maxHeightDots = kMaxTicketDots;
  int codeTable = 0;               // the ESC t table at power-on (0: PC437)
  bool doubleByteAtStart = false;  // a printer that starts in the double-byte mode of FS &
  // Only the last document of bytes that hold several (a printer file): each ESC @ starts the
  // picture afresh.
  bool lastDocumentOnly = false;
};

// What each stretch of the picture holds, top to bottom.
enum class PieceKind {
  Line,      // a line of text (and bit images within it); empty text for a blank feed
  Image,     // a raster image (GS v 0, GS ( L)
  QrCode,    // GS ( k
  Barcode,   // GS k, with its human-readable text
  Cut,       // mark: GS V, ESC i, ESC m
  Drawer,    // mark: ESC p, DLE DC4 1
  Unknown,   // mark: commands not known, or known and not drawn here
  CutShort,  // mark: a command whose bytes end before it does
  Limit,     // mark: the ticket or a part of it cut at a limit
};

struct TicketPiece {
  PieceKind kind;
  int top;           // first row of the piece in the grid
  int height;        // rows it takes, feed included for lines
  std::string text;  // its text form (UTF-8), without brackets
};

struct RenderedTicket {
  DotGrid dots;
  std::vector<TicketPiece> pieces;
  bool limited = false;  // some of it was cut at a limit
  // Where the drawer pulses are in the bytes, [begin, end) in order: ESC p and DLE DC4 1, and a
  // pulse (or a lone ESC or DLE) cut short by the end, which would take the next document's
  // first bytes to finish itself.
  std::vector<std::pair<std::size_t, std::size_t>> pulseBytes;

  // The ticket as text, one piece a line: lines as printed, the rest in brackets ("[corte]",
  // "[código QR: https://…]"). The picture's text alternative.
  std::string textForm() const;
};

RenderedTicket renderTicket(std::string_view bytes, const RenderOptions& options = {});

// The bytes without their drawer pulses, read command by command as the printer reads them (so a
// picture's data that happens to hold ESC p stays whole): printed again, they never open the
// drawer.
std::string withoutDrawerPulses(std::string_view bytes);

}  // namespace nubo
