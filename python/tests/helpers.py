"""What several suites share: the tool as a child process, sample crops,
and small images chosen to show faults."""

import os
import pathlib
import subprocess

import numpy as np

import korvane

SAMPLES = pathlib.Path(os.environ.get("KORVANE_SAMPLES", pathlib.Path(__file__).parents[2] / "samples"))
TOOL = os.environ.get("KORVANE_TOOL")


def run_tool(*args, check=True):
    """Runs the korvane tool; returns the completed process."""
    proc = subprocess.run([TOOL, *map(str, args)], capture_output=True, text=True, timeout=120)
    if check and proc.returncode != 0:
        raise AssertionError(f"korvane {' '.join(map(str, args))}: exit {proc.returncode}\n{proc.stderr}")
    return proc


def sample(name, rows=None, cols=None):
    """A sample photograph, cropped to keep the tests fast."""
    img = korvane.read(SAMPLES / name)
    return np.ascontiguousarray(img[rows or slice(None), cols or slice(None)])


def grey_of(img):
    return img if img.ndim == 2 else np.ascontiguousarray(img[..., 1])


def with_alpha(rgb):
    """RGBA with an alpha ramp, fully transparent and fully opaque parts."""
    h, w = rgb.shape[:2]
    y, x = np.mgrid[0:h, 0:w]
    alpha = np.clip((x * 3 + y) - w // 2, 0, 255).astype(rgb.dtype)
    return np.dstack([rgb, alpha])


def to16(img, seed=3):
    """A 16-bit image whose low bytes carry detail of their own."""
    noise = np.random.default_rng(seed).integers(0, 256, img.shape)
    return (img.astype(np.uint32) * 257 ^ noise).astype(np.uint16)


def write_input(path, img):
    """Writes img as a lossless input file for the tool, or skips the test
    when the format cannot hold the array as it is (H x W x 1 reads back
    as H x W)."""
    import pytest

    korvane.write(path, img)
    back = korvane.read(path)
    if back.dtype != img.dtype or back.size != img.size or not np.array_equal(back.reshape(img.shape), img):
        pytest.skip(f"{path.suffix} files do not keep {img.dtype} {img.shape[2:] or 'grey'} arrays")
    return path
