// Internal: the magnitude's threshold and the non-maximal suppression of
// one pixel, shared by the reference filters and the engine's edge stage so
// that both keep the same pixels.
#ifndef KORVANE_NUMERIC_EDGE_DIRECTION_H
#define KORVANE_NUMERIC_EDGE_DIRECTION_H

#include <cmath>
#include <cstddef>

namespace korvane_internal {

// The threshold the magnitude compares squared gradients with, from the
// largest gx and the largest gy: (a + b) / 512, formed in double and
// rounded to float.
inline float norm_threshold(float a, float b) { return float((double(a) + double(b)) / 512.0); }

// tan(pi / 8): the sector test compares |a| * T with |b| instead of taking
// an angle per pixel.
inline const double kTanPi8 = std::tan(0.39269908169872414);

// The step (dx, dy) from a pixel to one of its two neighbours across the
// edge (the other is the mirror step), from the pixel's derivatives a = gx
// and b = gy: horizontal, vertical or one of the two diagonals.
inline void across_edge(double a, double b, int& dx, int& dy) {
  if (std::fabs(a) * kTanPi8 > std::fabs(b)) {
    dx = 1, dy = 0;
  } else if (std::fabs(b) * kTanPi8 > std::fabs(a)) {
    dx = 0, dy = 1;
  } else if (a * b > 0.0) {
    dx = 1, dy = 1;
  } else {
    dx = -1, dy = 1;
  }
}

// Pixel (x, y) of the w x h magnitude plane mag after non-maximal
// suppression, a and b being its derivatives: its magnitude where that is
// at least the magnitude of both neighbours across the edge, else 0. NaN
// fails every comparison and is suppressed. A neighbour outside the plane
// (on the outer frame) is not compared: the frame pixel is judged by the
// neighbour it has.
inline float suppressed(const float* mag, size_t w, size_t h, size_t x, size_t y, double a,
                        double b) {
  const size_t i = w * y + x;
  const double m = mag[i];
  if (m == 0.0) return 0.0f;
  int dx, dy;
  across_edge(a, b, dx, dy);
  bool keep = m == m;
  if (x > 0 && y > 0 && x + 1 < w && y + 1 < h) {
    const ptrdiff_t d = ptrdiff_t(dy) * ptrdiff_t(w) + dx;
    keep = keep && m >= mag[i + d] && m >= mag[i - d];
  } else {
    for (int sign = -1; sign <= 1; sign += 2) {
      const ptrdiff_t nx = ptrdiff_t(x) + sign * dx, ny = ptrdiff_t(y) + sign * dy;
      if (nx < 0 || ny < 0 || nx >= ptrdiff_t(w) || ny >= ptrdiff_t(h)) continue;
      keep = keep && m >= mag[w * size_t(ny) + size_t(nx)];
    }
  }
  return keep ? float(m) : 0.0f;
}

}  // namespace korvane_internal

#endif
