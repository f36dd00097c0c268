#!/usr/bin/python3
"""faithful_decoders.py IN_DIR OUT_DIR: how other decoders show the faithful outputs.

For every OUT_DIR/Reverse-NAME.gif with its source IN_DIR/NAME.gif: ImageMagick's composition
(-coalesce) of the output against ImageMagick's composition of the source in reverse, and
Pillow's frames of the output (every frame decoded, converted to RGBA) against ImageMagick's of
the output. Two transparent pixels are equal whatever their colour. Prints one line per file
that differs and a summary. Needs Debian's ImageMagick 6 and Pillow/numpy under /usr/bin/python3.
"""
import glob, os, subprocess, sys

import numpy as np
from PIL import Image, ImageSequence

IM = "/usr/bin/convert-im6.q16"
IDENTIFY = "/usr/bin/identify-im6.q16"


def magick(path):
    rows = [r.split() for r in subprocess.run([IDENTIFY, "-format", "%W %H\n", path],
                                              capture_output=True, text=True,
                                              check=True).stdout.splitlines() if r.strip()]
    w, h = int(rows[0][0]), int(rows[0][1])
    raw = subprocess.run([IM, path, "-coalesce", "-depth", "8", "RGBA:-"], capture_output=True,
                         check=True).stdout
    return np.frombuffer(raw, np.uint8).reshape(len(rows), h, w, 4)


def pillow(path):
    with Image.open(path) as im:
        return np.stack([np.asarray(f.convert("RGBA")) for f in ImageSequence.Iterator(im)])


def differing(a, b):
    """Pixels that differ, per frame (transparent pixels equal)."""
    if a.shape != b.shape:
        return None
    clear_a, clear_b = a[..., 3] == 0, b[..., 3] == 0
    same = (clear_a & clear_b) | np.all(a == b, axis=-1)
    return (~same).reshape(len(a), -1).sum(axis=1)


def where(d):
    """How the pictures of differing() differ, in words."""
    if d is None:
        return "frame count or size"
    return f"{int((d > 0).sum())} frames, first {int(np.argmax(d > 0))}"


def main():
    src_dir, out_dir = sys.argv[1], sys.argv[2]
    files = bad_im = bad_pil = 0
    for out in sorted(glob.glob(os.path.join(out_dir, "Reverse-*.gif"))):
        src = os.path.join(src_dir, os.path.basename(out)[len("Reverse-"):])
        if not os.path.exists(src):
            continue
        files += 1
        try:
            want, seen = magick(src)[::-1], magick(out)
        except subprocess.CalledProcessError:
            print(f"{os.path.basename(src)}: ImageMagick cannot read it")
            continue
        d = differing(want, seen)
        if d is None or d.any():
            bad_im += 1
            print(f"{os.path.basename(src)}: ImageMagick shows another picture: {where(d)}")
        try:
            p = pillow(out)
        except Exception as e:  # a decoder failure is the finding
            bad_pil += 1
            print(f"{os.path.basename(src)}: Pillow fails: {e}")
            continue
        d = differing(seen, p)
        if d is None or d.any():
            bad_pil += 1
            print(f"{os.path.basename(src)}: Pillow differs from ImageMagick: {where(d)}")
    print(f"faithful_decoders: {files} outputs; ImageMagick differs from the source on {bad_im}, "
          f"Pillow from ImageMagick on {bad_pil}")


if __name__ == "__main__":
    main()
