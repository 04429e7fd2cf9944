/*
 * Folds outside texts to printable ASCII and joins them with ESC/POS commands into one string, the
 * test ticket. The caller's three values go through asciiOnly first, so a control byte in a name
 * cannot act as a command. The overload without a time reads the clock and hands over to the
 * other, which does the work.
 */
#include "printer/test_ticket.h"

#include <cstdio>

#include "core/timestamp.h"
#include "core/utf8.h"

namespace nubo {

namespace {

struct Fold {
  std::string_view from;
  std::string_view to;
};

// No key is a prefix of another, so the first key that matches is the only one.
constexpr Fold kFolds[] = {
    {"á", "a"}, {"é", "e"}, {"í", "i"}, {"ó", "o"}, {"ú", "u"}, {"ñ", "n"}, {"Á", "A"},
    {"É", "E"}, {"Í", "I"}, {"Ó", "O"}, {"Ú", "U"}, {"Ñ", "N"}, {"ü", "u"}, {"€", "EUR"},
};

}  // namespace

std::string asciiOnly(std::string_view text) {
  std::string out;
  // Enough for the whole result, as no replacement is longer than what it replaces: "€" is three
  // bytes and so is "EUR".
  out.reserve(text.size());
  while (!text.empty()) {
    bool folded = false;
    for (const Fold& f : kFolds) {
      if (text.starts_with(f.from)) {
        out += f.to;
        text.remove_prefix(f.from.size());
        folded = true;
        break;
      }
    }
    if (folded) continue;
    auto [code, length] = decodeUtf8(text);
    if (length == 0) {  // a byte that starts no valid character
      out += '?';
      text.remove_prefix(1);
      continue;
    }
    out += (code >= 32 && code <= 126) ? static_cast<char>(code) : '?';
    text.remove_prefix(length);
  }
  return out;
}

std::string localTestPage(std::string_view orgName, std::string_view agentName,
                          std::string_view target) {
  return localTestPage(orgName, agentName, target, std::chrono::system_clock::now());
}

std::string localTestPage(std::string_view orgName, std::string_view agentName,
                          std::string_view target, std::chrono::system_clock::time_point at) {
  const LocalFields t = localFields(at);
  char date[32];
  std::snprintf(date, sizeof date, "%02d/%02d/%04d %02d:%02d", t.day, t.month, t.year, t.hour,
                t.minute);

  std::string page;
  page += "\x1b@";  // initialise
  // Split into two literals because "a" is a hex digit and would be read as part of \x1b.
  page +=
      "\x1b"
      "a\x01";          // centre
  page += "\x1b!\x30";  // double height and width
  page += "VELANU NUBO\n";
  // The length is given because the command ends in NUL: as a plain literal it would lose that
  // byte, and the printer would take the "P" that follows as its parameter.
  page += std::string_view("\x1b!\x00", 3);  // normal size
  page += "Prueba desde este ordenador\n\n";
  page += std::string_view(
      "\x1b"
      "a\x00",
      3);  // left
  page += "Negocio:   " + asciiOnly(orgName) + "\n";
  page += "Equipo:    " + asciiOnly(agentName) + "\n";
  page += "Impresora: " + asciiOnly(target) + "\n";
  page += "Fecha:     " + std::string(date) + "\n\n";
  page +=
      "\x1b"
      "a\x01";  // centre
  page += "Si lees esto, la impresora\nesta bien conectada.\n";
  page +=
      "\x1b"
      "d\x04";  // print and feed four lines
  return page;
}

}  // namespace nubo
