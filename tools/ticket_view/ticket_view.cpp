#include "tools/ticket_view/ticket_view.h"

#include <cstdio>
#include <vector>

#include "render/code_page.h"

namespace nubo {

namespace {

using Params = const unsigned char*;

// What a command does to the line of paper being collected.
enum class LineEffect {
  None,      // named in place
  EndsLine,  // prints the line collected so far
  Resets,    // starts a document; the printer drops what it had collected
};

struct Command {
  std::string_view bytes;  // the command up to its parameters
  std::string_view name;   // as written in the output
  int params;              // parameter bytes that follow
  bool bitParams;          // parameters are bit fields, shown in hexadecimal
  std::string (*meaning)(Params p);
  LineEffect effect = LineEffect::None;
};

std::string initialise(Params) {
  return "inicializar";
}

std::string alignment(Params p) {
  switch (p[0]) {
    case 0:
    case '0':
      return "izquierda";
    case 1:
    case '1':
      return "centrado";
    case 2:
    case '2':
      return "derecha";
  }
  return "alineación desconocida";
}

std::string emphasis(Params p) {
  return (p[0] & 1) ? "negrita sí" : "negrita no";
}

std::string printMode(Params p) {
  static constexpr struct {
    unsigned char bit;
    std::string_view name;
  } kBits[] = {
      {0x01, "fuente B"},    {0x08, "negrita"},   {0x10, "doble alto"},
      {0x20, "doble ancho"}, {0x80, "subrayado"},
  };
  std::string out;
  for (const auto& b : kBits) {
    if (!(p[0] & b.bit)) continue;
    if (!out.empty()) out += ", ";
    out += b.name;
  }
  return out.empty() ? "normal" : out;
}

std::string characterSize(Params p) {
  const int width = ((p[0] >> 4) & 7) + 1;
  const int height = (p[0] & 7) + 1;
  if (width == 1 && height == 1) return "normal";
  return "ancho x" + std::to_string(width) + ", alto x" + std::to_string(height);
}

std::string feedLines(Params p) {
  return p[0] == 1 ? "avanzar 1 línea" : "avanzar " + std::to_string(p[0]) + " líneas";
}

std::string cut(Params p) {
  switch (p[0]) {
    case 0:
    case '0':
      return "corte total";
    case 1:
    case '1':
      return "corte parcial";
  }
  return "corte de tipo desconocido";
}

std::string feedAndFullCut(Params p) {
  return "avanzar " + std::to_string(p[0]) + " puntos y corte total";
}

std::string feedAndPartialCut(Params p) {
  return "avanzar " + std::to_string(p[0]) + " puntos y corte parcial";
}

std::string drawerPulse(Params p) {
  std::string pin;
  switch (p[0]) {
    case 0:
    case '0':
      pin = "pin 2";
      break;
    case 1:
    case '1':
      pin = "pin 5";
      break;
    default:
      pin = "pin desconocido";
  }
  // Both times are in units of 2 ms.
  return "pulso al cajón, " + pin + ", " + std::to_string(p[1] * 2) + " ms encendido, " +
         std::to_string(p[2] * 2) + " ms apagado";
}

std::string statusQuery(Params p) {
  switch (p[0]) {
    case 1:
      return "pregunta el estado de la impresora";
    case 2:
      return "pregunta la causa de fuera de línea";
    case 3:
      return "pregunta la causa del error";
    case 4:
      return "pregunta el estado del papel";
  }
  return "pregunta desconocida";
}

std::string codePage(Params p) {
  std::string out = "tabla de caracteres " + std::to_string(p[0]);
  const std::string_view name = codePageName(p[0]);
  return name.empty() ? out : out + " (" + std::string(name) + ")";
}

// The longest match wins, so "GS V A" is read before "GS V".
constexpr Command kCommands[] = {
    {"\x1b@", "ESC @", 0, false, initialise, LineEffect::Resets},
    {"\x1b"
     "a",
     "ESC a", 1, false, alignment},
    {"\x1b"
     "E",
     "ESC E", 1, false, emphasis},
    {"\x1b!", "ESC !", 1, true, printMode},
    {"\x1d!", "GS !", 1, true, characterSize},
    {"\x1b"
     "d",
     "ESC d", 1, false, feedLines, LineEffect::EndsLine},
    {"\x1dV", "GS V", 1, false, cut},
    {"\x1dVA", "GS V 65", 1, false, feedAndFullCut},
    {"\x1dVB", "GS V 66", 1, false, feedAndPartialCut},
    {"\x1bp", "ESC p", 3, false, drawerPulse},
    {"\x10\x04", "DLE EOT", 1, false, statusQuery},
    {"\x1bt", "ESC t", 1, false, codePage},
};

// The command at the front of rest, or none when none starts there or its parameters are cut
// off by the end of the bytes.
const Command* commandAt(std::string_view rest) {
  const Command* best = nullptr;
  for (const Command& c : kCommands) {
    if (rest.starts_with(c.bytes) && (!best || c.bytes.size() > best->bytes.size())) best = &c;
  }
  if (best && rest.size() < best->bytes.size() + static_cast<std::size_t>(best->params)) {
    return nullptr;
  }
  return best;
}

std::string shown(const Command& c, Params p) {
  std::string out = "[" + std::string(c.name);
  for (int i = 0; i < c.params; ++i) {
    char number[8];
    std::snprintf(number, sizeof number, c.bitParams ? " 0x%02x" : " %d", p[i]);
    out += number;
  }
  return out + ": " + c.meaning(p) + "]";
}

// The bytes that begin a multi-byte command: ESC, GS, DLE, FS.
bool introducer(unsigned char b) {
  return b == 0x1b || b == 0x1d || b == 0x10 || b == 0x1c;
}

class Renderer {
 public:
  explicit Renderer(bool lastOnly) : lastOnly_(lastOnly) {}

  void text(std::string_view s) {
    flushUnknown();
    line_ += s;
  }

  void unknown(unsigned char b) { unknown_.push_back(b); }

  void lineEnd() {
    flushUnknown();
    out_ += line_;
    out_ += '\n';
    line_.clear();
  }

  void command(const std::string& name, LineEffect effect) {
    flushUnknown();
    if (effect == LineEffect::Resets) {
      if (lastOnly_) {
        out_.clear();
        line_.clear();
      }
      endPendingLine();
    }
    if (line_.empty()) {
      out_ += name;
      out_ += '\n';
      return;
    }
    line_ += name;
    if (effect == LineEffect::EndsLine) lineEnd();
  }

  std::string finish() {
    flushUnknown();
    endPendingLine();
    return std::move(out_);
  }

 private:
  void endPendingLine() {
    if (!line_.empty()) lineEnd();
  }

  // Unknown bytes above 127 are characters of the printer's code page and belong to the line;
  // unknown control bytes at the start of a line stand alone, like a command.
  void flushUnknown() {
    if (unknown_.empty()) return;
    std::string group = "[";
    bool character = false;
    for (std::size_t i = 0; i < unknown_.size(); ++i) {
      char hex[4];
      std::snprintf(hex, sizeof hex, i ? " %02x" : "%02x", unknown_[i]);
      group += hex;
      character = character || unknown_[i] >= 0x80;
    }
    group += ']';
    unknown_.clear();
    if (line_.empty() && !character) {
      out_ += group;
      out_ += '\n';
    } else {
      line_ += group;
    }
  }

  const bool lastOnly_;
  std::string out_;
  std::string line_;  // the line of paper being collected; empty until it holds text
  std::vector<unsigned char> unknown_;
};

}  // namespace

std::string readableTicket(std::string_view bytes, bool lastOnly) {
  Renderer out(lastOnly);
  int table = 0;  // ESC t; PC437 from power-on and after ESC @
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if (b == '\n') {
      out.lineEnd();
      ++i;
      continue;
    }
    if (b >= 0x20 && b < 0x7f) {
      out.text(bytes.substr(i, 1));
      ++i;
      continue;
    }
    if (b >= 0x80) {
      // A character of the table in force, when this viewer knows the table and it has one.
      const char32_t code = codePageCharacter(table, b);
      if (code != 0 && code != 0xFFFD) {
        out.text(utf8Of(code));
        ++i;
        continue;
      }
    }
    if (const Command* c = commandAt(bytes.substr(i))) {
      auto params = reinterpret_cast<Params>(bytes.data() + i + c->bytes.size());
      if (c->bytes == "\x1bt") table = params[0];
      if (c->effect == LineEffect::Resets) table = 0;
      out.command(shown(*c, params), c->effect);
      i += c->bytes.size() + static_cast<std::size_t>(c->params);
      continue;
    }
    // An unknown sequence shows its introducer with the byte that names it; its parameters, of
    // a length not known here, follow as whatever they look like.
    const std::size_t n = introducer(b) && i + 1 < bytes.size() ? 2 : 1;
    for (std::size_t k = 0; k < n; ++k) out.unknown(static_cast<unsigned char>(bytes[i + k]));
    i += n;
  }
  return out.finish();
}

}  // namespace nubo
