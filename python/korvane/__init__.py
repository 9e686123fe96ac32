"""korvane: sharpen photographs by moving pixels towards their edges.

Arrays are numpy arrays of uint8 or uint16, H x W (grey), H x W x 1,
H x W x 2 (grey and alpha), H x W x 3 (RGB) or H x W x 4 (RGBA), with any
strides; results are new arrays of the same dtype and channel layout.
Every call releases the GIL while it works, so threads run in parallel.

    import korvane
    sharp = korvane.sharpen(korvane.read("photo.jpg"), lambda_=20)
    korvane.write("photo-sharp.png", sharp)
    korvane.sharpen_file("photo.jpg", "photo-sharp.jpg")  # metadata kept

Bad arguments raise TypeError (not an array, wrong dtype) or ValueError
(wrong shape, empty image, a setting out of range), naming the argument.
korvane.dask spreads batches of files over a Dask cluster.
"""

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
