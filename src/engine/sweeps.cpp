#include "engine/sweeps.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace korvane {
namespace detail {

namespace {

inline bool interior_line(uint32_t y, uint32_t h) { return y > 0 && y + 1 < h; }

// A skewed plane for w x h pixels.
void size_plane(Plane<float>& p, const AxisSystem& s) {
  p.resize(size_t(AxisSystem::groups(s.h)) * s.group_size());
}

}  // namespace

void build_system(Plane<float>&& edges, uint32_t w, uint32_t h, float mu, int axis,
                  ThreadPool& pool, AxisSystem& s) {
  s.w = w;
  s.h = h;
  size_plane(s.off, s);
  size_plane(s.diag, s);
  size_plane(s.b, s);
  const float* e = edges.data();
  const AxisSystem* layout = &s;
  float* off = s.off.data();
  float* diag = s.diag.data();
  float* b = s.b.data();
  const long double weight = static_cast<long double>(mu) * 4.0L;

  // Coefficients and right-hand sides, by bands of image lines. Each band
  // keeps the long double reciprocals of the line above, at and below the
  // one it works on, so every pixel's reciprocal is divided once per band
  // (and -(1/e) is exactly the negated reciprocal). A line's pixels lie
  // kGroupLines floats apart.
  pool.parallel_for(h, 16, [=](size_t y0, size_t y1) {
    std::vector<long double> window(3 * size_t(w));
    long double* const lines = window.data();
    auto line = [lines, w](size_t y) { return lines + (y % 3) * w; };
    auto fill = [line, e, w](size_t y) {
      long double* __restrict r = line(y);
      const float* __restrict source = e + size_t(w) * y;
      for (uint32_t x = 0; x < w; ++x) r[x] = 1.0L / source[x];
    };
    constexpr size_t step = kGroupLines;
    if (y0 > 0) fill(y0 - 1);
    fill(y0);
    for (size_t y = y0; y < y1; ++y) {
      if (y + 1 < h) fill(y + 1);
      const size_t at = layout->index(0, uint32_t(y));
      const long double* __restrict mid = line(y);
      const float* __restrict here = e + size_t(w) * y;
      float* __restrict o = off + at;
      float* __restrict d = diag + at;
      float* __restrict r = b + at;
      for (uint32_t x = 0; x < w; ++x) o[x * step] = float(-mid[x]);
      if (!interior_line(uint32_t(y), h) || w < 3) {
        for (uint32_t x = 0; x < w; ++x) {
          d[x * step] = 1.0f;
          r[x * step] = float(axis == 0 ? x : uint32_t(y));
        }
        continue;
      }
      d[0] = d[(w - 1) * step] = 1.0f;
      r[0] = float(axis == 0 ? 0u : uint32_t(y));
      r[(w - 1) * step] = float(axis == 0 ? w - 1 : uint32_t(y));
      const long double* __restrict up = line(y - 1);
      const long double* __restrict down = line(y + 1);
      const long double coordinate = uint32_t(y);
      for (uint32_t x = 1; x + 1 < w; ++x) {
        long double sum = weight * here[x];
        sum += mid[x + 1];
        sum += mid[x - 1];
        sum += down[x];
        sum += up[x];
        d[x * step] = float(sum);
        // The coordinate at the border, 4 mu e times it inside.
        r[x * step] = float(weight * here[x] * (axis == 0 ? (long double)x : coordinate));
      }
    }
  });
  // The starting values take the edge image's place.
  Plane<float>().swap(edges);
  size_plane(s.u, s);
  float* u = s.u.data();
  pool.parallel_for(h, 16, [=](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      float* __restrict start = u + layout->index(0, uint32_t(y));
      for (uint32_t x = 0; x < w; ++x) start[x * kGroupLines] = float(axis == 0 ? x : uint32_t(y));
    }
  });
}

std::vector<float> take_solution(AxisSystem& s, ThreadPool& pool, bool* finite) {
  Plane<float>().swap(s.off);
  Plane<float>().swap(s.diag);
  Plane<float>().swap(s.b);
  release_planes();  // the rows are not a plane
  std::vector<float> rows;
  resize_huge(rows, size_t(s.w) * s.h);
  const AxisSystem* layout = &s;
  const float* u = s.u.data();
  float* out = rows.data();
  const uint32_t w = s.w;
  std::atomic<bool> allFinite{true};
  pool.parallel_for(s.h, 16, [=, &allFinite](size_t y0, size_t y1) {
    bool ok = true;
    for (size_t y = y0; y < y1; ++y) {
      const float* __restrict from = u + layout->index(0, uint32_t(y));
      float* __restrict to = out + size_t(w) * y;
      for (uint32_t x = 0; x < w; ++x) {
        to[x] = from[x * kGroupLines];
        ok &= std::isfinite(to[x]);
      }
    }
    if (!ok) allFinite.store(false, std::memory_order_relaxed);
  });
  *finite = allFinite.load();
  Plane<float>().swap(s.u);
  release_planes();
  return rows;
}

}  // namespace detail
}  // namespace korvane
