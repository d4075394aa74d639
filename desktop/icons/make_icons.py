#!/usr/bin/env python3
"""Draws the application icon (the white H on the teal rounded square of
32x32.png) at the packaging sizes and writes every icon file the application
configuration lists besides 32x32.png, which stays the hand-made window icon:
128x128.png, 128x128@2x.png, icon.png (512 px), icon.ico and icon.icns (both
holding PNG images). The outputs are committed; run this after changing the
design:  python3 desktop/icons/make_icons.py"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# The design on a 32-unit grid, as in 32x32.png.
SQUARE = (1.0, 31.0)  # left/top and right/bottom edge
RADIUS = 3.5
BARS = [(9, 8, 13, 24), (19, 8, 23, 24), (9, 14, 23, 18)]  # x0, y0, x1, y1
INK = (244, 248, 247)


def inside_square(x, y):
    lo, hi = SQUARE
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + RADIUS), hi - RADIUS)
    cy = min(max(y, lo + RADIUS), hi - RADIUS)
    return (x - cx) ** 2 + (y - cy) ** 2 <= RADIUS**2


def pixel(px, py, scale, samples=4):
    r = g = b = a = 0.0
    for sy in range(samples):
        for sx in range(samples):
            x = (px + (sx + 0.5) / samples) / scale
            y = (py + (sy + 0.5) / samples) / scale
            if not inside_square(x, y):
                continue
            if any(x0 <= x < x1 and y0 <= y < y1 for x0, y0, x1, y1 in BARS):
                c = INK
            else:
                c = (20, 120 + 2 * y, 130)
            r, g, b, a = r + c[0], g + c[1], b + c[2], a + 1
    if a == 0:
        return (0, 0, 0, 0)
    n = samples * samples
    return (round(r / a), round(g / a), round(b / a), round(255 * a / n))


def png(size):
    scale = size / 32
    rows = []
    for y in range(size):
        line = bytearray([0])
        for x in range(size):
            line += bytes(pixel(x, y, scale))
        rows.append(bytes(line))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")


def ico(images):
    # PNG-compressed entries; 256 px is written as 0 in the directory.
    head = struct.pack("<HHH", 0, 1, len(images))
    offset = len(head) + 16 * len(images)
    entries, data = b"", b""
    for size, image in images:
        d = 0 if size >= 256 else size
        entries += struct.pack("<BBBBHHII", d, d, 0, 0, 1, 32, len(image), offset + len(data))
        data += image
    return head + entries + data


def icns(images):
    body = b"".join(kind + struct.pack(">I", 8 + len(image)) + image for kind, image in images)
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    sizes = {s: png(s) for s in (16, 48, 128, 256, 512)}
    sizes[32] = open(os.path.join(HERE, "32x32.png"), "rb").read()
    out = {
        "128x128.png": sizes[128],
        "128x128@2x.png": sizes[256],
        "icon.png": sizes[512],
        "icon.ico": ico([(s, sizes[s]) for s in (16, 32, 48, 256)]),
        "icon.icns": icns([(b"ic07", sizes[128]), (b"ic08", sizes[256]), (b"ic09", sizes[512])]),
    }
    for name, data in out.items():
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()
