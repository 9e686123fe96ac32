"""korvane.sharpen and its stages against the tool, byte for byte, on crops
of real photographs in every layout and dtype."""

import gzip
import struct

import numpy as np
import pytest

import korvane
from helpers import grey_of, run_tool, sample, to16, with_alpha, write_input

CHELSEA = lambda: sample("chelsea.png", slice(40, 160), slice(150, 290))  # noqa: E731
ROCKET = lambda: sample("rocket.jpg", slice(100, 220), slice(250, 380))  # noqa: E731
CAMERA = lambda: grey_of(sample("camera.png", slice(60, 180), slice(200, 330)))  # noqa: E731
COFFEE = lambda: sample("coffee.png", slice(150, 250), slice(200, 330))  # noqa: E731

CASES = [
    pytest.param(CHELSEA, {}, id="rgb-defaults"),
    pytest.param(ROCKET, dict(lambda_=25, radius=3, nms=True), id="jpeg-rgb-nms"),
    pytest.param(CAMERA, dict(mu=0.05), id="grey"),
    pytest.param(lambda: CAMERA()[..., None], {}, id="grey-HxWx1"),
    pytest.param(lambda: np.dstack([CAMERA(), CAMERA()[::-1]]), {}, id="grey-alpha"),
    pytest.param(lambda: with_alpha(COFFEE()), dict(scale=1.5), id="rgba-scale"),
    pytest.param(lambda: to16(COFFEE()), dict(amount=2.0), id="rgb16-amount"),
    pytest.param(lambda: to16(with_alpha(CHELSEA())), dict(scale=0.7, lambda_=5), id="rgba16"),
    pytest.param(lambda: to16(CAMERA()), {}, id="grey16"),
    pytest.param(CHELSEA, dict(deblur="auto"), id="deblur-auto"),
    pytest.param(lambda: with_alpha(COFFEE()), dict(deblur=1.5, scale=1.25), id="deblur-sigma-rgba"),
]

FLAGS = {"lambda_": "--lambda", "mu": "--mu", "radius": "--radius", "scale": "--scale",
         "amount": "--amount", "deblur": "--deblur"}


def tool_flags(settings):
    flags = []
    for key, value in settings.items():
        if key == "nms":
            flags += ["--nms"] if value else []
        else:
            flags += [FLAGS[key], str(value)]
    return flags


@pytest.mark.parametrize("make, settings", CASES)
def test_sharpen_is_the_tool_byte_for_byte(tmp_path, tool, make, settings):
    img = make()
    write_input(tmp_path / "in.png", img)
    run_tool("sharpen", tmp_path / "in.png", tmp_path / "out.png", "-q", *tool_flags(settings))
    from_tool = korvane.read(tmp_path / "out.png")

    ours = korvane.sharpen(img, **settings)
    assert ours.dtype == img.dtype
    h, w = img.shape[:2]
    scale = settings.get("scale", 1.0)
    assert ours.shape == (int(h * np.float32(scale)), int(w * np.float32(scale))) + img.shape[2:]
    # A file holds no H x W x 1 layout; it reads back as H x W.
    np.testing.assert_array_equal(ours.reshape(from_tool.shape), from_tool)
    assert not np.array_equal(ours[: h // 2], img[: h // 2]) or scale != 1.0


def test_arrays_from_pillow_match_the_tool(tmp_path, tool):
    Image = pytest.importorskip("PIL.Image")
    src = tmp_path / "in.png"
    Image.fromarray(ROCKET()).save(src)
    run_tool("sharpen", src, tmp_path / "out.png", "-q")
    with Image.open(src) as pil, Image.open(tmp_path / "out.png") as out:
        np.testing.assert_array_equal(korvane.sharpen(pil), np.asarray(out))
        np.testing.assert_array_equal(korvane.sharpen(np.asarray(pil)), np.asarray(out))


@pytest.mark.parametrize("mode", ["L", "LA", "RGBA", "I;16"])
def test_pillow_images_of_each_mode_match_the_tool(tmp_path, tool, mode):
    Image = pytest.importorskip("PIL.Image")
    rgb = Image.fromarray(CHELSEA())
    img = Image.fromarray(to16(CAMERA()), "I;16") if mode == "I;16" else rgb.convert(mode)
    src = tmp_path / "in.png"
    img.save(src)
    run_tool("sharpen", src, tmp_path / "out.png", "-q")
    np.testing.assert_array_equal(korvane.sharpen(img), korvane.read(tmp_path / "out.png"))


@pytest.mark.parametrize("mode", ["P", "CMYK", "YCbCr"])
def test_pillow_images_of_other_colour_models_are_refused(mode):
    Image = pytest.importorskip("PIL.Image")
    img = Image.fromarray(CHELSEA()).convert(mode)
    with pytest.raises(ValueError, match=f"mode {mode}"):
        korvane.sharpen(img)


def test_grey_is_sharpened_as_rgb_of_three_equal_planes():
    grey = CAMERA()
    rgb = korvane.sharpen(np.dstack([grey] * 3))
    out = korvane.sharpen(grey)
    assert out.shape == grey.shape
    for c in range(3):
        np.testing.assert_array_equal(out, rgb[..., c])


@pytest.mark.parametrize(
    "view",
    [
        pytest.param(lambda a: a[::2, 1::3], id="every-other"),
        pytest.param(lambda a: a[::-1], id="upside-down"),
        pytest.param(lambda a: np.asfortranarray(a), id="fortran"),
        pytest.param(lambda a: a[..., ::-1], id="bgr"),
    ],
)
def test_a_strided_view_is_sharpened_as_its_copy(view):
    v = view(sample("rocket.jpg", slice(0, 200), slice(100, 330)))
    assert not v.flags.c_contiguous
    np.testing.assert_array_equal(korvane.sharpen(v), korvane.sharpen(np.ascontiguousarray(v)))


@pytest.mark.parametrize("shape", [(1, 1), (1, 9), (9, 1), (2, 2, 3), (1, 1, 4)])
def test_tiny_images_keep_their_shape(shape):
    img = np.random.default_rng(2).integers(0, 256, shape).astype(np.uint8)
    out = korvane.sharpen(img)
    assert out.shape == img.shape and out.dtype == np.uint8


def test_flat_and_amount_zero_images_come_back_unchanged():
    flat = np.full((20, 30, 3), 77, np.uint8)
    np.testing.assert_array_equal(korvane.sharpen(flat), flat)
    img = CHELSEA()
    np.testing.assert_array_equal(korvane.sharpen(img, amount=0.0), img)


def test_thread_count_does_not_change_the_result():
    img = ROCKET()
    ref = korvane.sharpen(img, threads=1)
    for threads in (2, 5, 0):
        np.testing.assert_array_equal(korvane.sharpen(img, threads=threads), ref)


@pytest.mark.parametrize("settings", [{}, dict(lambda_=30, amount=1.7, nms=True)])
def test_map_then_warp_is_sharpen(settings):
    img = with_alpha(COFFEE())
    m = korvane.sharpening_map(img, **settings)
    assert m.shape == img.shape[:2] + (2,) and m.dtype == np.float32
    for scale in (1.0, 1.3):
        np.testing.assert_array_equal(korvane.warp(img, m, scale),
                                      korvane.sharpen(img, scale=scale, deblur="off", **settings))
        np.testing.assert_array_equal(korvane.warp(img, m, scale, exact=True),
                                      korvane.sharpen(img, scale=scale, exact=True, **settings))


def test_map_is_the_tools_map_file(tmp_path, tool):
    img = CHELSEA()
    korvane.write(tmp_path / "in.png", img)
    run_tool("map", tmp_path / "in.png", tmp_path / "out.map", "--lambda", "15")
    with gzip.open(tmp_path / "out.map", "rb") as f:
        header = f.readline().split()
        data = f.read()
    w, h = int(header[0]), int(header[1])
    positions = np.frombuffer(data, "<f8").reshape(h, w, 2)
    np.testing.assert_array_equal(korvane.sharpening_map(img, lambda_=15), positions.astype(np.float32))
    assert struct.calcsize("<dd") * w * h == len(data)


@pytest.mark.parametrize("make, radius", [(CHELSEA, 2), (CAMERA, 4), (lambda: to16(COFFEE()), 1)])
def test_edges_are_the_tools(tmp_path, tool, make, radius):
    img = make()
    write_input(tmp_path / "in.png", img)
    run_tool("edges", tmp_path / "in.png", tmp_path / "out.png", "--radius", radius)
    ours = korvane.edges(img, radius)
    assert ours.shape == img.shape[:2] and ours.dtype == np.uint8
    from_tool = korvane.read(tmp_path / "out.png")
    np.testing.assert_array_equal(ours, grey_of(from_tool))


@pytest.mark.parametrize(
    "settings, words",
    [
        (dict(lambda_=float("nan")), "lambda"),
        (dict(lambda_=-1), "lambda"),
        (dict(lambda_=1001), "lambda"),
        (dict(mu=0), "mu"),
        (dict(mu=float("inf")), "mu"),
        (dict(radius=0), "radius"),
        (dict(radius=101), "radius"),
        (dict(radius=-(2**40)), "radius"),
        (dict(scale=0), "scale"),
        (dict(scale=float("nan")), "scale"),
        (dict(amount=-0.5), "amount"),
        (dict(amount=4.5), "amount"),
        (dict(amount=float("nan")), "amount"),
        (dict(threads=-1), "threads"),
        (dict(threads=10**9), "threads"),
        (dict(scale=1e6), "pixel limit"),
        (dict(deblur="strong"), "deblur"),
        (dict(deblur=0), "deblur"),
        (dict(deblur=7), "deblur"),
        (dict(deblur=float("nan")), "deblur"),
    ],
)
def test_absurd_settings_are_value_errors(settings, words):
    with pytest.raises(ValueError, match=words):
        korvane.sharpen(np.zeros((8, 8, 3), np.uint8), **settings)


@pytest.mark.parametrize(
    "call",
    [
        lambda: korvane.sharpen(np.zeros((8, 8, 3), np.uint8), radius=2.5),
        lambda: korvane.sharpen(np.zeros((8, 8, 3), np.uint8), lambda_="strong"),
        lambda: korvane.sharpen(np.zeros((8, 8, 3), np.uint8), 10),
        lambda: korvane.sharpen(np.zeros((8, 8, 3), np.uint8), sigma=1),
        lambda: korvane.sharpen(np.zeros((8, 8, 3), np.uint8), deblur=[1]),
        lambda: korvane.sharpen(np.zeros((8, 8, 3), np.float32)),
        lambda: korvane.edges(np.zeros((8, 8), np.int8)),
        lambda: korvane.sharpening_map([[0]]),
    ],
)
def test_wrong_types_are_type_errors(call):
    with pytest.raises(TypeError):
        call()


@pytest.mark.parametrize("fn", [korvane.sharpen, korvane.edges, korvane.sharpening_map])
@pytest.mark.parametrize(
    "image, error",
    [
        (np.zeros((4, 4), np.float64), TypeError),
        (np.zeros((4, 4, 5), np.uint8), ValueError),
        (np.zeros((0, 4, 3), np.uint8), ValueError),
    ],
)
def test_every_stage_refuses_bad_images(fn, image, error):
    with pytest.raises(error, match="image"):
        fn(image)


def test_docstrings_give_signature_and_ranges():
    import inspect

    sig = inspect.signature(korvane.sharpen)
    assert str(sig) == ("(image, *, lambda_=10.0, mu=0.01, radius=2, nms=False, scale=1.0, "
                        "size=None, amount=1.0, deblur=None, exact=False, threads=0)")
    assert "0 to 1000" in korvane.sharpen.__doc__
    for name in korvane.__all__:
        assert getattr(korvane, name).__doc__, name


IMG = np.zeros((40, 50, 3), np.uint8)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda: korvane.sharpen(IMG, lamda=5),
         "sharpen() got an unexpected keyword argument 'lamda'; did you mean 'lambda_'?"),
        (lambda: korvane.sharpening_map(IMG, amout=2),
         "sharpening_map() got an unexpected keyword argument 'amout'; did you mean 'amount'?"),
        (lambda: korvane.edges(IMG, radious=3),
         "edges() got an unexpected keyword argument 'radious'; did you mean 'radius'?"),
        (lambda: korvane.warp(IMG, np.zeros((40, 50, 2), np.float32), scael=2),
         "warp() got an unexpected keyword argument 'scael'; did you mean 'scale'?"),
        (lambda: korvane.read("x.png", with_metdata=True),
         "read() got an unexpected keyword argument 'with_metdata'; did you mean 'with_metadata'?"),
        (lambda: korvane.decode(b"", max_pixel=5),
         "decode() got an unexpected keyword argument 'max_pixel'; did you mean 'max_pixels'?"),
        (lambda: korvane.write("x.png", IMG, qualty=5),
         "write() got an unexpected keyword argument 'qualty'; did you mean 'quality'?"),
        (lambda: korvane.encode(IMG, "png", compresion=5),
         "encode() got an unexpected keyword argument 'compresion'; did you mean 'compression'?"),
        (lambda: korvane.sharpen_file("a.png", "b.png", auto_orientation=True),
         "sharpen_file() got an unexpected keyword argument 'auto_orientation'; "
         "did you mean 'auto_orient'?"),
        (lambda: korvane.formats(verbose=True),
         "formats() got an unexpected keyword argument 'verbose'"),
        (lambda: korvane.available_threads(1), "available_threads(): too many positional arguments"),
        (lambda: korvane.sharpen(IMG, radius=2.5), "sharpen(): radius=2.5; expected int"),
        (lambda: korvane.sharpen(IMG, nms="yes"), "sharpen(): nms='yes'; expected bool"),
        (lambda: korvane.warp(IMG, IMG, "x"), "warp(): scale='x'; expected a number"),
        (lambda: korvane.sharpen(), "sharpen(): missing a required argument: 'image'"),
    ],
)
def test_a_call_that_matches_no_form_says_why_in_one_line(call, message):
    """A mistyped keyword or a value of the wrong type names the argument
    (and the nearest valid keyword) on one line, never printing the
    array."""
    with pytest.raises(TypeError) as raised:
        call()
    assert str(raised.value) == message


def test_the_wrapped_functions_keep_signature_and_pickle():
    import pickle

    for name in korvane.__all__:
        fn = getattr(korvane, name)
        assert pickle.loads(pickle.dumps(fn)) is fn, name
    assert korvane.sharpen(IMG, lambda_=5).shape == IMG.shape


def test_size_fits_the_box_for_every_layout():
    img = sample("coffee.png")  # 400 x 600
    for arr in (img, img[..., 0], np.dstack([img, np.full(img.shape[:2], 200, np.uint8)]),
                img.astype(np.uint16) * 257):
        small = korvane.sharpen(arr, size=(300, 300))
        assert small.shape[:2] == (200, 300) and small.dtype == arr.dtype
        assert small.shape[2:] == arr.shape[2:]
        assert korvane.sharpen(arr, size=1200).shape[:2] == (800, 1200)
    np.testing.assert_array_equal(korvane.sharpen(img, size=(300, 200), threads=1),
                                  korvane.sharpen(img, size=[300, 200], threads=4))


@pytest.mark.parametrize("size, error", [(0, ValueError), ((5,), ValueError), ((5, 0), ValueError),
                                         ("5x5", TypeError), ((5.0, 5), TypeError), (True, TypeError),
                                         (2 ** 21, ValueError)])
def test_bad_sizes_raise(size, error):
    with pytest.raises(error):
        korvane.sharpen(np.zeros((4, 4), np.uint8), size=size)
    with pytest.raises(ValueError, match="exclude"):
        korvane.sharpen(np.zeros((4, 4), np.uint8), size=3, scale=2)
    with pytest.raises(ValueError, match="no size"):
        korvane.sharpen(np.zeros((4, 4), np.uint8), size=3, exact=True)
