#include "engine/sweeps.h"

#include <algorithm>

namespace korvane {
namespace detail {

namespace {

inline bool interior_line(uint32_t y, uint32_t h) { return y > 0 && y + 1 < h; }

// One sweep over the interior of one system, in row order.
void sweep(AxisSystem& s, uint32_t w, uint32_t h) {
  const float* off = s.off.data();
  const float* diag = s.diag.data();
  const float* b = s.b.data();
  float* u = s.u.data();
  for (uint32_t y = 1; y + 1 < h; ++y) {
    const size_t row = size_t(w) * y;
    for (uint32_t x = 1; x + 1 < w; ++x) {
      const size_t k = row + x;
      long double sum = b[k];
      sum -= static_cast<long double>(off[k + 1]) * u[k + 1];
      sum -= static_cast<long double>(off[k - 1]) * u[k - 1];
      sum -= static_cast<long double>(off[k + w]) * u[k + w];
      sum -= static_cast<long double>(off[k - w]) * u[k - w];
      u[k] = float(sum / diag[k]);
    }
  }
}

}  // namespace

void build_system(std::vector<float>&& edges, uint32_t w, uint32_t h, float mu, int axis,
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

  // Coefficients and starting values, by image lines. The reciprocals of
  // the lines above, at and below are formed again for each line: a divide
  // per neighbour costs less than a shared line buffer's hand-offs.
  pool.parallel_for(h, 8, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      const size_t row = size_t(w) * y;
      for (uint32_t x = 0; x < w; ++x) {
        off[row + x] = float(-(1.0L / e[row + x]));
        u[row + x] = float(axis == 0 ? x : uint32_t(y));
        diag[row + x] = 1.0f;
      }
      if (!interior_line(uint32_t(y), h) || w < 3) continue;
      for (uint32_t x = 1; x + 1 < w; ++x) {
        const size_t k = row + x;
        long double d = weight * e[k];
        d += 1.0L / e[k + 1];
        d += 1.0L / e[k - 1];
        d += 1.0L / e[k + w];
        d += 1.0L / e[k - w];
        diag[k] = float(d);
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

bool solve(AxisSystem& x, AxisSystem& y, uint32_t w, uint32_t h, uint32_t sweeps, ThreadPool&,
           const std::function<bool(double)>& progress) {
  if (w < 3 || h < 3) return true;
  for (uint32_t s = 0; s < sweeps; ++s) {
    sweep(x, w, h);
    sweep(y, w, h);
    if (progress && !progress(double(s + 1) / sweeps)) return false;
  }
  return true;
}

}  // namespace detail
}  // namespace korvane
