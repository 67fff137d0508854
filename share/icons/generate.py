#!/usr/bin/env python3
"""Draws the application icon (a ring on a rounded green tile) at every size the
application ships, as PNG files and one raw RGBA file for the window icon."""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def pixel(x, y, n):
    # Coordinates in [0, 1]; 4x4 supersampling happens in draw().
    r = 0.2  # corner radius of the tile
    dx = max(abs(x - 0.5) - (0.5 - r), 0.0)
    dy = max(abs(y - 0.5) - (0.5 - r), 0.0)
    if math.hypot(dx, dy) > r:
        return (0, 0, 0, 0)
    d = math.hypot(x - 0.5, y - 0.5)
    tail = x > 0.58 and y > 0.58 and abs((x - 0.58) - (y - 0.58)) < 0.07 and x < 0.8
    if 0.22 < d < 0.33 or tail:
        return (255, 255, 255, 255)
    t = y
    return (int(45 + 30 * t), int(150 - 40 * t), int(95 - 20 * t), 255)


def draw(n):
    rows = []
    s = 4
    for j in range(n):
        row = []
        for i in range(n):
            acc = [0, 0, 0, 0]
            for sj in range(s):
                for si in range(s):
                    p = pixel((i + (si + 0.5) / s) / n, (j + (sj + 0.5) / s) / n, n)
                    for k in range(4):
                        acc[k] += p[k]
            row.append(tuple(v // (s * s) for v in acc))
        rows.append(row)
    return rows


def png(rows):
    n = len(rows)
    raw = b"".join(b"\0" + bytes(c for p in row for c in p) for row in rows)

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", n, n, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def main():
    for name, n in [("32x32.png", 32), ("128x128.png", 128), ("128x128@2x.png", 256),
                    ("256x256.png", 256), ("1024x1024.png", 1024)]:
        rows = draw(n)
        with open(os.path.join(HERE, name), "wb") as f:
            f.write(png(rows))
        if n == 32:
            with open(os.path.join(HERE, "32x32.rgba"), "wb") as f:
                f.write(bytes(c for row in rows for p in row for c in p))


if __name__ == "__main__":
    main()
