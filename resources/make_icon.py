#!/usr/bin/env python3
"""Draws the Kestrine icon (a gold counter-clockwise arrow around a rewind mark on a warm dark
tile) and writes it as an RGBA PNG. Shapes are signed distance fields, so one sample per pixel
gives smooth edges. Standard library only.

    resources/make_icon.py [SIZE] [OUT.png]     (defaults: 128, resources/icons/kestrine.png)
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


def draw(size):
    s = size / 128.0  # all coordinates below are for a 128-pixel icon
    c = 64 * s
    tile_top, tile_bottom = hexrgb("#4a3522"), hexrgb("#1c1510")
    rim = hexrgb("#d9a93f")
    gold_hi, gold_lo = hexrgb("#f7d98b"), hexrgb("#b07a22")
    cream = hexrgb("#f5ead6")

    radius, thick = 39 * s, 11 * s
    arc_start, arc_end = 292.0, 196.0  # counter-clockwise from lower right round to the left
    head = math.radians(arc_end)
    hx, hy = c + radius * math.cos(head), c - radius * math.sin(head)
    nx, ny = math.cos(head), -math.sin(head)  # outward normal (image coordinates)
    tx, ty = -math.sin(head), -math.cos(head)  # counter-clockwise tangent
    arrow = [(hx + nx * 15 * s, hy + ny * 15 * s), (hx - nx * 15 * s, hy - ny * 15 * s),
             (hx + tx * 20 * s, hy + ty * 20 * s)]
    rewind = [
        [(c, c - 14 * s), (c, c + 14 * s), (c - 20 * s, c)],
        [(c + 20 * s, c - 14 * s), (c + 20 * s, c + 14 * s), (c, c)],
    ]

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


def main():
    size = int(sys.argv[1]) if len(sys.argv) > 1 else 128
    here = os.path.dirname(os.path.abspath(__file__))
    out = sys.argv[2] if len(sys.argv) > 2 else os.path.join(here, "icons", "kestrine.png")
    with open(out, "wb") as f:
        f.write(png(size, draw(size)))


if __name__ == "__main__":
    main()
