#!/usr/bin/python3
"""Sharp photographs: what each method does to detail that is already there.

Every photograph is first halved with a Lanczos filter, so that it is as
sharp as a good camera's output, then sharpened by each method. The scores
compare the result with its input on the luminance (Rec. 601), away from a
6-pixel border:

  edges    mean Sobel magnitude over the input's strongest 5 % of gradients,
           result over input (above 1: steeper edges)
  texture  the same over the input's weakest 70 % (below 1: fine detail lost)
  halo     share of samples more than 3 levels outside the input's 5 x 5
           range, % (rims and overshoot)
  grain    standard deviation of the Laplacian over the input's flattest
           10 % (by 5 x 5 standard deviation, constant areas left out),
           result over input (above 1: noise made stronger)

The targets for the default: edges >= x1.15 on average, texture >= x1.00 on
every photograph, halo <= 0.5 %, grain <= x1.10.

    bench/quality/sharp.py                  # the default photographs
    bench/quality/sharp.py a.jpg b.png      # these instead
    bench/quality/sharp.py --others         # only those the repository does not ship
    bench/quality/sharp.py --jobs 8 --out /tmp/sharp --keep
    bench/quality/sharp.py --variant "amount 2=--amount 2"   # one more korvane row
    bench/quality/sharp.py --crops chelsea@60,40             # 200 % crops of each result

The default photographs are samples/, and those of /work/shared/samples and
/usr/share/backgrounds/mate/nature that exist. It prints a table per
photograph and the means, and writes sharp.md and sharp.png (and, with
--keep, every result) to --out. The peers are found on PATH and skipped
with a message when missing: vips, ImageMagick (/usr/bin/convert), G'MIC
and RawTherapee (rawtherapee-cli, with rawtherapee-rl.pp3 beside this
script: its Richardson-Lucy deconvolution sharpening at the usual settings
on top of RawTherapee's neutral profile, which leaves a PNG's samples as
they are).
"""

import argparse
import concurrent.futures
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np
from PIL import Image
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from quality import rawtherapee  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(HERE))
BORDER = 6
HALO_LEVELS = 3.0
PHOTO_DIRS = (os.path.join(ROOT, "samples"), "/work/shared/samples",
              "/usr/share/backgrounds/mate/nature")
TARGETS = dict(edges=(">=", 1.15), texture=(">=", 1.00), halo=("<=", 0.5), grain=("<=", 1.10))
KEYS = ("edges", "texture", "halo", "grain")


def default_photos(others=False):
    """The photographs of PHOTO_DIRS, each name once; with `others`, none that samples/ has."""
    seen, out = set(), []
    for i, d in enumerate(PHOTO_DIRS):
        for p in sorted(glob.glob(os.path.join(d, "*"))):
            name = os.path.basename(p)
            if name.lower().endswith((".png", ".jpg", ".jpeg", ".tif", ".tiff")) and \
                    name not in seen:
                seen.add(name)
                if i > 0 or not others:
                    out.append(p)
    return out


# -- methods ---------------------------------------------------------------
# (label, builder): the builder takes the input and output paths and the
# scratch directory, and gives the argv or (argv, environment).

def methods(tool, only, variants=()):
    help_text = subprocess.run([tool, "sharpen", "--help"], capture_output=True,
                               text=True).stdout
    k = lambda *extra: (lambda i, o, w: [tool, "sharpen", i, "-o", o, "-q", "--overwrite"] +
                        list(extra))
    m = [("korvane sharpen", k())]
    if "--deblur" in help_text:
        m.append(("korvane --deblur auto", k("--deblur", "auto")))
    if "--exact" in help_text:
        m.append(("korvane --exact", k("--exact")))
    else:
        print("korvane has no --exact yet: skipped", file=sys.stderr)
    for v in variants:
        label, _, extra = v.partition("=")
        m.append(("korvane " + label, k(*extra.split())))

    def peer(label, exe, build):
        if shutil.which(exe):
            m.append((label, build))
        else:
            print("%s not found: %s skipped" % (exe, label), file=sys.stderr)

    peer("vips sharpen", "vips", lambda i, o, w: ["vips", "sharpen", i, o])
    peer("convert -unsharp 0x1+1+0", "/usr/bin/convert",
         lambda i, o, w: ["/usr/bin/convert", i, "-unsharp", "0x1+1+0", o])
    peer("gmic -sharpen 50", "gmic", lambda i, o, w: ["gmic", "-v", "-1", "-i", i, "-sharpen",
                                                      "50", "-cut", "0,255", "-o", o])
    pp3 = os.path.join(HERE, "rawtherapee-rl.pp3")
    peer("RawTherapee RL", "rawtherapee-cli",
         lambda i, o, w: rawtherapee(pp3, i, o, w, threads=os.cpu_count()))
    if only:
        m = [x for x in m if any(s in x[0] for s in only)]
    return m


# -- scores ----------------------------------------------------------------

def luminance(path):
    a = np.asarray(Image.open(path).convert("RGB"), dtype=np.float64)
    return a @ np.array([0.299, 0.587, 0.114])


def sobel(y):
    return np.hypot(ndimage.sobel(y, 0), ndimage.sobel(y, 1))


class Reference:
    """The input's masks and figures, computed once per photograph."""

    def __init__(self, y):
        self.y = y
        inner = np.zeros(y.shape, dtype=bool)
        inner[BORDER:-BORDER, BORDER:-BORDER] = True
        self.inner = inner
        g = sobel(y)
        gi = g[inner]
        self.strong = inner & (g >= np.percentile(gi, 95))
        self.weak = inner & (g <= np.percentile(gi, 70))
        self.g_strong, self.g_weak = g[self.strong].mean(), g[self.weak].mean()
        m = ndimage.uniform_filter(y, 5)
        sd = np.sqrt(np.maximum(ndimage.uniform_filter(y * y, 5) - m * m, 0))
        # Constant areas (clipped black or white) have no grain to measure.
        varied = inner & (sd > 0.01)
        self.flat = varied & (sd <= np.percentile(sd[varied], 10))
        self.lap = ndimage.laplace(y)[self.flat].std()
        self.lo = ndimage.minimum_filter(y, 5) - HALO_LEVELS
        self.hi = ndimage.maximum_filter(y, 5) + HALO_LEVELS

    def score(self, out):
        g = sobel(out)
        halo = ((out < self.lo) | (out > self.hi))[self.inner].mean()
        grain = ndimage.laplace(out)[self.flat].std()
        return dict(edges=g[self.strong].mean() / self.g_strong,
                    texture=g[self.weak].mean() / self.g_weak, halo=100 * halo,
                    grain=grain / self.lap if self.lap > 0 else float("nan"))


# -- running ---------------------------------------------------------------

def prepare(src, dst, halve_first):
    """The input every method reads: 8-bit RGB, halved unless told not to. A new
    image from the samples alone, so that no colour profile comes along: a
    method that honours one (RawTherapee) would otherwise convert colours the
    others leave as they are."""
    im = Image.open(src).convert("RGB")
    if halve_first:
        w, h = im.size
        im = im.resize((max(1, w // 2), max(1, h // 2)), Image.LANCZOS)
    Image.fromarray(np.asarray(im)).save(dst)


def run_photo(photo, index, meths, work, keep, halve_first, crop=None):
    """Scores of every method on one photograph: {label: scores or None}."""
    name = os.path.splitext(os.path.basename(photo))[0]
    d = os.path.join(work, "%02d_%s" % (index, name))
    os.makedirs(d, exist_ok=True)
    inp = os.path.join(d, "input.png")
    try:
        prepare(photo, inp, halve_first)
    except (OSError, ValueError) as e:
        print("%s: cannot read it (%s), skipped" % (photo, e), file=sys.stderr)
        return name, (0, 0), {}, {}
    y = luminance(inp)
    if min(y.shape) < 4 * BORDER:
        print("%s: %dx%d is too small to score, skipped" % (name, y.shape[1], y.shape[0]),
              file=sys.stderr)
        shutil.rmtree(d, ignore_errors=True)
        return name, y.shape, {}, {}
    ref = Reference(y)
    res, secs, tiles = {}, {}, []
    if crop:
        h, w = ref.y.shape
        x, y = crop[1:3]
        if x < 0:
            x, y = (w - CROP_SIZE) // 2, (h - CROP_SIZE) // 2
        crop = (crop[0], max(0, min(x, w - CROP_SIZE)), max(0, min(y, h - CROP_SIZE)), crop[3])
        tiles.append(("input", crop_tile(inp, crop)))
    for mi, (label, build) in enumerate(meths):
        out = os.path.join(d, "m%d.png" % mi)
        argv, env = build(inp, out, d), None
        if isinstance(argv, tuple):
            argv, env = argv
        t0 = time.monotonic()
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        secs[label] = time.monotonic() - t0
        if r.returncode != 0 or not os.path.exists(out):
            print("failed: %s on %s: %s" % (label, name, r.stderr.decode(errors="replace")
                                            .strip()[-300:]), file=sys.stderr)
            res[label] = None
            continue
        y = luminance(out)
        if y.shape != ref.y.shape:
            print("failed: %s on %s gave %s, not %s" % (label, name, y.shape, ref.y.shape),
                  file=sys.stderr)
            res[label] = None
            continue
        res[label] = ref.score(y)
        if crop:
            tiles.append((label, crop_tile(out, crop)))
        if keep:
            os.makedirs(keep, exist_ok=True)
            shutil.copy(out, os.path.join(keep, "%s_%s.png" % (name, slug(label))))
    if keep:
        shutil.copy(inp, os.path.join(keep, "%s_input.png" % name))
    shutil.rmtree(d, ignore_errors=True)
    if crop:
        crops_figure(tiles, name, crop)
    return name, ref.y.shape, res, secs


CROP_SIZE = 96


def crop_tile(path, crop):
    _, x, y, _ = crop
    return np.asarray(Image.open(path).convert("RGB"))[y:y + CROP_SIZE, x:x + CROP_SIZE]


def crops_figure(tiles, name, crop):
    """The same CROP_SIZE square of the input and of every result, each at 200 %."""
    out = crop[3]
    n = len(tiles)
    cols = min(n, 4)
    rows = (n + cols - 1) // cols
    scale, pad, text = 2, 4, 14
    side = CROP_SIZE * scale
    sheet = Image.new("RGB", (cols * (side + pad) + pad, rows * (side + pad + text) + pad),
                      "white")
    from PIL import ImageDraw
    draw = ImageDraw.Draw(sheet)
    for i, (label, t) in enumerate(tiles):
        cx, cy = pad + (i % cols) * (side + pad), pad + (i // cols) * (side + pad + text)
        im = Image.fromarray(np.ascontiguousarray(t)).resize(
            (t.shape[1] * scale, t.shape[0] * scale), Image.NEAREST)
        sheet.paste(im, (cx, cy + text))
        draw.text((cx, cy), label, fill="black")
    sheet.save(out)
    print("wrote %s: %s at (%d, %d), %d x %d at 200 %%" % (out, name, crop[1], crop[2],
                                                          CROP_SIZE, CROP_SIZE))


def slug(label):
    return "".join(c if c.isalnum() else "_" for c in label).strip("_")


# -- reporting -------------------------------------------------------------

def fmt(key, v):
    if v is None or np.isnan(v):
        return "-"
    return "%.2f %%" % v if key == "halo" else "x%.2f" % v


def summary(labels, rows):
    """{label: dict(edges, texture (mean), texture_min, worst, halo, grain)}."""
    s = {}
    for label in labels:
        got = [(name, r[label]) for name, _, r, _ in rows if r.get(label)]
        if not got:
            continue
        d = {k: float(np.mean([g[k] for _, g in got])) for k in KEYS}
        worst = min(got, key=lambda g: g[1]["texture"])
        d["texture_min"], d["worst"], d["n"] = worst[1]["texture"], worst[0], len(got)
        d["secs"] = float(np.mean([sec[label] for _, _, _, sec in rows if label in sec]))
        s[label] = d
    return s


def missed(d):
    """The targets a method's summary misses; texture counts on its weakest photograph."""
    out = []
    for key, (op, t) in TARGETS.items():
        v = d["texture_min"] if key == "texture" else d[key]
        if not (v >= t if op == ">=" else v <= t):
            out.append(key)
    return out


def tables(labels, rows, summ):
    """The report as markdown lines."""
    L = []
    L.append("| method | edges | texture: weakest photo / mean | halo | grain | s per photo | "
             "targets missed |")
    L.append("|---|---|---|---|---|---|---|")
    for label in labels:
        d = summ.get(label)
        if not d:
            L.append("| %s | failed | | | | | |" % label)
            continue
        L.append("| %s | %s | %s (%s) / %s | %s | %s | %.2f | %s |" % (
            label, fmt("edges", d["edges"]), fmt("texture", d["texture_min"]), d["worst"],
            fmt("texture", d["texture"]), fmt("halo", d["halo"]), fmt("grain", d["grain"]),
            d["secs"], ", ".join(missed(d)) or "none"))
    L.append("| target | %s | %s on every photo | %s | %s | | |" % tuple(
        "%s %s" % (TARGETS[k][0].replace(">=", "≥").replace("<=", "≤"), fmt(k, TARGETS[k][1]))
        for k in ("edges", "texture", "halo", "grain")))
    for key, title in (("texture", "texture, per photograph"), ("edges", "edges"),
                       ("halo", "halo"), ("grain", "grain")):
        L.append("")
        L.append("| %s | size | %s |" % (title, " | ".join(labels)))
        L.append("|---" * (len(labels) + 2) + "|")
        for name, shape, r, _ in rows:
            L.append("| %s | %dx%d | %s |" % (name, shape[1], shape[0], " | ".join(
                fmt(key, r[l][key]) if r.get(l) else "-" for l in labels)))
        L.append("| mean | | %s |" % " | ".join(
            fmt(key, summ[l][key]) if l in summ else "-" for l in labels))
    return L


def plot(labels, rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    names = [r[0] for r in rows]
    fig, axes = plt.subplots(4, 1, figsize=(max(8, 0.55 * len(names) + 3), 11), sharex=True)
    x = np.arange(len(names))
    marks = "os^vD<>p*h"
    for ax, key in zip(axes, KEYS):
        for li, label in enumerate(labels):
            v = [r[2][label][key] if r[2].get(label) else np.nan for r in rows]
            ax.plot(x, v, marks[li % len(marks)], label=label, ms=6, alpha=0.85,
                    ls="-" if label.startswith("korvane") else "none", lw=0.8)
        op, t = TARGETS[key]
        ax.axhline(t, color="k", ls="--", lw=0.8)
        if key != "halo":
            ax.axhline(1.0, color="grey", ls=":", lw=0.8)
        ax.set_ylabel(key + (" %" if key == "halo" else " (result / input)"))
        ax.grid(axis="y", alpha=0.3)
        if key == "halo":
            ax.set_yscale("symlog", linthresh=0.5)
            ax.set_ylim(bottom=0)
        elif key == "grain":
            ax.set_yscale("log")
            ax.set_yticks([0.5, 0.7, 1, 1.5, 2, 3, 5])
            ax.yaxis.set_major_formatter(matplotlib.ticker.ScalarFormatter())
            ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
    axes[0].set_title("sharp photographs (Lanczos-halved): dashed = target for the default")
    axes[0].legend(fontsize=7, ncol=4, loc="upper left")
    axes[-1].set_xticks(x)
    axes[-1].set_xticklabels(names, rotation=45, ha="right", fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("photos", nargs="*", help="photographs (default: see the top of the file)")
    ap.add_argument("--korvane", default=os.path.join(ROOT, "build", "tools", "korvane",
                                                      "korvane"))
    ap.add_argument("--jobs", type=int, default=4, help="photographs in parallel (default 4)")
    ap.add_argument("--out", default=os.path.join(ROOT, "build", "quality"),
                    help="directory for sharp.md and sharp.png (default build/quality)")
    ap.add_argument("--keep", action="store_true", help="also keep every result in --out")
    ap.add_argument("--others", action="store_true",
                    help="only the default photographs the repository does not ship")
    ap.add_argument("--no-halve", action="store_true", help="score the photographs as given")
    ap.add_argument("--only", nargs="+", metavar="TEXT",
                    help="only the methods whose label contains one of these")
    ap.add_argument("--variant", action="append", default=[], metavar="LABEL=OPTIONS",
                    help="one more korvane row: korvane sharpen with these options")
    ap.add_argument("--crops", metavar="NAME[@X,Y]",
                    help="write sharp_crops.png to --out: %d x %d pixels at (X, Y) of the "
                    "halved photograph NAME (default: its middle), input and every result at "
                    "200 %%%%" % (CROP_SIZE, CROP_SIZE))
    args = ap.parse_args()
    if not os.access(args.korvane, os.X_OK):
        sys.exit("no korvane tool at %s (build it, or pass --korvane)" % args.korvane)
    if args.others and args.photos:
        sys.exit("--others or photographs, not both")
    photos = args.photos or default_photos(args.others)
    if not photos:
        sys.exit("no photographs: name some")
    for p in photos:
        if not os.path.isfile(p):
            sys.exit("no photograph %s" % p)
    meths = methods(args.korvane, args.only, args.variant)
    labels = [m[0] for m in meths]
    os.makedirs(args.out, exist_ok=True)
    crop = None
    if args.crops:
        name, _, at = args.crops.partition("@")
        match = [p for p in photos if os.path.splitext(os.path.basename(p))[0] == name]
        if not match:
            sys.exit("--crops: no photograph named %s among those scored" % name)
        try:
            x, y = (int(v) for v in at.split(",")) if at else (-1, -1)
        except ValueError:
            sys.exit("--crops: NAME@X,Y with whole numbers")
        crop = (match[0], x, y, os.path.join(args.out, "sharp_crops.png"))
    keep = os.path.join(args.out, "results") if args.keep else None
    t0 = time.monotonic()
    with tempfile.TemporaryDirectory(prefix="korvane-sharp-") as work:
        with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
            rows = list(pool.map(lambda a: run_photo(
                a[1], a[0], meths, work, keep, not args.no_halve,
                crop if crop and crop[0] == a[1] else None), enumerate(photos)))
    rows = [r for r in rows if r[2]]
    if not rows:
        sys.exit("no photograph could be scored")
    summ = summary(labels, rows)
    lines = tables(labels, rows, summ)
    head = "%d photographs%s, %.0f s" % (len(rows), "" if args.no_halve else
                                          ", Lanczos-halved", time.monotonic() - t0)
    print(head)
    print("\n".join(lines))
    with open(os.path.join(args.out, "sharp.md"), "w") as f:
        f.write(head + "\n\n" + "\n".join(lines) + "\n")
    plot(labels, rows, os.path.join(args.out, "sharp.png"))
    print("\nwrote %s and %s" % (os.path.join(args.out, "sharp.md"),
                                 os.path.join(args.out, "sharp.png")))


if __name__ == "__main__":
    main()
