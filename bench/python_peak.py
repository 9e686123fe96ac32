"""Peak memory of korvane.sharpen on a numpy array, for /usr/bin/time.

    /usr/bin/time -f '%M KB' /usr/bin/python3 bench/python_peak.py --exact
    /usr/bin/time -f '%M KB' /usr/bin/python3 bench/python_peak.py          # the default
    /usr/bin/time -f '%M KB' /usr/bin/python3 bench/python_peak.py --none   # the array alone

The array is W x H RGB (default 8000 x 6000, 48 MP) tiled from a
photograph straight into place, so that no temporary of its size comes
before the call; --none measures the interpreter, numpy and the array
alone, to subtract. Run with PYTHONPATH=build/python.
"""

import argparse
import pathlib

import numpy as np

import korvane


def main():
    here = pathlib.Path(__file__).resolve().parents[1]
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("photo", nargs="?", default=str(here / "samples" / "coffee.png"))
    p.add_argument("--size", default="8000x6000", help="W x H of the array")
    p.add_argument("--exact", action="store_true", help="sharpen with exact=True")
    p.add_argument("--none", action="store_true", help="make the array, call nothing")
    args = p.parse_args()
    w, h = map(int, args.size.lower().split("x"))
    src = korvane.read(args.photo)
    if src.ndim == 2:
        src = np.dstack([src] * 3)
    src = src[..., :3]
    a = np.empty((h, w, 3), src.dtype)
    for y in range(0, h, src.shape[0]):
        for x in range(0, w, src.shape[1]):
            t = a[y : y + src.shape[0], x : x + src.shape[1]]
            t[...] = src[: t.shape[0], : t.shape[1]]
    del src
    if not args.none:
        out = korvane.sharpen(a, exact=args.exact)
        assert out.shape == a.shape


if __name__ == "__main__":
    main()
