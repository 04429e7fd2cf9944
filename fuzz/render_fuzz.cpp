// Bytes sent to the printer, drawn by the renderer: any bytes are a ticket. The first byte picks
// the options (paper, a printer that starts in double-byte mode, the last document only, a limit
// of 600 or 4,000 rows, the table at power-on); the rest is the ticket. Beyond "no crash, no hang":
// the picture is as wide as the paper and never taller than the limit, every piece lies inside it
// in order, a mark takes its band, a ticket cut at the limit ends with the limit's mark, the text
// form is UTF-8, and the picture makes a PNG.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"

// The code under test.
#include "core/utf8.h"
#include "render/png_writer.h"
#include "render/ticket_render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nubo::fuzz::broken;
  using nubo::fuzz::shown;
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  const uint8_t pick = data[0];
  static constexpr int kTables[] = {0, 2, 16, 19, 40, 7, 255, 45};
  nubo::RenderOptions options;
  options.paperDots = pick & 1 ? nubo::kPaper80Dots : nubo::kPaper58Dots;
  options.doubleByteAtStart = pick & 2;
  options.lastDocumentOnly = pick & 4;
  // Limits lower than the product's 24,000 rows: the same code at a fraction of the cost.
  options.maxHeightDots = pick & 8 ? 600 : 4000;
  options.codeTable = kTables[(pick >> 4) & 7];

  const nubo::RenderedTicket t = nubo::renderTicket(bytes, options);
  const auto why = [&] {
    return shown(std::string_view(reinterpret_cast<const char*>(data), size));
  };
  if (t.dots.width() != options.paperDots) broken("picture not as wide as the paper", why());
  if (t.dots.height() < 1 || t.dots.height() > options.maxHeightDots) {
    broken("picture taller than the limit, or empty", why());
  }
  int previous = 0;
  for (const nubo::TicketPiece& p : t.pieces) {
    if (p.top < previous || p.height < 0 || p.top + p.height > t.dots.height()) {
      broken("piece outside the picture or out of order", why());
    }
    previous = p.top;
    const bool mark = p.kind != nubo::PieceKind::Line && p.kind != nubo::PieceKind::Image &&
                      p.kind != nubo::PieceKind::QrCode && p.kind != nubo::PieceKind::Barcode;
    if (mark && p.height != nubo::kMarkBandDots) broken("mark without its band", why());
  }
  if (t.limited && (t.pieces.empty() || t.pieces.back().kind != nubo::PieceKind::Limit)) {
    broken("ticket cut at the limit without the limit's mark", why());
  }
  const std::string text = t.textForm();
  for (std::string_view rest = text; !rest.empty();) {
    const auto [code, n] = nubo::decodeUtf8(rest);
    if (n == 0) broken("text form not UTF-8", why());
    rest.remove_prefix(n);
  }
  {
    std::string png;
    if (nubo::Error e = nubo::encodePng(t.dots, png); e || png.size() < 8) {
      broken("no PNG", why() + "\n" + e.text());
    }
  }
  return 0;
}
