import os
from typing import Literal, overload

import numpy as np
import numpy.typing as npt

ImageArray = npt.NDArray[np.uint8] | npt.NDArray[np.uint16]
PathLike = str | bytes | os.PathLike[str] | os.PathLike[bytes]

class Metadata:
    exif: bytes
    xmp: bytes
    iptc: bytes
    icc: bytes
    orientation: int
    x_dpi: float
    y_dpi: float
    @property
    def warnings(self) -> list[str]: ...
    def __init__(self, *, exif: bytes = ..., xmp: bytes = ..., iptc: bytes = ..., icc: bytes = ...,
                 orientation: int = ..., x_dpi: float = ..., y_dpi: float = ...) -> None: ...
    def __bool__(self) -> bool: ...

class Format:
    @property
    def name(self) -> str: ...
    @property
    def mime(self) -> str: ...
    @property
    def extensions(self) -> list[str]: ...
    @property
    def can_read(self) -> bool: ...
    @property
    def can_write(self) -> bool: ...
    @property
    def alpha(self) -> bool: ...
    @property
    def grey(self) -> bool: ...
    @property
    def depth16(self) -> bool: ...
    @property
    def metadata(self) -> bool: ...

def sharpen(
    image: npt.ArrayLike,
    *,
    lambda_: float = 10.0,
    mu: float = 0.01,
    radius: int = 2,
    nms: bool = False,
    scale: float = 1.0,
    size: None | int | tuple[int, int] = None,
    amount: float = 1.0,
    deblur: None | Literal["auto", "off"] | bool | float = None,
    exact: bool = False,
    threads: int = 0,
) -> ImageArray: ...
def sharpening_map(
    image: npt.ArrayLike,
    *,
    lambda_: float = 10.0,
    mu: float = 0.01,
    radius: int = 2,
    nms: bool = False,
    amount: float = 1.0,
    threads: int = 0,
) -> npt.NDArray[np.float32]: ...
def edges(image: npt.ArrayLike, radius: int = 2, *, threads: int = 0) -> npt.NDArray[np.uint8]: ...
def warp(
    image: npt.ArrayLike,
    map: npt.NDArray[np.floating],
    scale: float = 1.0,
    *,
    exact: bool = False,
    threads: int = 0,
) -> ImageArray: ...
@overload
def read(
    path: PathLike, *, with_metadata: Literal[False] = False, max_pixels: int = 268435456
) -> ImageArray: ...
@overload
def read(
    path: PathLike, *, with_metadata: Literal[True], max_pixels: int = 268435456
) -> tuple[ImageArray, Metadata]: ...
@overload
def decode(
    data: bytes, *, with_metadata: Literal[False] = False, max_pixels: int = 268435456
) -> ImageArray: ...
@overload
def decode(
    data: bytes, *, with_metadata: Literal[True], max_pixels: int = 268435456
) -> tuple[ImageArray, Metadata]: ...
def write(
    path: PathLike,
    image: npt.ArrayLike,
    *,
    format: str = "",
    quality: int = -1,
    compression: int = -1,
    lossless: bool = False,
    metadata: Metadata | None = None,
    overwrite: bool = True,
) -> None: ...
def encode(
    image: npt.ArrayLike,
    format: str,
    *,
    quality: int = -1,
    compression: int = -1,
    lossless: bool = False,
    metadata: Metadata | None = None,
) -> bytes: ...
def sharpen_file(
    src: PathLike,
    dst: PathLike,
    *,
    lambda_: float = 10.0,
    mu: float = 0.01,
    radius: int = 2,
    nms: bool = False,
    scale: float = 1.0,
    size: None | int | tuple[int, int] = None,
    amount: float = 1.0,
    deblur: None | Literal["auto", "off"] | bool | float = None,
    exact: bool = False,
    threads: int = 0,
    format: str = "",
    quality: int = -1,
    compression: int = -1,
    lossless: bool = False,
    strip: bool = False,
    auto_orient: bool = False,
    overwrite: bool = False,
    max_pixels: int = 268435456,
) -> None: ...
def formats() -> list[Format]: ...
def available_threads() -> int: ...
