// The compiled part of the korvane package: numpy arrays in and out of the
// library's fast path. Arguments are checked and copied with the GIL held;
// the work itself runs without it, so Python threads sharpen in parallel.
#include <korvane/engine/Sharpen.h>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <limits>

#include "convert.h"

namespace py = pybind11;
using namespace korvane_python;

namespace {

unsigned thread_count(long long threads) {
  if (threads < 0 || threads > 4096) {
    throw py::value_error("threads: " + std::to_string(threads) +
                          " is out of range; expected 0 (all cores) to 4096");
  }
  return unsigned(threads);
}

py::array warp(const py::handle& image, const py::handle& map, float scale, long long threads) {
  Layout layout;
  korvane::Image input = image_from_array(image, "image", &layout);
  korvane::SharpeningMap positions = map_from_array(map, input.width(), input.height());
  const unsigned n = thread_count(threads);
  korvane::Result<korvane::Image> result{korvane::Status()};
  {
    py::gil_scoped_release release;
    result = korvane::warp(input, positions, scale, n);
  }
  if (!result) raise_status(result.status(), "warp");
  return array_from_image(std::move(result).value(), layout);
}

}  // namespace

PYBIND11_MODULE(_korvane, m) {
  m.doc() = "Compiled core of korvane; use the korvane package.";
  // Each docstring starts with the Python signature in CPython's form for
  // built-ins ("name(args)\n--\n\n"), which help() and inspect.signature
  // read; pybind11's own would show the C++ argument types.
  py::options options;
  options.disable_function_signatures();

  m.def("warp", &warp, py::arg("image"), py::arg("map"), py::arg("scale") = 1.0f, py::kw_only(),
        py::arg("threads") = 0,
        R"doc(warp(image, map, scale=1.0, *, threads=0)
--

Resample an image through a position map, as sharpen() does with the map it
computes.

image:   uint8 or uint16 array, H x W (grey), H x W x 1, H x W x 2 (grey and
         alpha), H x W x 3 (RGB) or H x W x 4 (RGBA); any strides.
map:     float array H x W x 2 of the image's size: map[y, x] = (sx, sy), the
         source position pixel (x, y) of the result is taken from
         (bilinearly; outside the image gives zero).
scale:   size of the result relative to the image (> 0); the map is sampled
         bilinearly between its pixels.
threads: worker threads, 0 (default) for every core the process may use.

Returns a new array of the image's dtype and channel layout,
int(H * scale) x int(W * scale). Alpha is resampled premultiplied.
Raises TypeError for a wrong dtype or a non-array, ValueError for a wrong
shape, an empty image or a bad scale.)doc");

  m.def("available_threads", &korvane::available_threads,
        "available_threads()\n--\n\nThreads a call with threads=0 uses: the CPUs the process "
        "may run on.");
}
