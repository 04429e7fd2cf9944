#include "render/ticket_render.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "render/ticket_font.h"

namespace nubo {
namespace {

using namespace std::string_literals;

// Dots of ink in the rectangle.
int inkIn(const DotGrid& g, int x, int y, int w, int h) {
  int n = 0;
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) n += g.dot(xx, yy);
  }
  return n;
}

// Leftmost and rightmost inked columns of rows [y, y + h); {-1, -1} when blank.
std::pair<int, int> inkColumns(const DotGrid& g, int y, int h) {
  int first = -1, last = -1;
  for (int x = 0; x < g.width(); ++x) {
    if (inkIn(g, x, y, 1, h)) {
      if (first < 0) first = x;
      last = x;
    }
  }
  return {first, last};
}

std::vector<PieceKind> kinds(const RenderedTicket& t) {
  std::vector<PieceKind> out;
  for (const TicketPiece& p : t.pieces) out.push_back(p.kind);
  return out;
}

TEST(TicketRender, LinesSitWhereTheLineSpacingPutsThem) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<int> tops;  // of each line
    int height;             // of the picture
  } cases[] = {
      {"default spacing of 30 dots", "AB\nCD\nEF\n"s, {0, 30, 60}, 90},
      {"ESC 3 50",
       "\x1b"
       "3\x32"
       "AB\nCD\n"s,
       {0, 50},
       100},
      {"ESC 3 0 still moves by the text's height",
       "\x1b"
       "3\x00"
       "AB\nCD\n"s,
       {0, 24},
       48},
      {"ESC 2 restores 30",
       "\x1b"
       "3\x50\x1b"
       "2AB\nCD\n"s,
       {0, 30},
       60},
      {"double height takes 48",
       "\x1d!\x01"
       "AB\n\x1d!\x00"
       "CD\n"s,
       {0, 48},
       78},
      {"an empty line feeds the spacing", "AB\n\nCD\n"s, {0, 60}, 90},
      {"ESC d 3 prints and feeds three lines",
       "AB\x1b"
       "d\x03"
       "CD\n"s,
       {0, 90},
       120},
      {"ESC J 40 prints and feeds 40 dots",
       "AB\x1bJ\x28"
       "CD\n"s,
       {0, 40},
       70},
      {"carriage return moves nothing", "AB\r\nCD\r\n"s, {0, 30}, 60},
      {"text without a final line feed is printed", "AB\nCD"s, {0, 30}, 54},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderedTicket t = renderTicket(c.bytes);
    std::vector<int> tops;
    for (const TicketPiece& p : t.pieces) {
      if (p.kind == PieceKind::Line && !p.text.empty()) tops.push_back(p.top);
    }
    EXPECT_EQ(tops, c.tops);
    EXPECT_EQ(t.dots.height(), c.height);
    EXPECT_EQ(t.dots.width(), kPaper58Dots);
    // The text itself is inked in the first 24 rows of each line (48 when doubled), and the rest
    // of the line's feed is blank paper.
    for (int top : c.tops) {
      EXPECT_GT(inkIn(t.dots, 0, top, kPaper58Dots, 24), 0) << "line at " << top;
    }
  }
}

TEST(TicketRender, CharactersFillTheLineAndWrap) {
  const struct {
    const char* name;
    std::string bytes;
    int paper;
    std::vector<std::string> lines;
  } cases[] = {
      {"font A: 32 on 58 mm",
       std::string(33, 'x') + "\n",
       kPaper58Dots,
       {std::string(32, 'x'), "x"}},
      {"font B: 42 on 58 mm",
       "\x1bM\x01" + std::string(43, 'x') + "\n",
       kPaper58Dots,
       {std::string(42, 'x'), "x"}},
      {"font A: 48 on 80 mm",
       std::string(49, 'x') + "\n",
       kPaper80Dots,
       {std::string(48, 'x'), "x"}},
      {"font B: 64 on 80 mm",
       "\x1b!\x01" + std::string(64, 'x') + "\n",
       kPaper80Dots,
       {std::string(64, 'x')}},
      {"double width: 16",
       "\x1d!\x10" + std::string(17, 'x') + "\n",
       kPaper58Dots,
       {std::string(16, 'x'), "x"}},
      {"right spacing of 4 dots: 24",
       "\x1b \x04" + std::string(25, 'x') + "\n",
       kPaper58Dots,
       {std::string(24, 'x'), "x"}},
      {"print width of 120 dots: 10",
       "\x1dW\x78\x00"s + std::string(11, 'x') + "\n",
       kPaper58Dots,
       {std::string(10, 'x'), "x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderOptions options;
    options.paperDots = c.paper;
    const RenderedTicket t = renderTicket(c.bytes, options);
    std::vector<std::string> lines;
    for (const TicketPiece& p : t.pieces) lines.push_back(p.text);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(t.dots.width(), c.paper);
  }
}

TEST(TicketRender, AlignmentMarginAndTabsPlaceTheText) {
  const struct {
    const char* name;
    std::string bytes;
    int first, last;  // inked columns of the first line
  } cases[] = {
      // "I" in font A is inked in the middle of its 12-dot cell; "II" spans 24 dots.
      {"left", "II\n"s, 0, 23},
      {"centred",
       "\x1b"
       "a\x01II\n"s,
       180, 203},
      {"right",
       "\x1b"
       "a\x02II\n"s,
       360, 383},
      {"right with the digit form of ESC a",
       "\x1b"
       "a2II\n"s,
       360, 383},
      {"left margin of 40 dots", "\x1dL\x28\x00II\n"s, 40, 63},
      {"a tab to the first default stop, 8 characters in", "\tII\n"s, 96, 119},
      {"tab stops of ESC D at 2 and 4 characters",
       "\x1b"
       "D\x02\x04\x00\t\tII\n"s,
       48, 71},
      {"ESC $ moves to an absolute dot", "\x1b$\x64\x00II\n"s, 100, 123},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderedTicket t = renderTicket(c.bytes);
    auto [first, last] = inkColumns(t.dots, 0, 24);
    // Glyphs leave a column or two blank at their sides: the ink lies inside the cells.
    EXPECT_GE(first, c.first);
    EXPECT_LE(first, c.first + 5);
    EXPECT_LE(last, c.last);
    EXPECT_GE(last, c.last - 5);
  }
}

TEST(TicketRender, StylesChangeTheInk) {
  const int plain = inkIn(renderTicket("HOLA\n").dots, 0, 0, 48, 24);
  ASSERT_GT(plain, 0);

  // Bold strikes each dot again one dot to the right.
  EXPECT_GT(inkIn(renderTicket("\x1b"
                               "E\x01HOLA\n")
                      .dots,
                  0, 0, 48, 24),
            plain);

  // Underline: the last one or two rows of the cell, under the whole width.
  const RenderedTicket one = renderTicket("\x1b-\x01HOLA\n");
  const RenderedTicket two = renderTicket("\x1b-\x02HOLA\n");
  EXPECT_EQ(inkIn(one.dots, 0, 23, 48, 1), 48);
  EXPECT_EQ(inkIn(one.dots, 0, 22, 48, 1), 0);
  EXPECT_EQ(inkIn(two.dots, 0, 22, 48, 2), 96);
  EXPECT_EQ(inkIn(renderTicket("\x1b!\x80HOLA\n").dots, 0, 23, 48, 1), 48);

  // Reverse: white letters on black cells.
  EXPECT_EQ(inkIn(renderTicket("\x1d"
                               "B\x01HOLA\n")
                      .dots,
                  0, 0, 48, 24),
            48 * 24 - plain);

  // Double width and height: four times the ink, in a 24 x 48 cell per letter.
  const RenderedTicket big = renderTicket("\x1d!\x11HOLA\n");
  EXPECT_EQ(inkIn(big.dots, 0, 0, 96, 48), 4 * plain);
  EXPECT_EQ(big.pieces.at(0).height, 48);
  // ×8 both ways.
  const RenderedTicket huge = renderTicket("\x1d!\x77H\n");
  EXPECT_EQ(huge.pieces.at(0).height, 192);

  // Upside down: the line turned half a turn within the print area.
  const RenderedTicket normal = renderTicket("HOLA\n");
  const RenderedTicket turned = renderTicket("\x1b{\x01HOLA\n");
  for (int y = 0; y < 24; ++y) {
    for (int x = 0; x < kPaper58Dots; ++x) {
      ASSERT_EQ(normal.dots.dot(x, y), turned.dots.dot(kPaper58Dots - 1 - x, 23 - y))
          << x << "," << y;
    }
  }
}

TEST(TicketRender, CharacterTablesGiveTheirCharacters) {
  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } cases[] = {
      {"PC437 by default",
       "\xa8Ma\xa4"
       "ana?\n"s,
       "¿Mañana?"},
      {"PC858 has the euro",
       "\x1bt\x13"
       "5 \xd5\n"s,
       "5 €"},
      {"PC850 has a dotless i there",
       "\x1bt\x02"
       "5 \xd5\n"s,
       "5 ı"},
      {"WPC1252",
       "\x1bt\x10\xbf"
       "A\xf1o? 5 \x80\n"s,
       "¿Año? 5 €"},
      {"ESC @ goes back to PC437", "\x1bt\x10\x1b@\x80\n"s, "Ç"},
      {"Spain I replaces # and \\", "\x1bR\x07#\\|\n"s, "₧Ññ"},
      {"double-byte mode reads pairs", "\x1c&\xc4\xe3\x1c.\xa4\n"s, "你ñ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderedTicket t = renderTicket(c.bytes);
    ASSERT_FALSE(t.pieces.empty());
    EXPECT_EQ(t.pieces[0].text, c.text);
  }

  // The euro of PC858 and of WPC1252 are the same dots.
  const RenderedTicket a = renderTicket("\x1bt\x13\xd5\n"s);
  const RenderedTicket b = renderTicket("\x1bt\x10\x80\n"s);
  EXPECT_GT(inkIn(a.dots, 0, 0, 12, 24), 20);
  EXPECT_EQ(inkIn(a.dots, 0, 0, 12, 24), inkIn(b.dots, 0, 0, 12, 24));

  // A double-byte character takes a 24-dot cell: the next one starts at 24.
  const RenderedTicket pair = renderTicket("\x1c&\xc4\xe3\x1c.I\n"s);
  EXPECT_GT(inkIn(pair.dots, 0, 0, 24, 24), 0);
  EXPECT_GT(inkIn(pair.dots, 24, 0, 12, 24), 0);
  EXPECT_EQ(inkIn(pair.dots, 36, 0, 12, 24), 0);

  // A table not known here: a mark says so, the character shows as an empty box.
  const RenderedTicket unknown = renderTicket("\x1bt\x07\xa4\n"s);
  ASSERT_EQ(unknown.pieces.size(), 2u);
  EXPECT_EQ(unknown.pieces[0].text, "tabla de caracteres 7 desconocida");
  EXPECT_EQ(unknown.pieces[1].text, "\xef\xbf\xbd");
}

TEST(TicketRender, MarksForWhatPaperCannotShow) {
  const struct {
    const char* name;
    std::string bytes;
    std::vector<PieceKind> kinds;
    std::string text;  // of the last piece
  } cases[] = {
      {"full cut", "A\n\x1dV\x00"s, {PieceKind::Line, PieceKind::Cut}, "corte"},
      {"partial cut as a digit", "\x1dV1"s, {PieceKind::Cut}, "corte parcial"},
      {"feed and cut", "\x1dVA\x10"s, {PieceKind::Cut}, "corte"},
      {"old partial cuts", "\x1bi\x1bm"s, {PieceKind::Cut, PieceKind::Cut}, "corte parcial"},
      {"drawer pulse", "\x1bp\x00\x19\xfa"s, {PieceKind::Drawer}, "cajón"},
      {"real-time drawer pulse", "\x10\x14\x01\x00\x05"s, {PieceKind::Drawer}, "cajón"},
      {"unknown commands together",
       "\x1bz\x1d\x7f"s,
       {PieceKind::Unknown},
       "orden desconocida 1b 7a 1d 7f"},
      {"unknown command between lines",
       "A\n\x1bzB\n"s,
       {PieceKind::Line, PieceKind::Unknown, PieceKind::Line},
       "B"},
      {"command cut short",
       "A\n\x1d(k\x10\x00\x31"s,
       {PieceKind::Line, PieceKind::CutShort},
       "orden incompleta 1d 28 6b 10 00 31"},
      {"drawer pulse cut short", "\x1bp\x00"s, {PieceKind::CutShort}, "orden incompleta 1b 70 00"},
      {"status queries print nothing", "\x10\x04\x01\x10\x04\x04"s, {}, ""},
      {"a code-page byte at the end of a double-byte ticket",
       "\x1c&\xa4"s,
       {PieceKind::CutShort},
       "orden incompleta a4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderedTicket t = renderTicket(c.bytes);
    EXPECT_EQ(kinds(t), c.kinds);
    if (!t.pieces.empty()) {
      EXPECT_EQ(t.pieces.back().text, c.text);
    }
  }

  // A cut after a feed: the dashed line across the paper in the middle of its band, the word
  // in a gap; the pulse below it, white on black.
  const RenderedTicket t = renderTicket(
      "A\n\x1b"
      "d\x02\x1dV\x00\x1bp\x00\x19\xfa"s);
  ASSERT_EQ(kinds(t), (std::vector<PieceKind>{PieceKind::Line, PieceKind::Line, PieceKind::Cut,
                                              PieceKind::Drawer}));
  const TicketPiece& cut = t.pieces[2];
  const TicketPiece& drawer = t.pieces[3];
  EXPECT_EQ(cut.top, 30 + 60);
  EXPECT_EQ(drawer.top, cut.top + kMarkBandDots);
  EXPECT_EQ(t.dots.height(), drawer.top + kMarkBandDots);
  const int dashRow = cut.top + kMarkBandDots / 2;
  EXPECT_EQ(inkIn(t.dots, 0, dashRow, 60, 1), 36);  // six dots on, four off
  EXPECT_GT(inkIn(t.dots, 0, drawer.top, 60, kMarkBandDots), 300);
  EXPECT_EQ(t.textForm(), "A\n\n[corte]\n[cajón]\n");
}

TEST(TicketRender, RasterImagesAndStoredGraphics) {
  // GS v 0: two bytes across, three rows.
  const std::string raster = "\x1dv0\x00\x02\x00\x03\x00\xff\x00\x80\x01\xaa\x55"s;
  const RenderedTicket t = renderTicket(raster);
  ASSERT_EQ(kinds(t), std::vector<PieceKind>{PieceKind::Image});
  EXPECT_EQ(t.pieces[0].text, "imagen de 16 × 3 puntos");
  EXPECT_EQ(t.dots.height(), 3);
  EXPECT_EQ(inkIn(t.dots, 0, 0, 8, 1), 8);
  EXPECT_EQ(inkIn(t.dots, 8, 0, 8, 1), 0);
  EXPECT_TRUE(t.dots.dot(0, 1) && t.dots.dot(15, 1));
  EXPECT_EQ(inkIn(t.dots, 0, 1, 16, 1), 2);
  EXPECT_EQ(inkIn(t.dots, 0, 2, 16, 1), 8);

  // Quadruple size, centred: 32 x 6 dots in the middle of 384.
  const RenderedTicket big = renderTicket(
      "\x1b"
      "a\x01\x1dv0\x03\x02\x00\x03\x00\xff\x00\x80\x01\xaa\x55"s);
  EXPECT_EQ(big.dots.height(), 6);
  EXPECT_EQ(inkIn(big.dots, 176, 0, 16, 2), 32);
  EXPECT_EQ(inkIn(big.dots, 0, 0, 176, 6), 0);

  // GS ( L: store the same picture, then print it.
  const std::string store =
      "\x1d(L\x10\x00\x30\x70\x30\x01\x01\x31\x10\x00\x03\x00"
      "\xff\x00\x80\x01\xaa\x55"s;
  const RenderedTicket stored = renderTicket(store + "\x1d(L\x02\x00\x30\x32"s);
  ASSERT_EQ(kinds(stored), std::vector<PieceKind>{PieceKind::Image});
  for (int y = 0; y < 3; ++y) {
    for (int x = 0; x < 16; ++x) EXPECT_EQ(stored.dots.dot(x, y), t.dots.dot(x, y));
  }
  // Stored but never printed: nothing on paper.
  EXPECT_TRUE(renderTicket(store).pieces.empty());

  // ESC * 33: 24-dot columns in a line; with ESC 3 24 the stripes touch.
  std::string stripe = "\x1b*\x21\x02\x00"s + std::string(6, '\xff');
  const RenderedTicket columns = renderTicket(
      "\x1b"
      "3\x18" +
      stripe + "\n" + stripe + "\n");
  EXPECT_EQ(columns.dots.height(), 48);
  EXPECT_EQ(inkIn(columns.dots, 0, 0, 2, 48), 96);
  EXPECT_EQ(inkIn(columns.dots, 2, 0, 382, 48), 0);
  // ESC * 0: single density doubles each column and triples each row.
  const RenderedTicket eight = renderTicket("\x1b*\x00\x01\x00\x81\n"s);
  EXPECT_EQ(inkIn(eight.dots, 0, 0, 2, 3), 6);
  EXPECT_EQ(inkIn(eight.dots, 0, 3, 2, 18), 0);
  EXPECT_EQ(inkIn(eight.dots, 0, 21, 2, 3), 6);
}

TEST(TicketRender, CodesAreDrawnAndNamed) {
  const std::string data = "https://velanu.example/t/1";
  const std::string store = "\x1d(k"s + char(data.size() + 3) + '\0' + "\x31\x50\x30" + data;
  const RenderedTicket qr = renderTicket(
      "\x1b"
      "a\x01\x1d(k\x03\x00\x31\x43\x04"s +
      store + "\x1d(k\x03\x00\x31\x51\x30"s);
  ASSERT_EQ(kinds(qr), std::vector<PieceKind>{PieceKind::QrCode});
  EXPECT_EQ(qr.pieces[0].text, "código QR: " + data);
  // Version 2 (25 modules) at level L holds 26 bytes; 4 dots each, centred.
  EXPECT_EQ(qr.pieces[0].height, 25 * 4);
  EXPECT_EQ(inkColumns(qr.dots, 0, 100), (std::pair<int, int>{142, 241}));

  const RenderedTicket ean = renderTicket(
      "\x1dH\x02\x1dk\x43\x0c"
      "400638133393"s);
  ASSERT_EQ(kinds(ean), std::vector<PieceKind>{PieceKind::Barcode});
  EXPECT_EQ(ean.pieces[0].text, "código de barras EAN-13: 4006381333931");
  EXPECT_EQ(ean.pieces[0].height, 162 + 26);  // bars, then the text below with its gap
  // 95 modules of 3 dots.
  EXPECT_EQ(inkColumns(ean.dots, 0, 162), (std::pair<int, int>{0, 284}));

  const RenderedTicket code128 = renderTicket("\x1dw\x02\x1dh\x32\x1dk\x49\x07{BAB-12"s);
  ASSERT_EQ(kinds(code128), std::vector<PieceKind>{PieceKind::Barcode});
  EXPECT_EQ(code128.pieces[0].text, "código de barras CODE128: AB-12");
  EXPECT_EQ(code128.pieces[0].height, 50);

  // Set C sends two digits a byte.
  EXPECT_EQ(renderTicket("\x1dk\x49\x04{C\x0c\x22"s).pieces.at(0).text,
            "código de barras CODE128: 1234");
  // The NUL-ended form.
  EXPECT_EQ(renderTicket("\x1dk\x04"
                         "ABC\x00"s)
                .pieces.at(0)
                .text,
            "código de barras CODE39: *ABC*");

  const struct {
    const char* name;
    std::string bytes;
    std::string text;
  } refused[] = {
      {"code 128 without its set",
       "\x1dk\x49\x03"
       "ABC"s,
       "código de barras CODE128 no válido: no empieza por {A, {B o {C"},
      {"EAN-13 of letters",
       "\x1dk\x43\x0c"
       "ABCDEFGHIJKL"s,
       "código de barras EAN-13 no válido: datos no válidos"},
      {"wider than the paper", "\x1dw\x06\x1dk\x49\x12{B0123456789ABCDEF"s,
       "código de barras CODE128 más ancho que el papel"},
      {"QR wider than the paper",
       "\x1d(k\x03\x00\x31\x43\x10"s + store + "\x1d(k\x03\x00\x31\x51\x30"s,
       "código QR más ancho que el papel"},
      {"PDF417", "\x1d(k\x03\x00\x30\x51\x30"s, "PDF417 sin dibujar"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    const RenderedTicket t = renderTicket(c.bytes);
    ASSERT_EQ(t.pieces.size(), 1u);
    EXPECT_EQ(t.pieces[0].text, c.text);
  }
}

TEST(TicketRender, InitialiseDropsTheLineAndTheStyle) {
  const RenderedTicket t = renderTicket(
      "\x1b"
      "E\x01\x1d!\x11lost\x1b@kept\n"s);
  ASSERT_EQ(t.pieces.size(), 1u);
  EXPECT_EQ(t.pieces[0].text, "kept");
  EXPECT_EQ(t.pieces[0].height, 30);

  // Only the last document of a printer file.
  RenderOptions last;
  last.lastDocumentOnly = true;
  const RenderedTicket file = renderTicket("\x1b@one\n\x1dV\x00\x1b@two\n"s, last);
  EXPECT_EQ(file.textForm(), "two\n");
}

TEST(TicketRender, AbsurdTicketsAreCutAtTheLimit) {
  const auto started = std::chrono::steady_clock::now();
  std::string endless;
  for (int i = 0; i < 2000; ++i) endless += "\x1b"s + "d\xff";
  std::string tall = "\x1dv0\x00\x01\x00\xff\xff"s + std::string(65535, '\xff');
  std::string wide = "\x1dv0\x00\xff\xff\xff\xff"s + std::string(200000, '\x0f');
  // Drawing the same big letters over each other, moving back each time.
  std::string overdraw = "\x1d!\x77";
  for (int i = 0; i < 20000; ++i) overdraw += "W\x1b$\x00\x00"s;
  const struct {
    const char* name;
    std::string bytes;
    std::string text;  // of the last piece
  } cases[] = {
      {"a ticket of thousands of metres", endless, "recortado: más de 3 m de papel"},
      {"a raster image 65535 rows high", tall, "recortado: imagen de más de 3 m de papel"},
      {"a raster image 65535 bytes across, cut short", wide,
       "orden incompleta 1d 76 30 00 ff ff ff ff"},
      {"letters drawn over each other", overdraw, "recortado: demasiado dibujo superpuesto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RenderedTicket t = renderTicket(c.bytes);
    EXPECT_LE(t.dots.height(), kMaxTicketDots);
    ASSERT_FALSE(t.pieces.empty());
    EXPECT_EQ(t.pieces.back().text, c.text);
  }
  // The wide image is cut to the paper: 384 dots of its 524,280.
  const RenderedTicket w = renderTicket(wide);
  EXPECT_EQ(inkIn(w.dots, 0, 0, kPaper58Dots, 1), kPaper58Dots / 2);

  // A smaller limit is kept as well.
  RenderOptions small;
  small.maxHeightDots = 200;
  const RenderedTicket s = renderTicket(endless, small);
  EXPECT_EQ(s.dots.height(), 200);
  EXPECT_TRUE(s.limited);
  EXPECT_EQ(s.pieces.back().kind, PieceKind::Limit);
  EXPECT_EQ(s.pieces.back().top, 200 - kMarkBandDots);
  // A line of text whose feed runs past the limit.
  const RenderedTicket fed = renderTicket(
      "A\x1b"
      "d\x0a"s,
      small);
  EXPECT_EQ(fed.dots.height(), 200);
  EXPECT_EQ(kinds(fed), (std::vector<PieceKind>{PieceKind::Line, PieceKind::Limit}));
  EXPECT_EQ(fed.pieces[0].height, 200 - kMarkBandDots);

  // All of the above in well under the test's limit; a guard against loops, not a measure.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
}

TEST(TicketRender, DrawerPulsesTakenOut) {
  std::string endless;
  for (int i = 0; i < 2000; ++i) endless += "\x1b"s + "d\xff";
  const struct {
    const char* name;
    std::string bytes;
    std::string want;
  } cases[] = {
      {"ESC p",
       "A\n\x1bp\x00\x19\xfa"
       "B\n"s,
       "A\nB\n"},
      {"DLE DC4 1",
       "\x10\x14\x01\x00\x05"
       "A\x10\x04\x01"s,
       "A\x10\x04\x01"},
      {"a pulse that takes the next pulse's bytes as its times", "\x1bp\x00\x1bp\x01"s, "\x01"},
      {"a pulse cut short at the end", "A\n\x1bp\x00"s, "A\n"},
      {"an escape alone at the end", "A\n\x1b"s, "A\n"},
      {"pulse bytes inside a raster image stay",
       "\x1dv0\x00\x05\x00\x01\x00\x1bp\x00\x19\xfa\x1bp\x01\x19\xfa"s,
       "\x1dv0\x00\x05\x00\x01\x00\x1bp\x00\x19\xfa"s},
      {"inside a stored QR code's data", "\x1d(k\x08\x00\x31\x50\x30\x1bp\x00\x19\xfa"s,
       "\x1d(k\x08\x00\x31\x50\x30\x1bp\x00\x19\xfa"s},
      {"after the ticket was cut at its limit", endless + "\x1bp\x00\x19\xfa", endless},
      {"nothing to take out", "\x1b@HOLA\n\x1dV\x00"s, "\x1b@HOLA\n\x1dV\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(withoutDrawerPulses(c.bytes), c.want);
  }
}

TEST(TicketRender, TextFormOfATicket) {
  const RenderedTicket t = renderTicket(
      "\x1b@\x1b"
      "a\x01\x1d!\x11"
      "CAF\x90\n\x1d!\x00\x1bt\x13Total: 3,50 \xd5\n\x1dk\x43\x0c"
      "400638133393\x1dV\x01\x1bp\x00\x19\xfa"s);
  EXPECT_EQ(t.textForm(),
            "CAFÉ\nTotal: 3,50 €\n[código de barras EAN-13: 4006381333931]\n[corte parcial]\n"
            "[cajón]\n");
}

}  // namespace
}  // namespace nubo
