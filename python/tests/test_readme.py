"""The README's Python examples run as written, on sample photographs
copied under the names they use."""

import pathlib
import re
import shutil

import numpy as np
import pytest

import korvane
from helpers import SAMPLES, to16

README = pathlib.Path(__file__).parents[2] / "README.md"


def python_blocks():
    text = README.read_text()
    section = text[text.index("## Python"):]
    section = section[: section.index("\n## ", 1)]
    return re.findall(r"```python\n(.*?)```", section, re.S)


def test_the_readme_has_both_examples():
    blocks = python_blocks()
    assert len(blocks) == 2
    assert "korvane.sharpen(" in blocks[0] and "korvane.dask.sharpen_files(" in blocks[1]


def test_the_array_example_runs(tmp_path, monkeypatch):
    pytest.importorskip("PIL.Image")
    shutil.copy(SAMPLES / "rocket.jpg", tmp_path / "photo.jpg")
    korvane.write(tmp_path / "scan.tif", to16(korvane.read(SAMPLES / "coffee.png")))
    monkeypatch.chdir(tmp_path)
    exec(compile(python_blocks()[0], "README.md", "exec"), {})
    assert korvane.read("scan-sharp.tif").dtype == np.uint16
    for name in ("photo-sharp.png", "photo-sharp.jpg"):
        assert korvane.read(name).shape == (427, 640, 3)


def test_the_batch_example_runs(tmp_path, monkeypatch, capsys):
    pytest.importorskip("distributed")
    (tmp_path / "holiday" / "day1").mkdir(parents=True)
    shutil.copy(SAMPLES / "chelsea.png", tmp_path / "holiday" / "day1" / "cat.png")
    (tmp_path / "holiday" / "broken.jpg").write_bytes(b"\xff\xd8\xff")
    monkeypatch.chdir(tmp_path)
    exec(compile(python_blocks()[1], "README.md", "exec"), {})
    assert (tmp_path / "holiday-sharp" / "day1" / "cat.png").is_file()
    assert "broken.jpg" in capsys.readouterr().out
