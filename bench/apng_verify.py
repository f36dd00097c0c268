#!/usr/bin/python3
"""Whether an APNG plays as expected, decoded by Pillow (which composes APNG frames itself).

apng_verify.py ANIM.png EXPECT.txt, EXPECT as bench/apng_reverse writes it (per frame: the CRC-32
of its RGBA pixels, transparent ones all 0, and its duration in seconds). Frames that repeat the
one before are taken as one, their durations added, on both sides (a writer may merge them).
Prints "plays right" or the first picture or duration that differs (with the frame counts when
they differ); exit status 1 on a difference.
"""
import sys
import zlib

import numpy
from PIL import Image, ImageSequence


def merged(frames):
    out = []
    for crc, seconds in frames:
        if out and out[-1][0] == crc:
            out[-1][1] += seconds
        else:
            out.append([crc, seconds])
    return out


expected = [(int(c), float(s)) for c, s in (line.split() for line in open(sys.argv[2]))]
got = []
for frame in ImageSequence.Iterator(Image.open(sys.argv[1])):
    a = numpy.array(frame.convert("RGBA"))
    a[a[:, :, 3] == 0] = 0
    got.append((zlib.crc32(a.tobytes()), frame.info.get("duration", 0) / 1000))
counts = "" if len(got) == len(expected) else " (%d frames, not %d)" % (len(got), len(expected))
want, have = merged(expected), merged(got)
for k in range(max(len(want), len(have))):
    if k >= len(want) or k >= len(have) or want[k][0] != have[k][0]:
        print("picture %d differs%s" % (k, counts))
        sys.exit(1)
    if abs(want[k][1] - have[k][1]) > 1e-4:
        print("picture %d lasts %g s, not %g%s" % (k, have[k][1], want[k][1], counts))
        sys.exit(1)
print("plays right" + counts)
