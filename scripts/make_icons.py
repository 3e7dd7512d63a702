#!/usr/bin/env python3
"""Draws the program's icons (icons/*.png, and icons/vorell-vade.svg for the
desktop's scalable size): a V with an on-air dot on the studio's background
colour #0B0D12. Only the standard library is used.

    scripts/make_icons.py [output folder]    (default: icons/ beside scripts/)
"""
import math
import os
import struct
import sys
import zlib

# The one drawing, in the unit square: the PNGs and the SVG both read it.
CORNER = 0.2
STROKE = 0.075  # half the V's width
V_POINTS = ((0.24, 0.30), (0.44, 0.74), (0.64, 0.30))
DOT = (0.80, 0.26, 0.058)

BACKGROUND = (0x0B, 0x0D, 0x12)
MARK = (0xEC, 0xEE, 0xF3)
ON_AIR = (0xFF, 0x4D, 0x5E)
SAMPLES = 4  # per axis, for smooth edges


def rounded_square(x, y, radius):
    """Signed distance to a square [0,1]^2 with rounded corners."""
    qx = abs(x - 0.5) - (0.5 - radius)
    qy = abs(y - 0.5) - (0.5 - radius)
    outside = math.hypot(max(qx, 0.0), max(qy, 0.0))
    return outside + min(max(qx, qy), 0.0) - radius


def segment(x, y, ax, ay, bx, by, half_width):
    """Signed distance to a stroke from a to b with round ends."""
    px, py = x - ax, y - ay
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, (px * dx + py * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - dx * t, py - dy * t) - half_width


def shade(x, y):
    """Colour and coverage of one sample point in the unit square."""
    if rounded_square(x, y, CORNER) > 0:
        return None
    (ax, ay), (bx, by), (cx, cy) = V_POINTS
    v = min(segment(x, y, ax, ay, bx, by, STROKE),
            segment(x, y, bx, by, cx, cy, STROKE))
    if v <= 0:
        return MARK
    if math.hypot(x - DOT[0], y - DOT[1]) <= DOT[2]:
        return ON_AIR
    return BACKGROUND


def draw(size):
    rows = []
    for py in range(size):
        row = bytearray([0])  # filter: none
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(SAMPLES):
                for sx in range(SAMPLES):
                    x = (px + (sx + 0.5) / SAMPLES) / size
                    y = (py + (sy + 0.5) / SAMPLES) / size
                    c = shade(x, y)
                    if c is not None:
                        r += c[0]
                        g += c[1]
                        b += c[2]
                        a += 1
            if a:
                row += bytes((round(r / a), round(g / a), round(b / a),
                              round(255 * a / SAMPLES ** 2)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(size, rows):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b""))


def svg():
    def colour(c):
        return "#%02X%02X%02X" % c

    def n(v):
        return ("%.2f" % (v * 256)).rstrip("0").rstrip(".")

    points = " ".join("%s,%s" % (n(x), n(y)) for x, y in V_POINTS)
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">\n'
            '  <rect width="256" height="256" rx="%s" fill="%s"/>\n'
            '  <polyline points="%s" fill="none" stroke="%s" stroke-width="%s"'
            ' stroke-linecap="round" stroke-linejoin="round"/>\n'
            '  <circle cx="%s" cy="%s" r="%s" fill="%s"/>\n'
            '</svg>\n') % (n(CORNER), colour(BACKGROUND), points, colour(MARK), n(2 * STROKE),
                           n(DOT[0]), n(DOT[1]), n(DOT[2]), colour(ON_AIR))


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "icons")
    os.makedirs(out, exist_ok=True)
    for name, size in (("32x32.png", 32), ("48x48.png", 48), ("64x64.png", 64),
                       ("128x128.png", 128), ("128x128@2x.png", 256)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(png(size, draw(size)))
    with open(os.path.join(out, "vorell-vade.svg"), "w") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
