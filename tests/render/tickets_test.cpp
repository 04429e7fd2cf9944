// The renderer against tickets that other people's ESC/POS encoders made (tickets/README.md):
// each is drawn by velanu-ticket --png, and the picture is checked by what it carries. Its codes
// must decode with zbarimg to the data that was encoded, its lines must sit where the line
// spacing puts them, and its cut and drawer marks where the bytes put them.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <chrono>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "printer/drawer.h"
#include "printer/test_ticket.h"
#include "render/ticket_render.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace nubo {
namespace {

using test::ChildOptions;
using test::ChildProcess;
using test::TempDir;

const std::string kTickets = NUBO_TICKETS_DIR;
const std::string kViewer = NUBO_TICKET_VIEWER;

std::string ticketBytes(const std::string& name) {
  const std::string bytes = test::readWholeFile(kTickets + "/" + name);
  EXPECT_FALSE(bytes.empty()) << "no test ticket " << name;
  return bytes;
}

std::string expected(const char* key) {
  const boost::json::value v = boost::json::parse(test::readWholeFile(kTickets + "/tickets.json"));
  return std::string(v.at(key).as_string());
}

// Runs a program to its end, its output in a file; the output, or a failure of the test.
std::string outputOf(const std::vector<std::string>& argv, const TempDir& dir) {
  ChildOptions options;
  options.outPath = dir.file("out.txt");
  options.errPath = "/dev/null";  // zbarimg talks about D-Bus on machines without it
  ChildProcess child;
  if (!child.start(argv, options)) {
    ADD_FAILURE() << "cannot start " << argv[0] << " (zbarimg comes with zbar-tools)";
    return {};
  }
  const auto status = child.wait(std::chrono::seconds(60));
  EXPECT_TRUE(status.has_value()) << argv[0] << " still runs after a minute";
  // zbarimg ends with 4 when it found nothing; the list of symbols tells more than the status.
  return test::readWholeFile(options.outPath);
}

// What velanu-ticket draws for the ticket: the PNG's path in dir.
std::string drawn(const std::string& ticket, const TempDir& dir, const std::string& paper = "58") {
  const std::string png = dir.file(ticket + "." + paper + ".png");
  ChildProcess viewer;
  ChildOptions options;
  options.errPath = dir.file("viewer.err");
  EXPECT_TRUE(
      viewer.start({kViewer, "--png", png, "--paper", paper, kTickets + "/" + ticket}, options));
  const auto status = viewer.wait(std::chrono::seconds(60));
  EXPECT_EQ(status, 0) << test::readWholeFile(options.errPath);
  return png;
}

// The symbols zbarimg reads in the picture, as "TYPE:data", sorted.
std::vector<std::string> symbolsIn(const std::string& png, const TempDir& dir) {
  std::istringstream lines(outputOf({"zbarimg", "-q", png}, dir));
  std::vector<std::string> out;
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Width and height from the PNG's header.
std::pair<int, int> pngSize(const std::string& png) {
  const std::string bytes = test::readWholeFile(png);
  if (bytes.size() < 24) return {0, 0};
  auto at = [&](int i) {
    return int(static_cast<unsigned char>(bytes[i])) << 24 |
           int(static_cast<unsigned char>(bytes[i + 1])) << 16 |
           int(static_cast<unsigned char>(bytes[i + 2])) << 8 |
           int(static_cast<unsigned char>(bytes[i + 3]));
  };
  return {at(16), at(20)};
}

int inkIn(const DotGrid& g, int x, int y, int w, int h) {
  int n = 0;
  for (int yy = y; yy < y + h; ++yy) {
    for (int xx = x; xx < x + w; ++xx) n += g.dot(xx, yy);
  }
  return n;
}

const TicketPiece* pieceWith(const RenderedTicket& t, const std::string& text) {
  for (const TicketPiece& p : t.pieces) {
    if (p.text == text) return &p;
  }
  ADD_FAILURE() << "no piece \"" << text << "\" in:\n" << t.textForm();
  return nullptr;
}

// The logo of both tickets: 128 x 64 dots, a frame four dots thick round a band of eight rows,
// centred on 384 dots (columns 128 to 255), from row top.
void expectLogo(const DotGrid& g, int top) {
  SCOPED_TRACE("logo at row " + std::to_string(top));
  EXPECT_EQ(inkIn(g, 128, top, 128, 4), 128 * 4);
  EXPECT_EQ(inkIn(g, 128, top + 60, 128, 4), 128 * 4);
  EXPECT_EQ(inkIn(g, 128, top + 4, 4, 56), 4 * 56);
  EXPECT_EQ(inkIn(g, 252, top + 4, 4, 56), 4 * 56);
  EXPECT_EQ(inkIn(g, 144, top + 28, 96, 8), 96 * 8);
  EXPECT_EQ(inkIn(g, 132, top + 4, 120, 24), 0);  // white inside, above the band
  EXPECT_EQ(inkIn(g, 0, top, 128, 64), 0);        // nothing beside it
  EXPECT_EQ(inkIn(g, 256, top, 128, 64), 0);
}

// Lines of font A at normal size: ink only in the first 24 rows of their 30.
void expectTextLines(const RenderedTicket& t, const std::vector<std::string>& starts) {
  std::vector<int> tops;
  for (const std::string& start : starts) {
    for (const TicketPiece& p : t.pieces) {
      if (p.kind == PieceKind::Line && p.text.starts_with(start)) {
        tops.push_back(p.top);
        break;
      }
    }
  }
  ASSERT_EQ(tops.size(), starts.size()) << t.textForm();
  for (std::size_t i = 0; i < tops.size(); ++i) {
    SCOPED_TRACE(starts[i]);
    if (i > 0) {
      EXPECT_EQ(tops[i], tops[i - 1] + kDefaultLineSpacing);
    }
    EXPECT_GT(inkIn(t.dots, 0, tops[i], kPaper58Dots, 24), 100);
    EXPECT_EQ(inkIn(t.dots, 0, tops[i] + 24, kPaper58Dots, kDefaultLineSpacing - 24), 0);
  }
}

TEST(LibraryTickets, NodeThermalPrinter) {
  TempDir dir;
  const std::string bytes = ticketBytes("node-thermal-printer.bin");
  for (const char* paper : {"58", "80"}) {
    SCOPED_TRACE(std::string("paper ") + paper);
    const std::string png = drawn("node-thermal-printer.bin", dir, paper);
    RenderOptions options;
    options.paperDots = std::string(paper) == "58" ? kPaper58Dots : kPaper80Dots;
    const RenderedTicket t = renderTicket(bytes, options);
    EXPECT_EQ(pngSize(png), std::make_pair(options.paperDots, t.dots.height()));
    EXPECT_EQ(symbolsIn(png, dir), (std::vector<std::string>{
                                       "CODE-128:" + expected("code128"),
                                       "EAN-13:" + expected("ean13") + "1",
                                       "QR-Code:" + expected("qr"),
                                   }));
  }

  const RenderedTicket t = renderTicket(bytes);
  ASSERT_FALSE(t.pieces.empty());
  EXPECT_EQ(t.pieces[0].kind, PieceKind::Image);
  EXPECT_EQ(t.pieces[0].text, "imagen de 128 × 64 puntos");
  expectLogo(t.dots, 0);

  // Spanish through PC858, in the text form and so in the picture's glyphs.
  const std::string text = t.textForm();
  for (const char* want :
       {"PANADERÍA\n", "Calle Núñez de Arce 3\n", "¿Mañana? Añada 5 € más\n",
        "Empanada de atún          4,50 €\n", "TOTAL                    32,60 €\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in:\n" << text;
  }

  expectTextLines(t, {"Pan de masa madre", "Croissant x2", "Empanada de atún", "Café con leche",
                      "Té rojo", "Magdalenas x4", "Tarta de Santiago", "Baguette", "Pan de centeno",
                      "Ensaimada", "Roscón (ración)", "Agua 50 cl"});

  // Double height, double width and ×4 lines take their heights.
  const TicketPiece* high = pieceWith(t, "Doble alto");
  const TicketPiece* quad = pieceWith(t, "x4");
  ASSERT_TRUE(high && quad);
  EXPECT_EQ(high->height, 48);
  EXPECT_EQ(quad->height, 96);

  // The cut comes after the closing line and two feeds of four lines (node-thermal-printer's
  // cut), then the printer is initialised and the drawer pulsed: ESC p 0 takes the next ESC p's
  // first two bytes as its times, as a printer would.
  const TicketPiece* thanks = pieceWith(t, "Gracias por su visita");
  const TicketPiece* cut = pieceWith(t, "corte");
  const TicketPiece* drawer = pieceWith(t, "cajón");
  ASSERT_TRUE(thanks && cut && drawer);
  EXPECT_EQ(cut->kind, PieceKind::Cut);
  EXPECT_EQ(cut->top, thanks->top + kDefaultLineSpacing + 2 * 4 * kDefaultLineSpacing);
  EXPECT_EQ(drawer->kind, PieceKind::Drawer);
  EXPECT_EQ(drawer->top, cut->top + kMarkBandDots);
  EXPECT_EQ(&t.pieces.back(), drawer);
  EXPECT_EQ(t.dots.height(), drawer->top + kMarkBandDots);
  // In the picture: the dashed line in the middle of the cut's band, the blank paper above it,
  // the white-on-black word of the pulse.
  EXPECT_GT(inkIn(t.dots, 0, cut->top + kMarkBandDots / 2, 100, 1), 50);
  EXPECT_EQ(inkIn(t.dots, 0, thanks->top + 24, kPaper58Dots, cut->top - thanks->top - 24), 0);
  EXPECT_GT(inkIn(t.dots, 0, drawer->top, 60, kMarkBandDots), 300);
}

TEST(LibraryTickets, Escpos) {
  TempDir dir;
  const std::string bytes = ticketBytes("escpos.bin");
  for (const char* paper : {"58", "80"}) {
    SCOPED_TRACE(std::string("paper ") + paper);
    const std::string png = drawn("escpos.bin", dir, paper);
    EXPECT_EQ(pngSize(png).first, std::string(paper) == "58" ? kPaper58Dots : kPaper80Dots);
    EXPECT_EQ(symbolsIn(png, dir), (std::vector<std::string>{
                                       "CODE-128:" + expected("escposCode128"),
                                       "EAN-13:" + expected("ean13") + "1",
                                       "QR-Code:" + expected("escposQr"),
                                   }));
  }

  const RenderedTicket t = renderTicket(bytes);
  // The logo as a raster image first, then as three stripes of ESC * 33 with no line spacing.
  ASSERT_FALSE(t.pieces.empty());
  EXPECT_EQ(t.pieces[0].text, "imagen de 128 × 64 puntos");
  expectLogo(t.dots, 0);
  std::vector<const TicketPiece*> stripes;
  for (const TicketPiece& p : t.pieces) {
    if (p.kind == PieceKind::Line && p.text == "[imagen]") stripes.push_back(&p);
  }
  ASSERT_EQ(stripes.size(), 3u) << t.textForm();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stripes[i]->top, stripes[0]->top + 24 * i);
    EXPECT_EQ(stripes[i]->height, 24);
  }
  expectLogo(t.dots, stripes[0]->top);

  const std::string text = t.textForm();
  for (const char* want :
       {"Año 2025 - Peña Ñandú\n", "Fuente B: ¿Cuánto? 12,40 €\n", "Caña y tapa      2,50 €\n"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in:\n" << text;
  }
  // Underlines of one and of two dots, under the whole line of text.
  const TicketPiece* one = pieceWith(t, "Caña y tapa      2,50 €");
  const TicketPiece* two = pieceWith(t, "Vermú            3,00 €");
  ASSERT_TRUE(one && two);
  EXPECT_EQ(inkIn(t.dots, 0, one->top + 23, 23 * 12, 1), 23 * 12);
  EXPECT_EQ(inkIn(t.dots, 0, one->top + 22, 23 * 12, 1) < 23 * 12, true);
  EXPECT_EQ(inkIn(t.dots, 0, two->top + 22, 23 * 12, 2), 2 * 23 * 12);

  // escpos sends ESC p 0 without its times; the printer takes the cut's first two line feeds
  // for them. The third feeds a line, then the cut.
  const TicketPiece* drawer = pieceWith(t, "cajón");
  const TicketPiece* cut = pieceWith(t, "corte");
  ASSERT_TRUE(drawer && cut);
  EXPECT_EQ(cut->top, drawer->top + kMarkBandDots + kDefaultLineSpacing);
  EXPECT_EQ(&t.pieces.back(), cut);
  EXPECT_GT(inkIn(t.dots, 0, cut->top + kMarkBandDots / 2, 100, 1), 50);
}

// Printed again without its drawer pulses, each ticket is the same paper without the pulse's mark.
TEST(LibraryTickets, ReprintsWithoutDrawerPulses) {
  for (const char* name : {"node-thermal-printer.bin", "escpos.bin"}) {
    SCOPED_TRACE(name);
    const std::string bytes = ticketBytes(name);
    const std::string reprint = withoutDrawerPulses(bytes);
    EXPECT_LT(reprint.size(), bytes.size());
    const RenderedTicket before = renderTicket(bytes);
    const RenderedTicket after = renderTicket(reprint);
    EXPECT_TRUE(after.pulseBytes.empty());
    std::string text = before.textForm();
    const std::size_t drawer = text.find("[cajón]\n");
    ASSERT_NE(drawer, std::string::npos);
    text.erase(drawer, std::string("[cajón]\n").size());
    EXPECT_EQ(after.textForm(), text);
    EXPECT_EQ(after.dots.height(), before.dots.height() - kMarkBandDots);
  }
}

// The agent's own documents: the test ticket and the drawer pulse after it.
TEST(LibraryTickets, AgentsTestTicketAndDrawerPulse) {
  const RenderedTicket t =
      renderTicket(localTestPage("Panadería Núñez", "Caja 1", "/dev/usb/lp0") + drawerPulse(0));
  const std::string text = t.textForm();
  EXPECT_TRUE(
      text.starts_with("VELANU NUBO\nPrueba desde este ordenador\n\nNegocio:   Panaderia Nunez\n"))
      << text;
  EXPECT_TRUE(text.ends_with("Si lees esto, la impresora\nesta bien conectada.\n\n[cajón]\n"))
      << text;
  const TicketPiece* heading = pieceWith(t, "VELANU NUBO");
  ASSERT_TRUE(heading);
  EXPECT_EQ(heading->height, 48);  // double height
  EXPECT_EQ(t.pieces.back().kind, PieceKind::Drawer);
  EXPECT_EQ(t.dots.width(), kPaper58Dots);
}

}  // namespace
}  // namespace nubo
