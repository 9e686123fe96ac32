#!/usr/bin/python3
"""Wall time and peak memory against megapixels: korvane sharpen beside vips sharpen.

From one photograph it makes JPEGs of about 12, 48, 100 and 200 megapixels
(`vips resize`, quality 92) in a scratch directory, then runs

    korvane sharpen IN.jpg -o OUT.jpg -q --overwrite --quality 90
    vips sharpen IN.jpg OUT.jpg[Q=90]

on each, the two taking turns run after run (after one untimed round), under
`/usr/bin/time` for wall time, CPU time and peak resident memory (max RSS).
The figures are medians of the runs. With --one-core it also runs both on
one thread at the first size (`--threads 1`, `vips --vips-concurrency=1`),
and --formats png tif webp the same JPEG written as those formats;
with --cpus N both run on the first N CPUs only (`taskset -c 0-N-1`; both
tools take their thread count from the CPUs they may use).

    bench/scaling.py                          # 12, 48, 100, 200 MP, 5 runs
    bench/scaling.py --sizes 12 48 --runs 3   # fewer
    bench/scaling.py --plot docs/scaling.png --markdown scaling.md
    bench/scaling.py --cpus 8 --one-core

korvane should be a Release build: BUILD_DIR/tools/korvane/korvane
(BUILD_DIR defaults to build-bench, as for the other benchmarks), or
--korvane. The photograph defaults to /usr/share/backgrounds/mate/nature/
Wood.jpg where it exists, samples/coffee.png otherwise; compare ratios
taken in one run, not seconds from different runs (the machine is shared).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DEFAULT_PHOTOS = ("/usr/share/backgrounds/mate/nature/Wood.jpg",
                  os.path.join(ROOT, "samples", "coffee.png"))


def build_type(korvane):
    """CMAKE_BUILD_TYPE of the build tree the tool is in, or None when it is not in one."""
    cache = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
        os.path.abspath(korvane)))), "CMakeCache.txt")
    try:
        with open(cache) as f:
            for line in f:
                if line.startswith("CMAKE_BUILD_TYPE:"):
                    return line.split("=", 1)[1].strip()
    except OSError:
        pass
    return None


def image_size(path):
    out = subprocess.run(["vipsheader", "-f", "width", path], capture_output=True, text=True,
                         check=True).stdout
    w = int(out)
    h = int(subprocess.run(["vipsheader", "-f", "height", path], capture_output=True,
                           text=True, check=True).stdout)
    return w, h


def make_input(photo, mp, work):
    w, h = image_size(photo)
    scale = (mp * 1e6 / (w * h)) ** 0.5
    path = os.path.join(work, "in-%gmp.jpg" % mp)
    subprocess.run(["vips", "resize", photo, path + "[Q=92]", "%.6f" % scale], check=True)
    return path


def timed(argv, work):
    """(wall s, CPU s, peak MiB) of one run, or the error message when it failed."""
    stats = os.path.join(work, "time.txt")
    r = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", stats] + argv,
                       stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if r.returncode != 0:
        err = r.stderr.decode(errors="replace").strip().splitlines()
        return err[0] if err else "exit status %d" % r.returncode
    with open(stats) as f:
        e, u, s, m = f.read().split()[-4:]
    return float(e), float(u) + float(s), int(m) / 1024.0


def commands(korvane, inp, work, one_core, cpus, options, fmt="jpg"):
    """The two commands, and the two files they write."""
    kout, vout = os.path.join(work, "k." + fmt), os.path.join(work, "v." + fmt)
    lossy = fmt in ("jpg", "webp")
    k = [korvane, "sharpen", inp, "-o", kout, "-q", "--overwrite"] + \
        (["--quality", "90"] if lossy else []) + options
    v = ["vips", "sharpen", inp, vout + ("[Q=90]" if lossy else "")]
    if one_core:
        k += ["--threads", "1"]
        v.insert(1, "--vips-concurrency=1")
    pin = ["taskset", "-c", "0-%d" % (cpus - 1)] if cpus else []
    return [("korvane", pin + k), ("vips", pin + v)], (kout, vout)


def measure(cmds, runs, work):
    """{tool: [(wall, cpu, peak)...] or its error message}, the tools taking turns. A tool
    that fails is not run again."""
    got = {name: [] for name, _ in cmds}
    for first in (True,) + (False,) * runs:  # an untimed round: page cache, loader
        for name, argv in cmds:
            if isinstance(got[name], str):
                continue
            t = timed(argv, work)
            if isinstance(t, str):
                print("failed: %s: %s" % (" ".join(argv), t), file=sys.stderr)
                got[name] = t
            elif not first:
                got[name].append(t)
    return got


def medians(xs):
    """(wall, CPU, peak) medians, or None when the tool failed."""
    if isinstance(xs, str) or not xs:
        return None
    return tuple(statistics.median(x[i] for x in xs) for i in range(3))


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    build = os.environ.get("BUILD_DIR", os.path.join(ROOT, "build-bench"))
    ap.add_argument("--korvane", default=os.path.join(build, "tools", "korvane", "korvane"))
    ap.add_argument("--photo", help="photograph to enlarge (default: see the top of the file)")
    ap.add_argument("--sizes", type=float, nargs="+", default=[12, 48, 100, 200],
                    metavar="MP")
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--one-core", action="store_true",
                    help="also both on one thread at the first size")
    ap.add_argument("--cpus", type=int, help="run both on the first N CPUs only")
    ap.add_argument("--formats", nargs="+", default=[], choices=("png", "tif", "webp"),
                    help="also write these formats at the first size, both tools at their "
                    "default compression (WebP at quality 90)")
    ap.add_argument("--option", action="append", default=[], metavar="OPT",
                    help="pass OPT to korvane sharpen too (again for more: --option=--exact)")
    ap.add_argument("--work", help="scratch directory for the JPEGs (default: a temporary one)")
    ap.add_argument("--plot", help="write the plot (PNG) here")
    ap.add_argument("--markdown", help="write the table here")
    args = ap.parse_args()
    if not os.access(args.korvane, os.X_OK):
        sys.exit("no korvane tool at %s: build it with -DCMAKE_BUILD_TYPE=Release, or pass "
                 "--korvane" % args.korvane)
    kind = build_type(args.korvane)
    if kind not in (None, "Release"):
        print("warning: %s is a %s build; the figures want Release" % (args.korvane, kind),
              file=sys.stderr)
    for exe in ("vips", "vipsheader"):
        if not shutil.which(exe):
            sys.exit("%s is missing: scripts/install-deps.sh installs it" % exe)
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("/usr/bin/time is missing: apt-get install -y time")
    if args.runs < 1:
        sys.exit("--runs: at least 1")
    if args.cpus is not None and not 1 <= args.cpus <= os.cpu_count():
        sys.exit("--cpus: 1 to %d" % os.cpu_count())
    if args.cpus and not shutil.which("taskset"):
        sys.exit("--cpus needs taskset (util-linux)")
    photo = args.photo or next(p for p in DEFAULT_PHOTOS if os.path.isfile(p))

    work = args.work or tempfile.mkdtemp(prefix="korvane-scaling-")
    os.makedirs(work, exist_ok=True)
    rows, errors = [], []
    load0 = loadavg()
    try:
        # (megapixels, one thread, output format)
        first = args.sizes[0]
        cases = [(mp, False, "jpg") for mp in args.sizes]
        cases += [(first, True, "jpg")] if args.one_core else []
        cases += [(first, False, f) for f in args.formats]
        inputs = {}
        for ci, (mp, one, fmt) in enumerate(cases):
            if mp not in inputs:
                inputs[mp] = make_input(photo, mp, work)
            w, h = image_size(inputs[mp])
            cmds, outs = commands(args.korvane, inputs[mp], work, one, args.cpus, args.option,
                                  fmt)
            got = measure(cmds, args.runs, work)
            row = dict(mp=w * h / 1e6, size="%dx%d" % (w, h), one=one, fmt=fmt,
                       bytes=[os.path.getsize(o) if os.path.exists(o) else None for o in outs])
            for tool, xs in got.items():
                row[tool] = medians(xs)
                if row[tool] is None:
                    errors.append("%.0f MP %s, %s: %s" % (row["mp"], fmt, tool, xs))
            rows.append(row)
            print("%7.1f MP%s%s: %s" % (row["mp"], " one core" if one else "",
                                        " to " + fmt if fmt != "jpg" else "", ", ".join(
                "%s %s" % (t, "%.2f s %.0f MiB" % (row[t][0], row[t][2]) if row[t] else "failed")
                for t in ("korvane", "vips"))), file=sys.stderr)
            for o in outs:
                if os.path.exists(o):
                    os.remove(o)
            # Each input is removed once its last case has run: the big ones are large.
            if all(c[0] != mp for c in cases[ci + 1:]):
                os.remove(inputs[mp])
    finally:
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)
    load1 = loadavg()

    lines = ["%s, %d runs each, %s CPUs of %d, load average %s before and %s after%s" % (
        os.path.basename(photo), args.runs, args.cpus or "all", os.cpu_count(), load0, load1,
        ", korvane with " + " ".join(args.option) if args.option else ""),
        "",
        "| case | korvane wall s | vips wall s | korvane / vips wall | korvane CPU s | "
        "vips CPU s | korvane peak MiB | vips peak MiB | korvane bytes / px | "
        "korvane / vips file |",
        "|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        k, v = r["korvane"], r["vips"]
        f = lambda t, i, form: form % t[i] if t else "failed"
        kb, vb = r["bytes"]
        lines.append("| %.1f MP (%s)%s%s | %s | %s | %s | %s | %s | %s | %s | %s | %s |" % (
            r["mp"], r["size"], ", one thread" if r["one"] else "",
            ", JPEG to " + r["fmt"].upper() if r["fmt"] != "jpg" else "", f(k, 0, "%.2f"),
            f(v, 0, "%.2f"), "%.2f" % (k[0] / v[0]) if k and v else "", f(k, 1, "%.2f"),
            f(v, 1, "%.2f"), f(k, 2, "%.0f"), f(v, 2, "%.0f"),
            "%.1f" % (k[2] * 2 ** 20 / (r["mp"] * 1e6)) if k else "",
            "%.2f" % (kb / vb) if kb and vb else ""))
    if errors:
        lines += [""] + ["failed: " + e for e in errors]
    print("\n".join(lines))
    if args.markdown:
        with open(args.markdown, "w") as f:
            f.write("\n".join(lines) + "\n")
    if args.plot:
        plot(sorted((r for r in rows if not r["one"] and r["fmt"] == "jpg"),
                    key=lambda r: r["mp"]), args.plot, lines[0])


def plot(rows, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.ticker
    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    mp = [r["mp"] for r in rows]
    for ax, i, label in ((axes[0], 0, "wall time, s (median)"),
                         (axes[1], 2, "peak resident memory, MiB (median)")):
        for tool, mark in (("korvane", "o-"), ("vips", "s-")):
            ax.plot(mp, [r[tool][i] if r[tool] else float("nan") for r in rows], mark, label="korvane sharpen" if
                    tool == "korvane" else "vips sharpen")
        ax.set_xlabel("megapixels (JPEG in, JPEG out)")
        ax.set_title(label, fontsize=10)
        ax.grid(alpha=0.3)
        ax.set_xscale("log")
        ax.set_yscale("log")
        ax.set_xticks(mp)
        ax.set_xticklabels(["%.0f" % m for m in mp])
        ax.yaxis.set_major_locator(matplotlib.ticker.LogLocator(subs=(1, 2, 5)))
        ax.yaxis.set_major_formatter(matplotlib.ticker.FormatStrFormatter("%g"))
        ax.yaxis.set_minor_formatter(matplotlib.ticker.NullFormatter())
        ax.legend(fontsize=8)
    fig.suptitle(title, fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
    plt.close(fig)


if __name__ == "__main__":
    main()
