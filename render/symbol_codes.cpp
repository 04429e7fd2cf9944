/*
 * Turns the data of a QR code or barcode into modules of 0 and 1, with libqrencode for the first
 * and zint for the second. Both encoders return an empty symbol on failure, and the barcode result
 * adds a reason, so callers must test for emptiness before drawing. Barcode data is first brought
 * to the form zint expects, then checked for length, then encoded. No state is kept between calls,
 * and the library objects are freed on every return path.
 */
#include "render/symbol_codes.h"

#include <qrencode.h>
#include <zint.h>

#include <memory>

namespace nubo {

namespace {

QRecLevel qrLevel(QrLevel level) {
  switch (level) {
    case QrLevel::L:
      return QR_ECLEVEL_L;
    case QrLevel::M:
      return QR_ECLEVEL_M;
    case QrLevel::Q:
      return QR_ECLEVEL_Q;
    case QrLevel::H:
      break;
  }
  return QR_ECLEVEL_H;
}

// unique_ptr calls this only for a non-null pointer, so a failed encode needs no special handling.
struct QrFree {
  void operator()(QRcode* code) const { QRcode_free(code); }
};
using QrPtr = std::unique_ptr<QRcode, QrFree>;

struct ZintDelete {
  void operator()(zint_symbol* s) const { ZBarcode_Delete(s); }
};

// Code 128 as GS k sends it, read into the characters it stands for: "{A", "{B" and "{C" choose
// a set, "{{" is "{", "{1".."{4" and "{S" are function and shift codes that carry no character;
// in set C each byte is a value from 0 to 99, two digits.
bool readCode128(std::string_view data, std::string& out, std::string& error) {
  if (data.size() < 2 || data[0] != '{' || (data[1] != 'A' && data[1] != 'B' && data[1] != 'C')) {
    error = "no empieza por {A, {B o {C";
    return false;
  }
  // The loop starts again at byte 0, so the opening selector just checked sets this before any
  // data byte is read.
  char set = 0;
  for (std::size_t i = 0; i < data.size(); ++i) {
    const auto b = static_cast<unsigned char>(data[i]);
    // A "{" as the last byte has no partner and is taken as data: kept in sets A and B, refused in
    // set C, where its value 123 is over 99.
    if (b == '{' && i + 1 < data.size()) {
      const char next = data[++i];
      if (next == 'A' || next == 'B' || next == 'C') {
        set = next;
      } else if (next == '{') {
        out += '{';
      } else if (next != 'S' && (next < '1' || next > '4')) {
        error = "código de control { desconocido";
        return false;
      }
      continue;
    }
    if (set == 'C') {
      if (b > 99) {
        error = "valor de más de 99 en el juego C";
        return false;
      }
      // Two digits even for small values: 7 gives "07" and 42 gives "42".
      out += static_cast<char>('0' + b / 10);
      out += static_cast<char>('0' + b % 10);
    } else {
      out += static_cast<char>(b);
    }
  }
  return true;
}

}  // namespace

SymbolModules encodeQr(std::string_view data, QrLevel level, bool micro) {
  SymbolModules out;
  if (data.empty()) return out;
  const std::string copy(data);  // libqrencode reads a NUL-terminated string
  const bool hasNul = copy.find('\0') != std::string::npos;
  QrPtr code;
  // Micro QR goes only through the string call, so data holding a NUL skips the loop and gives an
  // empty symbol.
  if (micro) {
    // Micro QR has versions 1 to 4 and no automatic choice; the first that holds the data.
    for (int version = 1; version <= 4 && !code && !hasNul; ++version) {
      // A null result means this version cannot take the data at this level, and the loop tries
      // the next. The final 1 keeps lower case from being folded to upper.
      code.reset(QRcode_encodeStringMQR(copy.c_str(), version, qrLevel(level), QR_MODE_8, 1));
    }
  } else if (hasNul) {
    // This call takes a length, so bytes after a NUL are kept; version 0 lets the library choose
    // the size.
    code.reset(QRcode_encodeData(
        int(copy.size()), reinterpret_cast<const unsigned char*>(copy.data()), 0, qrLevel(level)));
  } else {
    code.reset(QRcode_encodeString(copy.c_str(), 0, qrLevel(level), QR_MODE_8, 1));
  }
  if (!code) return out;
  out.width = out.height = code->width;
  out.dark.resize(std::size_t(code->width) * code->width);
  // libqrencode keeps other flags in the higher bits of each module; only the lowest tells dark
  // from light.
  for (std::size_t i = 0; i < out.dark.size(); ++i) out.dark[i] = code->data[i] & 1;
  return out;
}

std::string_view barcodeName(BarcodeKind kind) {
  switch (kind) {
    case BarcodeKind::UpcA:
      return "UPC-A";
    case BarcodeKind::UpcE:
      return "UPC-E";
    case BarcodeKind::Ean13:
      return "EAN-13";
    case BarcodeKind::Ean8:
      return "EAN-8";
    case BarcodeKind::Code39:
      return "CODE39";
    case BarcodeKind::Itf:
      return "ITF";
    case BarcodeKind::Codabar:
      return "CODABAR";
    case BarcodeKind::Code93:
      return "CODE93";
    case BarcodeKind::Code128:
      break;
  }
  return "CODE128";
}

Barcode encodeBarcode(BarcodeKind kind, std::string_view data) {
  Barcode out;
  std::string input(data);
  int symbology = BARCODE_CODE128;
  switch (kind) {
    case BarcodeKind::UpcA:
      symbology = BARCODE_UPCA;
      break;
    case BarcodeKind::UpcE:
      symbology = BARCODE_UPCE;
      break;
    case BarcodeKind::Ean13:
    case BarcodeKind::Ean8:
      symbology = BARCODE_EANX;
      break;
    case BarcodeKind::Code39:
      symbology = BARCODE_CODE39;
      // The printer adds the start and stop characters when they are not sent.
      if (input.size() >= 2 && input.front() == '*' && input.back() == '*') {
        // "*ABC*" becomes "ABC", so the stars are not encoded twice; "**" becomes empty and is
        // refused below.
        input = input.substr(1, input.size() - 2);
      }
      break;
    case BarcodeKind::Itf:
      symbology = BARCODE_C25INTER;
      break;
    case BarcodeKind::Codabar:
      symbology = BARCODE_CODABAR;
      break;
    case BarcodeKind::Code93:
      symbology = BARCODE_CODE93;
      break;
    case BarcodeKind::Code128:
      // readCode128 appends to its output, so the raw copy must go first; data still views the
      // original bytes.
      input.clear();
      if (!readCode128(data, input, out.error)) return out;
      break;
  }
  // Code 128 data made only of selectors, such as "{B", also ends here.
  if (input.empty()) {
    out.error = "sin datos";
    return out;
  }
  // EAN-8 and EAN-13 share zint's symbology; the length tells them apart, so hold each to its own.
  if ((kind == BarcodeKind::Ean13 && input.size() != 12 && input.size() != 13) ||
      (kind == BarcodeKind::Ean8 && input.size() != 7 && input.size() != 8)) {
    out.error = "longitud no válida";
    return out;
  }
  std::unique_ptr<zint_symbol, ZintDelete> symbol(ZBarcode_Create());
  if (!symbol) {
    out.error = "sin memoria";
    return out;
  }
  symbol->symbology = symbology;
  symbol->input_mode = DATA_MODE;
  symbol->output_options = BARCODE_NO_QUIET_ZONES;
  const int status = ZBarcode_Encode(
      symbol.get(), reinterpret_cast<const unsigned char*>(input.data()), int(input.size()));
  // zint numbers its warnings below ZINT_ERROR, so a symbol made with a warning is still accepted.
  if (status >= ZINT_ERROR || symbol->rows < 1 || symbol->width < 1) {
    out.error = "datos no válidos";
    return out;
  }
  out.bars.width = symbol->width;
  out.bars.height = 1;
  out.bars.dark.resize(std::size_t(symbol->width));
  for (int x = 0; x < symbol->width; ++x) {
    // zint packs eight modules to a byte, lowest bit first: module 10 is bit 2 of byte 1.
    out.bars.dark[x] = (symbol->encoded_data[0][x >> 3] >> (x & 7)) & 1;
  }
  out.text = reinterpret_cast<const char*>(symbol->text);
  // Without text from zint, the line shows the input as prepared above, free of Code 128
  // selectors.
  if (out.text.empty()) out.text = input;
  return out;
}

}  // namespace nubo
