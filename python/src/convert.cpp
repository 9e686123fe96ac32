/*
 * Turns Python arguments into what the library reads, and its results and failures back into
 * Python objects and exceptions. An incoming object first becomes a numpy array and is then
 * checked for dtype, shape and size. Samples that are already packed are viewed in place, with
 * references that keep them alive; others are copied into a packed Image. A result goes back by
 * handing its Image to a capsule that the new array holds as its base. The error functions build
 * on each other, from file status to general status to a named OSError, and leave by throwing.
 */
#include "convert.h"

#include <sys/stat.h>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

namespace korvane_python {

// Reads the bare `__name__` of the type, without its module: a numpy.float32 scalar gives
// "float32".
std::string type_name(const py::handle& object) {
  return py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

namespace {

// Being [[noreturn]], these two may stand as the last statement of a function that returns a
// value, as at the end of as_array.
[[noreturn]] void throw_type_error(const std::string& message) { throw py::type_error(message); }

[[noreturn]] void throw_value_error(const std::string& message) { throw py::value_error(message); }

// numpy.asarray for the objects that offer themselves as arrays (Pillow
// images, memoryviews, other array libraries); anything else is refused
// rather than guessed at (a list of lists would become int64 anyway).
py::array as_array(const py::handle& object, const char* what, const char* expected) {
  // Borrowing takes a new reference to the caller's own array, so a later view reads the caller's
  // memory and no copy is made here.
  if (py::isinstance<py::array>(object)) return py::reinterpret_borrow<py::array>(object);
  // A Pillow image in another colour model (palette, CMYK, YCbCr, ...) would
  // come out as plain uint8 channels and be taken for grey or RGBA.
  if (py::hasattr(object, "getbands") && py::hasattr(object, "mode")) {
    const std::string mode = py::str(object.attr("mode"));
    static const char* const kModes[] = {"L",     "LA",    "RGB", "RGBA", "I;16", "I;16L",
                                         "I;16B", "I;16N", "1",   "F",    "I"};
    bool known = false;
    for (const char* m : kModes) known = known || mode == m;
    if (!known) {
      throw py::value_error(std::string(what) + ": a Pillow image in mode " + mode +
                            " is not grey or RGB(A); convert it first (image.convert(\"RGB\"))");
    }
  }
  // Passing this test does not mean the samples are usable: a bytes object offers a buffer too,
  // but numpy makes a string dtype of it, which the dtype checks of the callers refuse.
  if (py::hasattr(object, "__array_interface__") || py::hasattr(object, "__array_struct__") ||
      py::hasattr(object, "__array__") || PyObject_CheckBuffer(object.ptr())) {
    return py::module_::import("numpy").attr("asarray")(object);
  }
  throw_type_error(std::string(what) + ": expected a numpy array of " + expected + ", got " +
                   type_name(object));
}

std::string dtype_name(const py::array& array) {
  return py::str(array.dtype()).cast<std::string>();
}

// Copies an array of any strides into packed rows. `pixel` is the size of
// one sample times the channels; rows whose samples are already packed go
// in one memcpy.
void copy_strided(const py::array& array, int channels, size_t sampleBytes, uint8_t* out) {
  // Strides are signed byte steps and data() points at the first logical sample, so `base + y *
  // sy` also walks an array flipped with a negative step.
  const ssize_t h = array.shape(0), w = array.shape(1);
  const ssize_t sy = array.strides(0), sx = array.strides(1);
  // A 2-D array has no third stride. The sample size stands in for it, so the packed test below
  // works for grey as well.
  const ssize_t sc = array.ndim() == 3 ? array.strides(2) : ssize_t(sampleBytes);
  const auto* base = static_cast<const uint8_t*>(array.data());
  const size_t rowBytes = size_t(w) * channels * sampleBytes;
  // Only the inside of a row has to be packed here; the step between rows may be anything. A crop
  // of an RGB uint8 array has sc = 1 and sx = 3 and still takes one memcpy per row.
  const bool packedRows = sc == ssize_t(sampleBytes) && sx == ssize_t(channels * sampleBytes);
  for (ssize_t y = 0; y < h; y++) {
    const uint8_t* row = base + y * sy;
    uint8_t* dst = out + size_t(y) * rowBytes;
    if (packedRows) {
      std::memcpy(dst, row, rowBytes);
      continue;
    }
    for (ssize_t x = 0; x < w; x++) {
      const uint8_t* px = row + x * sx;
      for (int c = 0; c < channels; c++, dst += sampleBytes)
        std::memcpy(dst, px + c * sc, sampleBytes);
    }
  }
}

// True when the array's samples are already laid out as an Image's: rows
// packed one after the other, pixels and their channels packed, aligned
// for their type (the caller has checked native byte order). Strides of a
// side of length 1 do not matter.
bool in_image_layout(const py::array& array, int channels, size_t sampleBytes) {
  const ssize_t h = array.shape(0), w = array.shape(1);
  const ssize_t sample = ssize_t(sampleBytes), pixel = channels * sample;
  // The view is given no row stride, so rows must follow each other without a gap. For 640 x 480
  // RGB uint8 the step must be 640 * 3 = 1920; a crop to 10 columns keeps 1920 where 30 is needed
  // and is copied.
  if (h > 1 && array.strides(0) != w * pixel) return false;
  if (w > 1 && array.strides(1) != pixel) return false;
  if (array.ndim() == 3 && channels > 1 && array.strides(2) != sample) return false;
  // An array over a raw buffer may start at an odd address; 16-bit samples there are copied
  // instead of being read through a misaligned pointer.
  return reinterpret_cast<uintptr_t>(array.data()) % sampleBytes == 0;
}

}  // namespace

ImageArgument image_from_array(const py::handle& object, const char* what, uint64_t maxPixels) {
  ImageArgument arg;
  Layout* layout = &arg.layout;
  py::array array = as_array(object, what, "uint8 or uint16");
  const py::dtype dtype = array.dtype();
  int bitDepth = 0;
  // The test goes by kind and item size, so bool (kind 'b') and int8 (kind 'i') are refused
  // although their samples are one byte wide.
  if (dtype.kind() == 'u' && dtype.itemsize() == 1) {
    bitDepth = 8;
  } else if (dtype.kind() == 'u' && dtype.itemsize() == 2) {
    bitDepth = 16;
    // A byte-swapped array (">u2" here) is brought to native order first.
    if (!dtype.equal(py::dtype::of<uint16_t>()))
      array = array.attr("astype")(py::dtype::of<uint16_t>());
  } else {
    // Stays empty for kinds such as bool or complex, where no single conversion can be suggested.
    std::string hint;
    if (dtype.kind() == 'i' || (dtype.kind() == 'u' && dtype.itemsize() > 2))
      hint = " (for samples of 0..65535, convert with .astype(numpy.uint16))";
    else if (dtype.kind() == 'f')
      hint = " (scale floats to 0..255 or 0..65535 and convert to an unsigned type)";
    throw_type_error(std::string(what) + ": dtype " + dtype_name(array) +
                     " is not supported; expected uint8 or uint16" + hint);
  }

  int channels = 1;
  if (array.ndim() == 2) {
    layout->channelAxis = false;
  } else if (array.ndim() == 3) {
    layout->channelAxis = true;
    // Channels are expected last. A 3 x H x W array is read as having W channels and is refused
    // here once W is above 4.
    if (array.shape(2) < 1 || array.shape(2) > 4) {
      throw_value_error(std::string(what) + ": " + std::to_string(array.shape(2)) +
                        " channels; expected 1 (grey), 2 (grey and alpha), 3 (RGB) or 4 (RGBA)");
    }
    channels = int(array.shape(2));
  } else {
    throw_value_error(std::string(what) + ": " + std::to_string(array.ndim()) +
                      " dimensions; expected H x W (grey) or H x W x C");
  }
  const ssize_t h = array.shape(0), w = array.shape(1);
  if (h == 0 || w == 0) {
    throw_value_error(std::string(what) + ": empty image (" + std::to_string(h) + " x " +
                      std::to_string(w) + ")");
  }
  // Both sides must fit 32 bits before they are multiplied: the product of two such values fits in
  // 64 bits, so the comparison with maxPixels cannot wrap. The casts to uint32_t further down rely
  // on this as well.
  if (uint64_t(h) > std::numeric_limits<uint32_t>::max() ||
      uint64_t(w) > std::numeric_limits<uint32_t>::max()) {
    throw_value_error(std::string(what) + ": " + std::to_string(h) + " x " + std::to_string(w) +
                      " is too large");
  }
  if (uint64_t(h) * uint64_t(w) > maxPixels) {
    throw_value_error(std::string(what) + ": " + std::to_string(h) + " x " + std::to_string(w) +
                      " is over the pixel limit of " + std::to_string(maxPixels));
  }

  const size_t sampleBytes = size_t(bitDepth / 8);
  // Either way the Image gets the same samples; what differs is who owns them. Only the in-place
  // branch fills `array` and `pins`, since a copy needs nothing from Python afterwards.
  if (in_image_layout(array, channels, sampleBytes)) {
    korvane::Result<korvane::Image> view =
        korvane::Image::View(array.data(), uint32_t(w), uint32_t(h), channels, bitDepth);
    if (!view) raise_status(view.status(), what);
    // While the weak references live, numpy refuses to resize the array
    // that owns the samples, even with refcheck=False; the strong one keeps
    // it from being freed.
    for (py::object a = array; py::isinstance<py::array>(a); a = a.attr("base"))
      arg.pins.emplace_back(a);
    // Moved only after the loop above, which starts from `array`. The move hands over the
    // reference; the numpy object and its samples stay where they are, so the view remains valid.
    arg.array = std::move(array);
    arg.image = std::move(view).value();
    return arg;
  }
  korvane::Result<korvane::Image> image =
      korvane::Image::Create(uint32_t(w), uint32_t(h), channels, bitDepth);
  if (!image) raise_status(image.status(), what);
  // The new Image has the same sample size and channel count, so the packed rows written by
  // copy_strided fill it exactly.
  copy_strided(array, channels, sampleBytes, image->data());
  arg.image = std::move(image).value();
  return arg;
}

py::array array_from_image(korvane::Image&& image, const Layout& layout) {
  // The Image goes to the heap because it has to outlive this call: the array points into its
  // samples until Python drops the last reference.
  auto owned = std::make_unique<korvane::Image>(std::move(image));
  korvane::Image* img = owned.get();
  const ssize_t sample = ssize_t(img->bytesPerSample());
  const ssize_t c = img->channels();
  std::vector<ssize_t> shape{ssize_t(img->height()), ssize_t(img->width())};
  std::vector<ssize_t> strides{ssize_t(img->rowBytes()), c * sample};
  // Several channels need the third axis in any case. With one channel the layout decides, so an H
  // x W x 1 input can come back as H x W x 1 and not as H x W.
  if (c != 1 || layout.channelAxis) {
    shape.push_back(c);
    strides.push_back(sample);
  }
  // The unique_ptr lets go only after the capsule exists. If making the capsule throws, the
  // unique_ptr still frees the Image; afterwards the capsule's destructor is the one that deletes
  // it.
  py::capsule owner(img, [](void* p) { delete static_cast<korvane::Image*>(p); });
  owned.release();
  py::dtype dtype = sample == 1 ? py::dtype::of<uint8_t>() : py::dtype::of<uint16_t>();
  // Passing `owner` as the base makes numpy refer to the samples instead of copying them, and ties
  // the Image's life to the array's.
  return py::array(dtype, shape, strides, img->data(), owner);
}

korvane::SharpeningMap map_from_array(const py::handle& object, uint32_t width, uint32_t height) {
  py::array array = as_array(object, "map", "float32");
  // Any float width passes, since the conversion below narrows or widens it; integers are refused.
  if (array.dtype().kind() != 'f') {
    throw_type_error("map: dtype " + dtype_name(array) + " is not supported; expected float32");
  }
  if (array.ndim() != 3 || array.shape(2) != 2) {
    std::string shape;
    for (ssize_t i = 0; i < array.ndim(); i++)
      shape += (i ? " x " : "") + std::to_string(array.shape(i));
    throw_value_error("map: shape " + shape + "; expected H x W x 2 (source x, source y)");
  }
  // numpy puts rows first, so shape(0) is compared with the height and shape(1) with the width.
  if (array.shape(0) != ssize_t(height) || array.shape(1) != ssize_t(width)) {
    throw_value_error("map: " + std::to_string(array.shape(0)) + " x " +
                      std::to_string(array.shape(1)) + " does not match the image's " +
                      std::to_string(height) + " x " + std::to_string(width));
  }
  // forcecast turns float16/float64 into float32 and any strides into packed ones.
  auto packed = py::array_t<float, py::array::c_style | py::array::forcecast>::ensure(array);
  if (!packed) throw py::error_already_set();
  korvane::SharpeningMap map;
  map.width = width;
  map.height = height;
  const size_t n = size_t(width) * height;
  map.x.resize(n);
  map.y.resize(n);
  const float* p = packed.data();
  // Splits interleaved pairs into two planes, with k = y * width + x. For width 4, pixel x = 1, y
  // = 2 has k = 9 and takes p[18] as x and p[19] as y.
  for (size_t k = 0; k < n; k++) {
    map.x[k] = p[2 * k];
    map.y[k] = p[2 * k + 1];
  }
  return map;
}

py::array array_from_map(korvane::SharpeningMap&& map) {
  // A newly made array_t is C-contiguous, so it can be filled through a plain pointer with the
  // same 2 * k indexing map_from_array reads.
  py::array_t<float> out({ssize_t(map.height), ssize_t(map.width), ssize_t(2)});
  float* p = out.mutable_data();
  const size_t n = size_t(map.width) * map.height;
  for (size_t k = 0; k < n; k++) {
    p[2 * k] = map.x[k];
    p[2 * k + 1] = map.y[k];
  }
  return std::move(out);
}

void raise_status(const korvane::Status& status, const std::string& context) {
  using korvane::ErrorCode;
  const std::string message = context + ": " + status.message();
  // Call this with a failure only: every case throws, and a status without a case of its own ends
  // as ValueError. No case needs a break for the same reason.
  switch (status.code()) {
    case ErrorCode::kNotFound:
      // The context goes in as the filename here, not in front of the message, because OSError
      // prints its filename itself.
      raise_os_error("FileNotFoundError", ENOENT, status.message(), context);
    case ErrorCode::kIO:
      PyErr_SetString(PyExc_OSError, message.c_str());
      throw py::error_already_set();
    case ErrorCode::kNoMemory:
      PyErr_SetString(PyExc_MemoryError, message.c_str());
      throw py::error_already_set();
    case ErrorCode::kCancelled:
      PyErr_SetString(PyExc_KeyboardInterrupt, message.c_str());
      throw py::error_already_set();
    default:
      throw_value_error(message);
  }
}

void raise_file_status(const korvane::Status& status, const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a directory counts as one. The check runs after the
  // failure and only chooses the exception.
  if (status.code() != korvane::ErrorCode::kNotFound && ::stat(path.c_str(), &st) == 0 &&
      S_ISDIR(st.st_mode)) {
    raise_os_error("IsADirectoryError", EISDIR, status.message(), path);
  }
  raise_status(status, path);
}

void raise_os_error(const char* type, int error, const std::string& message,
                    const std::string& path) {
  // Calling the type with (errno, strerror, filename) lets OSError fill in those attributes, so
  // Python code can read e.errno and e.filename.
  py::object exception = py::module_::import("builtins").attr(type)(error, message, py::str(path));
  PyErr_SetObject(exception.get_type().ptr(), exception.ptr());
  throw py::error_already_set();
}

std::string path_argument(const py::handle& object) {
  // Tested before os.fsencode, so that a wrong type gets a message worded like those of the other
  // arguments.
  if (!py::isinstance<py::str>(object) && !py::isinstance<py::bytes>(object) &&
      !py::hasattr(object, "__fspath__")) {
    throw_type_error("path: expected str, bytes or os.PathLike, got " + type_name(object));
  }
  // fsencode uses the file system encoding with its error handler, so names that Python decoded
  // with surrogate escapes return to their original bytes.
  py::bytes encoded = py::module_::import("os").attr("fsencode")(object);
  std::string path = encoded;
  if (path.empty()) throw_value_error("path: empty");
  // C file functions stop at the first null byte, so "a\0b" would open "a", a different file from
  // the one asked for.
  if (path.find('\0') != std::string::npos) throw_value_error("path: embedded null byte");
  return path;
}

}  // namespace korvane_python
