#!/usr/bin/python3
"""Whether OUTPUT plays as SOURCE backwards, both decoded by Pillow (which composes APNG and
animated WebP frames itself): the pictures in reverse order (equal, or with --psnr DB at least
that far from the source's), the durations reversed (within a millisecond) and the loop count.

anim_judge.py SOURCE OUTPUT [--psnr DB]. Frames that repeat the one before are taken as one, their
durations added, on both sides (a writer may merge them). Prints "ok" and the lowest PSNR, or the
first difference; exit status 1 on a difference.
"""
import sys

import numpy
from PIL import Image, ImageSequence


def frames(path):
    image = Image.open(path)
    out = []
    for frame in ImageSequence.Iterator(image):
        a = numpy.array(frame.convert("RGBA"), dtype=numpy.uint8)
        a[a[:, :, 3] == 0] = 0
        seconds = frame.info.get("duration", 0) / 1000
        if out and numpy.array_equal(out[-1][0], a):
            out[-1][1] += seconds
        else:
            out.append([a, seconds])
    return out, image.info.get("loop", 1)


def psnr(a, b):
    mse = numpy.mean((a.astype(numpy.float64) - b.astype(numpy.float64)) ** 2)
    return float("inf") if mse == 0 else 10 * numpy.log10(255 * 255 / mse)


source, source_loop = frames(sys.argv[1])
output, output_loop = frames(sys.argv[2])
floor = float(sys.argv[4]) if len(sys.argv) > 4 and sys.argv[3] == "--psnr" else None
want = list(reversed(source))
if len(want) != len(output):
    print("%d pictures, not %d" % (len(output), len(want)))
    sys.exit(1)
lowest = float("inf")
for k, ((a, sa), (b, sb)) in enumerate(zip(want, output)):
    if a.shape != b.shape:
        print("picture %d is %s, not %s" % (k, b.shape, a.shape))
        sys.exit(1)
    p = psnr(a, b)
    lowest = min(lowest, p)
    if (floor is None and p != float("inf")) or (floor is not None and p < floor):
        print("picture %d differs (%.1f dB)" % (k, p))
        sys.exit(1)
    if abs(sa - sb) > 0.0015:
        print("picture %d lasts %g s, not %g" % (k, sb, sa))
        sys.exit(1)
if source_loop != output_loop:
    print("loop %s, not %s" % (output_loop, source_loop))
    sys.exit(1)
print("ok" if lowest == float("inf") else "ok %.1f dB" % lowest)
