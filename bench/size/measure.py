#!/usr/bin/python3
"""Output sharpening at a size, measured against a Lanczos-3 reduction.

    bench/size/measure.py KORVANE PHOTO... [--box 800x600] [--keep DIR]
                          [--figure OUT.png --crop X,Y,W,H]

Each photograph is reduced into the box by `korvane sharpen --size`, by
`vips thumbnail` then `vips sharpen`, and by ImageMagick's web recipe
(`convert -resize ... -unsharp 0x0.75+0.75+0.008`), and every result is
scored on its luminance against `vips resize --kernel lanczos3` of the same
photograph (the reference, x1.00 by definition):

- edges:   mean Sobel magnitude over the reference's strongest 5 % of
           gradients, over the reference's (higher is crisper);
- texture: the same over the reference's weakest 70 %;
- halo:    share of samples more than 3 levels outside the reference's
           5 x 5 range, in %;
- grain:   spread of the Laplacian over the reference's flattest 10 %
           (by 7 x 7 local deviation), over the reference's.

--figure draws the same crop (X, Y, W, H in result pixels) of the first
photograph's results side by side at 200 %: the Lanczos-3 reference, korvane,
vips and ImageMagick.

Also a sinusoidal grating of period 3 px (amplitude 100 levels) shrunk by 4:
the standard deviation of each result (flat is 0).
Needs Debian's python3-numpy, python3-scipy, python3-pil, libvips-tools and
imagemagick.
"""
import argparse
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image
from scipy import ndimage


def luma(path):
    a = np.asarray(Image.open(path).convert("RGB"), dtype=np.float64)
    return a[..., 0] * 0.299 + a[..., 1] * 0.587 + a[..., 2] * 0.114


def sobel(y):
    return np.hypot(ndimage.sobel(y, 1), ndimage.sobel(y, 0)) / 8.0


def scores(out, ref):
    if out.shape != ref.shape:
        raise SystemExit(f"sizes differ: {out.shape} against {ref.shape}")
    g_ref, g_out = sobel(ref), sobel(out)
    strong = g_ref >= np.percentile(g_ref, 95)
    weak = g_ref <= np.percentile(g_ref, 70)
    lo = ndimage.minimum_filter(ref, 5)
    hi = ndimage.maximum_filter(ref, 5)
    halo = np.mean((out < lo - 3) | (out > hi + 3)) * 100
    dev = np.sqrt(np.maximum(ndimage.uniform_filter(ref * ref, 7) - ndimage.uniform_filter(ref, 7) ** 2, 0))
    flat = dev <= np.percentile(dev, 10)
    lap_ref, lap_out = ndimage.laplace(ref), ndimage.laplace(out)
    return (g_out[strong].mean() / g_ref[strong].mean(),
            g_out[weak].mean() / g_ref[weak].mean(),
            halo,
            lap_out[flat].std() / lap_ref[flat].std())


def run(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL)


def methods(korvane, box):
    w, h = box
    return {
        "korvane --size": lambda i, o: run([korvane, "sharpen", i, o, "--size", f"{w}x{h}", "-q",
                                            "--overwrite"]),
        "vips thumbnail + sharpen": lambda i, o: (
            run(["vips", "thumbnail", i, o + ".v", str(w), "--height", str(h), "--size", "both"]),
            run(["vips", "sharpen", o + ".v", o])),
        "convert -resize -unsharp": lambda i, o: run(
            ["/usr/bin/convert", i, "-resize", f"{w}x{h}", "-unsharp", "0x0.75+0.75+0.008", o]),
    }


def reference(src, dst, box):
    width = Image.open(src).size[0]
    w, h = box
    ow = min(w, round(width * min(w / width, h / Image.open(src).size[1])))
    run(["vips", "resize", src, dst, str(ow / width), "--kernel", "lanczos3"])


def grating(tmp, korvane):
    x = np.arange(1200)
    g = 128 + 100 * np.sin(2 * np.pi * x / 3.0)
    img = np.repeat(g[None, :], 900, axis=0).clip(0, 255).round().astype(np.uint8)
    src = os.path.join(tmp, "grating.png")
    Image.fromarray(np.dstack([img] * 3)).save(src)
    res = {}
    for name, fn in methods(korvane, (300, 225)).items():
        out = os.path.join(tmp, "grating-out.png")
        fn(src, out)
        res[name] = luma(out)[8:-8, 8:-8].std()
    ref = os.path.join(tmp, "grating-ref.png")
    run(["vips", "resize", src, ref, "0.25", "--kernel", "lanczos3"])
    res["Lanczos-3 (vips resize)"] = luma(ref)[8:-8, 8:-8].std()
    return res


def figure(a, keep, stem):
    from PIL import ImageDraw
    x, y, w, h = (int(v) for v in a.crop.split(","))
    panels = [("Lanczos-3 (reference)", stem + "-lanczos3.png"), ("korvane --size", stem + "-korvane.png"),
              ("vips thumbnail + sharpen", stem + "-vips.png"), ("convert -resize -unsharp", stem + "-convert.png")]
    label, gap = 18, 6
    sheet = Image.new("RGB", (len(panels) * (2 * w + gap) - gap, 2 * h + label), "white")
    draw = ImageDraw.Draw(sheet)
    for i, (name, file) in enumerate(panels):
        crop = Image.open(os.path.join(keep, file)).convert("RGB").crop((x, y, x + w, y + h))
        left = i * (2 * w + gap)
        sheet.paste(crop.resize((2 * w, 2 * h), Image.NEAREST), (left, label))
        draw.text((left + 4, 3), name, fill="black")
    sheet.save(a.figure, optimize=True)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("korvane")
    ap.add_argument("photos", nargs="+")
    ap.add_argument("--box", default="800x600")
    ap.add_argument("--keep", help="directory for the results")
    ap.add_argument("--figure", help="PNG of the same crop from each method, at 200 %%")
    ap.add_argument("--crop", default="0,0,160,120", help="X,Y,W,H of the figure's crop")
    a = ap.parse_args()
    box = tuple(int(v) for v in a.box.split("x"))
    tmp = tempfile.mkdtemp()
    keep = a.keep or tmp
    os.makedirs(keep, exist_ok=True)
    table = {}
    for photo in a.photos:
        stem = os.path.splitext(os.path.basename(photo))[0]
        ref = os.path.join(keep, stem + "-lanczos3.png")
        reference(photo, ref, box)
        r = luma(ref)
        for name, fn in methods(a.korvane, box).items():
            out = os.path.join(keep, stem + "-" + name.split()[0] + ".png")
            fn(photo, out)
            s = scores(luma(out), r)
            table.setdefault(name, []).append(s)
            print(f"{stem:14s} {name:26s} edges x{s[0]:.2f} texture x{s[1]:.2f} "
                  f"halo {s[2]:.2f} % grain x{s[3]:.2f}", file=sys.stderr)
    print("| method | edges (mean) | texture: weakest / mean | halo % (worst) | grain (worst) |")
    print("|---|---|---|---|---|")
    for name, rows in table.items():
        v = np.array(rows)
        print(f"| {name} | x{v[:, 0].mean():.2f} | x{v[:, 1].min():.2f} / x{v[:, 1].mean():.2f} | "
              f"{v[:, 2].mean():.2f} ({v[:, 2].max():.2f}) | x{v[:, 3].mean():.2f} (x{v[:, 3].max():.2f}) |")
    if a.figure:
        figure(a, keep, os.path.splitext(os.path.basename(a.photos[0]))[0])
    print()
    print("| grating of period 3 px shrunk by 4 | standard deviation, levels |")
    print("|---|---|")
    for name, sd in grating(tmp, a.korvane).items():
        print(f"| {name} | {sd:.2f} |")


if __name__ == "__main__":
    main()
