// QR codes and barcodes as the printer draws them, made by libqrencode and libzint: the
// renderer only scales their modules to dots.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nubo {

// A symbol as rows of modules, 1 for dark. Empty (width 0) when the data could not be encoded.
struct SymbolModules {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> dark;  // height rows of width modules

  bool empty() const { return width == 0; }
  bool at(int x, int y) const { return dark[std::size_t(y) * width + x] != 0; }
};

enum class QrLevel { L, M, Q, H };

// A QR code (a Micro QR code with micro) of data at the given error correction level, in the
// smallest version that holds it. Numeric and alphanumeric stretches are packed as the printer
// packs them; the data reads back the same either way.
SymbolModules encodeQr(std::string_view data, QrLevel level, bool micro);

// The linear barcodes of GS k.
enum class BarcodeKind { UpcA, UpcE, Ean13, Ean8, Code39, Itf, Codabar, Code93, Code128 };

// The name a person reads ("EAN-13", "CODE128").
std::string_view barcodeName(BarcodeKind kind);

struct Barcode {
  SymbolModules bars;  // one row of modules
  std::string text;    // the human-readable line printed with it
  std::string error;   // why nothing was drawn, when bars is empty
};

// Encodes data as the printer's GS k receives it. Code 128 data carries the printer's code-set
// selectors ("{A", "{B", "{C", then two-digit values in set C as single bytes); they are read
// here and the characters handed on, so the bars may use other sets but read the same.
Barcode encodeBarcode(BarcodeKind kind, std::string_view data);

}  // namespace nubo
