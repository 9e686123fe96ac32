#!/usr/bin/python3
"""What --lambda, --mu, --radius and --amount do to a photograph.

Runs the korvane tool on crops of the bundled photographs, one setting
varied at a time around the defaults, and measures for each result:

  - the mean displacement of the sharpening map, in pixels (`korvane map`),
  - the share of neighbouring pixel pairs whose source order is reversed
    (folds), and
  - the mean absolute change of the image, in 8-bit levels.

Writes docs/settings_plot.png (the curves), docs/settings_crops.png (a
crop at a few settings) and prints the table the README quotes.

    /usr/bin/python3 docs/settings_figure.py build/tools/korvane/korvane
"""

import gzip
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

HERE = os.path.dirname(os.path.abspath(__file__))
SAMPLES = os.path.join(HERE, "..", "samples")

# (file, left, top, size): textured, edge-rich parts of the photographs.
CROPS = [("chelsea.png", 150, 40, 192), ("coffee.png", 200, 100, 192),
         ("rocket.jpg", 250, 80, 192)]

DEFAULTS = {"lambda": 10.0, "mu": 0.01, "radius": 2, "amount": 1.0}
SWEEPS = {
    "lambda": [0, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000],
    "mu": [0.001, 0.003, 0.01, 0.03, 0.1, 0.3, 1.0],
    "radius": [1, 2, 3, 4, 6, 8],
    "amount": [0, 0.25, 0.5, 1, 1.5, 2, 3, 4],
}


def run(tool, *args):
    subprocess.run([tool, *map(str, args)], check=True, stdout=subprocess.DEVNULL)


def read_map(path):
    with gzip.open(path, "rb") as f:
        data = f.read()
    header, rest = data.split(b"\n", 1)
    w, h = (int(v) for v in header.split()[:2])
    v = np.frombuffer(rest, dtype="<f8", count=2 * w * h).reshape(h, w, 2)
    return v[..., 0], v[..., 1]


def measure(tool, crop, work, settings):
    args = []
    for name, value in settings.items():
        args += ["--" + name, value]
    out_map = os.path.join(work, "m.map")
    out_png = os.path.join(work, "s.png")
    run(tool, "map", crop, out_map, "--overwrite", *args)
    run(tool, "sharpen", crop, out_png, "--overwrite", "-q", *args)
    x, y = read_map(out_map)
    h, w = x.shape
    dx = x - np.arange(w)[None, :]
    dy = y - np.arange(h)[:, None]
    folds = (np.count_nonzero(np.diff(x, axis=1) < 0) +
             np.count_nonzero(np.diff(y, axis=0) < 0)) / (h * (w - 1) + w * (h - 1))
    a = np.asarray(Image.open(crop).convert("RGB"), dtype=np.float64)
    b = np.asarray(Image.open(out_png).convert("RGB"), dtype=np.float64)
    return (float(np.mean(np.hypot(dx, dy))), float(folds),
            float(np.mean(np.abs(a - b))))


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tool = os.path.abspath(sys.argv[1])
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    with tempfile.TemporaryDirectory() as work:
        crops = []
        for name, left, top, size in CROPS:
            image = Image.open(os.path.join(SAMPLES, name)).convert("RGB")
            path = os.path.join(work, "crop-" + os.path.splitext(name)[0] + ".png")
            image.crop((left, top, left + size, top + size)).save(path)
            crops.append(path)

        results = {}
        for knob, values in SWEEPS.items():
            rows = []
            for value in values:
                settings = dict(DEFAULTS, **{knob: value})
                m = np.mean([measure(tool, c, work, settings) for c in crops], axis=0)
                rows.append((value, *m))
                print(f"{knob:>7} {value:>7g}  displacement {m[0]:.4f} px  "
                      f"folds {100 * m[1]:.3f} %  change {m[2]:.3f} levels", flush=True)
            results[knob] = rows

        fig, axes = plt.subplots(1, 4, figsize=(13, 3.2))
        for ax, (knob, rows) in zip(axes, results.items()):
            v = [r[0] for r in rows]
            ax.plot(v, [r[1] for r in rows], "o-", label="mean displacement (px)")
            ax.plot(v, [r[3] / 10 for r in rows], "s--", label="mean change (levels / 10)")
            if knob in ("lambda", "mu"):
                ax.set_xscale("symlog" if knob == "lambda" else "log",
                              **({"linthresh": 1} if knob == "lambda" else {}))
            ax.axvline(DEFAULTS[knob], color="grey", lw=0.8, ls=":")
            ax.set_xlabel(f"{knob} (option --{knob})")
            folded = [r for r in rows if r[2] > 0]
            if folded:
                r = folded[-1]
                ax.annotate(f"at {r[0]:g}: {100 * r[2]:.3f}% of pairs fold", (r[0], r[1]),
                            fontsize=7, textcoords="offset points", xytext=(-95, -30),
                            arrowprops={"arrowstyle": "->", "lw": 0.6})
        axes[3].legend(fontsize=7, loc="upper left")
        fig.suptitle("One setting varied around the defaults; mean over three photograph crops"
                     " (dotted line: default)", fontsize=9)
        fig.tight_layout()
        fig.savefig(os.path.join(HERE, "settings_plot.png"), dpi=90)

        # A crop of the second photograph, enlarged so that the moved pixels show.
        shown = [("input", None), ("--amount 0.5", {"amount": 0.5}), ("default", {}),
                 ("--amount 2", {"amount": 2}), ("--lambda 100", {"lambda": 100}),
                 ("--radius 4", {"radius": 4}), ("--mu 0.1", {"mu": 0.1})]
        tiles = []
        source = crops[1]
        for label, change in shown:
            if change is None:
                tile = Image.open(source).convert("RGB")
            else:
                args = []
                for name, value in dict(DEFAULTS, **change).items():
                    args += ["--" + name, value]
                out = os.path.join(work, "tile.png")
                run(tool, "sharpen", source, out, "--overwrite", "-q", *args)
                tile = Image.open(out).convert("RGB")
            tiles.append((label, tile.crop((40, 40, 136, 136)).resize((192, 192), Image.NEAREST)))
        fig, axes = plt.subplots(1, len(tiles), figsize=(2 * len(tiles), 2.3))
        for ax, (label, tile) in zip(axes, tiles):
            ax.imshow(tile)
            ax.set_title(label, fontsize=8)
            ax.axis("off")
        fig.tight_layout()
        fig.savefig(os.path.join(HERE, "settings_crops.png"), dpi=90)


if __name__ == "__main__":
    main()
