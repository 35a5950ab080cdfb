#!/usr/bin/env python3
"""Draws the demo set's pictures into web/ (picture news banners 450x200, privilege badges 64x64);
run it again after changing a picture here. Plain Python: gradients and simple shapes."""
import math, os, struct, zlib

HERE = os.path.dirname(os.path.abspath(__file__))

def png(path, width, height, pixel):
    rows = bytearray()
    for y in range(height):
        rows.append(0)
        for x in range(width):
            rows.extend(pixel(x, y))
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data +
                struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff))
    data = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b""))
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

def mix(a, b, t):
    return tuple(int(a[i] + (b[i] - a[i]) * t) for i in range(3))

def banner(name, left, right, shape):
    def pixel(x, y):
        c = mix(left, right, x / 449)
        if shape(x, y):
            c = mix(c, (255, 255, 255), 0.8)
        return (*c, 255)
    png(os.path.join(HERE, "web/news", name), 450, 200, pixel)

def badge(name, colour, shape):
    def pixel(x, y):
        d = math.hypot(x - 31.5, y - 31.5)
        if d > 31:
            return (0, 0, 0, 0)
        c = (255, 255, 255) if shape(x - 31.5, y - 31.5) else colour
        return (*c, 255)
    png(os.path.join(HERE, "web/badges", name), 64, 64, pixel)

# Season offer: three rising bars. New lines: a globe. Guide: a play triangle.
banner("banner-season.png", (77, 69, 217), (191, 82, 150),
       lambda x, y: any(300 + i * 40 <= x < 330 + i * 40 and y > 150 - i * 35 for i in range(3)) and y < 170)
banner("banner-lines.png", (32, 120, 200), (77, 69, 217),
       lambda x, y: abs(math.hypot(x - 340, y - 100) - 60) < 4 or
       (math.hypot(x - 340, y - 100) < 60 and (abs(y - 100) < 3 or abs(x - 340) < 3)))
banner("banner-guide.png", (40, 160, 120), (32, 120, 200),
       lambda x, y: 300 <= x <= 390 and abs(y - 100) <= (x - 300) * 0.55 * -1 + 50)
# Badges: lines (three dots joined), speed (a bolt), support (a speech bubble).
badge("lines.png", (77, 69, 217),
      lambda x, y: any(math.hypot(x - px, y - py) < 5 for px, py in ((-14, 10), (0, -12), (14, 10))) or
      abs(y + 12 - (x + 14) * -22 / 14) < 2.5 and -14 <= x <= 0 or
      abs(y + 12 - x * 22 / 14) < 2.5 and 0 <= x <= 14)
badge("speed.png", (191, 82, 150),
      lambda x, y: (-10 <= y <= 2 and -6 + y * 0.4 <= x <= 6 + y * 0.4 and x <= 2 - y * 0.2) or
      (-2 <= y <= 16 and -6 + y * 0.4 - 2 <= x <= 4 - y * 0.4 and x >= -6 + (y - 2) * 0.2 - 2))
badge("support.png", (40, 160, 120),
      lambda x, y: (abs(x) <= 16 and -12 <= y <= 6) or (-8 <= x <= -2 and 6 <= y <= 6 + (x + 8)))
