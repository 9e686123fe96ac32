#!/usr/bin/python3
"""Writes a 12 MP mosaic of the bundled photographs at their own resolution.

    bench/mosaic.py m.jpg && vips gaussblur m.jpg mb.jpg[Q=92] 1.5

10 x 10 tiles of 424 x 283 pixels (4242 x 2828 in all), cropped from
coffee, rocket, chelsea and camera in turn: photographic content without
the blur of an enlargement, for timing what a slightly soft 12 MP
photograph costs.
"""
import os
import sys

from PIL import Image

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NAMES = ("coffee.png", "rocket.jpg", "chelsea.png", "camera.png")


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: mosaic.py OUTPUT.jpg")
    photos = [Image.open(os.path.join(ROOT, "samples", n)).convert("RGB") for n in NAMES]
    tw, th = 424, 283
    out = Image.new("RGB", (10 * tw, 10 * th))
    k = 0
    for ty in range(10):
        for tx in range(10):
            im = photos[k % len(photos)]
            k += 1
            x0, y0 = (k * 37) % (im.width - tw), (k * 23) % (im.height - th)
            out.paste(im.crop((x0, y0, x0 + tw, y0 + th)), (tx * tw, ty * th))
    out.save(sys.argv[1], quality=92)


if __name__ == "__main__":
    main()
