#include "render/ticket_render.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

#include "core/utf8.h"
#include "render/code_page.h"
#include "render/symbol_codes.h"
#include "render/ticket_font.h"

namespace nubo {

namespace {

constexpr unsigned char LF = 0x0A, HT = 0x09, DLE = 0x10, ESC = 0x1B, FS = 0x1C, GS = 0x1D;

// Dots drawn (items times their area) before a ticket is cut for work: five times the largest
// picture, so only bytes that draw over the same dots again and again reach it.
constexpr long long kMaxWork = 5LL * kPaper80Dots * kMaxTicketDots;
// Items in one line before it is printed anyway (moving back with ESC $ can stack any number).
constexpr std::size_t kMaxLineItems = 1024;
// QR codes and barcodes drawn in one ticket; each costs an encoder's run.
constexpr int kMaxCodes = 64;
// Longest data of a GS k barcode ended by NUL, and bytes shown in a mark.
constexpr std::size_t kMaxNulBarcode = 255;
constexpr std::size_t kMarkBytes = 8;

// Size of a double-byte character's cell, as the printers of that mode print them.
constexpr int kDoubleByteCell = 24;

struct Style {
  TicketFont font = TicketFont::A;
  bool bold = false;
  int underline = 0;  // dots: 0, 1 or 2
  int widthMul = 1;
  int heightMul = 1;
  bool reverse = false;
  int rightSpacing = 0;  // dots after each character, before scaling
};

// A bit image met inside a line (ESC *), one byte per dot.
struct LineBitmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> dots;
};

struct LineItem {
  enum Kind { Glyph, Missing, DoubleByte, Bits } kind;
  int x;  // from the start of the print area
  int width;
  int height;
  char32_t code;
  Style style;
  int bitmap;  // index into the line's bitmaps for Bits
};

// Graphics stored with GS ( L: raster rows or columns of bits, referring to the ticket's bytes.
struct StoredGraphics {
  int width = 0;
  int height = 0;
  bool columns = false;  // column format (fn 113, 68): each column top to bottom
  std::string_view data;
};

std::string hexBytes(std::string_view bytes) {
  std::string out;
  for (std::size_t i = 0; i < bytes.size() && i < kMarkBytes; ++i) {
    char hex[4];
    std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", static_cast<unsigned char>(bytes[i]));
    out += hex;
  }
  if (bytes.size() > kMarkBytes) out += " …";
  return out;
}

class Renderer {
 public:
  Renderer(std::string_view bytes, const RenderOptions& options) : in_(bytes), options_(options) {
    out_.dots = DotGrid(std::clamp(options.paperDots, 8, 2048));
    paper_ = out_.dots.width();
    limitY_ = std::max(options.maxHeightDots, 2 * kMarkBandDots) - kMarkBandDots;
    reset();
  }

  RenderedTicket run() {
    // Past a limit nothing more is drawn, but every command is still read, so that each drawer
    // pulse of the bytes is known.
    while (pos_ < in_.size()) step();
    flushUnknown();
    if (!stopped_ && !items_.empty()) printLine(0);
    out_.dots.growTo(std::max(y_, 1));
    return std::move(out_);
  }

 private:
  // ---- reading -----------------------------------------------------------------------------

  std::size_t left() const { return in_.size() - pos_; }
  unsigned char at(std::size_t k) const { return static_cast<unsigned char>(in_[pos_ + k]); }
  int word(std::size_t k) const { return at(k) | (at(k + 1) << 8); }

  // Whether the command at pos_ has n bytes; if not, the rest of the ticket is that command cut
  // short, shown as such.
  bool need(std::size_t n) {
    if (left() >= n) return true;
    // A pulse cut short would take the next document's first bytes for its own; so would an
    // introducer alone at the end.
    if ((at(0) == ESC || at(0) == DLE) &&
        (left() == 1 || (at(0) == ESC && at(1) == 'p') || (at(0) == DLE && at(1) == 0x14))) {
      out_.pulseBytes.push_back({pos_, in_.size()});
    }
    cutShort(in_.substr(pos_));
    pos_ = in_.size();
    return false;
  }

  void cutShort(std::string_view bytes) {
    flushUnknown();
    mark(PieceKind::CutShort, "orden incompleta " + hexBytes(bytes));
  }

  // An unknown command of n bytes: shown with its neighbours in one mark.
  void unknown(std::size_t n) {
    unknown_.append(in_.substr(pos_, n));
    pos_ += n;
  }

  void flushUnknown() {
    if (unknown_.empty()) return;
    const std::string bytes = std::exchange(unknown_, {});
    mark(PieceKind::Unknown, "orden desconocida " + hexBytes(bytes));
  }

  // A known command that this picture cannot show, said in its mark.
  void notDrawn(const std::string& text) {
    flushUnknown();
    mark(PieceKind::Unknown, text);
  }

  void step() {
    const unsigned char b = at(0);
    if (b >= 0x20 && b != 0x7F) {
      flushUnknown();
      character();
      return;
    }
    switch (b) {
      case LF:
        flushUnknown();
        ++pos_;
        printLine(lineSpacing_);
        return;
      case HT:
        flushUnknown();
        ++pos_;
        tab();
        return;
      case ESC:
        escCommand();
        return;
      case GS:
        gsCommand();
        return;
      case FS:
        fsCommand();
        return;
      case DLE:
        dleCommand();
        return;
      default:
        // CR (without automatic line feed), FF and CAN outside page mode, NUL and the other
        // control bytes: a printer passes over them.
        ++pos_;
        return;
    }
  }

  // ---- state -------------------------------------------------------------------------------

  void reset() {
    style_ = Style{};
    upsideDown_ = false;
    align_ = 0;
    leftMargin_ = 0;
    areaWidth_ = paper_;
    lineSpacing_ = kDefaultLineSpacing;
    codeTable_ = options_.codeTable;
    unknownTableShown_ = false;
    intlSet_ = 0;
    doubleByte_ = options_.doubleByteAtStart;
    tabStops_.clear();
    for (int x = 96; x < 2048; x += 96) tabStops_.push_back(x);  // every 8 characters of font A
    barHeight_ = 162;
    barModule_ = 3;
    hriPosition_ = 0;
    hriFont_ = TicketFont::A;
    qrModel_ = 50;
    qrModule_ = 3;
    qrLevel_ = QrLevel::L;
    qrData_ = {};
    buffered_.reset();
    items_.clear();
    bitmaps_.clear();
    lineText_.clear();
    lineX_ = 0;
  }

  bool lineEmpty() const { return items_.empty() && lineX_ == 0; }

  // The print area of the line now begun, fixed by the commands in force at its start.
  void beginLine() {
    if (!lineEmpty()) return;
    lineLeft_ = std::min(leftMargin_, paper_ - 1);
    lineArea_ = std::clamp(std::min(areaWidth_, paper_ - lineLeft_), 1, paper_);
    lineAlign_ = align_;
    lineUpsideDown_ = upsideDown_;
  }

  // ---- text --------------------------------------------------------------------------------

  void character() {
    const unsigned char b = at(0);
    if (doubleByte_ && b >= 0x81 && b <= 0xFE && left() >= 2 && at(1) >= 0x40 && at(1) <= 0xFE) {
      const unsigned char second = at(1);
      pos_ += 2;
      addItem(LineItem::DoubleByte, 0, doubleByteText(b, second), kDoubleByteCell, kDoubleByteCell);
      return;
    }
    if (doubleByte_ && b >= 0x81 && b <= 0xFE && left() < 2) {
      need(2);
      return;
    }
    ++pos_;
    char32_t code =
        b < 0x80 ? internationalCharacter(intlSet_, b) : codePageCharacter(codeTable_, b);
    if (code == 0) {
      // A table this renderer does not know: the printer prints something, unknown here.
      if (!unknownTableShown_) {
        unknownTableShown_ = true;
        mark(PieceKind::Unknown,
             "tabla de caracteres " + std::to_string(codeTable_) + " desconocida");
      }
      code = 0xFFFD;
    }
    const FontCell cell = fontCell(style_.font);
    std::uint32_t rows[24];
    const bool drawn = code != 0xFFFD && glyphRows(style_.font, code, rows);
    addItem(drawn ? LineItem::Glyph : LineItem::Missing, code, utf8Of(code), cell.width,
            cell.height);
  }

  void addItem(LineItem::Kind kind, char32_t code, const std::string& text, int cellWidth,
               int cellHeight) {
    if (stopped_) return;
    const int width = (cellWidth + style_.rightSpacing) * style_.widthMul;
    const int height = cellHeight * style_.heightMul;
    beginLine();
    if ((lineX_ + width > lineArea_ && lineX_ > 0) || items_.size() >= kMaxLineItems) {
      printLine(lineSpacing_);
      if (stopped_) return;
      beginLine();
    }
    items_.push_back({kind, lineX_, width, height, code, style_, -1});
    lineX_ += width;
    lineText_ += text;
  }

  void tab() {
    beginLine();
    for (int stop : tabStops_) {
      if (stop > lineX_) {
        if (stop >= lineArea_) return;
        lineX_ = stop;
        lineText_ += ' ';
        return;
      }
    }
  }

  // Prints the line collected, then moves the paper by feed dots from its top (or by its
  // height, when taller).
  void printLine(int feed) {
    flushUnknown();
    if (stopped_) return;
    if (items_.empty()) {
      if (feed > 0) {
        if (y_ + feed > limitY_) {
          // Blank paper up to the limit, then the mark.
          advance(limitY_ - y_);
          limit("más de " + paperLength());
          return;
        }
        out_.pieces.push_back({PieceKind::Line, y_, feed, std::exchange(lineText_, {})});
        advance(feed);
      }
      lineX_ = 0;
      lineText_.clear();
      return;
    }
    int height = 0, used = 0;
    for (const LineItem& item : items_) {
      height = std::max(height, item.height);
      used = std::max(used, std::min(item.x + item.width, lineArea_));
    }
    if (!room(y_ + height, "más de " + paperLength())) return;
    const int offset = lineAlign_ == 1   ? (lineArea_ - used) / 2
                       : lineAlign_ == 2 ? lineArea_ - used
                                         : 0;
    const int x0 = lineLeft_ + std::max(offset, 0);
    out_.dots.growTo(y_ + height);
    for (const LineItem& item : items_) {
      if (!spend(static_cast<long long>(item.width) * item.height)) return;
      drawItem(item, x0, y_ + height - item.height, lineLeft_ + lineArea_);
    }
    if (lineUpsideDown_) out_.dots.rotateHalfTurn(lineLeft_, y_, lineArea_, height);
    const int step = std::max(feed, height);
    const bool beyond = y_ + step > limitY_;  // the feed after the ink runs past the limit
    out_.pieces.push_back(
        {PieceKind::Line, y_, beyond ? limitY_ - y_ : step, std::exchange(lineText_, {})});
    advance(beyond ? limitY_ - y_ : step);
    items_.clear();
    bitmaps_.clear();
    lineX_ = 0;
    if (beyond) limit("más de " + paperLength());
  }

  void drawItem(const LineItem& item, int x0, int top, int right) {
    const int x = x0 + item.x;
    const int clipWidth = std::min(item.width, right - x);
    if (clipWidth <= 0) return;
    const Style& s = item.style;
    switch (item.kind) {
      case LineItem::Bits: {
        const LineBitmap& bm = bitmaps_[item.bitmap];
        for (int yy = 0; yy < bm.height; ++yy) {
          for (int xx = 0; xx < std::min(bm.width, clipWidth); ++xx) {
            if (bm.dots[std::size_t(yy) * bm.width + xx]) out_.dots.fill(x + xx, top + yy, 1, 1);
          }
        }
        return;
      }
      case LineItem::DoubleByte:
      case LineItem::Missing: {
        // The glyph is not known here: an empty box of its size, inset as a glyph is.
        const int w =
            (item.kind == LineItem::DoubleByte ? kDoubleByteCell : fontCell(s.font).width) *
            s.widthMul;
        const int inset = s.widthMul, t = s.widthMul;
        const int bw = std::min(w, clipWidth) - 2 * inset, bh = item.height - 2 * inset;
        if (bw > 0 && bh > 0) {
          out_.dots.fill(x + inset, top + inset, bw, t);
          out_.dots.fill(x + inset, top + inset + bh - t, bw, t);
          out_.dots.fill(x + inset, top + inset, t, bh);
          out_.dots.fill(x + inset + bw - t, top + inset, t, bh);
        }
        break;
      }
      case LineItem::Glyph: {
        const FontCell cell = fontCell(s.font);
        std::uint32_t rows[24] = {};
        glyphRows(s.font, item.code, rows);
        for (int r = 0; r < cell.height; ++r) {
          std::uint32_t bits = rows[r];
          if (s.bold) bits |= bits >> 1;  // printed twice, one dot to the right
          for (int c = 0; c < cell.width; ++c) {
            if (!(bits >> (cell.width - 1 - c) & 1)) continue;
            const int dx = c * s.widthMul;
            if (dx >= clipWidth) break;
            out_.dots.fill(x + dx, top + r * s.heightMul, std::min(s.widthMul, clipWidth - dx),
                           s.heightMul);
          }
        }
        break;
      }
    }
    if (s.underline && !s.reverse) {
      out_.dots.fill(x, top + item.height - s.underline, clipWidth, s.underline);
    }
    if (s.reverse) out_.dots.invert(x, top, clipWidth, item.height);
  }

  // ---- paper -------------------------------------------------------------------------------

  std::string paperLength() const {
    const int metres10 = (options_.maxHeightDots + 400) / 800;  // 8 dots per mm, in tenths of m
    return std::to_string(metres10 / 10) +
           (metres10 % 10 ? "," + std::to_string(metres10 % 10) : "") + " m de papel";
  }

  void advance(int dots) {
    if (stopped_) return;
    y_ += dots;
    out_.dots.growTo(y_);
  }

  // Whether rows up to bottom fit under the limit; if not, the ticket ends here with a mark.
  bool room(int bottom, const std::string& why) {
    if (stopped_) return false;
    if (bottom <= limitY_) return true;
    limit(why);
    return false;
  }

  // Whether drawing this much more stays within the ticket's work; if not, it ends here.
  bool spend(long long dots) {
    if (stopped_) return false;
    work_ += dots;
    if (work_ <= kMaxWork) return true;
    limit("demasiado dibujo superpuesto");
    return false;
  }

  void limit(const std::string& why) {
    if (stopped_) return;
    stopped_ = true;
    out_.limited = true;
    y_ = std::min(y_, limitY_);
    drawMark(PieceKind::Limit, "recortado: " + why);
  }

  void mark(PieceKind kind, const std::string& text) {
    if (stopped_) return;
    if (!room(y_ + kMarkBandDots, "más de " + paperLength())) return;
    drawMark(kind, text);
  }

  // A band of its own: a dashed line with the word in its middle for a cut or a limit, the word
  // in white on black for a drawer pulse, framed for the rest.
  void drawMark(PieceKind kind, const std::string& text) {
    const int top = y_;
    out_.dots.growTo(top + kMarkBandDots);
    const int maxChars = std::max((paper_ - 6) / 9, 1);
    std::u32string chars;
    for (std::string_view rest = text; !rest.empty();) {
      auto [code, n] = decodeUtf8(rest);
      if (n == 0) n = 1, code = 0xFFFD;
      chars += code;
      rest.remove_prefix(n);
    }
    if (int(chars.size()) > maxChars) chars = chars.substr(0, maxChars - 1) + U"…";
    const int textWidth = int(chars.size()) * 9;
    const int textTop = top + 2;
    int textX = 3;
    switch (kind) {
      case PieceKind::Cut:
      case PieceKind::Limit: {
        textX = (paper_ - textWidth) / 2;
        const int lineY = top + kMarkBandDots / 2;
        for (int x = 0; x < paper_; x += 10) {
          if (x + 6 > textX - 4 && x < textX + textWidth + 4) continue;
          out_.dots.fill(x, lineY, 6, 1);
        }
        break;
      }
      case PieceKind::Drawer:
        break;  // turned to white on black once the word is drawn
      default:
        out_.dots.fill(textX - 3, top + 1, textWidth + 6, 1);
        out_.dots.fill(textX - 3, top + kMarkBandDots - 2, textWidth + 6, 1);
        out_.dots.fill(textX - 3, top + 1, 1, kMarkBandDots - 2);
        out_.dots.fill(textX + textWidth + 2, top + 1, 1, kMarkBandDots - 2);
        break;
    }
    for (std::size_t i = 0; i < chars.size(); ++i) {
      std::uint32_t rows[24];
      if (!glyphRows(TicketFont::B, chars[i], rows)) continue;
      for (int r = 0; r < 17; ++r) {
        for (int c = 0; c < 9; ++c) {
          if (rows[r] >> (8 - c) & 1) out_.dots.fill(textX + int(i) * 9 + c, textTop + r, 1, 1);
        }
      }
    }
    if (kind == PieceKind::Drawer)
      out_.dots.invert(textX - 3, top + 1, textWidth + 6, kMarkBandDots - 2);
    out_.pieces.push_back({kind, top, kMarkBandDots, text});
    y_ = top + kMarkBandDots;
  }

  // ---- pictures ----------------------------------------------------------------------------

  // Left edge of a block width dots wide, placed by the alignment and margins in force.
  int blockLeft(int width) {
    beginLine();
    const int free = std::max(lineArea_ - width, 0);
    return lineLeft_ + (lineAlign_ == 1 ? free / 2 : lineAlign_ == 2 ? free : 0);
  }

  // Draws a picture of bits (rows of bytes, or columns) at the line's start, scaled, and moves
  // the paper past it. Rows past the limit are cut with a mark.
  void drawGraphics(const StoredGraphics& g, int scaleX, int scaleY, PieceKind kind,
                    const std::string& text) {
    if (items_.size() || lineX_) printLine(0);
    if (stopped_ || g.width <= 0 || g.height <= 0) return;
    beginLine();
    const int width = std::min(g.width * scaleX, lineArea_);
    const int x0 = blockLeft(width);
    const int top = y_;
    const int rowBytes = (g.width + 7) / 8, columnBytes = (g.height + 7) / 8;
    int rowsDrawn = 0;
    for (int r = 0; r < g.height; ++r) {
      if (top + (r + 1) * scaleY > limitY_) break;
      if (!spend(static_cast<long long>(width) * scaleY)) return;
      out_.dots.growTo(top + (r + 1) * scaleY);
      for (int c = 0; c < g.width && c * scaleX < width; ++c) {
        const std::size_t index =
            g.columns ? std::size_t(c) * columnBytes + r / 8 : std::size_t(r) * rowBytes + c / 8;
        if (index >= g.data.size()) break;
        const int bit = g.columns ? 7 - r % 8 : 7 - c % 8;
        if (static_cast<unsigned char>(g.data[index]) >> bit & 1) {
          out_.dots.fill(x0 + c * scaleX, top + r * scaleY, std::min(scaleX, width - c * scaleX),
                         scaleY);
        }
      }
      rowsDrawn = r + 1;
    }
    out_.pieces.push_back({kind, top, rowsDrawn * scaleY, text});
    advance(rowsDrawn * scaleY);
    if (rowsDrawn < g.height)
      limit("imagen de más de " + paperLength());
    else if (g.width * scaleX > lineArea_)
      mark(PieceKind::Limit, "imagen más ancha que el papel");
  }

  static std::string imageText(int width, int height) {
    return "imagen de " + std::to_string(width) + " × " + std::to_string(height) + " puntos";
  }

  // ---- ESC ---------------------------------------------------------------------------------

  void escCommand() {
    if (!need(2)) return;
    const unsigned char c = at(1);
    // Commands of ESC with one parameter byte that change the state.
    auto one = [&](auto apply) {
      if (!need(3)) return;
      const unsigned char n = at(2);
      pos_ += 3;
      flushUnknown();
      apply(n);
    };
    switch (c) {
      case '@':
        pos_ += 2;
        flushUnknown();
        reset();  // the printer drops the line it had collected
        if (options_.lastDocumentOnly) {
          out_.dots = DotGrid(paper_);
          out_.pieces.clear();
          out_.limited = false;
          y_ = 0;
          stopped_ = false;
          work_ = 0;
          codes_ = 0;
        }
        return;
      case '!':
        return one([&](unsigned char n) {
          style_.font = n & 0x01 ? TicketFont::B : TicketFont::A;
          style_.bold = n & 0x08;
          style_.heightMul = n & 0x10 ? 2 : 1;
          style_.widthMul = n & 0x20 ? 2 : 1;
          style_.underline = n & 0x80 ? 1 : 0;
        });
      case 'E':
      case 'G':
        return one([&](unsigned char n) { style_.bold = n & 1; });
      case '-':
        return one([&](unsigned char n) {
          const int dots = n >= '0' ? n - '0' : n;
          if (dots >= 0 && dots <= 2) style_.underline = dots;
        });
      case 'M':
        return one([&](unsigned char n) {
          style_.font = (n == 1 || n == '1') ? TicketFont::B : TicketFont::A;
        });
      case 'a':
        return one([&](unsigned char n) {
          const int a = n >= '0' ? n - '0' : n;
          if (a >= 0 && a <= 2) align_ = a;
        });
      case '{':
        return one([&](unsigned char n) { upsideDown_ = n & 1; });
      case ' ':
        return one([&](unsigned char n) { style_.rightSpacing = n; });
      case '2':
        pos_ += 2;
        flushUnknown();
        lineSpacing_ = kDefaultLineSpacing;
        return;
      case '3':
        return one([&](unsigned char n) { lineSpacing_ = n; });
      case 'd':
        return one([&](unsigned char n) { printLine(n * lineSpacing_); });
      case 'J':
        return one([&](unsigned char n) { printLine(n); });
      case 'K':  // reverse feeds: paper cannot be shown going back
      case 'e':
        return one([&](unsigned char) {});
      case 't':
        return one([&](unsigned char n) {
          codeTable_ = n;
          unknownTableShown_ = false;
        });
      case 'R':
        return one([&](unsigned char n) { intlSet_ = n; });
      case 'p':
        if (!need(5)) return;
        flushUnknown();
        out_.pulseBytes.push_back({pos_, pos_ + 5});
        pos_ += 5;
        mark(PieceKind::Drawer, "cajón");
        return;
      case 'i':
      case 'm':
        pos_ += 2;
        cut(0, "corte parcial");
        return;
      case '$':
      case '\\':
        if (!need(4)) return;
        flushUnknown();
        movePrintPosition(c == '$', word(2));
        pos_ += 4;
        return;
      case 'D':
        tabStops();
        return;
      case '*':
        bitImage();
        return;
      case 'c':  // ESC c 3/4/5 n: paper sensors and panel keys
        if (!need(4)) return;
        pos_ += 4;
        return;
      case '=':
      case 'U':
      case 'V':  // a quarter turn: printed unturned here
      case 'r':
      case '%':
      case '?':
      case 'u':
      case 'v':
      case 'T':
        if (!need(3)) return;
        pos_ += 3;
        return;
      case 'L':  // page mode is not drawn; its text shows as standard lines
        pos_ += 2;
        notDrawn("modo página sin dibujar");
        return;
      case 'S':
      case '4':  // italics on and off, known to some printers: printed upright here
      case '5':
        pos_ += 2;
        return;
      case 'W':
        if (!need(10)) return;
        pos_ += 10;
        return;
      case 0x0C:  // print in page mode
        pos_ += 2;
        return;
      case '&':
        userCharacters();
        return;
      case '(':
        lengthCommand(2);
        return;
      default:
        unknown(2);
        return;
    }
  }

  void movePrintPosition(bool absolute, int n) {
    beginLine();
    const int x = absolute ? n : lineX_ + static_cast<std::int16_t>(n);
    if (x < 0 || x > lineArea_) return;
    if (x > lineX_) lineText_ += ' ';
    lineX_ = x;
  }

  void tabStops() {
    // ESC D n1 ... nk NUL: up to 32 rising positions, in characters of the size in force.
    const int charWidth = (fontCell(style_.font).width + style_.rightSpacing) * style_.widthMul;
    std::vector<int> stops;
    std::size_t k = 2;
    for (; k < 2 + 32 && k < left(); ++k) {
      const unsigned char n = at(k);
      if (n == 0) break;
      if (!stops.empty() && n * charWidth <= stops.back()) break;
      stops.push_back(n * charWidth);
    }
    if (k >= left()) {
      need(left() + 1);
      return;
    }
    if (at(k) == 0) ++k;
    pos_ += k;
    flushUnknown();
    tabStops_ = std::move(stops);
  }

  void bitImage() {
    // ESC * m nL nH d...: columns of 8 or 24 dots, in one of four densities.
    if (!need(5)) return;
    const unsigned char m = at(2);
    const int columns = word(3);
    int bytesPerColumn, scaleX, scaleY;
    switch (m) {
      case 0:
        bytesPerColumn = 1, scaleX = 2, scaleY = 3;
        break;
      case 1:
        bytesPerColumn = 1, scaleX = 1, scaleY = 3;
        break;
      case 32:
        bytesPerColumn = 3, scaleX = 2, scaleY = 1;
        break;
      case 33:
        bytesPerColumn = 3, scaleX = 1, scaleY = 1;
        break;
      default:
        unknown(3);
        return;
    }
    const std::size_t size = 5 + std::size_t(columns) * bytesPerColumn;
    if (!need(size)) return;
    flushUnknown();
    const std::string_view data = in_.substr(pos_ + 5, size - 5);
    pos_ += size;
    if (columns == 0 || stopped_) return;
    beginLine();
    // The part beyond the print area is not printed.
    const int width = std::min(columns * scaleX, std::max(lineArea_ - lineX_, 0));
    if (width <= 0) return;
    LineBitmap bm;
    bm.width = width;
    bm.height = 8 * bytesPerColumn * scaleY;
    bm.dots.assign(std::size_t(bm.width) * bm.height, 0);
    for (int col = 0; col < columns && col * scaleX < width; ++col) {
      for (int bit = 0; bit < 8 * bytesPerColumn; ++bit) {
        const auto byte =
            static_cast<unsigned char>(data[std::size_t(col) * bytesPerColumn + bit / 8]);
        if (!(byte >> (7 - bit % 8) & 1)) continue;
        for (int sx = 0; sx < scaleX && col * scaleX + sx < width; ++sx) {
          for (int sy = 0; sy < scaleY; ++sy) {
            bm.dots[std::size_t(bit * scaleY + sy) * bm.width + col * scaleX + sx] = 1;
          }
        }
      }
    }
    if (items_.size() >= kMaxLineItems) printLine(lineSpacing_);
    if (stopped_) return;
    beginLine();
    bitmaps_.push_back(std::move(bm));
    const LineBitmap& added = bitmaps_.back();
    items_.push_back(
        {LineItem::Bits, lineX_, added.width, added.height, 0, style_, int(bitmaps_.size()) - 1});
    lineX_ += added.width;
    if (lineText_.empty() || lineText_.back() != ']') lineText_ += "[imagen]";
  }

  void userCharacters() {
    // ESC & y c1 c2 [x d1...d(y*x)]...: characters of the user's own, not drawn here.
    if (!need(5)) return;
    const int y = at(2), c1 = at(3), c2 = at(4);
    std::size_t k = 5;
    for (int c = c1; c <= c2 && c2 - c1 < 95; ++c) {
      if (k >= left()) return void(need(k + 1));
      k += 1 + std::size_t(at(k)) * y;
    }
    if (!need(k)) return;
    pos_ += k;
    notDrawn("caracteres propios sin dibujar");
  }

  // ESC ( X, GS ( X, FS ( X with a two-byte length: skipped whole when not understood.
  void lengthCommand(std::size_t introducer) {
    if (!need(introducer + 3)) return;
    const std::size_t size = introducer + 3 + std::size_t(word(introducer + 1));
    if (!need(size)) return;
    pos_ += size;
  }

  // ---- GS ----------------------------------------------------------------------------------

  void gsCommand() {
    if (!need(2)) return;
    const unsigned char c = at(1);
    auto one = [&](auto apply) {
      if (!need(3)) return;
      const unsigned char n = at(2);
      pos_ += 3;
      flushUnknown();
      apply(n);
    };
    auto two = [&](auto apply) {
      if (!need(4)) return;
      const int n = word(2);
      pos_ += 4;
      flushUnknown();
      apply(n);
    };
    switch (c) {
      case '!':
        return one([&](unsigned char n) {
          if (n & 0x88) return;  // beyond ×8: ignored
          style_.widthMul = ((n >> 4) & 7) + 1;
          style_.heightMul = (n & 7) + 1;
        });
      case 'B':
        return one([&](unsigned char n) { style_.reverse = n & 1; });
      case 'L':
        return two([&](int n) { leftMargin_ = n; });
      case 'W':
        return two([&](int n) { areaWidth_ = n; });
      case 'h':
        return one([&](unsigned char n) {
          if (n) barHeight_ = n;
        });
      case 'w':
        return one([&](unsigned char n) {
          if (n >= 1 && n <= 6) barModule_ = n;
        });
      case 'H':
        return one([&](unsigned char n) { hriPosition_ = (n >= '0' ? n - '0' : n) & 3; });
      case 'f':
        return one([&](unsigned char n) {
          hriFont_ = (n == 1 || n == '1') ? TicketFont::B : TicketFont::A;
        });
      case 'V':
        gsCut();
        return;
      case 'v':
        rasterImage();
        return;
      case 'k':
        barcode();
        return;
      case '(':
        if (!need(5)) return;
        if (at(2) == 'k') return symbol();
        if (at(2) == 'L') return graphics(false);
        lengthCommand(2);
        return;
      case '8':
        if (!need(3)) return;
        if (at(2) == 'L') return graphics(true);
        unknown(3);
        return;
      case '*': {
        // GS * x y d...: an image kept in the printer for GS /.
        if (!need(4)) return;
        const std::size_t size = 4 + std::size_t(at(2)) * at(3) * 8;
        if (!need(size)) return;
        pos_ += size;
        return;
      }
      case '/':
        if (!need(3)) return;
        pos_ += 3;
        notDrawn("imagen guardada sin dibujar (GS /)");
        return;
      case 'a':
      case 'r':
      case 'I':
      case 'b':
      case 'T':
      case 'j':
      case 'E':
        if (!need(3)) return;
        pos_ += 3;
        return;
      case 'P':
      case '$':
      case '\\':
        if (!need(4)) return;
        pos_ += 4;
        return;
      case '^':
        if (!need(5)) return;
        pos_ += 5;
        return;
      case ':':
        pos_ += 2;
        return;
      default:
        unknown(2);
        return;
    }
  }

  void cut(int feed, const char* word) {
    flushUnknown();
    if (!items_.empty()) printLine(0);
    if (feed > 0 && room(y_ + feed, "más de " + paperLength())) advance(feed);
    mark(PieceKind::Cut, word);
  }

  void gsCut() {
    if (!need(3)) return;
    const unsigned char m = at(2);
    switch (m) {
      case 0:
      case '0':
        pos_ += 3;
        return cut(0, "corte");
      case 1:
      case '1':
        pos_ += 3;
        return cut(0, "corte parcial");
      case 65:
      case 66:
      case 97:
      case 98:
      case 103:
      case 104: {
        // Feed, then cut: full for the odd ones, partial for the even.
        if (!need(4)) return;
        const int feed = at(3);
        pos_ += 4;
        return cut(feed, m % 2 ? "corte" : "corte parcial");
      }
      default:
        unknown(3);
        return;
    }
  }

  void rasterImage() {
    // GS v 0 m xL xH yL yH d...: rows of x bytes, y rows.
    if (!need(3)) return;
    if (at(2) != '0') return unknown(3);
    if (!need(8)) return;
    const unsigned char m = at(3);
    if (m > 3 && (m < '0' || m > '3')) return unknown(3);
    const int rowBytes = word(4), rows = word(6);
    const std::size_t size = std::size_t(rowBytes) * rows;
    flushUnknown();
    const std::size_t available = std::min(size, left() - 8);
    StoredGraphics g{rowBytes * 8, rows, false, in_.substr(pos_ + 8, available)};
    const std::string header(in_.substr(pos_, 8));
    pos_ += 8 + available;
    const int scaleX = (m & 1) ? 2 : 1, scaleY = (m & 2) ? 2 : 1;
    if (rowBytes && available < size) {
      // The printer would take the next ticket's bytes as the rest of the image.
      g.height = int(available / rowBytes);
    }
    drawGraphics(g, scaleX, scaleY, PieceKind::Image, imageText(g.width * scaleX, rows * scaleY));
    if (available < size) cutShort(header);
  }

  void graphics(bool longLength) {
    // GS ( L pL pH m fn ... or GS 8 L p1 p2 p3 p4 m fn ...
    const std::size_t head = longLength ? 7 : 5;
    if (!need(head)) return;
    std::size_t size = longLength ? std::size_t(at(3)) | std::size_t(at(4)) << 8 |
                                        std::size_t(at(5)) << 16 | std::size_t(at(6)) << 24
                                  : std::size_t(word(3));
    if (!need(head + size)) return;
    const std::string_view p = in_.substr(pos_ + head, size);  // m fn ...
    pos_ += head + size;
    flushUnknown();
    if (p.size() < 2) return;
    const auto u = [&](std::size_t k) {
      return k < p.size() ? static_cast<unsigned char>(p[k]) : 0;
    };
    const auto w = [&](std::size_t k) { return u(k) | u(k + 1) << 8; };
    const unsigned char fn = u(1);
    switch (fn) {
      case 112:    // store raster graphics: m fn a bx by c xL xH yL yH d...
      case 113: {  // the same in columns
        if (p.size() < 10) return;
        buffered_ = StoredGraphics{w(6), w(8), fn == 113, p.substr(10)};
        bufferedScaleX_ = std::clamp<int>(u(3), 1, 2);
        bufferedScaleY_ = std::clamp<int>(u(4), 1, 2);
        return;
      }
      case 50:  // print the stored graphics
        if (!buffered_) return;
        drawGraphics(
            *buffered_, bufferedScaleX_, bufferedScaleY_, PieceKind::Image,
            imageText(buffered_->width * bufferedScaleX_, buffered_->height * bufferedScaleY_));
        buffered_.reset();
        return;
      case 67:  // define kept graphics: m fn a kc1 kc2 b xL xH yL yH c d...
      case 68:
      case 83:
      case 84: {
        if (p.size() < 11) return;
        kept_[{u(3), u(4)}] = StoredGraphics{w(6), w(8), fn == 68 || fn == 84, p.substr(11)};
        return;
      }
      case 69:  // print kept graphics: m fn kc1 kc2 x y
      case 85: {
        const auto found = kept_.find({u(2), u(3)});
        if (found == kept_.end()) {
          notDrawn("imagen guardada en la impresora sin dibujar");
          return;
        }
        const int sx = std::clamp<int>(u(4), 1, 2), sy = std::clamp<int>(u(5), 1, 2);
        drawGraphics(found->second, sx, sy, PieceKind::Image,
                     imageText(found->second.width * sx, found->second.height * sy));
        return;
      }
      default:
        return;
    }
  }

  bool codeAllowed() {
    if (codes_ >= kMaxCodes) {
      if (codes_++ == kMaxCodes)
        notDrawn("más de " + std::to_string(kMaxCodes) + " códigos: no se dibujan");
      return false;
    }
    ++codes_;
    return true;
  }

  void symbol() {
    // GS ( k pL pH cn fn ...
    const std::size_t size = 5 + std::size_t(word(3));
    if (!need(size)) return;
    const std::string_view p = in_.substr(pos_ + 5, size - 5);  // cn fn ...
    pos_ += size;
    flushUnknown();
    if (p.size() < 2) return;
    const unsigned char cn = p[0], fn = p[1];
    const auto u = [&](std::size_t k) {
      return k < p.size() ? static_cast<unsigned char>(p[k]) : 0;
    };
    if (cn != 49) {
      if (fn == 81) {
        static constexpr std::pair<unsigned char, const char*> kNames[] = {
            {48, "PDF417"},           {50, "MaxiCode"}, {51, "GS1 DataBar"},
            {52, "código compuesto"}, {53, "Aztec"},    {54, "DataMatrix"}};
        std::string name = "código 2D";
        for (auto [n, text] : kNames) {
          if (n == cn) name = text;
        }
        notDrawn(name + " sin dibujar");
      }
      return;
    }
    switch (fn) {
      case 65:
        if (u(2) >= 49 && u(2) <= 51) qrModel_ = u(2);
        return;
      case 67:
        if (u(2) >= 1 && u(2) <= 16) qrModule_ = u(2);
        return;
      case 69:
        if (u(2) >= 48 && u(2) <= 51) qrLevel_ = static_cast<QrLevel>(u(2) - 48);
        return;
      case 80:
        qrData_ = p.size() > 3 ? p.substr(3) : std::string_view{};
        return;
      case 81:
        printQr();
        return;
      default:
        return;
    }
  }

  void printQr() {
    if (stopped_ || qrData_.empty() || !codeAllowed()) return;
    const bool micro = qrModel_ == 51;
    if (!qrCache_ || qrCache_->data != qrData_ || qrCache_->level != qrLevel_ ||
        qrCache_->micro != micro) {
      qrCache_ = QrCache{std::string(qrData_), qrLevel_, micro, encodeQr(qrData_, qrLevel_, micro)};
    }
    const SymbolModules& m = qrCache_->modules;
    std::string text = "código QR: ";
    for (std::string_view rest = qrData_; !rest.empty();) {
      auto [code, n] = decodeUtf8(rest);
      text += n ? std::string(rest.substr(0, n)) : std::string(kReplacementUtf8);
      rest.remove_prefix(n ? n : 1);
    }
    if (m.empty()) {
      notDrawn("código QR demasiado largo");
      return;
    }
    drawModules(m, qrModule_, qrModule_, PieceKind::QrCode, text, "código QR");
  }

  // A symbol's modules at the line's start, each scaleX by scaleY dots, placed by the
  // alignment; not printed when wider than the print area, as the printer does.
  bool drawModules(const SymbolModules& m, int scaleX, int scaleY, PieceKind kind,
                   const std::string& text, const std::string& name) {
    if (!items_.empty() || lineX_) printLine(0);
    if (stopped_) return false;
    beginLine();
    const int width = m.width * scaleX, height = m.height * scaleY;
    if (width > lineArea_) {
      mark(PieceKind::Limit, name + " más ancho que el papel");
      return false;
    }
    if (!room(y_ + height, "más de " + paperLength())) return false;
    if (!spend(static_cast<long long>(width) * height)) return false;
    const int x0 = blockLeft(width);
    out_.dots.growTo(y_ + height);
    for (int r = 0; r < m.height; ++r) {
      for (int c = 0; c < m.width; ++c) {
        if (m.at(c, r)) out_.dots.fill(x0 + c * scaleX, y_ + r * scaleY, scaleX, scaleY);
      }
    }
    out_.pieces.push_back({kind, y_, height, text});
    advance(height);
    return true;
  }

  void barcode() {
    // GS k m d... NUL (m 0 to 6) or GS k m n d1...dn (m 65 to 73).
    if (!need(3)) return;
    const unsigned char m = at(2);
    std::string_view data;
    std::size_t size;
    if (m <= 6) {
      const std::size_t end = in_.substr(pos_ + 3, kMaxNulBarcode + 1).find('\0');
      if (end == std::string_view::npos) {
        if (left() - 3 <= kMaxNulBarcode) return void(need(left() + 1));
        return unknown(3);
      }
      data = in_.substr(pos_ + 3, end);
      size = 3 + end + 1;
    } else if (m >= 65 && m <= 73) {
      if (!need(4)) return;
      size = 4 + std::size_t(at(3));
      if (!need(size)) return;
      data = in_.substr(pos_ + 4, at(3));
    } else {
      return unknown(3);
    }
    pos_ += size;
    flushUnknown();
    static constexpr BarcodeKind kKinds[] = {
        BarcodeKind::UpcA,    BarcodeKind::UpcE,   BarcodeKind::Ean13,
        BarcodeKind::Ean8,    BarcodeKind::Code39, BarcodeKind::Itf,
        BarcodeKind::Codabar, BarcodeKind::Code93, BarcodeKind::Code128};
    const BarcodeKind kind = kKinds[m <= 6 ? m : m - 65];
    const std::string name = "código de barras " + std::string(barcodeName(kind));
    if (stopped_ || !codeAllowed()) return;
    const Barcode code = encodeBarcode(kind, data);
    if (code.bars.empty()) {
      notDrawn(name + " no válido: " + code.error);
      return;
    }
    SymbolModules bars = code.bars;
    bars.height = 1;
    // HRI text above and/or below, centred under the bars, in its own font at normal size.
    const FontCell cell = fontCell(hriFont_);
    const int width = bars.width * barModule_;
    const bool above = hriPosition_ & 1, below = hriPosition_ & 2;
    if (!items_.empty() || lineX_) printLine(0);
    if (stopped_) return;
    beginLine();
    if (width > lineArea_) {
      mark(PieceKind::Limit, name + " más ancho que el papel");
      return;
    }
    const int total = barHeight_ + (above ? cell.height + 2 : 0) + (below ? cell.height + 2 : 0);
    if (!room(y_ + total, "más de " + paperLength())) return;
    const int top = y_;
    const int x0 = blockLeft(width);
    if (above) hriLine(code.text, x0, width, cell.height + 2);
    const int barsTop = y_;
    out_.dots.growTo(y_ + barHeight_);
    for (int c = 0; c < bars.width; ++c) {
      if (bars.at(c, 0)) out_.dots.fill(x0 + c * barModule_, barsTop, barModule_, barHeight_);
    }
    advance(barHeight_);
    if (below) hriLine(code.text, x0, width, cell.height + 2);
    out_.pieces.push_back({PieceKind::Barcode, top, y_ - top, name + ": " + code.text});
  }

  // One line of a barcode's text centred over width dots from x0, with a gap of two dots on the
  // bars' side.
  void hriLine(const std::string& text, int x0, int width, int height) {
    const FontCell cell = fontCell(hriFont_);
    std::u32string chars;
    for (std::string_view rest = text; !rest.empty();) {
      auto [code, n] = decodeUtf8(rest);
      chars += n ? code : U'\uFFFD';
      rest.remove_prefix(n ? n : 1);
    }
    const int textWidth = int(chars.size()) * cell.width;
    const int x = x0 + (width - textWidth) / 2;
    const int top = y_ + (height - cell.height) / 2;
    out_.dots.growTo(y_ + height);
    for (std::size_t i = 0; i < chars.size(); ++i) {
      std::uint32_t rows[24];
      if (!glyphRows(hriFont_, chars[i], rows)) continue;
      for (int r = 0; r < cell.height; ++r) {
        for (int c = 0; c < cell.width; ++c) {
          if (rows[r] >> (cell.width - 1 - c) & 1)
            out_.dots.fill(x + int(i) * cell.width + c, top + r, 1, 1);
        }
      }
    }
    advance(height);
  }

  // ---- FS and DLE --------------------------------------------------------------------------

  void fsCommand() {
    if (!need(2)) return;
    const unsigned char c = at(1);
    switch (c) {
      case '&':
        pos_ += 2;
        flushUnknown();
        doubleByte_ = true;
        return;
      case '.':
        pos_ += 2;
        flushUnknown();
        doubleByte_ = false;
        return;
      case '!':
      case '-':
      case 'C':
      case 'W':
      case 'U':
        if (!need(3)) return;
        pos_ += 3;
        return;
      case 'S':
        if (!need(4)) return;
        pos_ += 4;
        return;
      case '2':
        if (!need(4 + 72)) return;
        pos_ += 4 + 72;
        return;
      case 'p':
        if (!need(4)) return;
        pos_ += 4;
        notDrawn("imagen guardada en la impresora sin dibujar (FS p)");
        return;
      case 'q': {
        // FS q n [xL xH yL yH d...]n: images kept in the printer.
        if (!need(3)) return;
        std::size_t k = 3;
        for (int i = 0; i < at(2); ++i) {
          if (!need(k + 4)) return;
          k += 4 + std::size_t(word(k)) * word(k + 2) * 8;
        }
        if (!need(k)) return;
        pos_ += k;
        return;
      }
      case '(':
        lengthCommand(2);
        return;
      default:
        unknown(2);
        return;
    }
  }

  void dleCommand() {
    if (!need(2)) return;
    const unsigned char c = at(1);
    switch (c) {
      case 0x04: {  // EOT n: status query, answered at once; 7 and 8 take one more byte
        if (!need(3)) return;
        const std::size_t size = (at(2) == 7 || at(2) == 8) ? 4 : 3;
        if (!need(size)) return;
        pos_ += size;
        return;
      }
      case 0x05:  // ENQ n
        if (!need(3)) return;
        pos_ += 3;
        return;
      case 0x14: {  // DC4 fn ...
        if (!need(3)) return;
        const unsigned char fn = at(2);
        const std::size_t size = fn == 8 ? 10 : fn == 3 ? 8 : fn == 7 ? 4 : 5;
        if (!need(size)) return;
        if (fn == 1) {
          flushUnknown();
          out_.pulseBytes.push_back({pos_, pos_ + size});
          pos_ += size;
          mark(PieceKind::Drawer, "cajón");
          return;
        }
        if (fn == 8) {
          flushUnknown();
          items_.clear();  // the printer's buffer is cleared
          bitmaps_.clear();
          lineText_.clear();
          lineX_ = 0;
        }
        pos_ += size;
        return;
      }
      default:
        unknown(2);
        return;
    }
  }

  // ---- members -----------------------------------------------------------------------------

  std::string_view in_;
  std::size_t pos_ = 0;
  const RenderOptions options_;
  RenderedTicket out_;
  int paper_ = kPaper58Dots;
  int limitY_ = 0;
  int y_ = 0;
  bool stopped_ = false;
  long long work_ = 0;
  int codes_ = 0;
  std::string unknown_;  // bytes of unknown commands not shown yet

  Style style_;
  bool upsideDown_ = false;
  int align_ = 0;
  int leftMargin_ = 0;
  int areaWidth_ = kPaper58Dots;
  int lineSpacing_ = kDefaultLineSpacing;
  int codeTable_ = 0;
  bool unknownTableShown_ = false;
  int intlSet_ = 0;
  bool doubleByte_ = false;
  std::vector<int> tabStops_;

  int barHeight_ = 162;
  int barModule_ = 3;
  int hriPosition_ = 0;
  TicketFont hriFont_ = TicketFont::A;

  int qrModel_ = 50;
  int qrModule_ = 3;
  QrLevel qrLevel_ = QrLevel::L;
  std::string_view qrData_;
  struct QrCache {
    std::string data;
    QrLevel level;
    bool micro;
    SymbolModules modules;
  };
  std::optional<QrCache> qrCache_;

  std::optional<StoredGraphics> buffered_;
  int bufferedScaleX_ = 1, bufferedScaleY_ = 1;
  std::map<std::pair<int, int>, StoredGraphics> kept_;

  // The line being collected.
  std::vector<LineItem> items_;
  std::vector<LineBitmap> bitmaps_;
  std::string lineText_;
  int lineX_ = 0;
  int lineLeft_ = 0;
  int lineArea_ = kPaper58Dots;
  int lineAlign_ = 0;
  bool lineUpsideDown_ = false;
};

}  // namespace

std::string RenderedTicket::textForm() const {
  std::string out;
  for (const TicketPiece& p : pieces) {
    if (p.kind == PieceKind::Line) {
      out += p.text;
    } else {
      out += '[';
      out += p.text;
      out += ']';
    }
    out += '\n';
  }
  return out;
}

RenderedTicket renderTicket(std::string_view bytes, const RenderOptions& options) {
  return Renderer(bytes, options).run();
}

std::string withoutDrawerPulses(std::string_view bytes) {
  const RenderedTicket t = renderTicket(bytes);
  std::string out;
  out.reserve(bytes.size());
  std::size_t from = 0;
  for (const auto& [begin, end] : t.pulseBytes) {
    out.append(bytes.substr(from, begin - from));
    from = end;
  }
  out.append(bytes.substr(from));
  return out;
}

}  // namespace nubo
