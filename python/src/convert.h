// Conversions between numpy arrays and korvane::Image, and from a failed
// korvane::Status to the Python exception that fits it.
//
// Every function here runs with the GIL held. Arrays come in with any
// strides (views, negative steps, Fortran order); one whose samples are
// already laid out as an Image's is read in place, others are copied into
// a packed Image first. Results go out as arrays that own the Image they
// wrap, so nothing is copied on the way back.
#ifndef KORVANE_PYTHON_CONVERT_H
#define KORVANE_PYTHON_CONVERT_H

#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>
#include <korvane/io/Status.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

namespace korvane_python {

namespace py = pybind11;

// How an image array was laid out, so that a result keeps that layout: an
// H x W array is grey without a channel axis; H x W x C has one.
struct Layout {
  bool channelAxis = false;
};

// An image argument as the library reads it. Where the array is uint8 or
// native-order uint16 with its rows, pixels and channels packed (a
// C-contiguous array, or a view of whole rows of one), `image` is a view
// of its samples (Image::View) and `array` the reference that keeps them
// alive; otherwise (other strides, a byte-swapped dtype) `image` owns a
// packed copy.
//
// Lifetime: the argument is held for the whole call, also while the GIL is
// released. The array cannot be freed meanwhile (`array`), nor resized
// (`pins`: numpy refuses to resize an array that has weak references, even
// with refcheck=False, and the array that owns the samples is among them).
// The library only reads the samples; a writable array that another thread
// changes during the call gives a result of whatever mixture of old and
// new samples was read, which is the caller's business. Members go in
// reverse order, the view first; destroy the argument with the GIL held.
struct ImageArgument {
  py::object array;
  std::vector<py::weakref> pins;
  Layout layout;
  korvane::Image image;
};

// An array of uint8 or uint16, H x W or H x W x C with C in 1..4, as an
// Image. `what` names the argument in messages. TypeError for something
// that is not an array or has another dtype, ValueError for another shape,
// an empty image or one over the pixel limit.
// maxPixels: a larger array is a ValueError before anything is copied.
ImageArgument image_from_array(const py::handle& object, const char* what,
                               uint64_t maxPixels = UINT64_MAX);

// The Image as an array that owns it; H x W when it is grey (one channel)
// and the layout has no channel axis, H x W x C otherwise.
py::array array_from_image(korvane::Image&& image, const Layout& layout);

// A float array H x W x 2 (source x, source y of each pixel) as a map of an
// image of width x height. TypeError for another dtype, ValueError for
// another shape.
korvane::SharpeningMap map_from_array(const py::handle& object, uint32_t width, uint32_t height);
py::array array_from_map(korvane::SharpeningMap&& map);

// Raises the exception that fits the failure: ValueError for bad arguments
// and damaged or unknown data, FileNotFoundError, OSError, MemoryError,
// KeyboardInterrupt for a cancelled call. `context` (a file name or the
// function) is put before the reason.
[[noreturn]] void raise_status(const korvane::Status& status, const std::string& context);

// As raise_status for a file that could not be read or written, with
// IsADirectoryError for a directory.
[[noreturn]] void raise_file_status(const korvane::Status& status, const std::string& path);

// Raises the OSError subclass named `type` ("FileExistsError", ...) with
// errno `error`, `message` as its strerror and `path` as its filename.
[[noreturn]] void raise_os_error(const char* type, int error, const std::string& message,
                                 const std::string& path);

// A path argument: str, bytes or os.PathLike, as the bytes the OS sees.
std::string path_argument(const py::handle& object);

// The name of the object's type ("list", "float"), for messages.
std::string type_name(const py::handle& object);

}  // namespace korvane_python

#endif
