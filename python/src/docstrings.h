// Docstrings of the module's functions. Each starts with the signature in
// CPython's form for built-ins, so help() and inspect.signature show it.
#ifndef KORVANE_PYTHON_DOCSTRINGS_H
#define KORVANE_PYTHON_DOCSTRINGS_H

namespace korvane_python {

// The shared pieces are macros because adjacent string literals join at compile time, which
// constants of type const char* cannot do. Each ends in a newline so that the next entry starts on
// its own line. The shapes and the in-place rule restate what image_from_array and in_image_layout
// do; change them together.
#define KORVANE_IMAGE_ARG_DOC                                                      \
  "image:   uint8 or uint16 array, H x W (grey), H x W x 1, H x W x 2 (grey and\n" \
  "         alpha), H x W x 3 (RGB) or H x W x 4 (RGBA); any strides. Objects\n"   \
  "         offering an array (Pillow images, memoryviews) are taken as well.\n"   \
  "         A C-contiguous array of native byte order is read in place, not\n"    \
  "         copied, and cannot be resized during the call; one that another\n"    \
  "         thread writes to meanwhile gives old and new samples mixed.\n"

// The name is lambda_ because lambda is a Python keyword. The defaults are repeated in the py::arg
// values of each function using this text, and the radius range in radius_value; nothing ties them
// together, so edit all of them.
#define KORVANE_SETTINGS_DOC                                                      \
  "lambda_: edge strength factor, 0 to 1000 (default 10): larger pulls harder\n"  \
  "         towards edges.\n"                                                     \
  "mu:      weight holding each pixel at its own position, > 0 (default 0.01).\n" \
  "radius:  radius of the edge filter in pixels, 1 to 100 (default 2).\n"         \
  "nms:     thin edges by non-maximal suppression first (default False).\n"

// thread_count also sets an upper bound, kMaxThreads, and raises ValueError above it.
#define KORVANE_THREADS_DOC \
  "threads: worker threads, 0 (default) for every core the process may use.\n"

// TypeError and ValueError come mostly from the checks made before the work starts; MemoryError is
// how raise_status reports kNoMemory. It closes a docstring, so it ends in a single newline.
#define KORVANE_ERRORS_DOC                                                      \
  "Raises TypeError for something that is not an array or has another dtype,\n" \
  "ValueError for another shape, an empty image or a setting out of range,\n"   \
  "MemoryError when the work does not fit in memory, and KeyboardInterrupt\n"   \
  "when Ctrl-C stops a call on the main thread.\n"

// The signature is written by hand and must agree with the m.def call in names, order, defaults
// and the place of `*`, which stands for py::kw_only. CPython cuts it off at the ")\n--\n\n"
// marker; without that exact marker it would remain as prose. The limits 1048576 and 6 are
// literals here, while set_size and set_deblur check against constants. Result sides are
// truncated: 101 rows at scale 0.5 give int(50.5) = 50.
inline constexpr const char* kSharpenDoc =
    "sharpen(image, *, lambda_=10.0, mu=0.01, radius=2, nms=False, scale=1.0, size=None, "
    "amount=1.0, deblur=None, exact=False, threads=0)\n--\n\n"
    "Sharpen an image by moving its pixels towards its edges.\n\n" KORVANE_IMAGE_ARG_DOC
        KORVANE_SETTINGS_DOC
    "scale:   size of the result relative to the image, > 0 (default 1).\n"
    "size:    None (default), W or (W, H), each 1 to 1048576: the result fits\n"
    "         inside a W x H box, aspect ratio kept, smaller images enlarged,\n"
    "         in one pass sharpened for that size (excludes scale; deblur is\n"
    "         not applied then). sharpen_file judges the box on the image\n"
    "         turned upright by its EXIF orientation.\n"
    "amount:  factor on the displacement of every pixel (default 1, the plain\n"
    "         result; 0 leaves the image as it is, above 1 sharpens harder).\n"
    "deblur:  the restoration after the warp: None (default) or 'auto' (as much\n"
    "         as the image needs, measured on it), 'off' or False (none), or the\n"
    "         sigma in pixels (above 0, at most 6) of a Gaussian blur to undo;\n"
    "         as the tool's --deblur.\n"
    "exact:   True gives WarpManager's result byte for byte (bilinear warp,\n"
    "         truncated samples, no restoration; deblur is not used), as the\n"
    "         tool's --exact (default False).\n" KORVANE_THREADS_DOC
    "\n"
    "Returns a new array of the image's dtype and channel layout, of\n"
    "int(H * scale) x int(W * scale) pixels. The result is byte for byte what\n"
    "the korvane tool writes for the same pixels and settings, at any thread\n"
    "count. Grey is sharpened as RGB with three equal planes would be, 16-bit\n"
    "through the map of its 8-bit reduction, and alpha is resampled\n"
    "premultiplied. The GIL is released while it works.\n\n" KORVANE_ERRORS_DOC;

// There is no scale, size or deblur, because the map has one entry per input pixel and the wrapper
// fixes scale at 1. The index goes row first but the pair x first: a map that moves nothing holds
// (5, 2) at map[2, 5].
inline constexpr const char* kSharpeningMapDoc =
    "sharpening_map(image, *, lambda_=10.0, mu=0.01, radius=2, nms=False, amount=1.0, "
    "threads=0)\n--\n\n"
    "The position map sharpen() resamples the image through.\n\n" KORVANE_IMAGE_ARG_DOC
        KORVANE_SETTINGS_DOC
    "amount:  factor on the displacement of every pixel (default 1).\n" KORVANE_THREADS_DOC
    "\n"
    "Returns a float32 array H x W x 2: map[y, x] = (sx, sy), the source position\n"
    "pixel (x, y) of the result is taken from. warp(image, map, scale) then\n"
    "gives what sharpen(deblur='off') gives (exact=True: sharpen(exact=True)).\n\n" KORVANE_ERRORS_DOC;

// Spells out the radius line itself, as the shared settings text would also list lambda_, mu and
// nms, which edges() does not take. Radius stands before `*`, so it may be given by position.
inline constexpr const char* kEdgesDoc =
    "edges(image, radius=2, *, threads=0)\n--\n\n"
    "The edge strength of the image's luminance: the gradient magnitude after\n"
    "a Gaussian filter of the given radius, stretched to 0..255.\n\n" KORVANE_IMAGE_ARG_DOC
    "radius:  radius of the edge filter in pixels, 1 to 100 (default 2).\n" KORVANE_THREADS_DOC
    "\n"
    "Returns a new uint8 array H x W.\n\n" KORVANE_ERRORS_DOC;

// The map has the size of the image, not of the result: for an image 100 wide and 80 high at scale
// 2 it is still 80 x 100 x 2, and map_from_array refuses any other shape. Float arrays of other
// widths are accepted and converted to float32.
inline constexpr const char* kWarpDoc =
    "warp(image, map, scale=1.0, *, exact=False, threads=0)\n--\n\n"
    "Resample an image through a position map, as sharpen(deblur='off') does with\n"
    "the map it computes.\n\n" KORVANE_IMAGE_ARG_DOC
    "map:     float array H x W x 2 of the image's size: map[y, x] = (sx, sy), the\n"
    "         source position pixel (x, y) of the result is taken from (with a\n"
    "         cubic kernel clamped to the 2 x 2 samples around it, rounded; the\n"
    "         image's edge samples repeat beyond it).\n"
    "scale:   size of the result relative to the image (> 0); the map is sampled\n"
    "         bilinearly between its pixels.\n"
    "exact:   True resamples as WarpManager does: bilinear, truncated, zero\n"
    "         outside the image (default False).\n" KORVANE_THREADS_DOC
    "\n"
    "Returns a new array of the image's dtype and channel layout,\n"
    "int(H * scale) x int(W * scale). Alpha is resampled premultiplied.\n\n" KORVANE_ERRORS_DOC;

// Shared by read() and decode(), which both build their result in image_result. The limit 2**28 is
// the 268435456 of their signatures, as many pixels as a 16384 x 16384 image has. Ends in a blank
// line, since both add a paragraph on errors after it.
#define KORVANE_READ_RESULT_DOC                                                      \
  "Returns the pixels as the file holds them: uint8 or uint16, H x W for grey,\n"    \
  "H x W x 2 for grey with alpha, H x W x 3 or H x W x 4 for colour. With\n"         \
  "with_metadata=True, a tuple (array, Metadata) with the file's EXIF, XMP, IPTC,\n" \
  "ICC profile, orientation and resolution. Images over max_pixels (default\n"       \
  "2**28) are refused before their pixels are decoded. threads: of the JPEG\n"       \
  "decoder, which decodes a baseline file in bands; 0 (default) for every CPU\n"     \
  "the process may use. The pixels are the same at every count.\n\n"

// The name in the signature is the Python one; the C++ function behind it is read_file. A
// directory given as path raises IsADirectoryError, which the OSError named here covers.
inline constexpr const char* kReadDoc =
    "read(path, *, with_metadata=False, max_pixels=268435456, threads=0)\n--\n\n"
    "Read an image file in any format the library reads (told by its content,\n"
    "not its name).\n\n" KORVANE_READ_RESULT_DOC
    "Raises FileNotFoundError, OSError, ValueError for a file that is not an image,\n"
    "is damaged or is truncated (the message says which), MemoryError.\n";

// Takes bytes only: the wrapper's parameter is py::bytes, so a bytearray or memoryview is a
// TypeError. There is no path, so messages start with "decode" instead of a file name.
inline constexpr const char* kDecodeDoc =
    "decode(data, *, with_metadata=False, max_pixels=268435456, threads=0)\n--\n\n"
    "Decode an image file held in memory (bytes), as read() reads a "
    "file.\n\n" KORVANE_READ_RESULT_DOC
    "Raises ValueError for data that is not an image, is damaged or truncated.\n";

// The value -1 is passed on to the library unchanged, and write_options accepts it beside the
// stated ranges. No blank line at the end, so that write() can go on with its overwrite entry in
// the same list.
#define KORVANE_WRITE_OPTIONS_DOC                                                     \
  "quality:     JPEG and WebP quality 0 to 100; -1 (default) for the format's own.\n" \
  "compression: PNG/TIFF effort 0 to 9; -1 (default) for the format's own.\n"         \
  "lossless:    lossless WebP or JPEG XL (default False).\n"                          \
  "metadata:    a Metadata to write with the pixels (default none).\n"                \
  "threads:     threads of the JPEG encoder; 0 (default) for every CPU the\n"         \
  "             process may use. The bytes are the same at every count.\n"

// overwrite is True by default here but False in sharpen_file; the m.def defaults differ in the
// same way. FileExistsError comes from raise_write_error.
inline constexpr const char* kWriteDoc =
    "write(path, image, *, format='', quality=-1, compression=-1, lossless=False, "
    "metadata=None, overwrite=True, threads=0)\n--\n\n"
    "Write an image file.\n\n"
    "path:        where to write; the file appears complete or not at all (written\n"
    "             beside it and renamed into place); a symbolic link is followed,\n"
    "             and a FIFO or character device is written in place.\n"
    "image:       an array as sharpen() takes it.\n"
    "format:      a format name or extension (\"png\", \"JPEG image\"); by default\n"
    "             from the path's extension.\n" KORVANE_WRITE_OPTIONS_DOC
    "overwrite:   replace an existing file (default True); False raises\n"
    "             FileExistsError instead.\n\n"
    "A format that cannot hold the layout (alpha in JPEG, 16 bits in WebP)\n"
    "gets the nearest it holds. Raises TypeError/ValueError for bad arguments,\n"
    "FileExistsError, OSError when writing fails.\n";

// format has no default, since there is no path whose extension could supply one; an empty string
// is refused as well. For the same reason there is no overwrite.
inline constexpr const char* kEncodeDoc =
    "encode(image, format, *, quality=-1, compression=-1, lossless=False, "
    "metadata=None, threads=0)\n--\n\n"
    "The bytes of an image file in the given format, as write() would write them.\n\n"
    "format:      a format name or extension (\"png\", \"webp\").\n" KORVANE_WRITE_OPTIONS_DOC;

// The settings are described under sharpen() and write() and only referred to here, so a change to
// those texts holds for this function too. The fallback for format is made in two steps: the
// extension of dst if the library knows it, otherwise the format found by probing src.
inline constexpr const char* kSharpenFileDoc =
    "sharpen_file(src, dst, *, lambda_=10.0, mu=0.01, radius=2, nms=False, scale=1.0, "
    "size=None, amount=1.0, deblur=None, exact=False, threads=0, format='', quality=-1, "
    "compression=-1, lossless=False, "
    "strip=False, auto_orient=False, overwrite=False, max_pixels=268435456)\n--\n\n"
    "Read src, sharpen it and write dst, as `korvane sharpen src dst` does:\n"
    "channels, bit depth and metadata (EXIF, XMP, ICC profile, resolution) are\n"
    "kept where the output format holds them.\n\n"
    "Sharpening settings as for sharpen(); output settings as for write(), with\n"
    "format by default from dst's extension, otherwise src's format.\n"
    "strip:      write no metadata (default False).\n"
    "auto_orient: turn the pixels upright by the EXIF orientation, then set\n"
    "            the orientation to 1 (default False).\n"
    "overwrite:  replace an existing dst (default False, like the tool):\n"
    "            FileExistsError otherwise.\n"
    "max_pixels: larger inputs are refused with ValueError.\n\n"
    "With exact=True (at scale 1 and amount 1) neither image is whole in\n"
    "memory: a JPEG, PNG or TIFF src is read by rows (kept for the later\n"
    "stages in an unnamed temporary file in $TMPDIR, else /tmp) and the\n"
    "result is encoded as its rows are finished.\n\n"
    "dst is written atomically: on any failure nothing is left behind and an\n"
    "existing file is untouched. Raises as read() and write() do, with the\n"
    "failing path in the message.\n";

// The attributes named here are those bound on the Format class; "what its writer keeps" covers
// alpha, grey, depth16 and metadata.
inline constexpr const char* kFormatsDoc =
    "formats()\n--\n\n"
    "Every image format the library knows, as Format objects (name, mime,\n"
    "extensions, can_read, can_write and what its writer keeps).\n";

inline constexpr const char* kAvailableThreadsDoc =
    "available_threads()\n--\n\n"
    "Threads a call with threads=0 uses: the CPUs the process may run on.\n";

// A class docstring, so it opens with prose and has no signature marker. The fields listed are the
// ones the constructor takes by keyword; the read-only attribute warnings is not among them.
inline constexpr const char* kMetadataDoc =
    "What an image file holds beside its pixels: exif, xmp, iptc and icc as\n"
    "bytes (empty when absent), orientation (EXIF 1..8, 0 when none) and\n"
    "x_dpi, y_dpi (0 when unknown). read(path, with_metadata=True) gives one;\n"
    "write(..., metadata=m) writes one; Metadata(exif=b'...', orientation=6) makes\n"
    "one from its fields by keyword. False when it holds nothing.";

#undef KORVANE_IMAGE_ARG_DOC
#undef KORVANE_SETTINGS_DOC
#undef KORVANE_THREADS_DOC
#undef KORVANE_ERRORS_DOC
#undef KORVANE_READ_RESULT_DOC
#undef KORVANE_WRITE_OPTIONS_DOC

}  // namespace korvane_python

#endif
