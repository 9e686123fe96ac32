#include "engine/sweeps.h"

#include <algorithm>
#include <vector>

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
  resize_huge(s.u, n);
  const float* e = edges.data();
  float* off = s.off.data();
  float* diag = s.diag.data();
  float* u = s.u.data();
  const long double weight = static_cast<long double>(mu) * 4.0L;

  // Coefficients and starting values, by bands of image lines. Each band
  // keeps the long double reciprocals of the line above, at and below the
  // one it works on, so every pixel's reciprocal is divided once per band
  // (and -(1/e) is exactly the negated reciprocal).
  pool.parallel_for(h, 16, [=](size_t y0, size_t y1) {
    std::vector<long double> window(3 * size_t(w));
    long double* const lines = window.data();
    auto line = [lines, w](size_t y) { return lines + (y % 3) * w; };
    auto fill = [line, e, w](size_t y) {
      long double* __restrict r = line(y);
      const float* __restrict source = e + size_t(w) * y;
      for (uint32_t x = 0; x < w; ++x) r[x] = 1.0L / source[x];
    };
    if (y0 > 0) fill(y0 - 1);
    fill(y0);
    for (size_t y = y0; y < y1; ++y) {
      if (y + 1 < h) fill(y + 1);
      const size_t row = size_t(w) * y;
      const long double* __restrict mid = line(y);
      float* __restrict o = off + row;
      float* __restrict start = u + row;
      float* __restrict d = diag + row;
      for (uint32_t x = 0; x < w; ++x) o[x] = float(-mid[x]);
      if (axis == 0) {
        for (uint32_t x = 0; x < w; ++x) start[x] = float(x);
      } else {
        std::fill(start, start + w, float(uint32_t(y)));
      }
      d[0] = d[w - 1] = 1.0f;
      if (!interior_line(uint32_t(y), h) || w < 3) {
        std::fill(d, d + w, 1.0f);
        continue;
      }
      const long double* __restrict up = line(y - 1);
      const long double* __restrict down = line(y + 1);
      const float* __restrict here = e + row;
      for (uint32_t x = 1; x + 1 < w; ++x) {
        long double sum = weight * here[x];
        sum += mid[x + 1];
        sum += mid[x - 1];
        sum += down[x];
        sum += up[x];
        d[x] = float(sum);
      }
    }
  });
  // The right-hand side overwrites the edge image, which no line needs any
  // more: the coordinate at the border, 4 mu e times it inside.
  float* b = edges.data();
  pool.parallel_for(h, 8, [=](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      float* __restrict r = b + size_t(w) * y;
      if (!interior_line(uint32_t(y), h) || w < 3) {
        for (uint32_t x = 0; x < w; ++x) r[x] = float(axis == 0 ? x : uint32_t(y));
        continue;
      }
      r[0] = float(axis == 0 ? 0u : uint32_t(y));
      r[w - 1] = float(axis == 0 ? w - 1 : uint32_t(y));
      if (axis == 0) {
        for (uint32_t x = 1; x + 1 < w; ++x) r[x] = float(weight * r[x] * (long double)x);
      } else {
        const long double coordinate = uint32_t(y);
        for (uint32_t x = 1; x + 1 < w; ++x) r[x] = float(weight * r[x] * coordinate);
      }
    }
  });
  s.b = std::move(edges);
}

}  // namespace detail
}  // namespace korvane
