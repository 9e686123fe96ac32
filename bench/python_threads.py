#!/usr/bin/python3
"""The Python module side by side with the tool, and threads against one
after another.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_threads.py [--runs N] [PHOTO]

1. korvane.sharpen_file against `korvane sharpen` on the same file (the
   photograph tiled to 1600 x 2400), turn about, medians of wall time; the
   two outputs are compared byte for byte.
2. Four arrays (800 x 1200) sharpened with threads=1 each: one after
   another, then on four Python threads at once. With the GIL released the
   ratio approaches min(4, free cores).
"""

import argparse
import os
import pathlib
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import numpy as np

import korvane

ROOT = pathlib.Path(__file__).resolve().parents[1]


def median_time(fn, runs):
    times = []
    for _ in range(runs):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return statistics.median(times)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("photo", nargs="?", default=str(ROOT / "samples" / "coffee.png"))
    p.add_argument("--runs", type=int, default=5)
    p.add_argument("--tool", default=os.environ.get("KORVANE_TOOL") or shutil.which("korvane")
                   or str(ROOT / "build" / "tools" / "korvane" / "korvane"))
    args = p.parse_args()
    img = korvane.read(args.photo)
    with tempfile.TemporaryDirectory() as tmp:
        tmp = pathlib.Path(tmp)
        big = tmp / "big.png"
        korvane.write(big, np.ascontiguousarray(np.tile(img, (4, 4, 1)[: img.ndim])))
        tool_times, py_times = [], []
        for _ in range(args.runs):
            t = time.perf_counter()
            subprocess.run([args.tool, "sharpen", str(big), str(tmp / "tool.png"), "--overwrite", "-q"],
                           check=True)
            tool_times.append(time.perf_counter() - t)
            t = time.perf_counter()
            korvane.sharpen_file(big, tmp / "py.png", overwrite=True)
            py_times.append(time.perf_counter() - t)
        same = (tmp / "tool.png").read_bytes() == (tmp / "py.png").read_bytes()
        t_tool, t_py = statistics.median(tool_times), statistics.median(py_times)
        print(f"sharpen_file vs the tool, {big.name} {korvane.read(big).shape}: "
              f"tool {t_tool:.2f} s, python {t_py:.2f} s, python/tool {t_py / t_tool:.2f}, "
              f"same bytes: {same}")

    base = np.ascontiguousarray(np.tile(img, (2, 2, 1)[: img.ndim]))
    arrays = [base, base[::-1].copy(), base[:, ::-1].copy(), base.copy()]

    def one_after_another():
        for a in arrays:
            korvane.sharpen(a, threads=1)

    def at_once():
        threads = [threading.Thread(target=korvane.sharpen, args=(a,), kwargs=dict(threads=1))
                   for a in arrays]
        for t in threads:
            t.start()
        for t in threads:
            t.join()

    seq = median_time(one_after_another, args.runs)
    par = median_time(at_once, args.runs)
    print(f"4 x {base.shape} with threads=1: one after another {seq:.2f} s, "
          f"4 threads at once {par:.2f} s, speed-up {seq / par:.2f} "
          f"(load average {os.getloadavg()[0]:.1f} on {os.cpu_count()} CPUs)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
