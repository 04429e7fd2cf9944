#!/usr/bin/env python3
"""Renders the application icon at other sizes from the shapes that draw the tray icon
(tools/icon/make_tray_icon.py), so every size is drawn rather than scaled from 32 pixels.

Usage: render_icon.py SIZE OUTPUT.png
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools", "icon"))
import make_tray_icon as tray  # noqa: E402


def pixel(px, py, scale, samples):
    square = mark = 0
    for sy in range(samples):
        y = (py + (sy + 0.5) / samples) * scale
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) * scale
            if tray.in_rounded_square(x, y):
                square += 1
                if tray.in_open_ring(x, y) or tray.in_check(x, y):
                    mark += 1
    if square == 0:
        return (0, 0, 0, 0)
    w = mark / square
    rgb = tuple(round(tray.PURPLE[i] * (1 - w) + tray.WHITE[i] * w) for i in range(3))
    return rgb + (round(255 * square / (samples * samples)),)


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    size = int(sys.argv[1])
    # Large sizes need fewer samples per pixel for equally smooth edges.
    samples = tray.SAMPLES if size <= 64 else tray.SAMPLES // 2
    scale = tray.SIZE / size
    rows = [[pixel(x, y, scale, samples) for x in range(size)] for y in range(size)]
    with open(sys.argv[2], "wb") as f:
        f.write(png(size, rows))


if __name__ == "__main__":
    main()
