#!/usr/bin/python3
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

# A 5 by 7 pixel font for the banners' words (capitals, digits, a few signs).
FONT = {
    "A": "01110 10001 10001 11111 10001 10001 10001", "B": "11110 10001 10001 11110 10001 10001 11110",
    "C": "01110 10001 10000 10000 10000 10001 01110", "D": "11110 10001 10001 10001 10001 10001 11110",
    "E": "11111 10000 10000 11110 10000 10000 11111", "F": "11111 10000 10000 11110 10000 10000 10000",
    "G": "01110 10001 10000 10111 10001 10001 01111", "H": "10001 10001 10001 11111 10001 10001 10001",
    "I": "01110 00100 00100 00100 00100 00100 01110", "J": "00111 00010 00010 00010 00010 10010 01100",
    "K": "10001 10010 10100 11000 10100 10010 10001", "L": "10000 10000 10000 10000 10000 10000 11111",
    "M": "10001 11011 10101 10101 10001 10001 10001", "N": "10001 10001 11001 10101 10011 10001 10001",
    "O": "01110 10001 10001 10001 10001 10001 01110", "P": "11110 10001 10001 11110 10000 10000 10000",
    "Q": "01110 10001 10001 10001 10101 10010 01101", "R": "11110 10001 10001 11110 10100 10010 10001",
    "S": "01111 10000 10000 01110 00001 00001 11110", "T": "11111 00100 00100 00100 00100 00100 00100",
    "U": "10001 10001 10001 10001 10001 10001 01110", "V": "10001 10001 10001 10001 10001 01010 00100",
    "W": "10001 10001 10001 10101 10101 10101 01010", "X": "10001 10001 01010 00100 01010 10001 10001",
    "Y": "10001 10001 01010 00100 00100 00100 00100", "Z": "11111 00001 00010 00100 01000 10000 11111",
    "0": "01110 10001 10011 10101 11001 10001 01110", "1": "00100 01100 00100 00100 00100 00100 01110",
    "2": "01110 10001 00001 00010 00100 01000 11111", "3": "11111 00010 00100 00010 00001 10001 01110",
    "4": "00010 00110 01010 10010 11111 00010 00010", "5": "11111 10000 11110 00001 00001 10001 01110",
    "6": "00110 01000 10000 11110 10001 10001 01110", "7": "11111 00001 00010 00100 01000 01000 01000",
    "8": "01110 10001 10001 01110 10001 10001 01110", "9": "01110 10001 10001 01111 00001 00010 01100",
    "%": "11000 11001 00010 00100 01000 10011 00011", "-": "00000 00000 00000 11111 00000 00000 00000",
    ":": "00000 01100 01100 00000 01100 01100 00000", " ": "00000 00000 00000 00000 00000 00000 00000",
}


def words(lines, left, top, scale):
    """The set of (x, y) pixels that `lines` of text cover, from (left, top)."""
    on = set()
    for row, text in enumerate(lines):
        for col, ch in enumerate(text):
            glyph = FONT[ch].split()
            for gy, bits in enumerate(glyph):
                for gx, bit in enumerate(bits):
                    if bit == "1":
                        x0 = left + (col * 6 + gx) * scale
                        y0 = top + (row * 10 + gy) * scale
                        on.update((x0 + dx, y0 + dy) for dx in range(scale) for dy in range(scale))
    return on


def banner(name, left, right, shape, lines=()):
    text = words(lines, 28, 40, 4)
    def pixel(x, y):
        c = mix(left, right, x / 449)
        if shape(x, y):
            c = mix(c, (255, 255, 255), 0.8)
        if (x, y) in text:
            c = (255, 255, 255)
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
       lambda x, y: any(300 + i * 40 <= x < 330 + i * 40 and y > 150 - i * 35 for i in range(3)) and y < 170,
       ("SEASON PASS", "10% OFF"))
banner("banner-lines.png", (32, 120, 200), (77, 69, 217),
       lambda x, y: abs(math.hypot(x - 340, y - 100) - 60) < 4 or
       (math.hypot(x - 340, y - 100) < 60 and (abs(y - 100) < 3 or abs(x - 340) < 3)),
       ("NEW LINES", "FRANKFURT", "SINGAPORE"))
banner("banner-guide.png", (40, 160, 120), (32, 120, 200),
       lambda x, y: 300 <= x <= 390 and abs(y - 100) <= (x - 300) * 0.55 * -1 + 50,
       ("HOW IT", "WORKS"))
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
