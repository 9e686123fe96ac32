"""korvane: sharpen photographs by moving pixels towards their edges.

Arrays are numpy arrays of uint8 or uint16, H x W (grey), H x W x 1,
H x W x 2 (grey and alpha), H x W x 3 (RGB) or H x W x 4 (RGBA), with any
strides; results are new arrays of the same dtype and channel layout.
Every call releases the GIL while it works, so threads run in parallel.

Bad arguments raise TypeError (not an array, wrong dtype) or ValueError
(wrong shape, empty image, a setting out of range), naming the argument.
"""

from ._korvane import available_threads, warp

__all__ = ["available_threads", "warp"]
