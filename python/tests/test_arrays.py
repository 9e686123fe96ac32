"""Arrays in and out of the module: dtypes, channel layouts, strides, and
the errors for what it cannot take."""

import numpy as np
import pytest

import korvane

def f_pattern(height=6, width=5, channels=3, dtype=np.uint8):
    """An "F" on a ramp: no symmetry and an odd size, so transposed or
    mirrored copies show."""
    top = np.iinfo(dtype).max
    y, x = np.mgrid[0:height, 0:width]
    img = np.zeros((height, width, channels))
    for c in range(channels):
        img[..., c] = (x * 37 + y * 11) % 200 + 20 * c
    img[1:, 1] = 250
    img[1, 1:4] = 250
    img[3, 1:3] = 250
    return (img / 255.0 * top).round().astype(dtype)


def identity_map(height, width):
    y, x = np.mgrid[0:height, 0:width].astype(np.float32)
    return np.stack([x, y], axis=-1)


LAYOUTS = [
    pytest.param((6, 5), id="HxW"),
    pytest.param((6, 5, 1), id="HxWx1"),
    pytest.param((6, 5, 2), id="HxWx2"),
    pytest.param((6, 5, 3), id="HxWx3"),
    pytest.param((6, 5, 4), id="HxWx4"),
]


def make(shape, dtype):
    channels = shape[2] if len(shape) == 3 else 1
    img = f_pattern(shape[0], shape[1], channels, dtype)
    if channels in (2, 4):
        img[..., -1] = np.iinfo(dtype).max  # opaque: colour warps as without alpha
    return img.reshape(shape)


@pytest.mark.parametrize("dtype", [np.uint8, np.uint16])
@pytest.mark.parametrize("shape", LAYOUTS)
def test_identity_warp_keeps_pixels_dtype_and_layout(shape, dtype):
    img = make(shape, dtype)
    out = korvane.warp(img, identity_map(*shape[:2]))
    assert out.dtype == img.dtype
    assert out.shape == img.shape
    np.testing.assert_array_equal(out, img)
    assert out.flags.c_contiguous and out.flags.writeable


def test_result_owns_its_memory():
    img = make((6, 5, 3), np.uint8)
    out = korvane.warp(img, identity_map(6, 5))
    img[:] = 0
    out[0, 0, 0] = 7  # writable, and independent of the input
    assert out[0, 0, 0] == 7 and out[1, 1, 0] == 250
    del img
    assert int(out.sum()) > 0


@pytest.mark.parametrize(
    "view",
    [
        pytest.param(lambda a: a[::2, ::3], id="step"),
        pytest.param(lambda a: a[::-1, :, ::-1], id="reversed"),
        pytest.param(lambda a: np.asfortranarray(a), id="fortran"),
        pytest.param(lambda a: a.transpose(1, 0, 2), id="transposed"),
        pytest.param(lambda a: a[2:9, 1:8, :3], id="rgb-of-rgba"),
        pytest.param(lambda a: a[:, :, 1], id="one-plane"),
    ],
)
def test_strided_views_give_the_bytes_of_their_copies(view):
    rgba = make((12, 11, 4), np.uint8)
    rgba[..., :3] = np.random.default_rng(5).integers(0, 256, (12, 11, 3))
    v = view(rgba)
    assert not v.flags.c_contiguous
    h, w = v.shape[:2]
    rng = np.random.default_rng(7)
    m = identity_map(h, w) + rng.uniform(-0.7, 0.7, (h, w, 2)).astype(np.float32)
    np.testing.assert_array_equal(korvane.warp(v, m), korvane.warp(np.ascontiguousarray(v), m))


def test_byte_swapped_uint16_is_read_by_value():
    img = make((6, 5, 3), np.uint16)
    swapped = img.astype(img.dtype.newbyteorder())
    out = korvane.warp(swapped, identity_map(6, 5))
    assert out.dtype == np.uint16
    np.testing.assert_array_equal(out, img)


def test_objects_offering_an_array_are_taken():
    img = make((6, 5, 3), np.uint8)

    class Offers:
        def __init__(self, a):
            self.__array_interface__ = a.__array_interface__
            self._keep = a

    np.testing.assert_array_equal(korvane.warp(Offers(img), identity_map(6, 5)), img)
    np.testing.assert_array_equal(korvane.warp(memoryview(img), identity_map(6, 5)), img)


@pytest.mark.parametrize(
    "image, error, words",
    [
        (np.zeros((6, 5, 3), np.float64), TypeError, "float64"),
        (np.zeros((6, 5, 3), np.int16), TypeError, "int16"),
        (np.zeros((6, 5), np.bool_), TypeError, "bool"),
        ([[1, 2], [3, 4]], TypeError, "list"),
        ("picture.png", TypeError, "str"),
        (None, TypeError, "NoneType"),
        (np.zeros((6, 5, 5), np.uint8), ValueError, "5 channels"),
        (np.zeros((6, 5, 0), np.uint8), ValueError, "0 channels"),
        (np.zeros((0, 5, 3), np.uint8), ValueError, "empty"),
        (np.zeros((6, 0), np.uint16), ValueError, "empty"),
        (np.zeros(30, np.uint8), ValueError, "1 dimensions"),
        (np.zeros((2, 6, 5, 3), np.uint8), ValueError, "4 dimensions"),
        (np.zeros((), np.uint8), ValueError, "0 dimensions"),
    ],
)
def test_bad_images_are_refused_with_the_reason(image, error, words):
    with pytest.raises(error, match="image") as caught:
        korvane.warp(image, identity_map(6, 5))
    assert words in str(caught.value)


@pytest.mark.parametrize(
    "map_, error, words",
    [
        (identity_map(6, 5).astype(np.int32), TypeError, "int32"),
        ("map", TypeError, "str"),
        (identity_map(6, 5)[..., :1], ValueError, "H x W x 2"),
        (identity_map(6, 5)[..., 0], ValueError, "H x W x 2"),
        (identity_map(5, 6), ValueError, "does not match"),
    ],
)
def test_bad_maps_are_refused_with_the_reason(map_, error, words):
    with pytest.raises(error, match="map") as caught:
        korvane.warp(make((6, 5, 3), np.uint8), map_)
    assert words in str(caught.value)


def test_float64_and_strided_maps_are_converted():
    img = make((6, 5, 3), np.uint8)
    m = identity_map(6, 5)
    m[2, 3] = (2.5, 1.25)
    ref = korvane.warp(img, m)
    np.testing.assert_array_equal(korvane.warp(img, m.astype(np.float64)), ref)
    wide = np.zeros((6, 5, 4), np.float32)
    wide[..., ::2] = m
    np.testing.assert_array_equal(korvane.warp(img, wide[..., ::2]), ref)


@pytest.mark.parametrize("scale", [0.0, -1.0, float("nan"), float("inf")])
def test_bad_scales_are_value_errors(scale):
    with pytest.raises(ValueError, match="warp"):
        korvane.warp(make((6, 5, 3), np.uint8), identity_map(6, 5), scale)


@pytest.mark.parametrize("threads", [-1, 10**6])
def test_bad_thread_counts_are_value_errors(threads):
    with pytest.raises(ValueError, match="threads"):
        korvane.warp(make((6, 5, 3), np.uint8), identity_map(6, 5), threads=threads)


def test_scale_sets_the_result_size():
    img = make((6, 5, 4), np.uint16)
    out = korvane.warp(img, identity_map(6, 5), 2.0)
    assert out.shape == (12, 10, 4) and out.dtype == np.uint16
    assert korvane.warp(img[..., 0], identity_map(6, 5), 0.5).shape == (3, 2)


def test_help_shows_the_signature():
    import inspect

    assert str(inspect.signature(korvane.warp)) == "(image, map, scale=1.0, *, exact=False, threads=0)"
    assert "Alpha is resampled premultiplied" in korvane.warp.__doc__
    assert korvane.available_threads() >= 1


def test_an_image_over_the_pixel_limit_is_refused_before_it_is_copied():
    # A broadcast view: 400 million pixels that take no memory.
    view = np.broadcast_to(np.zeros(3, np.uint8), (20000, 20000, 3))
    for call in (korvane.sharpen, korvane.edges, korvane.sharpening_map):
        with pytest.raises(ValueError, match="pixel limit"):
            call(view)
