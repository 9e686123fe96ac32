"""Files through the library's codecs: read/write/encode/decode,
sharpen_file against the tool's files, metadata, and the errors and
leftovers of what fails."""

import os
import pathlib
import shutil
import struct
import subprocess
import zlib

import numpy as np
import pytest

import korvane
from helpers import SAMPLES, run_tool, sample, with_alpha


def listing(directory):
    return sorted(p.name for p in pathlib.Path(directory).iterdir())


@pytest.mark.parametrize(
    "src, dst, options, flags",
    [
        pytest.param("chelsea.png", "out.png", {}, [], id="png"),
        pytest.param("rocket.jpg", "out.jpg", dict(quality=80, lambda_=20), ["--quality", "80", "--lambda", "20"], id="jpeg"),
        pytest.param("coffee.png", "out.webp", dict(scale=0.5, nms=True), ["--scale", "0.5", "--nms"], id="webp-scale"),
        pytest.param("chelsea.png", "out", dict(format="tiff", compression=9, strip=True),
                     ["--format", "tiff", "--compression", "9", "--strip"], id="format-name"),
        pytest.param("rocket.jpg", "out", dict(amount=1.5), ["--amount", "1.5"], id="no-extension"),
        pytest.param("rocket.jpg", "out.jpg", dict(size=(200, 300)), ["--size", "200x300"], id="size"),
        pytest.param("coffee.png", "out.png", dict(size=900), ["--size", "900"], id="size-enlarged"),
        pytest.param("rocket.jpg", "out.jpg", dict(exact=True, threads=1), ["--exact", "--threads", "1"],
                     id="exact-streamed"),
    ],
)
def test_sharpen_file_writes_the_tools_bytes(tmp_path, tool, src, dst, options, flags):
    (tmp_path / "tool").mkdir()
    run_tool("sharpen", SAMPLES / src, tmp_path / "tool" / dst, "-q", *flags)
    korvane.sharpen_file(SAMPLES / src, tmp_path / dst, **options)
    assert (tmp_path / dst).read_bytes() == (tmp_path / "tool" / dst).read_bytes()


def test_sharpen_file_is_read_sharpen_write(tmp_path):
    korvane.sharpen_file(str(SAMPLES / "coffee.png"), os.fsencode(tmp_path / "a.png"), radius=3)
    np.testing.assert_array_equal(korvane.read(tmp_path / "a.png"),
                                  korvane.sharpen(korvane.read(SAMPLES / "coffee.png"), radius=3))


@pytest.mark.parametrize("threads", [1, 4])
def test_exact_sharpen_file_streams_the_same_pixels(tmp_path, threads):
    # The exact result goes to the encoder by rows; coffee.png is taller
    # than the ring of lines the map is solved in.
    korvane.sharpen_file(SAMPLES / "coffee.png", tmp_path / "a.png", exact=True, threads=threads)
    np.testing.assert_array_equal(korvane.read(tmp_path / "a.png"),
                                  korvane.sharpen(korvane.read(SAMPLES / "coffee.png"), exact=True))


def test_sharpen_file_keeps_metadata_as_the_tool_does(tmp_path, tool):
    if not shutil.which("exiftool"):
        pytest.skip("exiftool is missing")
    src = tmp_path / "in.jpg"
    shutil.copy(SAMPLES / "rocket.jpg", src)
    subprocess.run(["exiftool", "-q", "-overwrite_original", "-Artist=Korvane", "-Orientation#=6",
                    "-XMP-dc:Title=Rocket", str(src)], check=True)
    _, meta = korvane.read(src, with_metadata=True)
    if not meta.exif:
        pytest.skip("the JPEG reader does not return EXIF")
    assert meta.orientation == 6 and b"Rocket" in meta.xmp

    korvane.sharpen_file(src, tmp_path / "ours.jpg")
    run_tool("sharpen", src, tmp_path / "tool.jpg", "-q")
    assert (tmp_path / "ours.jpg").read_bytes() == (tmp_path / "tool.jpg").read_bytes()
    _, kept = korvane.read(tmp_path / "ours.jpg", with_metadata=True)
    assert kept.orientation == 6 and b"Korvane" in kept.exif and b"Rocket" in kept.xmp

    korvane.sharpen_file(src, tmp_path / "stripped.jpg", strip=True)
    assert not korvane.read(tmp_path / "stripped.jpg", with_metadata=True)[1]


@pytest.mark.parametrize("ext", ["png", "tif", "webp", "bmp", "tga"])
def test_lossless_round_trips(tmp_path, ext):
    for img in (sample("chelsea.png", slice(0, 37), slice(0, 41)), with_alpha(sample("coffee.png", slice(0, 30), slice(0, 50)))):
        options = dict(lossless=True) if ext == "webp" else {}
        korvane.write(tmp_path / f"x.{ext}", img, **options)
        np.testing.assert_array_equal(korvane.read(tmp_path / f"x.{ext}"), img)
        data = korvane.encode(img, ext, **options)
        assert data == (tmp_path / f"x.{ext}").read_bytes()
        np.testing.assert_array_equal(korvane.decode(data), img)


def test_jpeg_bytes_do_not_depend_on_threads(tmp_path):
    img = sample("rocket.jpg")  # 427 rows: four bands of the encoder
    data = korvane.encode(img, "jpeg", threads=1)
    for threads in (0, 2, 7):
        assert korvane.encode(img, "jpeg", threads=threads) == data
    korvane.write(tmp_path / "x.jpg", img, threads=3)
    assert (tmp_path / "x.jpg").read_bytes() == data
    with pytest.raises(ValueError, match="threads"):
        korvane.encode(img, "jpeg", threads=-1)


def test_jpeg_pixels_do_not_depend_on_threads():
    # korvane's own JPEG has restart markers every 128 rows: decoded in bands.
    big = np.ascontiguousarray(np.tile(sample("rocket.jpg"), (3, 2, 1)))  # 1281 x 1280
    data = korvane.encode(big, "jpeg")
    one = korvane.decode(data, threads=1)
    for threads in (0, 3):
        np.testing.assert_array_equal(korvane.decode(data, threads=threads), one)
    with pytest.raises(ValueError, match="threads"):
        korvane.decode(data, threads=2000)


def test_oversized_metadata_is_left_out_and_said():
    # A PNG whose XMP packet is over the 16 MiB a metadata block may hold.
    def chunk(kind, data):
        return (struct.pack(">I", len(data)) + kind + data
                + struct.pack(">I", zlib.crc32(kind + data)))

    rows = b"".join(b"\0" + bytes(range(24)) for _ in range(4))
    packet = b"XML:com.adobe.xmp\0\0\0\0\0" + b" " * ((17 << 20) - 64)
    png = (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", 8, 4, 8, 2, 0, 0, 0))
           + chunk(b"iTXt", packet) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))
    pixels, meta = korvane.decode(png, with_metadata=True)
    assert pixels.shape == (4, 8, 3) and meta.xmp == b""
    assert len(meta.warnings) == 1 and "its iTXt chunk holds 17 MB" in meta.warnings[0]
    assert korvane.Metadata().warnings == []


def test_metadata_object():
    m = korvane.Metadata()
    assert not m and m.exif == b"" and m.orientation == 0
    m.icc = b"\x00\x01profile"
    m.orientation = 3
    m.x_dpi = m.y_dpi = 300.0
    assert m and m.icc == b"\x00\x01profile"
    assert "orientation=3" in repr(m) and "icc=9 bytes" in repr(m)
    with pytest.raises(TypeError):
        m.exif = "text"


def test_formats_lists_what_the_library_knows():
    names = {f.name: f for f in korvane.formats()}
    assert {"PNG image", "JPEG image", "TIFF image", "WebP image"} <= set(names)
    assert "png" in names["PNG image"].extensions and names["PNG image"].can_write


def corrupt(tmp_path):
    p = tmp_path / "broken.png"
    p.write_bytes((SAMPLES / "chelsea.png").read_bytes()[:2000])
    return p


@pytest.mark.parametrize(
    "make, error, words",
    [
        (lambda d: d / "missing.png", FileNotFoundError, "missing.png"),
        (lambda d: d, OSError, None),
        (lambda d: (d / "text.png").write_text("not an image") and d / "text.png", ValueError, "text.png"),
        (lambda d: (d / "empty.png").write_bytes(b"") or d / "empty.png", ValueError, "empty.png"),
        (corrupt, ValueError, "broken.png"),
    ],
)
def test_unreadable_files_raise_with_the_path(tmp_path, make, error, words):
    path = make(tmp_path)
    with pytest.raises(error) as caught:
        korvane.read(path)
    if words:
        assert words in str(caught.value)
    before = listing(tmp_path)
    for exact in (False, True):  # exact reads the file by rows
        with pytest.raises(error):
            korvane.sharpen_file(path, tmp_path / "out.png", exact=exact)
        assert listing(tmp_path) == before  # no output, no temporary left


def test_bytes_that_are_no_image_are_value_errors():
    with pytest.raises(ValueError, match="decode"):
        korvane.decode(b"\x89PNG\r\n\x1a\n garbage")
    with pytest.raises(TypeError):
        korvane.decode("not bytes")


def test_existing_outputs_are_kept_unless_asked(tmp_path):
    dst = tmp_path / "out.png"
    dst.write_bytes(b"keep me")
    with pytest.raises(FileExistsError):
        korvane.sharpen_file(SAMPLES / "chelsea.png", dst)
    assert dst.read_bytes() == b"keep me"
    korvane.sharpen_file(SAMPLES / "chelsea.png", dst, overwrite=True)
    assert korvane.read(dst).shape == (300, 451, 3)
    with pytest.raises(FileExistsError):
        korvane.write(dst, np.zeros((2, 2, 3), np.uint8), overwrite=False)
    korvane.write(dst, np.zeros((2, 2, 3), np.uint8))  # write replaces by default
    assert korvane.read(dst).shape == (2, 2, 3)
    assert listing(tmp_path) == ["out.png"]


def test_writing_into_a_missing_directory_fails_cleanly(tmp_path):
    with pytest.raises(OSError):
        korvane.write(tmp_path / "no" / "such" / "x.png", np.zeros((2, 2, 3), np.uint8))
    assert listing(tmp_path) == []


@pytest.mark.parametrize(
    "kwargs, error, words",
    [
        (dict(format="gifx"), ValueError, "format"),
        (dict(quality=101), ValueError, "quality"),
        (dict(compression=10), ValueError, "compression"),
        (dict(max_pixels=0), ValueError, "max_pixels"),
        (dict(max_pixels=1000), ValueError, "limit"),
        (dict(radius=0), ValueError, "radius"),
        (dict(lambda_=float("nan")), ValueError, "lambda"),
    ],
)
def test_bad_file_options_are_refused_before_writing(tmp_path, kwargs, error, words):
    with pytest.raises(error, match=words):
        korvane.sharpen_file(SAMPLES / "chelsea.png", tmp_path / "out.png", **kwargs)
    assert listing(tmp_path) == []


@pytest.mark.parametrize("path, error", [(42, TypeError), (None, TypeError), ("", ValueError), ("a\0b.png", ValueError)])
def test_bad_paths(path, error):
    with pytest.raises(error):
        korvane.read(path)
    with pytest.raises(error):
        korvane.write(path, np.zeros((2, 2), np.uint8))


def test_a_fifo_is_written_in_place(tmp_path):
    fifo = tmp_path / "pipe.png"
    os.mkfifo(fifo)
    import threading

    got = {}
    reader = threading.Thread(target=lambda: got.setdefault("data", fifo.read_bytes()))
    reader.start()
    img = sample("chelsea.png", slice(0, 20), slice(0, 30))
    korvane.write(fifo, img)
    reader.join(10)
    assert fifo.is_fifo()
    np.testing.assert_array_equal(korvane.decode(got["data"]), img)


def test_metadata_from_its_fields_by_keyword():
    m = korvane.Metadata(exif=b"II*\0", orientation=6, x_dpi=300)
    assert (m.exif, m.orientation, m.x_dpi, m.xmp) == (b"II*\0", 6, 300.0, b"")
    assert not korvane.Metadata()
    big = b"x" * 5000
    for kwargs, message in [
        (dict(exiff=big), "Metadata() got an unexpected keyword argument 'exiff'; did you mean 'exif'?"),
        (dict(exif="text"), "Metadata(): exif takes bytes, not str"),
        (dict(orientation="up"), "Metadata(): orientation takes an int, not str"),
    ]:
        with pytest.raises(TypeError) as raised:
            korvane.Metadata(**kwargs)
        assert str(raised.value) == message
    with pytest.raises(TypeError, match="by keyword only") as raised:
        korvane.Metadata(big)
    assert "xxxx" not in str(raised.value)
