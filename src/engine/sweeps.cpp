#include "engine/sweeps.h"

#include <algorithm>

namespace korvane {
namespace detail {

namespace {

inline bool interior_line(uint32_t y, uint32_t h) { return y > 0 && y + 1 < h; }

}  // namespace

void build_system(Plane<float>&& edges, uint32_t w, uint32_t h, float mu, int axis,
                  ThreadPool& pool, AxisSystem& s) {
  const size_t n = size_t(w) * h;
  s.off.resize(n);
  s.diag.resize(n);
  s.u.resize(n);
  const float* e = edges.data();
  float* off = s.off.data();
  float* diag = s.diag.data();
  float* u = s.u.data();
  const long double weight = static_cast<long double>(mu) * 4.0L;

  // Coefficients and starting values, by bands of image lines. Each band
  // keeps the long double reciprocals of the line above, at and below the
  // one it works on, so every pixel's reciprocal is divided once per band
  // (and -(1/e) is exactly the negated reciprocal).
  pool.parallel_for(h, 16, [&](size_t y0, size_t y1) {
    std::vector<long double> window(3 * size_t(w));
    auto line = [&](size_t y) { return window.data() + (y % 3) * w; };
    auto fill = [&](size_t y) {
      long double* r = line(y);
      const float* source = e + size_t(w) * y;
      for (uint32_t x = 0; x < w; ++x) r[x] = 1.0L / source[x];
    };
    if (y0 > 0) fill(y0 - 1);
    fill(y0);
    for (size_t y = y0; y < y1; ++y) {
      if (y + 1 < h) fill(y + 1);
      const size_t row = size_t(w) * y;
      const long double* mid = line(y);
      for (uint32_t x = 0; x < w; ++x) {
        off[row + x] = float(-mid[x]);
        u[row + x] = float(axis == 0 ? x : uint32_t(y));
        diag[row + x] = 1.0f;
      }
      if (!interior_line(uint32_t(y), h) || w < 3) continue;
      const long double* up = line(y - 1);
      const long double* down = line(y + 1);
      for (uint32_t x = 1; x + 1 < w; ++x) {
        long double d = weight * e[row + x];
        d += mid[x + 1];
        d += mid[x - 1];
        d += down[x];
        d += up[x];
        diag[row + x] = float(d);
      }
    }
  });
  // The right-hand side overwrites the edge image, which no line needs any
  // more.
  float* b = edges.data();
  pool.parallel_for(h, 8, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const size_t row = size_t(w) * y;
      for (uint32_t x = 0; x < w; ++x) {
        const long double coordinate = axis == 0 ? x : uint32_t(y);
        const bool border = x == 0 || x + 1 == w || !interior_line(uint32_t(y), h);
        b[row + x] = border ? float(coordinate) : float(weight * b[row + x] * coordinate);
      }
    }
  });
  s.b = std::move(edges);
}

}  // namespace detail
}  // namespace korvane
