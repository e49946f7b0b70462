#!/usr/bin/env python3
"""Draws the 32x32 window icon (icon-32.png): a rounded dark tile with a
light "K" stroke and an accent bar. Run it to regenerate the PNG."""
import struct
import zlib
from pathlib import Path

SIZE = 32


def pixel(x, y):
    # Rounded square tile, radius 6.
    r = 6
    cx = min(max(x, r), SIZE - 1 - r)
    cy = min(max(y, r), SIZE - 1 - r)
    if (x - cx) ** 2 + (y - cy) ** 2 > r * r:
        return (0, 0, 0, 0)
    # The vertical stem of the K.
    if 9 <= x <= 12 and 7 <= y <= 24:
        return (236, 236, 236, 255)
    # The two arms: |x - 12 - |y - 16|| small.
    arm = abs((x - 13) - abs(y - 16) * 0.9)
    if x >= 12 and 7 <= y <= 24 and arm <= 1.6:
        return (236, 236, 236, 255)
    # Accent bar along the bottom.
    if 6 <= x <= 25 and 26 <= y <= 27:
        return (62, 176, 140, 255)
    return (36, 40, 46, 255)


def png(width, height, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + bytes(c for p in row for c in p) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
Path(__file__).with_name("icon-32.png").write_bytes(png(SIZE, SIZE, rows))
