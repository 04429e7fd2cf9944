#!/usr/bin/env python3
"""Writes render/ticket_font.inc, the printer's two bitmap fonts, from the PCF files of Debian's
xfonts-terminus (Terminus Font, SIL Open Font License 1.1; see OFL.txt beside this script).

    python3 render/font/make_ticket_font.py [FONT_DIR] > render/ticket_font.inc

Font A (12x24 cells) comes from the 24-pixel bold face (a thermal head draws strokes two dots
wide), font B (9x17 cells) from the 16-pixel bold face, whose 8x16 glyphs sit in the top left of
the larger cell as a printer leaves a column and a row blank between its small characters. Only the characters the renderer's code pages can reach are
kept: printable ASCII and the upper halves of the tables it knows. Run it again after changing
that list; the output is committed so that a build needs no font package.
"""
import gzip
import struct
import sys

FONT_DIR = sys.argv[1] if len(sys.argv) > 1 else "/usr/share/fonts/X11/misc"
# The code pages of the renderer's table (render/code_page.cpp), by Python's codec names.
CODECS = ["cp437", "cp850", "cp858", "cp860", "cp863", "cp865", "cp852", "cp866",
          "cp1252", "cp1250", "iso8859_15"]
# Characters of the international sets (ESC R) that no code page above holds.
EXTRA = "₧₩¥¤"

PCF_METRICS, PCF_BITMAPS, PCF_BDF_ENCODINGS, PCF_BDF_ACCELERATORS = 4, 8, 32, 256


class Pcf:
    def __init__(self, path):
        self.data = gzip.open(path).read()
        if self.data[:4] != b"\x01fcp":
            raise SystemExit(f"{path}: not a PCF file")
        (count,) = struct.unpack_from("<i", self.data, 4)
        self.tables = {}
        for i in range(count):
            kind, fmt, size, offset = struct.unpack_from("<iiii", self.data, 8 + 16 * i)
            self.tables[kind] = (fmt, offset)
        self.ascent = self._ascent()
        self.metrics = self._metrics()
        self.bitmaps = self._bitmaps()
        self.encoding = self._encoding()

    def _table(self, kind):
        fmt, offset = self.tables[kind]
        (fmt2,) = struct.unpack_from("<i", self.data, offset)
        order = ">" if fmt2 & 4 else "<"
        return fmt2, order, offset + 4

    def _ascent(self):
        fmt, o, at = self._table(PCF_BDF_ACCELERATORS)
        ascent, descent = struct.unpack_from(o + "ii", self.data, at + 8)
        return ascent

    def _metrics(self):
        fmt, o, at = self._table(PCF_METRICS)
        out = []
        if fmt & 0x100:
            (n,) = struct.unpack_from(o + "h", self.data, at)
            at += 2
            for i in range(n):
                v = [b - 0x80 for b in self.data[at + 5 * i: at + 5 * i + 5]]
                out.append(tuple(v))
        else:
            (n,) = struct.unpack_from(o + "i", self.data, at)
            at += 4
            for i in range(n):
                out.append(struct.unpack_from(o + "hhhhh", self.data, at + 12 * i))
        return out  # left bearing, right bearing, width, ascent, descent

    def _bitmaps(self):
        fmt, o, at = self._table(PCF_BITMAPS)
        if not fmt & 8:
            raise SystemExit("bitmaps with the least significant bit first are not handled")
        (n,) = struct.unpack_from(o + "i", self.data, at)
        offsets = struct.unpack_from(o + "%di" % n, self.data, at + 4)
        data = at + 4 + 4 * n + 16
        self.pad = 1 << (fmt & 3)
        return [data + off for off in offsets]

    def _encoding(self):
        fmt, o, at = self._table(PCF_BDF_ENCODINGS)
        min2, max2, min1, max1, default = struct.unpack_from(o + "hhhhh", self.data, at)
        cols = max2 - min2 + 1
        n = cols * (max1 - min1 + 1)
        idx = struct.unpack_from(o + "%dH" % n, self.data, at + 10)
        out = {}
        for i, g in enumerate(idx):
            if g != 0xFFFF:
                out[(min1 + i // cols) * 256 + min2 + i % cols] = g
        return out

    def rows(self, code, cell_w, cell_h):
        """The glyph as cell_h rows of cell_w bits (leftmost dot in the highest bit)."""
        g = self.encoding.get(code)
        if g is None:
            return None
        lsb, rsb, width, ascent, descent = self.metrics[g]
        w, h = rsb - lsb, ascent + descent
        stride = ((w + 7) // 8 + self.pad - 1) // self.pad * self.pad
        out = [0] * cell_h
        top = self.ascent - ascent
        for r in range(h):
            row = self.data[self.bitmaps[g] + r * stride: self.bitmaps[g] + (r + 1) * stride]
            bits = int.from_bytes(row, "big")
            for c in range(w):
                if bits >> (stride * 8 - 1 - c) & 1:
                    x, y = lsb + c, top + r
                    if 0 <= x < cell_w and 0 <= y < cell_h:
                        out[y] |= 1 << (cell_w - 1 - x)
        return out


def wanted():
    codes = set(range(0x20, 0x7F))
    for codec in CODECS:
        for b in range(0x80, 0x100):
            try:
                codes.add(ord(bytes([b]).decode(codec)))
            except UnicodeDecodeError:
                pass
    codes.update(ord(c) for c in EXTRA)
    return sorted(c for c in codes if c >= 0x20 and not 0x7F <= c < 0xA0)


def main():
    a = Pcf(f"{FONT_DIR}/ter-u24b_unicode.pcf.gz")
    b = Pcf(f"{FONT_DIR}/ter-u16b_unicode.pcf.gz")
    codes = [c for c in wanted() if c in a.encoding and c in b.encoding]
    missing = [c for c in wanted() if c not in codes]
    out = sys.stdout
    out.write("// Generated by render/font/make_ticket_font.py from Terminus Font (ter-u24b, ter-u16b),\n")
    out.write("// Copyright (c) 2010-2014 Dimitar Toshkov Zhekov, SIL Open Font License 1.1\n")
    out.write("// (render/font/OFL.txt). Do not edit; run the script again.\n")
    if missing:
        out.write("// Not in the font, drawn as a blank box: %s\n"
                  % " ".join("U+%04X" % c for c in missing))
    out.write("// clang-format off\n")
    out.write("constexpr GlyphA kGlyphsA[] = {\n")
    for c in codes:
        rows = ",".join("0x%03x" % r for r in a.rows(c, 12, 24))
        out.write("  {0x%04x, {%s}},\n" % (c, rows))
    out.write("};\nconstexpr GlyphB kGlyphsB[] = {\n")
    for c in codes:
        rows = ",".join("0x%02x" % r for r in b.rows(c, 8, 16))
        out.write("  {0x%04x, {%s}},\n" % (c, rows))
    out.write("};\n// clang-format on\n")


main()
