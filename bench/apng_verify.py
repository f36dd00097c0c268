#!/usr/bin/python3
"""Whether an APNG plays as expected, decoded by Pillow (which composes APNG frames itself).

apng_verify.py ANIM.png EXPECT.txt, EXPECT as bench/apng_reverse writes it (per frame: the CRC-32
of its RGBA pixels, transparent ones all 0, and its duration in seconds). Prints "pixels ok" or
the first frame that differs, and "durations ok" or the first that differs; exit status 1 on a
difference.
"""
import sys
import zlib

import numpy
from PIL import Image, ImageSequence

expected = [line.split() for line in open(sys.argv[2])]
im = Image.open(sys.argv[1])
pixels, durations, count = "pixels ok", "durations ok", 0
for k, frame in enumerate(ImageSequence.Iterator(im)):
    count += 1
    if k >= len(expected):
        continue
    a = numpy.array(frame.convert("RGBA"))
    a[a[:, :, 3] == 0] = 0
    if pixels == "pixels ok" and zlib.crc32(a.tobytes()) != int(expected[k][0]):
        pixels = "frame %d differs" % k
    ms = frame.info.get("duration", 0)
    if durations == "durations ok" and abs(ms / 1000 - float(expected[k][1])) > 1e-4:
        durations = "frame %d lasts %g s, not %s" % (k, ms / 1000, expected[k][1])
if count != len(expected):
    pixels = "%d frames, not %d" % (count, len(expected))
print(pixels + ", " + durations)
sys.exit(0 if pixels == "pixels ok" and durations == "durations ok" else 1)
