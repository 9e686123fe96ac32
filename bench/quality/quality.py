#!/usr/bin/python3
"""Quality benchmark: korvane against ImageMagick, libvips, G'MIC and RawTherapee.

Crops of the bundled sample photographs are degraded six ways: blurred with
a Gaussian of sigma 1.0, 1.5 and 2.0; blurred by 1.5 with added noise (sigma
3 levels); blurred by 1.5 and saved as a JPEG of quality 75 (which every
method then reads); and halved, then doubled again, with a Lanczos filter.
Each is sharpened by every method at several settings and scored against
the undegraded crop:

  PSNR   peak signal-to-noise ratio over all samples, dB (higher is better)
  SSIM   structural similarity, Gaussian window sigma 1.5, mean over the
         channels (higher is better)
  GMSD   gradient magnitude similarity deviation on the luminance, 0 for a
         perfect gradient field (lower is better)
  halo   share of samples outside the 3x3 local range of the original by
         more than 2 levels (lower is better)
  noise  noise gain: the standard deviation on the original's flat patches,
         result over blurred input (1 keeps the noise, lower is better)

The table gives the mean over the crops for each method's default and for
the best setting of each peer (chosen per degradation by mean PSNR), first
as one table of PSNR / SSIM / halo (and noise gain where noise was added),
then one table per score. It also writes a plot and side-by-side crops
(--docs DIR) that the README shows. RawTherapee's Richardson-Lucy
deconvolution sharpening runs over a grid of radius, amount and iterations,
each a profile like rawtherapee-rl.pp3 on top of its neutral one.

    bench/quality/quality.py                 # default: the table, ~1-2 minutes
    bench/quality/quality.py --docs docs     # also the PNGs for the README
    bench/quality/quality.py --settings      # also sweep korvane's settings
    bench/quality/quality.py --others        # photographs the repository does not ship

Only the Debian interpreter's packages are used (numpy, scipy, matplotlib,
Pillow). The tool is build/tools/korvane/korvane unless --korvane says
otherwise; ImageMagick is /usr/bin/convert, libvips vips, G'MIC gmic and
RawTherapee rawtherapee-cli; a peer that is missing is skipped with a
message.
"""

import argparse
import concurrent.futures
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
from PIL import Image
from scipy import ndimage

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# (file, left, top) of each crop; CROP x CROP pixels. Three per photograph,
# chosen to hold edges, texture and flat areas. Settings are tuned on the
# first two photographs (--subset tune) and checked on the other two
# (--subset check), which tuning never looked at.
CROP = 160
TUNE_FILES = ("camera.png", "chelsea.png")
CROPS = [
    ("camera.png", 180, 60), ("camera.png", 40, 300), ("camera.png", 300, 330),
    ("chelsea.png", 150, 60), ("chelsea.png", 20, 130), ("chelsea.png", 280, 120),
    ("coffee.png", 60, 40), ("coffee.png", 250, 150), ("coffee.png", 400, 220),
    ("rocket.jpg", 240, 20), ("rocket.jpg", 60, 250), ("rocket.jpg", 420, 240),
]

# (name, blur sigma, noise sigma, what follows: None, "jpeg75" or "resize2")
LEVELS = [("blur 1.0", 1.0, 0.0, None), ("blur 1.5", 1.5, 0.0, None),
          ("blur 2.0", 2.0, 0.0, None), ("blur 1.5 + noise 3", 1.5, 3.0, None),
          ("JPEG q75 of blur 1.5", 1.5, 0.0, "jpeg75"),
          ("Lanczos /2 then x2", 0.0, 0.0, "resize2")]
# Where the score tables print noise gain next to PSNR / SSIM / halo.
NOISY = {3}
# The photographs --others scores: those that exist of these, not samples/.
OTHER_PHOTOS = ("/work/shared/samples/astronaut.png", "/work/shared/samples/brick.png",
                "/work/shared/samples/hubble_deep_field.jpg", "/work/shared/samples/retina.jpg",
                "/usr/share/backgrounds/mate/nature/*.jpg")

# Samples this close to the border are not scored: every method treats the
# border its own way.
BORDER = 6
HALO_TOLERANCE = 2.0


# -- methods ---------------------------------------------------------------
# Each is (group, label, argv builder); the builder gets input and output
# paths (and the level, for settings that use the true blur).

def korvane_methods(tool, sweep, deblur, amount, exact=False):
    """The tool's default and modes; `deblur`, `amount` and `exact` say which options it has."""
    m = [("korvane default", "default", lambda i, o, lv: [tool, "sharpen", i, "-o", o, "-q"])]
    if exact:
        m.append(("korvane --exact", "--exact",
                  lambda i, o, lv: [tool, "sharpen", i, "-o", o, "-q", "--exact"]))
    if deblur:
        m += [("korvane --deblur auto", "--deblur auto",
               lambda i, o, lv: [tool, "sharpen", i, "-o", o, "-q", "--deblur", "auto"]),
              ("korvane --deblur true sigma", "--deblur SIGMA",
               lambda i, o, lv: [tool, "sharpen", i, "-o", o, "-q", "--deblur", str(lv[1])]
               if lv[1] > 0 else None)]
    if sweep:
        grid = []
        for lam in (2, 5, 10, 20, 50, 100):
            grid.append(["--lambda", str(lam)])
        for r in (1, 3, 4):
            grid.append(["--radius", str(r)])
        for lam in (5, 10, 20, 50):
            grid.append(["--lambda", str(lam), "--nms"])
        for a in ((0.5, 1.5, 2.0, 3.0) if amount else ()):
            grid.append(["--amount", str(a)])
        for g in grid:
            m.append(("korvane settings", " ".join(g),
                      lambda i, o, lv, g=g: [tool, "sharpen", i, "-o", o, "-q"] + g))
        for g in (() if not deblur else (["--lambda", "5"], ["--lambda", "20"], ["--radius", "1"], ["--radius", "3"],
                  ["--nms"]) + ((["--amount", "1.5"], ["--amount", "0.5"]) if amount else ())):
            m.append(("korvane --deblur settings", " ".join(g),
                      lambda i, o, lv, g=g: [tool, "sharpen", i, "-o", o, "-q", "--deblur",
                                             "auto"] + g))
    return m


def have(exe, label):
    if shutil.which(exe):
        return True
    print("%s not found: %s skipped" % (exe, label), file=sys.stderr)
    return False


def rawtherapee_profile(radius, amount, iterations, path):
    """rawtherapee-rl.pp3 with other RL settings, written to path."""
    with open(os.path.join(HERE, "rawtherapee-rl.pp3")) as f:
        text = f.read()
    for key, v in (("DeconvRadius", radius), ("DeconvAmount", amount),
                   ("DeconvIterations", iterations)):
        text, n = re.subn(r"(?m)^%s=.*$" % key, "%s=%g" % (key, v), text)
        assert n == 1, key
    with open(path, "w") as f:
        f.write(text)
    return path


def rawtherapee(profile, i, o, work, threads=2):
    """(argv, environment) of rawtherapee-cli with one profile, on `threads` threads, its
    options and cache in a directory of this output's own under `work`, so that runs in
    parallel do not share them."""
    home = os.path.join(work, "rt-" + os.path.basename(o))
    env = dict(os.environ, XDG_CONFIG_HOME=home, XDG_CACHE_HOME=home,
               OMP_NUM_THREADS=str(threads))
    return (["rawtherapee-cli", "-q", "-a", "-n", "-b8", "-Y", "-p", profile, "-o", o, "-c", i],
            env)


def peer_methods(fast, work):
    m = []
    # -unsharp RADIUSxSIGMA+AMOUNT+THRESHOLD; radius 0 lets ImageMagick pick it.
    imagemagick = have("/usr/bin/convert", "ImageMagick -unsharp")
    for sigma in ((1.0, 1.6, 2.5) if fast else (0.8, 1.2, 1.6, 2.0, 2.5)) if imagemagick else ():
        for amount in ((1.0, 2.0, 3.0) if fast else (0.5, 1.0, 2.0, 3.0, 4.5)):
            arg = "0x%g+%g+0" % (sigma, amount)
            m.append(("ImageMagick -unsharp", arg,
                      lambda i, o, lv, arg=arg: ["/usr/bin/convert", i, "-unsharp", arg, o]))
    for sigma in ((1.0, 1.5) if fast else (0.5, 1.0, 1.5, 2.0)) if have("vips", "vips") else ():
        for m2 in ((3.0, 6.0) if fast else (1.5, 3.0, 6.0)):
            m.append(("vips sharpen", "sigma %g m2 %g" % (sigma, m2),
                      lambda i, o, lv, s=sigma, m2=m2: ["vips", "sharpen", i, o,
                                                         "--sigma", str(s), "--m2", str(m2)]))
    amps = (25, 50) if fast else (5, 10, 25, 50, 100, 200)
    for amp in amps if have("gmic", "G'MIC") else ():
        m.append(("G'MIC -sharpen", "inverse diffusion %d" % amp,
                  lambda i, o, lv, a=amp: ["gmic", "-v", "-1", "-i", i, "-sharpen",
                                           str(a), "-cut", "0,255", "-o", o]))
    if have("rawtherapee-cli", "RawTherapee RL"):
        grid = [(r, 100, 30) for r in (0.75, 1.0, 1.5)] if fast else \
            [(r, a, n) for r in (0.5, 0.75, 1.0, 1.3, 1.7, 2.2) for a in (70, 100)
             for n in (20, 40, 80)]
        for r, a, n in grid:
            profile = rawtherapee_profile(r, a, n,
                                          os.path.join(work, "rl-%g-%d-%d.pp3" % (r, a, n)))
            m.append(("RawTherapee RL", "radius %g amount %d iterations %d" % (r, a, n),
                      lambda i, o, lv, p=profile: rawtherapee(p, i, o, work)))
    return m


# -- scores ----------------------------------------------------------------

def luminance(a):
    return a @ np.array([0.299, 0.587, 0.114]) if a.ndim == 3 else a


def psnr(ref, out):
    mse = np.mean((ref - out) ** 2)
    return 99.0 if mse == 0 else 10 * np.log10(255.0 ** 2 / mse)


def ssim_plane(x, y):
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    f = lambda a: ndimage.gaussian_filter(a, 1.5, truncate=3.5)
    mx, my = f(x), f(y)
    vx, vy, cxy = f(x * x) - mx * mx, f(y * y) - my * my, f(x * y) - mx * my
    s = ((2 * mx * my + c1) * (2 * cxy + c2)) / ((mx * mx + my * my + c1) * (vx + vy + c2))
    return s[BORDER:-BORDER, BORDER:-BORDER].mean()


def ssim(ref, out):
    return np.mean([ssim_plane(ref[..., c], out[..., c]) for c in range(ref.shape[2])])


def gmsd(ref, out):
    # Xue et al. 2014: 2x2 mean, Prewitt gradients, c = 170 on 0..255.
    def prep(a):
        a = ndimage.uniform_filter(luminance(a), 2)[::2, ::2]
        gx = ndimage.convolve(a, np.array([[1, 0, -1]] * 3) / 3.0)
        gy = ndimage.convolve(a, np.array([[1, 0, -1]] * 3).T / 3.0)
        return np.hypot(gx, gy)
    g1, g2 = prep(ref), prep(out)
    q = (2 * g1 * g2 + 170) / (g1 ** 2 + g2 ** 2 + 170)
    b = BORDER // 2
    return q[b:-b, b:-b].std()


def halo_share(ref, out):
    lo = ndimage.minimum_filter(ref, size=(3, 3, 1))
    hi = ndimage.maximum_filter(ref, size=(3, 3, 1))
    bad = (out > hi + HALO_TOLERANCE) | (out < lo - HALO_TOLERANCE)
    return bad[BORDER:-BORDER, BORDER:-BORDER].mean()


def flat_mask(ref):
    # 8x8 blocks of the original whose local standard deviation is lowest.
    y = luminance(ref)
    m = ndimage.uniform_filter(y, 7)
    sd = np.sqrt(np.maximum(ndimage.uniform_filter(y * y, 7) - m * m, 0))
    inner = np.zeros_like(sd, dtype=bool)
    inner[BORDER:-BORDER, BORDER:-BORDER] = True
    limit = max(1.5, np.percentile(sd[inner], 10))
    return inner & (sd <= limit)


def noise_gain(ref, blurred, out, mask):
    # Noise around the local mean, so that slow shading does not count.
    def hp(a):
        return a - ndimage.gaussian_filter(a, (2, 2, 0))
    vi, vo = hp(blurred)[mask].var(), hp(out)[mask].var()
    return np.sqrt(vo / vi) if vi > 0 else float("nan")


def score(ref, blurred, out, mask):
    return dict(psnr=psnr(ref, out), ssim=ssim(ref, out), gmsd=gmsd(ref, out),
                halo=halo_share(ref, out), noise=noise_gain(ref, blurred, out, mask))


# -- running ---------------------------------------------------------------

def load(path):
    return np.asarray(Image.open(path).convert("RGB"), dtype=np.float64)


def save(path, a):
    Image.fromarray(np.clip(np.rint(a), 0, 255).astype(np.uint8)).save(path)


def select_crops(subset, fast, images, halve=False, per_photo=3):
    """The crops to score: (path, left, top)."""
    if images:
        # Photographs from elsewhere: up to three crops each, at fixed fractions.
        out = []
        for path in images:
            w, h = Image.open(path).size
            if halve:
                w, h = w // 2, h // 2
            if w < CROP or h < CROP:
                sys.exit("%s is smaller than %dx%d" % (path, CROP, CROP))
            for fx, fy in ((0.25, 0.3), (0.5, 0.5), (0.75, 0.7))[:per_photo]:
                out.append((path, int((w - CROP) * fx), int((h - CROP) * fy)))
        return out
    crops = [(os.path.join(ROOT, "samples", n), x, y) for n, x, y in CROPS
             if subset == "all" or (n in TUNE_FILES) == (subset == "tune")]
    if fast:
        seen, first = set(), []
        for c in crops:
            if c[0] not in seen:
                seen.add(c[0])
                first.append(c)
        crops = first
    return crops


def degrade(ref, level, rng, path):
    """Writes the crop degraded as LEVELS[level] says to path (.png, or .jpg for JPEG)."""
    _, sigma, noise, then = LEVELS[level]
    b = ref
    if sigma > 0:
        b = ndimage.gaussian_filter(ref, (sigma, sigma, 0), mode="reflect", truncate=4)
    if noise > 0:
        b = b + rng.normal(0, noise, b.shape)
    im = Image.fromarray(np.clip(np.rint(b), 0, 255).astype(np.uint8))
    if then == "resize2":
        w, h = im.size
        im = im.resize(((w + 1) // 2, (h + 1) // 2), Image.LANCZOS).resize((w, h), Image.LANCZOS)
    if then == "jpeg75":
        path = path[:-4] + ".jpg"
        im.save(path, quality=75)
    else:
        im.save(path)
    return path


def load_crop(path, x, y, halve):
    a = load(path)
    if halve:
        im = Image.fromarray(a.astype(np.uint8))
        a = np.asarray(im.resize((im.size[0] // 2, im.size[1] // 2), Image.LANCZOS),
                       dtype=np.float64)
    return a[y:y + CROP, x:x + CROP]


def make_inputs(work, halve=False):
    rng = np.random.default_rng(20261222)
    cases = []
    for ci, (name, x, y) in enumerate(CROPS):
        ref = load_crop(name, x, y, halve)
        assert ref.shape[:2] == (CROP, CROP), (name, x, y)
        mask = flat_mask(ref)
        for li in range(len(LEVELS)):
            path = degrade(ref, li, rng, os.path.join(work, "c%02d_l%d.png" % (ci, li)))
            cases.append(dict(crop=ci, level=li, ref=ref, mask=mask, path=path,
                              blurred=load(path)))
    return cases


def run_all(methods, cases, work, jobs):
    tasks = []
    for mi, (group, label, build) in enumerate(methods):
        for case in cases:
            out = os.path.join(work, "m%03d_c%02d_l%d.png" % (mi, case["crop"], case["level"]))
            argv = build(case["path"], out, LEVELS[case["level"]])
            if argv is not None:
                tasks.append((mi, case, out, argv))

    def one(task):
        mi, case, out, argv = task
        env = None
        if isinstance(argv, tuple):
            argv, env = argv
        r = subprocess.run(argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        if r.returncode != 0 or not os.path.exists(out):
            return mi, case, None, r.stderr.decode(errors="replace").strip()
        res = load(out)
        return mi, case, score(case["ref"], case["blurred"], res, case["mask"]), out

    results = {}
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for mi, case, s, extra in pool.map(one, tasks):
            if s is None:
                print("failed: %s %s on %s: %s" % (methods[mi][0], methods[mi][1],
                                                   case["path"], extra), file=sys.stderr)
                continue
            results[(mi, case["crop"], case["level"])] = (s, extra)
    return results


def summarise(methods, cases, results):
    """Rows of (group, label per level, {level: mean scores})."""
    ncrops = len(CROPS)
    keys = ("psnr", "ssim", "gmsd", "halo", "noise")

    def mean_scores(mi, li):
        got = [results[(mi, c, li)][0] for c in range(ncrops) if (mi, c, li) in results]
        if len(got) < ncrops:
            return None
        return {k: float(np.mean([g[k] for g in got])) for k in keys}

    inp = {}
    for li in range(len(LEVELS)):
        sc = [score(c["ref"], c["blurred"], c["blurred"], c["mask"])
              for c in cases if c["level"] == li]
        inp[li] = {k: float(np.mean([s[k] for s in sc])) for k in keys}
    rows = [("input (degraded)", ["-"] * len(LEVELS), inp, None)]
    groups = []
    for g, _, _ in methods:
        if g not in groups:
            groups.append(g)
    for g in groups:
        members = [mi for mi, m in enumerate(methods) if m[0] == g]
        if len(members) == 1 or g.startswith("korvane --deblur true"):
            mi = members[0]
            per = {li: mean_scores(mi, li) for li in range(len(LEVELS))}
            rows.append((g, [methods[mi][1]] * len(LEVELS), per, {li: mi for li in per}))
            continue
        if g.startswith("korvane") and "settings" in g:
            for mi in members:
                per = {li: mean_scores(mi, li) for li in range(len(LEVELS))}
                prefix = "korvane --deblur auto" if "--deblur" in g else "korvane"
                rows.append(("  " + prefix + " " + methods[mi][1],
                             [methods[mi][1]] * len(LEVELS), per, {li: mi for li in per}))
            continue
        best, labels, chosen = {}, [], {}
        for li in range(len(LEVELS)):
            cand = [(mean_scores(mi, li), mi) for mi in members]
            cand = [c for c in cand if c[0] is not None]
            if not cand:
                best[li] = None
                labels.append("failed")
                continue
            s, mi = max(cand, key=lambda c: c[0]["psnr"])
            best[li], chosen[li] = s, mi
            labels.append(methods[mi][1])
        rows.append(("best " + g, labels, best, chosen))
    return rows


def print_summary(rows, out=sys.stdout):
    """One row per degradation, one column per method: PSNR / SSIM / halo %, and the
    noise gain where noise was added."""
    shown = [r for r in rows if not r[0].startswith("  ")]
    print("\n| degradation | %s |" % " | ".join(r[0] for r in shown), file=out)
    print("|---" * (len(shown) + 1) + "|", file=out)
    for li, level in enumerate(LEVELS):
        cells = []
        for name, labels, per, _ in shown:
            s = per.get(li)
            if s is None:
                cells.append("")
                continue
            c = "%.2f / %.3f / %.2f" % (s["psnr"], s["ssim"], 100 * s["halo"])
            if li in NOISY:
                c += " / x%.2f" % s["noise"]
            cells.append(c)
        print("| %s | %s |" % (level[0], " | ".join(cells)), file=out)
    print("\nPSNR dB / SSIM / halo %% (/ noise gain for %s)" %
          ", ".join(LEVELS[li][0] for li in sorted(NOISY)), file=out)


def print_table(rows, out=sys.stdout):
    for key, title, fmt in (("psnr", "mean PSNR, dB", "%.2f"), ("ssim", "mean SSIM", "%.4f"),
                            ("gmsd", "mean GMSD (lower is better)", "%.4f"),
                            ("halo", "halo share, %", "%.2f"),
                            ("noise", "noise gain on flat patches", "%.2f")):
        print("\n| %s | %s |" % (title, " | ".join(l[0] for l in LEVELS)), file=out)
        print("|---" * (len(LEVELS) + 1) + "|", file=out)
        for name, labels, per, _ in rows:
            cells = []
            for li in range(len(LEVELS)):
                s = per.get(li)
                if s is None:
                    cells.append("-")
                    continue
                v = s[key] * (100 if key == "halo" else 1)
                cells.append(fmt % v)
            print("| %s | %s |" % (name, " | ".join(cells)), file=out)
    print("\nbest settings chosen by mean PSNR per level:", file=out)
    for name, labels, _, chosen in rows:
        if name.startswith("best"):
            print("  %s: %s" % (name, "; ".join(labels)), file=out)


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, 3, figsize=(15, 4.2))
    x = np.arange(len(LEVELS))
    shown = [r for r in rows if not r[0].startswith("  ")]
    width = 0.8 / len(shown)
    for k, (name, _, per, _) in enumerate(shown):
        for ax, key, mult in ((axes[0], "psnr", 1), (axes[1], "ssim", 1),
                              (axes[2], "halo", 100)):
            v = [per[li][key] * mult if per.get(li) else np.nan for li in range(len(LEVELS))]
            ax.bar(x + (k - len(shown) / 2 + 0.5) * width, v, width, label=name)
    for ax, t in zip(axes, ("mean PSNR, dB", "mean SSIM", "halo share, %")):
        ax.set_xticks(x)
        ax.set_xticklabels([textwrap.fill(l[0], 10) for l in LEVELS], fontsize=7)
        ax.set_title(t)
    lo = min(per[li]["psnr"] for _, _, per, _ in shown for li in per if per.get(li))
    axes[0].set_ylim(lo - 1, None)
    axes[1].set_ylim(min(per[li]["ssim"] for _, _, per, _ in shown for li in per
                         if per.get(li)) - 0.02, 1)
    axes[2].set_yscale("symlog", linthresh=0.5)
    axes[0].legend(fontsize=7, loc="upper right")
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


def crops_figure(rows, methods, cases, results, path, level=1, box=(40, 30, 80)):
    """Original, blurred and the results side by side, magnified."""
    x, y, n = box
    # The cat's fur and whiskers when that crop is scored, else the first crop.
    crop = next((i for i, c in enumerate(CROPS)
                 if os.path.basename(c[0]) == "chelsea.png" and c[1:] == (20, 130)), 0)
    tiles, names = [], []
    case = [c for c in cases if c["crop"] == crop and c["level"] == level][0]
    tiles.append(case["ref"])
    names.append("original")
    tiles.append(case["blurred"])
    names.append(LEVELS[level][0])
    for name, labels, per, chosen in rows:
        if chosen is None or name.startswith("  ") or "true sigma" in name:
            continue
        mi = chosen.get(level)
        if mi is None or (mi, crop, level) not in results:
            continue
        tiles.append(load(results[(mi, crop, level)][1]))
        names.append(name.replace("best ", "") + ("" if len(set(labels)) == 1 and
                                                  not name.startswith("best")
                                                  else "\n" + labels[level]))
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, axes = plt.subplots(1, len(tiles), figsize=(1.9 * len(tiles), 2.3))
    for ax, t, nm in zip(axes, tiles, names):
        ax.imshow(np.clip(t[y:y + n, x:x + n], 0, 255).astype(np.uint8),
                  interpolation="nearest")
        ax.set_title(nm, fontsize=7)
        ax.axis("off")
    fig.tight_layout()
    fig.savefig(path, dpi=90)
    plt.close(fig)


def main():
    global CROPS, CROP
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--korvane", default=os.path.join(ROOT, "build", "tools", "korvane",
                                                      "korvane"))
    ap.add_argument("--settings", action="store_true", help="also sweep korvane's settings")
    ap.add_argument("--no-peers", action="store_true", help="korvane only")
    ap.add_argument("--docs", help="write quality_plot.png and quality_crops.png here")
    ap.add_argument("--jobs", type=int, default=5)
    ap.add_argument("--fast", action="store_true",
                    help="one crop per photograph and fewer peer settings (~10 s)")
    ap.add_argument("--subset", choices=("all", "tune", "check"), default="all",
                    help="score the tuning photographs, the held-out ones, or all")
    ap.add_argument("--images", nargs="+", metavar="FILE",
                    help="score three crops of each of these photographs instead")
    ap.add_argument("--crop", type=int, default=CROP, metavar="N",
                    help="with --images, crops of N x N pixels (default %d)" % CROP)
    ap.add_argument("--others", action="store_true",
                    help="photographs the repository does not ship (those of %s that exist), "
                    "halved with a Lanczos filter, two crops each" % ", ".join(OTHER_PHOTOS))
    ap.add_argument("--halve", action="store_true",
                    help="with --images, halve the photographs (Lanczos) before cropping")
    args = ap.parse_args()
    if args.others:
        if args.images:
            sys.exit("--others or --images, not both")
        args.images = sorted(p for g in OTHER_PHOTOS for p in glob.glob(g))
        if not args.images:
            sys.exit("--others: none of %s exists" % ", ".join(OTHER_PHOTOS))
        args.halve = True
    if args.crop != CROP and not args.images:
        sys.exit("--crop needs --images: the bundled crops are placed for %dx%d" % (CROP, CROP))
    if args.crop < 32:
        sys.exit("--crop: at least 32 pixels")
    if not os.access(args.korvane, os.X_OK):
        sys.exit("no korvane tool at %s (build it, or pass --korvane)" % args.korvane)

    CROP = args.crop
    CROPS = select_crops(args.subset, args.fast, args.images, args.halve,
                         2 if args.others else 3)
    help_text = subprocess.run([args.korvane, "sharpen", "--help"], capture_output=True,
                               text=True).stdout
    methods = korvane_methods(args.korvane, args.settings and not args.fast,
                              "--deblur" in help_text, "--amount" in help_text,
                              "--exact" in help_text)
    with tempfile.TemporaryDirectory(prefix="korvane-quality-") as work:
        if not args.no_peers:
            methods += peer_methods(args.fast, work)
        cases = make_inputs(work, args.halve)
        results = run_all(methods, cases, work, args.jobs)
        rows = summarise(methods, cases, results)
        print("%d crops of %dx%d (%s), %d methods x settings" %
              (len(CROPS), CROP, CROP, ", ".join(sorted({os.path.basename(c[0])
                                                          for c in CROPS})), len(methods)))
        print_summary(rows)
        print_table(rows)
        if args.docs:
            os.makedirs(args.docs, exist_ok=True)
            plot(rows, os.path.join(args.docs, "quality_plot.png"))
            crops_figure(rows, methods, cases, results,
                         os.path.join(args.docs, "quality_crops.png"))
            crops_figure(rows, methods, cases, results,
                         os.path.join(args.docs, "quality_crops_noise.png"), level=3)


if __name__ == "__main__":
    main()
