// Internal: the direction test of non-maximal suppression, shared by the
// reference filter and the engine's edge stage so that both keep the same
// pixels.
#ifndef KORVANE_FILTERS_EDGE_DIRECTION_H
#define KORVANE_FILTERS_EDGE_DIRECTION_H

#include <cmath>

namespace korvane_internal {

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

}  // namespace korvane_internal

#endif
