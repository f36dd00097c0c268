#!/usr/bin/python3
"""many_frames.py OUT N: a GIF of N tiny frames (a 4x4 screen, a two-colour table, 2 cs each),
each drawing one pixel: what a window's cost per frame (labels, event pumps) shows on."""
import struct
import sys

out, n = sys.argv[1], int(sys.argv[2])
b = bytearray(b"GIF89a" + struct.pack("<HHBBB", 4, 4, 0x80, 0, 0) + bytes([0, 0, 0, 255, 255, 255]))
b += b"\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00"
for i in range(n):
    b += b"\x21\xf9\x04\x00\x02\x00\x00\x00"
    b += b"\x2c" + struct.pack("<HHHHB", i % 4, 0, 1, 1, 0)
    # Three-bit codes: clear (4), the pixel, end (5).
    b += b"\x02\x02" + struct.pack("<H", 4 | ((i // 4) % 2) << 3 | 5 << 6) + b"\x00"
with open(out, "wb") as f:
    f.write(b + b"\x3b")
