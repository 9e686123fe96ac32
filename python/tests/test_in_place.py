"""Arrays read in place: a C-contiguous array of native byte order is not
copied, so every function gives the bytes it gives a copy of the array,
leaves the array as it was, and keeps it alive and unresized for the
call."""

import gc
import signal
import tempfile
import threading

import numpy as np
import pytest

import korvane
from helpers import sample, to16, with_alpha


def rgb():
    return sample("chelsea.png", slice(60, 124), slice(100, 171))


IMAGES = [
    pytest.param(lambda: np.ascontiguousarray(rgb()[..., 1]), id="grey8"),
    pytest.param(lambda: np.ascontiguousarray(rgb()[..., 1:2]), id="grey8-HxWx1"),
    pytest.param(rgb, id="rgb8"),
    pytest.param(lambda: with_alpha(rgb()), id="rgba8"),
    pytest.param(lambda: to16(np.ascontiguousarray(rgb()[..., 1])), id="grey16"),
    pytest.param(lambda: to16(rgb()), id="rgb16"),
    pytest.param(lambda: to16(with_alpha(rgb())), id="rgba16"),
]


def shifted_map(img):
    h, w = img.shape[:2]
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    m = np.stack([x, y], axis=-1)
    return m + np.random.default_rng(2).uniform(-0.8, 0.8, m.shape).astype(np.float32)


def written_png(a):
    with tempfile.TemporaryDirectory() as d:
        korvane.write(f"{d}/out.png", a)
        return np.fromfile(f"{d}/out.png", np.uint8)


CALLS = [
    pytest.param(lambda a: korvane.sharpen(a, exact=True), id="sharpen-exact"),
    pytest.param(lambda a: korvane.sharpen(a), id="sharpen"),
    pytest.param(lambda a: korvane.sharpen(a, scale=1.5, deblur=False), id="sharpen-scaled"),
    pytest.param(lambda a: korvane.sharpen(a, size=40), id="sharpen-size"),
    pytest.param(korvane.sharpening_map, id="map"),
    pytest.param(korvane.edges, id="edges"),
    pytest.param(lambda a: korvane.warp(a, shifted_map(a), exact=True), id="warp"),
    pytest.param(lambda a: np.frombuffer(korvane.encode(a, "png"), np.uint8), id="encode"),
    pytest.param(written_png, id="write"),
]


def strided_twin(img):
    """The same samples, every other column of a wider array: copied."""
    wide = np.zeros((img.shape[0], img.shape[1] * 2) + img.shape[2:], img.dtype)
    wide[:, ::2] = img
    return wide[:, ::2]


def inside_larger(img):
    """The same samples as whole rows in the middle of a larger array: a
    C-contiguous view that does not start where its base does."""
    big = np.full((img.shape[0] + 7,) + img.shape[1:], 77, img.dtype)
    big[3 : 3 + img.shape[0]] = img
    return big[3 : 3 + img.shape[0]]


@pytest.mark.parametrize("call", CALLS)
@pytest.mark.parametrize("make", IMAGES)
def test_in_place_gives_the_bytes_of_a_copy_and_leaves_the_array(make, call):
    img = make()
    assert img.flags.c_contiguous
    before = img.copy()
    twins = [strided_twin(img), inside_larger(img)]
    if img.dtype == np.uint16:
        twins.append(img.astype(img.dtype.newbyteorder()))
    read_only = img.copy()
    read_only.flags.writeable = False
    twins.append(read_only)

    got = call(img)
    np.testing.assert_array_equal(img, before)
    assert img.flags.writeable
    for twin in twins:
        np.testing.assert_array_equal(call(twin), got, err_msg=str(twin.strides))
    # The larger array around the view is untouched too.
    assert twins[1].base[:3].min() == 77 and twins[1].base[-4:].max() == 77


@pytest.mark.parametrize(
    "call",
    [
        pytest.param(lambda a: korvane.sharpen(a, amount=0), id="sharpen-amount-0"),
        pytest.param(lambda a: korvane.sharpen(a, exact=True), id="sharpen-exact"),
        pytest.param(lambda a: korvane.warp(a, shifted_map(a)), id="warp"),
        pytest.param(lambda a: korvane.sharpen(a, size=(30, 30)), id="sharpen-size"),
    ],
)
def test_the_result_outlives_the_array(call):
    img = with_alpha(rgb())
    expected = call(img.copy())
    out = call(img)
    # The result must not be a view of the input: the input's memory is
    # freed (and overwritten by a new allocation of its size) here.
    del img
    gc.collect()
    junk = np.full(expected.shape, 3, expected.dtype)
    np.testing.assert_array_equal(out, expected)
    assert out.flags.owndata or out.base is not None
    out[...] = 0  # the result is writable memory of its own
    assert junk.min() == 3


def test_the_array_cannot_be_resized_during_the_call():
    # A signal handler runs on the main thread while the call works (the
    # call takes the GIL now and then to run them); the array it tries to
    # resize is being read in place.
    img = np.tile(rgb(), (16, 12, 1)).copy()
    expected = korvane.sharpen(img.copy(), exact=True)
    seen = []

    def handler(signum, frame):
        if seen:
            return
        try:
            img.resize((5, 5, 3), refcheck=False)
            seen.append("resized")
        except ValueError:
            seen.append("refused")

    if threading.current_thread() is not threading.main_thread():
        pytest.skip("signal handlers run on the main thread only")
    old = signal.signal(signal.SIGALRM, handler)
    try:
        signal.setitimer(signal.ITIMER_REAL, 0.005)
        out = korvane.sharpen(img, exact=True)
        during = list(seen)
    finally:
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, old)
    if not during:
        pytest.skip("the call ended before the timer")
    assert during == ["refused"]
    np.testing.assert_array_equal(out, expected)
    # After the call nothing holds the array any more.
    img.resize((5, 5, 3), refcheck=False)
    assert img.shape == (5, 5, 3)


@pytest.mark.parametrize(
    "view",
    [
        pytest.param(lambda a: a[5:6], id="one-row"),
        pytest.param(lambda a: a[5:6, 7:8], id="one-pixel"),
        pytest.param(lambda a: a[:, 7:8], id="one-column"),
        pytest.param(lambda a: a[4:9, 2:], id="rows-with-a-stride"),
        pytest.param(lambda a: a[5:6, ::-1], id="one-row-reversed"),
        pytest.param(lambda a: a[..., 1:2], id="one-channel-of-rgb"),
    ],
)
@pytest.mark.parametrize("call", CALLS[:2] + CALLS[5:7])
def test_small_views_give_the_bytes_of_their_copies(view, call):
    img = to16(rgb())
    v = view(img)
    np.testing.assert_array_equal(call(v), call(v.copy()))
