#include "engine/systems.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

#include "engine/proved_float.h"

namespace korvane {
namespace detail {

namespace {

inline bool interior_line(uint32_t y, uint32_t h) { return y > 0 && y + 1 < h; }

// What a band of lines writes, and from what.
struct Coefficients {
  const float* e;  // the edge image's lines from `first` on
  uint32_t first;
  uint32_t w, h;
  int axis;
  long double weight;  // 4 mu
  const AxisSystem* layout;
  float* off;
  float* diag;
  float* b;

  const float* row(size_t y) const { return e + size_t(w) * (y - first); }
};

// The row of interior pixel x of line y, term for term, from the long
// double reciprocals of its weight and of its neighbours' on the right,
// left, below and above.
inline void exact_values(const Coefficients& c, uint32_t x, uint32_t y, long double centre,
                         long double right, long double left, long double down, long double up) {
  const float e = c.row(y)[x];
  const size_t at = c.layout->index(x, y);
  long double sum = c.weight * e;
  sum += right;
  sum += left;
  sum += down;
  sum += up;
  c.diag[at] = float(sum);
  // The coordinate at the border, 4 mu e times it inside.
  c.b[at] = float(c.weight * e * (long double)(c.axis == 0 ? x : y));
  c.off[at] = float(-centre);
}

// The same, with the reciprocals divided here.
void exact_pixel(const Coefficients& c, uint32_t x, uint32_t y) {
  const float* e = c.row(y) + x;
  const size_t w = c.w;
  exact_values(c, x, y, 1.0L / e[0], 1.0L / e[1], 1.0L / e[-1], 1.0L / e[w],
               1.0L / e[-ptrdiff_t(w)]);
}

// Line y's border pixels, or all of it when it is a border line.
void border_pixels(const Coefficients& c, uint32_t y) {
  const float* here = c.row(y);
  const bool line = !interior_line(y, c.h) || c.w < 3;
  for (uint32_t x = 0; x < c.w; x = line || x + 1 == c.w ? x + 1 : c.w - 1) {
    const size_t at = c.layout->index(x, y);
    c.off[at] = float(-(1.0L / here[x]));
    c.diag[at] = 1.0f;
    c.b[at] = float(c.axis == 0 ? x : y);
  }
}

// Lines [y0, y1), the rows of the plain assembly one by one. Each band
// keeps the long double reciprocals of the line above, at and below the
// one it works on, so every pixel's reciprocal is divided once per band
// (and -(1/e) is exactly the negated reciprocal).
void exact_band(const Coefficients& c, size_t y0, size_t y1) {
  const uint32_t w = c.w, h = c.h;
  std::vector<long double> window(3 * size_t(w));
  long double* const lines = window.data();
  auto line = [lines, w](size_t y) { return lines + (y % 3) * w; };
  auto fill = [line, &c, w](size_t y) {
    long double* __restrict r = line(y);
    const float* __restrict source = c.row(y);
    for (uint32_t x = 0; x < w; ++x) r[x] = 1.0L / source[x];
  };
  if (y0 > 0) fill(y0 - 1);
  fill(y0);
  for (size_t y = y0; y < y1; ++y) {
    if (y + 1 < h) fill(y + 1);
    border_pixels(c, uint32_t(y));
    if (!interior_line(uint32_t(y), h) || w < 3) continue;
    const long double* mid = line(y);
    const long double* up = line(y - 1);
    const long double* down = line(y + 1);
    for (uint32_t x = 1; x + 1 < w; ++x)
      exact_values(c, x, uint32_t(y), mid[x], mid[x + 1], mid[x - 1], down[x], up[x]);
  }
}

#if defined(__x86_64__)
// The same lines in AVX2 doubles, four pixels at a time, each value
// proved to be exact_pixel's float or computed by it. With every edge
// weight above zero all terms are positive: the reciprocals in double are
// within 2^-53 of their size of the exact ones, and the sums and products
// within 5 * 2^-53 of theirs (the long double ones within 5 * 2^-64), which
// round_proved covers. A line next to a weight that is not above zero and
// finite is computed by exact_band.
KORVANE_AVX2_BEGIN

// Reciprocals of line y in double; false when a weight is not above zero
// and finite.
bool fill_avx2(const Coefficients& c, size_t y, double* r) {
  const float* source = c.row(y);
  const __m256d one = _mm256_set1_pd(1.0), zero = _mm256_setzero_pd();
  const __m256d top = _mm256_set1_pd(3.4028234663852886e38);
  __m256d ok = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
  uint32_t x = 0;
  for (; x + 4 <= c.w; x += 4) {
    const __m256d e = _mm256_cvtps_pd(_mm_loadu_ps(source + x));
    ok = _mm256_and_pd(
        ok, _mm256_and_pd(_mm256_cmp_pd(e, zero, _CMP_GT_OQ), _mm256_cmp_pd(e, top, _CMP_LE_OQ)));
    _mm256_storeu_pd(r + x, _mm256_div_pd(one, e));
  }
  bool good = _mm256_movemask_pd(ok) == 0xf;
  for (; x < c.w; ++x) {
    good = good && source[x] > 0.0f && source[x] <= 3.4028234663852886e38f;
    r[x] = 1.0 / double(source[x]);
  }
  return good;
}

void band_avx2(const Coefficients& c, size_t y0, size_t y1, double* lines) {
  const uint32_t w = c.w, h = c.h;
  bool good[3] = {true, true, true};
  auto line = [lines, w](size_t y) { return lines + (y % 3) * w; };
  const __m256d weight = _mm256_set1_pd(double(c.weight));
  if (y0 > 0) good[(y0 - 1) % 3] = fill_avx2(c, y0 - 1, line(y0 - 1));
  good[y0 % 3] = fill_avx2(c, y0, line(y0));
  for (size_t y = y0; y < y1; ++y) {
    if (y + 1 < h) good[(y + 1) % 3] = fill_avx2(c, y + 1, line(y + 1));
    border_pixels(c, uint32_t(y));
    if (!interior_line(uint32_t(y), h) || w < 3) continue;
    if (!good[0] || !good[1] || !good[2]) {
      for (uint32_t x = 1; x + 1 < w; ++x) exact_pixel(c, x, uint32_t(y));
      continue;
    }
    const size_t at = c.layout->index(0, uint32_t(y));
    const double* mid = line(y);
    const double* up = line(y - 1);
    const double* down = line(y + 1);
    const float* here = c.row(y);
    float* o = c.off + at;
    float* d = c.diag + at;
    float* r = c.b + at;
    const __m256d lanes = _mm256_setr_pd(0, 1, 2, 3);
    uint32_t x = 1;
    for (; x + 4 < w; x += 4) {
      const __m256d we = _mm256_mul_pd(weight, _mm256_cvtps_pd(_mm_loadu_ps(here + x)));
      __m256d sum = _mm256_add_pd(we, _mm256_loadu_pd(mid + x + 1));
      sum = _mm256_add_pd(sum, _mm256_loadu_pd(mid + x - 1));
      sum = _mm256_add_pd(sum, _mm256_loadu_pd(down + x));
      sum = _mm256_add_pd(sum, _mm256_loadu_pd(up + x));
      const __m256d coordinate =
          c.axis == 0 ? _mm256_add_pd(_mm256_set1_pd(double(x)), lanes) : _mm256_set1_pd(double(y));
      __m128 fd, fb, fo;
      const __m128i ok = _mm_and_si128(
          _mm_and_si128(round_proved(sum, &fd), round_proved(_mm256_mul_pd(we, coordinate), &fb)),
          round_proved(_mm256_sub_pd(_mm256_setzero_pd(), _mm256_loadu_pd(mid + x)), &fo));
      alignas(16) float vd[4], vb[4], vo[4];
      _mm_store_ps(vd, fd);
      _mm_store_ps(vb, fb);
      _mm_store_ps(vo, fo);
      const int mask = _mm_movemask_ps(_mm_castsi128_ps(ok));
      for (uint32_t k = 0; k < 4; ++k) {
        const size_t i = size_t(x + k) * kGroupLines;
        if (mask >> k & 1) {
          d[i] = vd[k];
          r[i] = vb[k];
          o[i] = vo[k];
        } else {
          exact_pixel(c, x + k, uint32_t(y));
        }
      }
    }
    for (; x + 1 < w; ++x) exact_pixel(c, x, uint32_t(y));
  }
}

KORVANE_AVX2_END
#endif

}  // namespace

namespace {

// The coefficients have an AVX2 build only.
bool use_vector(Simd simd) { return simd_up_to(simd) != Simd::kNone; }

// Lines [y0, y1) of c, then their starting values (the coordinates).
void build_band(const Coefficients& c, AxisSystem& s, size_t y0, size_t y1, bool vector) {
#if defined(__x86_64__)
  if (vector) {
    std::vector<double> window(3 * size_t(c.w));
    band_avx2(c, y0, y1, window.data());
  } else {
    exact_band(c, y0, y1);
  }
#else
  (void)vector;
  exact_band(c, y0, y1);
#endif
  float* u = s.u.data();
  for (size_t y = y0; y < y1; ++y) {
    float* __restrict start = u + s.index(0, uint32_t(y));
    for (uint32_t x = 0; x < c.w; ++x)
      start[x * kGroupLines] = float(c.axis == 0 ? x : uint32_t(y));
  }
}

}  // namespace

void build_system(Plane<float>&& edges, uint32_t w, uint32_t h, float mu, int axis,
                  ThreadPool& pool, AxisSystem& s, Simd simd) {
  s.allocate(w, h);
  const Coefficients c{
      edges.data(),  0,         w, h, axis, static_cast<long double>(mu) * 4.0L, &s, s.off.data(),
      s.diag.data(), s.b.data()};
  const bool vector = use_vector(simd);
  // By bands of image lines; a line's pixels lie kGroupLines floats apart.
  pool.parallel_for(h, 16, [&](size_t y0, size_t y1) { build_band(c, s, y0, y1, vector); });
  Plane<float>().swap(edges);
}

void build_lines(const float* edges, uint32_t first, uint32_t y0, uint32_t y1, float mu, int axis,
                 AxisSystem& s, Simd simd) {
  if (y0 >= y1) return;
  const Coefficients c{
      edges, first,        s.w,           s.h,       axis, static_cast<long double>(mu) * 4.0L,
      &s,    s.off.data(), s.diag.data(), s.b.data()};
  build_band(c, s, y0, y1, use_vector(simd));
}

namespace {

// The solution in row order into out (w * h floats); whether every value
// is finite.
bool copy_solution(const AxisSystem& s, ThreadPool& pool, float* out) {
  const AxisSystem* layout = &s;
  const float* u = s.u.data();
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
  return allFinite.load();
}

}  // namespace

std::vector<float> take_solution(AxisSystem& s, ThreadPool& pool, bool* finite) {
  Plane<float>().swap(s.off);
  Plane<float>().swap(s.diag);
  Plane<float>().swap(s.b);
  release_planes();  // the rows are not a plane
  std::vector<float> rows;
  resize_huge(rows, size_t(s.w) * s.h);
  *finite = copy_solution(s, pool, rows.data());
  Plane<float>().swap(s.u);
  release_planes();
  return rows;
}

}  // namespace detail
}  // namespace korvane
