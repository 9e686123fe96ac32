// Bilinear sampling of a field of 2-D vectors, shared by MapImage (vectors
// of doubles) and the engine's warp (vectors of floats widened to double),
// so that both give the same position for the same values. Internal.
#ifndef KORVANE_SRC_IMAGES_MAP_SAMPLE_H
#define KORVANE_SRC_IMAGES_MAP_SAMPLE_H

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace korvane_images {

// Lower grid index and fraction along one axis. A position outside
// [0, size) is clamped to the nearest edge first (NaN to 0), so the float
// to integer conversion is always defined and no read leaves the array.
inline void grid_cell(double position, uint32_t size, uint32_t* cell, double* fraction) {
  if (!(position >= 0.0)) position = 0.0;
  if (position >= double(size)) position = double(size - 1);
  double f = std::floor(position);
  *cell = uint32_t(f);
  *fraction = position - f;
}

// The field of width x height (both non-zero) sampled at (px, py): xs(i)
// and ys(i) give the two parts of vector i as doubles. The weights and the
// order of the sums are fixed: every caller gets the same bits.
template <class Xs, class Ys>
inline void sample_field(uint32_t width, uint32_t height, const Xs& xs, const Ys& ys, double px,
                         double py, double* outX, double* outY) {
  uint32_t x0, y0;
  double fx, fy;
  grid_cell(px, width, &x0, &fx);
  grid_cell(py, height, &y0, &fy);
  const uint32_t x1 = x0 + 1 < width ? x0 + 1 : width - 1;
  const uint32_t y1 = y0 + 1 < height ? y0 + 1 : height - 1;
  const size_t a = size_t(width) * y0 + x0, b = size_t(width) * y0 + x1;
  const size_t c = size_t(width) * y1 + x0, d = size_t(width) * y1 + x1;
  const double w0 = (1.0 - fx) * (1.0 - fy), w1 = fx * (1.0 - fy);
  const double w2 = (1.0 - fx) * fy, w3 = fx * fy;
  double rx = xs(a) * w0 + xs(b) * w1;
  double ry = ys(a) * w0 + ys(b) * w1;
  rx = rx + xs(c) * w2;
  ry = ry + ys(c) * w2;
  *outX = rx + xs(d) * w3;
  *outY = ry + ys(d) * w3;
}

}  // namespace korvane_images

#endif
