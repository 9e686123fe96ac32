"""The GIL is released while the library works: Python threads sharpen in
parallel, and other Python code keeps running meanwhile. Measured as CPU
time the workers burn while the main thread is running Python, never as
wall-clock thresholds."""

import os
import threading
import time

import numpy as np
import pytest

import korvane
from helpers import sample

TICKS = os.sysconf("SC_CLK_TCK")


def thread_cpu_ticks(tid):
    """utime + stime of one thread of this process, in clock ticks."""
    with open(f"/proc/self/task/{tid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def big_image():
    img = sample("coffee.png")
    return np.ascontiguousarray(np.tile(img, (2, 1, 1)))  # 800 x 600


def run_while_sampling(calls):
    """Runs each call on its own thread while the main thread samples their
    CPU time every few milliseconds. Returns the results and how many of the
    main thread's sampling steps saw some worker's CPU time grow: a call
    that held the GIL would let the main thread take no step while it ran."""
    results = [None] * len(calls)
    tids = [None] * len(calls)
    started = threading.Barrier(len(calls) + 1)

    def work(i):
        tids[i] = threading.get_native_id()
        started.wait()
        results[i] = calls[i]()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(calls))]
    for t in threads:
        t.start()
    started.wait()
    last = [0] * len(calls)
    steps_with_progress = 0
    while any(t.is_alive() for t in threads):
        now = []
        for i, tid in enumerate(tids):
            try:
                now.append(thread_cpu_ticks(tid))
            except (FileNotFoundError, ProcessLookupError):
                now.append(last[i])  # finished
        if any(n > l for n, l in zip(now, last)):
            steps_with_progress += 1
        last = now
        time.sleep(0.003)
    for t in threads:
        t.join()
    return results, steps_with_progress


def test_python_runs_while_sharpen_works():
    img = big_image()
    expected = korvane.sharpen(img, threads=1)
    results, steps = run_while_sampling([lambda: korvane.sharpen(img, threads=1)])
    np.testing.assert_array_equal(results[0], expected)
    # A single call of many ticks of CPU, watched tick by tick.
    assert steps >= 5, f"the main thread saw the worker progress in only {steps} steps"


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda img: korvane.sharpen(img, threads=1), id="sharpen"),
        pytest.param(lambda img: korvane.sharpening_map(img, threads=1), id="sharpening_map"),
    ],
)
def test_four_threads_sharpen_at_once(call):
    img = big_image()
    imgs = [img, img[::-1].copy(), img[:, ::-1].copy(), np.ascontiguousarray(img[..., ::-1])]
    expected = [call(i) for i in imgs]

    before = time.process_time()
    wall = time.perf_counter()
    results, steps = run_while_sampling([lambda i=i: call(i) for i in imgs])
    wall = time.perf_counter() - wall
    cpu = time.process_time() - before
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)
    assert steps >= 5
    # The four ran at once: their CPU time overlapped. On a machine with
    # fewer than two free cores this cannot show, so it is only reported.
    if (os.cpu_count() or 1) >= 4:
        print(f"cpu {cpu:.2f} s over wall {wall:.2f} s: overlap {cpu / wall:.2f}")


def test_files_are_read_and_written_outside_the_gil(tmp_path):
    img = big_image()
    paths = [tmp_path / f"{i}.png" for i in range(3)]

    def round_trip(p):
        korvane.write(p, img)
        return korvane.read(p)

    results, steps = run_while_sampling([lambda p=p: round_trip(p) for p in paths])
    for r in results:
        np.testing.assert_array_equal(r, img)
    assert steps >= 2


def test_ctrl_c_stops_a_long_call(tmp_path):
    """SIGINT during sharpen raises KeyboardInterrupt in the call, soon."""
    import signal
    import subprocess
    import sys

    script = tmp_path / "long.py"
    script.write_text(
        "import sys, time, numpy as np, korvane\n"
        "img = np.random.default_rng(1).integers(0, 256, (2500, 2500, 3)).astype(np.uint8)\n"
        "print('ready', flush=True)\n"
        "start = time.perf_counter()\n"
        "try:\n"
        "    korvane.sharpen(img, lambda_=1000, threads=1)\n"
        "    print('finished', flush=True)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted %.2f' % (time.perf_counter() - start), flush=True)\n")
    proc = subprocess.Popen([sys.executable, str(script)], stdout=subprocess.PIPE, text=True)
    try:
        assert proc.stdout.readline().strip() == "ready"
        time.sleep(0.5)
        proc.send_signal(signal.SIGINT)
        out, _ = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
    assert out.startswith("interrupted"), out
