"""korvane: sharpen photographs by moving pixels towards their edges.

Arrays are numpy arrays of uint8 or uint16, H x W (grey), H x W x 1,
H x W x 2 (grey and alpha), H x W x 3 (RGB) or H x W x 4 (RGBA), with any
strides; results are new arrays of the same dtype and channel layout.
Every call releases the GIL while it works, so threads run in parallel.

    import korvane
    sharp = korvane.sharpen(korvane.read("photo.jpg"), lambda_=20)
    korvane.write("photo-sharp.png", sharp)
    korvane.sharpen_file("photo.jpg", "photo-sharp.jpg")  # metadata kept

Bad arguments raise TypeError (not an array, wrong dtype, a mistyped
keyword: one line naming it and the nearest valid one) or ValueError
(wrong shape, empty image, a setting out of range), naming the argument.
korvane.dask spreads batches of files over a Dask cluster.
"""

import difflib as _difflib
import functools as _functools
import inspect as _inspect

from . import _korvane

# Imported by name for type checkers, which read their types from the
# stubs; the functions are replaced by their wrapped forms below.
from ._korvane import (
    Format,
    Metadata,
    available_threads,
    decode,
    edges,
    encode,
    formats,
    read,
    sharpen,
    sharpen_file,
    sharpening_map,
    warp,
    write,
)

__all__ = [
    "Format",
    "Metadata",
    "available_threads",
    "decode",
    "edges",
    "encode",
    "formats",
    "read",
    "sharpen",
    "sharpen_file",
    "sharpening_map",
    "warp",
    "write",
]


def _shown(value):
    """A value as an error message shows it: an array by its shape, never
    its contents."""
    shape, dtype = getattr(value, "shape", None), getattr(value, "dtype", None)
    if shape is not None and dtype is not None:
        return f"an array of shape {tuple(shape)} and dtype {dtype}"
    text = repr(value)
    return text if len(text) <= 40 else text[:37] + "..."


def _fits(value, default):
    """Whether a value can stand where the default stands (None: anything)."""
    if default is None or default is _inspect.Parameter.empty:
        return True
    # As the compiled module converts them: a flag takes anything with a
    # truth value of its own (numbers, numpy's bool), a whole number
    # anything with __index__, a number anything with __float__.
    if isinstance(default, bool):
        return value is None or hasattr(type(value), "__bool__")
    if isinstance(default, int):
        return hasattr(type(value), "__index__")
    if isinstance(default, float):
        return hasattr(type(value), "__float__") or hasattr(type(value), "__index__")
    if isinstance(default, str):
        return isinstance(value, (str, bytes))
    return True


def _mismatch(name, signature, args, kwargs):
    """One line saying why a call matches no form of the function: the
    unknown keyword (and the nearest valid one), the missing argument, or
    the argument of the wrong type."""
    params = signature.parameters
    for key in kwargs:
        if key not in params or params[key].kind == _inspect.Parameter.POSITIONAL_ONLY:
            near = _difflib.get_close_matches(key, list(params), n=1)
            return f"{name}() got an unexpected keyword argument '{key}'" + (
                f"; did you mean '{near[0]}'?" if near else "")
    try:
        bound = signature.bind(*args, **kwargs)
    except TypeError as e:
        return f"{name}(): {e}"
    for key, value in bound.arguments.items():
        default = params[key].default
        if not _fits(value, default):
            return (f"{name}(): {key}={_shown(value)}; expected "
                    f"{'a number' if isinstance(default, float) else type(default).__name__}")
    shown = ", ".join([_shown(a) for a in args] + [f"{k}={_shown(v)}" for k, v in kwargs.items()])
    return f"{name}({shown}): the arguments do not match {name}{signature}"


def _one_line_errors(function):
    """The compiled function, with its TypeError for a call that matches no
    form of it (which would print every argument, arrays whole) turned
    into one line naming the argument at fault."""
    signature = _inspect.signature(function)

    @_functools.wraps(function)
    def call(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except TypeError as e:
            if "incompatible function arguments" not in str(e):
                raise
            raise TypeError(_mismatch(function.__name__, signature, args, kwargs)) from None

    # Pickled by reference, as korvane.NAME.
    call.__module__, call.__qualname__ = __name__, function.__name__
    return call


for _name in __all__:
    if _name not in ("Format", "Metadata"):
        globals()[_name] = _one_line_errors(getattr(_korvane, _name))
del _name
