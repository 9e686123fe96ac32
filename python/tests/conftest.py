import os
import pathlib

import numpy as np
import pytest

SAMPLES = pathlib.Path(os.environ.get("KORVANE_SAMPLES", pathlib.Path(__file__).parents[2] / "samples"))


def pytest_configure(config):
    config.addinivalue_line("markers", "tool: needs the korvane command-line tool")


@pytest.fixture
def rng():
    return np.random.default_rng(1234)


@pytest.fixture
def tool():
    path = os.environ.get("KORVANE_TOOL")
    if not path:
        pytest.skip("the korvane tool is not built")
    return path


def f_pattern(height=6, width=5, channels=3, dtype=np.uint8):
    """An "F" on a ramp: no symmetry, odd size, so transposed or mirrored
    copies show."""
    top = np.iinfo(dtype).max
    y, x = np.mgrid[0:height, 0:width]
    base = (x * 37 + y * 11) % 200
    img = np.zeros((height, width, channels), dtype=np.float64)
    for c in range(channels):
        img[..., c] = base + 20 * c
    img[1:, 1] = 250
    img[1, 1:4] = 250
    img[3, 1:3] = 250
    return (img / 255.0 * top).round().astype(dtype)


def identity_map(height, width):
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    return np.stack([x, y], axis=-1)
