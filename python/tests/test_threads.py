"""The GIL is released while the library works: Python threads sharpen in
parallel, and other Python code keeps running meanwhile. Shown by
handshakes that cannot fail on a slow machine, never by counting steps or
measuring time."""

import os
import subprocess
import sys
import threading

import numpy as np
import pytest

import korvane
from helpers import sample

# Run in a child interpreter with a switch interval so long that the calling
# thread gives the GIL up only where it releases it itself. A second Python
# thread, woken just before the loop, can then set the flag only while the
# call is inside the library with the GIL released; each further call gives
# it another chance, so a slow scheduler costs iterations, never the result.
# A call that kept the GIL would loop for ever: the parent's timeout (far
# longer than any correct run needs) turns that into a failure.
HANDSHAKE = r"""
import sys, threading, numpy as np, korvane
img = np.ascontiguousarray(np.random.default_rng(7).integers(0, 256, (96, 80, 3), dtype=np.uint8))
png = korvane.encode(img, "png")
path = sys.argv[2]
calls = {
    "sharpen": lambda: korvane.sharpen(img, threads=1),
    "sharpening_map": lambda: korvane.sharpening_map(img, threads=1),
    "edges": lambda: korvane.edges(img, threads=1),
    "decode": lambda: korvane.decode(png, threads=1),
    "encode": lambda: korvane.encode(img, "png", threads=1),
    "write_read": lambda: (korvane.write(path, img), korvane.read(path)),
}
call = calls[sys.argv[1]]
go = threading.Event()
ran = []
def other():
    go.wait()
    ran.append(True)
t = threading.Thread(target=other)
t.start()
sys.setswitchinterval(1000.0)
go.set()
n = 0
while not ran:
    call()
    n += 1
t.join()
print("ok", n)
"""


@pytest.mark.parametrize("call", ["sharpen", "sharpening_map", "edges", "decode", "encode", "write_read"])
def test_python_runs_while_the_library_works(call, tmp_path):
    proc = subprocess.run(
        [sys.executable, "-c", HANDSHAKE, call, str(tmp_path / "x.png")],
        capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.startswith("ok "), proc.stdout


def test_a_file_call_waits_for_python_without_the_gil(tmp_path):
    """sharpen_file reads a FIFO that this thread fills only after the call
    has started: the call blocks inside the library until Python code runs
    here, so it completes only if it gave up the GIL."""
    img = sample("coffee.png", slice(0, 120), slice(0, 160))
    fifo = tmp_path / "in.png"
    os.mkfifo(fifo)
    out = tmp_path / "out.png"
    errors = []

    def work():
        try:
            korvane.sharpen_file(fifo, out, threads=1)
        except Exception as e:  # reported below, on the test's thread
            errors.append(e)

    t = threading.Thread(target=work, daemon=True)
    t.start()
    with open(fifo, "wb") as f:  # returns once the library has opened it
        f.write(korvane.encode(img, "png"))
    t.join(timeout=300)
    assert not t.is_alive(), "sharpen_file did not finish"
    assert not errors, errors
    np.testing.assert_array_equal(korvane.read(out), korvane.sharpen(img))


def big_image():
    img = sample("coffee.png")
    return np.ascontiguousarray(np.tile(img, (2, 1, 1)))  # 800 x 600


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda img: korvane.sharpen(img, threads=1), id="sharpen"),
        pytest.param(lambda img: korvane.sharpening_map(img, threads=1), id="sharpening_map"),
    ],
)
def test_four_threads_at_once_give_the_results_of_one(call):
    img = big_image()
    imgs = [img, img[::-1].copy(), img[:, ::-1].copy(), np.ascontiguousarray(img[..., ::-1])]
    expected = [call(i) for i in imgs]
    results = [None] * len(imgs)
    barrier = threading.Barrier(len(imgs))

    def work(i):
        barrier.wait()
        results[i] = call(imgs[i])

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(imgs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for got, want in zip(results, expected):
        np.testing.assert_array_equal(got, want)


def test_ctrl_c_stops_a_long_call(tmp_path):
    """SIGINT during sharpen raises KeyboardInterrupt from the call. The
    signal comes from a second thread that can run only once the call has
    released the GIL, so it always lands inside the call: no fixed sleep."""
    script = tmp_path / "long.py"
    script.write_text(
        "import os, signal, sys, threading, numpy as np, korvane\n"
        "img = np.random.default_rng(1).integers(0, 256, (2500, 2500, 3)).astype(np.uint8)\n"
        "go = threading.Event()\n"
        "def interrupt():\n"
        "    go.wait()\n"
        "    os.kill(os.getpid(), signal.SIGINT)\n"
        "threading.Thread(target=interrupt, daemon=True).start()\n"
        "sys.setswitchinterval(1000.0)\n"
        "go.set()\n"
        "try:\n"
        "    korvane.sharpen(img, lambda_=1000, threads=1)\n"
        "    print('finished', flush=True)\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n")
    proc = subprocess.run([sys.executable, str(script)], capture_output=True, text=True, timeout=300)
    assert proc.stdout.strip() == "interrupted", (proc.stdout, proc.stderr)
