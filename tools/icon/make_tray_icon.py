#!/usr/bin/env python3
"""Draws the icon (an RGBA PNG): a purple rounded square with a white check mark inside an open
ring. The shapes are laid out on a 32-unit square and sampled per pixel for smooth edges, so every
size is drawn rather than scaled: 32 pixels is the tray icon built into the agent
(assets/tray-base.png), the other sizes are the installed application icons. Standard library
only.

Usage: make_tray_icon.py [SIZE] OUTPUT.png   (SIZE defaults to 32)
"""
import math
import struct
import sys
import zlib

SIZE = 32
SAMPLES = 8
PURPLE = (0x6D, 0x28, 0xD9)
WHITE = (0xFF, 0xFF, 0xFF)


def in_rounded_square(x, y):
    inset, radius = 1.0, 7.0
    lo, hi = inset + radius, SIZE - inset - radius
    cx = min(max(x, lo), hi)
    cy = min(max(y, lo), hi)
    return (x - cx) ** 2 + (y - cy) ** 2 <= radius ** 2


def near_segment(x, y, ax, ay, bx, by, half_width):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
    px, py = ax + t * dx, ay + t * dy
    return (x - px) ** 2 + (y - py) ** 2 <= half_width ** 2


def in_open_ring(x, y):
    c, radius, half_width = SIZE / 2, 10.0, 1.5
    d = math.hypot(x - c, y - c)
    if abs(d - radius) > half_width:
        return False
    # The ring opens towards the upper right, where the check mark's long stroke leaves it.
    angle = math.degrees(math.atan2(c - y, x - c))
    return not (15.0 < angle < 75.0)


def in_check(x, y):
    return near_segment(x, y, 10.5, 16.5, 14.5, 20.5, 1.7) or near_segment(
        x, y, 14.5, 20.5, 24.0, 9.5, 1.7)


def pixel(px, py, scale=1.0, samples=SAMPLES):
    square = mark = 0
    for sy in range(samples):
        y = (py + (sy + 0.5) / samples) * scale
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) * scale
            if in_rounded_square(x, y):
                square += 1
                if in_open_ring(x, y) or in_check(x, y):
                    mark += 1
    if square == 0:
        return (0, 0, 0, 0)
    w = mark / square
    rgb = tuple(round(PURPLE[i] * (1 - w) + WHITE[i] * w) for i in range(3))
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
    if len(sys.argv) not in (2, 3):
        sys.exit(__doc__)
    size = int(sys.argv[1]) if len(sys.argv) == 3 else SIZE
    # Large sizes need fewer samples per pixel for equally smooth edges.
    samples = SAMPLES if size <= 64 else SAMPLES // 2
    scale = SIZE / size
    rows = [[pixel(x, y, scale, samples) for x in range(size)] for y in range(size)]
    with open(sys.argv[-1], "wb") as f:
        f.write(png(size, rows))


if __name__ == "__main__":
    main()
