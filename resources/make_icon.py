#!/usr/bin/env python3
"""Draws the Kestrine icon (a gold counter-clockwise arrow around a rewind mark on a warm dark
tile) as RGBA PNGs and as an SVG of the same shapes. Shapes are signed distance fields, so one
sample per pixel gives smooth edges. Standard library only.

    resources/make_icon.py                  every hicolor size and the scalable SVG, under
                                            resources/icons/hicolor/
    resources/make_icon.py SIZE OUT.png     one size
    resources/make_icon.py --svg OUT.svg    the SVG
"""
import math
import os
import struct
import sys
import zlib


def clamp(v, lo=0.0, hi=1.0):
    return lo if v < lo else hi if v > hi else v


def hexrgb(h):
    return tuple(int(h[i:i + 2], 16) / 255.0 for i in (1, 3, 5))


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def sd_round_rect(px, py, cx, cy, hw, hh, r):
    qx = abs(px - cx) - hw + r
    qy = abs(py - cy) - hh + r
    return math.hypot(max(qx, 0.0), max(qy, 0.0)) + min(max(qx, qy), 0.0) - r


def sd_polygon(px, py, pts):
    d = float("inf")
    inside = False
    n = len(pts)
    for i in range(n):
        ax, ay = pts[i]
        bx, by = pts[(i + 1) % n]
        ex, ey = bx - ax, by - ay
        wx, wy = px - ax, py - ay
        t = clamp((wx * ex + wy * ey) / (ex * ex + ey * ey))
        d = min(d, math.hypot(wx - ex * t, wy - ey * t))
        if (ay > py) != (by > py) and px < ax + (py - ay) * ex / ey:
            inside = not inside
    return -d if inside else d


def sd_arc(px, py, cx, cy, radius, thickness, start, end):
    """A ring segment from angle start to end (degrees, counter-clockwise, y up), round caps."""
    dx, dy = px - cx, cy - py
    a = math.degrees(math.atan2(dy, dx)) % 360.0
    if (a - start) % 360.0 <= (end - start) % 360.0:
        return abs(math.hypot(dx, dy) - radius) - thickness / 2
    d = float("inf")
    for e in (start, end):
        ex = cx + radius * math.cos(math.radians(e))
        ey = cy - radius * math.sin(math.radians(e))
        d = min(d, math.hypot(px - ex, py - ey) - thickness / 2)
    return d


HICOLOR_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
TILE_TOP, TILE_BOTTOM, RIM = "#4a3522", "#1c1510", "#d9a93f"
GOLD_HI, GOLD_LO, CREAM = "#f7d98b", "#b07a22", "#f5ead6"
ARC_START, ARC_END = 292.0, 196.0  # counter-clockwise from lower right round to the left


def shapes(s):
    """The arrow head and the two rewind triangles for an icon of 128 * s pixels."""
    c = 64 * s
    radius = 39 * s
    head = math.radians(ARC_END)
    hx, hy = c + radius * math.cos(head), c - radius * math.sin(head)
    nx, ny = math.cos(head), -math.sin(head)  # outward normal (image coordinates)
    tx, ty = -math.sin(head), -math.cos(head)  # counter-clockwise tangent
    arrow = [(hx + nx * 15 * s, hy + ny * 15 * s), (hx - nx * 15 * s, hy - ny * 15 * s),
             (hx + tx * 20 * s, hy + ty * 20 * s)]
    rewind = [
        [(c, c - 14 * s), (c, c + 14 * s), (c - 20 * s, c)],
        [(c + 20 * s, c - 14 * s), (c + 20 * s, c + 14 * s), (c, c)],
    ]
    return arrow, rewind


def draw(size):
    s = size / 128.0  # all coordinates below are for a 128-pixel icon
    c = 64 * s
    tile_top, tile_bottom = hexrgb(TILE_TOP), hexrgb(TILE_BOTTOM)
    rim = hexrgb(RIM)
    gold_hi, gold_lo = hexrgb(GOLD_HI), hexrgb(GOLD_LO)
    cream = hexrgb(CREAM)

    radius, thick = 39 * s, 11 * s
    arc_start, arc_end = ARC_START, ARC_END
    arrow, rewind = shapes(s)

    pixels = bytearray()
    for y in range(size):
        pixels.append(0)  # PNG filter type: none
        for x in range(size):
            px, py = x + 0.5, y + 0.5
            rgb, alpha = (0.0, 0.0, 0.0), 0.0

            def over(colour, cover):
                nonlocal rgb, alpha
                if cover <= 0.0:
                    return
                out_a = cover + alpha * (1 - cover)
                rgb = tuple((col * cover + base * alpha * (1 - cover)) / out_a
                            for col, base in zip(colour, rgb))
                alpha = out_a

            tile = sd_round_rect(px, py, c, c, 60 * s, 60 * s, 22 * s)
            over(mix(tile_top, tile_bottom, clamp(py / size)), clamp(0.5 - tile))
            over(rim, clamp(0.5 - abs(tile + 1.5 * s) + 0.75 * s) * clamp(0.5 - tile))

            gold = mix(gold_hi, gold_lo, clamp((py - 20 * s) / (88 * s)))
            ring = min(sd_arc(px, py, c, c, radius, thick, arc_start, arc_end),
                       sd_polygon(px, py, arrow))
            over(gold, clamp(0.5 - ring))

            mark = min(sd_polygon(px, py, t) for t in rewind)
            over(cream, clamp(0.5 - mark))

            pixels += bytes(int(round(clamp(v) * 255)) for v in rgb)
            pixels.append(int(round(alpha * 255)))
    return bytes(pixels)


def png(size, raw):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def svg():
    """The same drawing as a 128-unit SVG: gradients, a stroked arc with round caps, polygons."""
    def point(angle):
        a = math.radians(angle)
        return 64 + 39 * math.cos(a), 64 - 39 * math.sin(a)

    def poly(pts, fill):
        return '<polygon fill="%s" points="%s"/>' % (
            fill, " ".join("%.2f,%.2f" % p for p in pts))

    arrow, rewind = shapes(1.0)
    (x0, y0), (x1, y1) = point(ARC_START), point(ARC_END)
    large = 1 if (ARC_END - ARC_START) % 360.0 > 180 else 0
    return "\n".join([
        '<svg xmlns="http://www.w3.org/2000/svg" width="128" height="128" viewBox="0 0 128 128">',
        '<defs>',
        '<linearGradient id="tile" gradientUnits="userSpaceOnUse" x1="0" y1="0" x2="0" y2="128">'
        '<stop offset="0" stop-color="%s"/><stop offset="1" stop-color="%s"/></linearGradient>'
        % (TILE_TOP, TILE_BOTTOM),
        '<linearGradient id="gold" gradientUnits="userSpaceOnUse" x1="0" y1="20" x2="0" y2="108">'
        '<stop offset="0" stop-color="%s"/><stop offset="1" stop-color="%s"/></linearGradient>'
        % (GOLD_HI, GOLD_LO),
        '</defs>',
        '<rect x="4" y="4" width="120" height="120" rx="22" fill="url(#tile)"/>',
        '<rect x="5.5" y="5.5" width="117" height="117" rx="20.5" fill="none" stroke="%s" '
        'stroke-width="1.5"/>' % RIM,
        # Counter-clockwise on screen is SVG's negative sweep.
        '<path d="M %.2f %.2f A 39 39 0 %d 0 %.2f %.2f" fill="none" stroke="url(#gold)" '
        'stroke-width="11" stroke-linecap="round"/>' % (x0, y0, large, x1, y1),
        poly(arrow, "url(#gold)"),
        poly(rewind[0], CREAM),
        poly(rewind[1], CREAM),
        '</svg>',
    ]) + "\n"


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    if len(sys.argv) == 3 and sys.argv[1] == "--svg":
        with open(sys.argv[2], "w") as f:
            f.write(svg())
    elif len(sys.argv) == 3:
        size = int(sys.argv[1])
        with open(sys.argv[2], "wb") as f:
            f.write(png(size, draw(size)))
    elif len(sys.argv) == 1:
        hicolor = os.path.join(here, "icons", "hicolor")
        for size in HICOLOR_SIZES:
            folder = os.path.join(hicolor, "%dx%d" % (size, size), "apps")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, "kestrine.png"), "wb") as f:
                f.write(png(size, draw(size)))
        folder = os.path.join(hicolor, "scalable", "apps")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "kestrine.svg"), "w") as f:
            f.write(svg())
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
