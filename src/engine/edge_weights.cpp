// The edge stage on flat float planes, shared out by rows: the separable
// derivative filters, the thresholded magnitude, the optional suppression,
// the edge components and their normalisation. Each value is computed with
// the operations, in the order and at the precision of the library's
// filter, gradient and edge-data functions, so the planes are those
// functions' images bit for bit; only the memory and the threads differ.
#include "engine/edge_weights.h"

#include <korvane/filters/FloatKernel.h>
#include <korvane/filters/gradient.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <type_traits>

#include "filters/edge_direction.h"

namespace korvane {
namespace detail {

namespace {

constexpr size_t kRowGrain = 4;

struct Kernel {
  std::vector<float> v;  // v[t] for t = 0 .. half
  bool symmetric;
};

Kernel make_kernel(double (*fn)(double), uint32_t radius, bool symmetric) {
  FloatKernel k(fn, int32_t(radius), true);
  Kernel out;
  out.symmetric = symmetric;
  if (!k.IsValid()) return out;
  out.v.assign(k.values + radius, k.values + radius + radius + 1);
  return out;
}

// One pixel of a kernel pass; p points at the centre, s is the step of one
// offset. The running sum is a float, each term formed in long double.
// Half is the kernel's half-width when known when compiling (the common
// radii, so the terms unroll), 0 when it is `half`.
template <bool Symmetric, int Half>
inline float apply(const float* v, ptrdiff_t half, const float* p, ptrdiff_t s) {
  const ptrdiff_t n = Half > 0 ? Half : half;
  float o;
  if (Symmetric) {
    o = float(static_cast<long double>(*p) * v[0]);
    for (ptrdiff_t t = 1; t <= n; ++t)
      o = float(o + (static_cast<long double>(p[t * s]) + p[-t * s]) * v[t]);
  } else {
    o = 0.0f;
    for (ptrdiff_t t = 1; t <= n; ++t)
      o = float(o + (static_cast<long double>(p[t * s]) - p[-t * s]) * v[t]);
  }
  return o;
}

// Calls body(half, symmetric) with both as compile-time constants (half 0:
// any other half-width).
template <typename Body>
void with_kernel(const Kernel& k, Body body) {
  auto pick = [&](auto symmetric) {
    switch (k.v.size() - 1) {
      case 1:
        return body(std::integral_constant<int, 1>(), symmetric);
      case 2:
        return body(std::integral_constant<int, 2>(), symmetric);
      case 3:
        return body(std::integral_constant<int, 3>(), symmetric);
      case 4:
        return body(std::integral_constant<int, 4>(), symmetric);
      default:
        return body(std::integral_constant<int, 0>(), symmetric);
    }
  };
  if (k.symmetric)
    pick(std::true_type());
  else
    pick(std::false_type());
}

// Calls row(H, S, y) for every row y < h, shared out by rows, with k's
// specialisation picked once (see with_kernel).
template <typename Row>
void each_row(const Kernel& k, uint32_t h, ThreadPool& pool, Row row) {
  with_kernel(k, [&](auto H, auto S) {
    pool.parallel_for(h, kRowGrain, [&](size_t y0, size_t y1) {
      for (size_t y = y0; y < y1; ++y) row(H, S, y);
    });
  });
}

// out = horizontal k of in: pixels closer than half to the left or right
// end are 0.
void horizontal(const Kernel& k, const float* in, float* out, uint32_t w, uint32_t h,
                ThreadPool& pool) {
  const size_t half = k.v.size() - 1;
  const float* v = k.v.data();
  each_row(k, h, pool, [&](auto H, auto S, size_t y) {
    const float* row = in + size_t(w) * y;
    float* o = out + size_t(w) * y;
    if (w <= 2 * half) {
      std::fill(o, o + w, 0.0f);
      return;
    }
    std::fill(o, o + half, 0.0f);
    for (size_t x = half; x + half < w; ++x)
      o[x] = apply<decltype(S)::value, decltype(H)::value>(v, ptrdiff_t(half), row + x, 1);
    std::fill(o + w - half, o + w, 0.0f);
  });
}

// out = vertical k of in: rows closer than half to the top or bottom are 0.
void vertical(const Kernel& k, const float* in, float* out, uint32_t w, uint32_t h,
              ThreadPool& pool) {
  const size_t half = k.v.size() - 1;
  const float* v = k.v.data();
  each_row(k, h, pool, [&](auto H, auto S, size_t y) {
    float* o = out + size_t(w) * y;
    if (y < half || y + half >= h) {
      std::fill(o, o + w, 0.0f);
      return;
    }
    const float* p = in + size_t(w) * y;
    for (size_t x = 0; x < w; ++x)
      o[x] = apply<decltype(S)::value, decltype(H)::value>(v, ptrdiff_t(half), p + x,
                                                           ptrdiff_t(w));
  });
}

// gx and gy of the luminance, which is released. False when the kernels
// cannot be built.
bool derivatives(Plane<float>&& lum, uint32_t w, uint32_t h, uint32_t radius, ThreadPool& pool,
                 Plane<float>& gx, Plane<float>& gy) {
  const size_t n = size_t(w) * h;
  if (radius > uint32_t(INT32_MAX) || 2 * int64_t(radius) + 1 > kMaxKernelSize) return false;
  gx.resize(n);
  gy.resize(n);
  // Kernels longer than the image leave every derivative at 0.
  if (uint64_t(2) * radius >= w || uint64_t(2) * radius >= h) {
    std::fill(gx.begin(), gx.end(), 0.0f);
    std::fill(gy.begin(), gy.end(), 0.0f);
    Plane<float>().swap(lum);
    return true;
  }
  const Kernel d = make_kernel(Dgaussian, radius, false);
  const Kernel g = make_kernel(gaussian, radius, true);
  if (d.v.empty() || g.v.empty()) return false;
  Plane<float> tmp(n);
  horizontal(d, lum.data(), tmp.data(), w, h, pool);
  vertical(g, tmp.data(), gx.data(), w, h, pool);
  horizontal(g, lum.data(), tmp.data(), w, h, pool);
  Plane<float>().swap(lum);
  vertical(d, tmp.data(), gy.data(), w, h, pool);
  return true;
}

// Largest value (signs included) of a plane, as fmax() finds it.
float largest(const Plane<float>& a, ThreadPool& pool) {
  std::mutex lock;
  bool any = false;
  float best = 0.0f;
  pool.parallel_for(a.size(), 1 << 16, [&](size_t begin, size_t end) {
    float m = a[begin];
    for (size_t i = begin + 1; i < end; ++i)
      if (m < a[i]) m = a[i];
    std::lock_guard<std::mutex> guard(lock);
    if (!any || best < m) best = m;
    any = true;
  });
  return best;
}

// The thresholded magnitude of norm().
void magnitude(const Plane<float>& gx, const Plane<float>& gy, ThreadPool& pool, Plane<float>& g) {
  const double t = default_norm_threshold(largest(gx, pool), largest(gy, pool));
  g.resize(gx.size());
  pool.parallel_for(g.size(), 1 << 15, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      const double s = double(gx[i]) * gx[i] + double(gy[i]) * gy[i];
      g[i] = s > t ? float(std::sqrt(s)) : 0.0f;
    }
  });
}

// non_maximal_suppression() of the magnitude.
void suppress(const Plane<float>& gx, const Plane<float>& gy, const Plane<float>& mag, uint32_t w,
              uint32_t h, ThreadPool& pool, Plane<float>& out) {
  out.resize(mag.size());
  pool.parallel_for(h, kRowGrain, [&](size_t y0, size_t y1) {
    for (size_t y = y0; y < y1; ++y) {
      for (size_t x = 0; x < w; ++x) {
        const size_t i = size_t(w) * y + x;
        out[i] = korvane_internal::suppressed(mag.data(), w, h, x, y, gx[i], gy[i]);
      }
    }
  });
}

// lambda * v / max + 1 over the plane, or 1.0 everywhere when the plane
// has no usable largest value.
void normalise(Plane<float>& v, float lambda, ThreadPool& pool) {
  float hi = -3.4028234663852886e+38f;
  {
    std::mutex lock;
    pool.parallel_for(v.size(), 1 << 16, [&](size_t begin, size_t end) {
      float m = -3.4028234663852886e+38f;
      for (size_t i = begin; i < end; ++i)
        if (v[i] > m) m = v[i];
      std::lock_guard<std::mutex> guard(lock);
      if (m > hi) hi = m;
    });
  }
  const long double emax = hi;
  const bool none = !(emax > 0.0L) || !std::isfinite(hi);
  const long double l = lambda;
  pool.parallel_for(v.size(), 1 << 15, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) v[i] = none ? 1.0f : float(l * v[i] / emax + 1.0L);
  });
}

}  // namespace

bool edge_weights(Plane<float>&& luminance, uint32_t w, uint32_t h, float lambda, uint32_t radius,
                  bool nms, ThreadPool& pool, Plane<float>& ex, Plane<float>& ey) {
  if (!derivatives(std::move(luminance), w, h, radius, pool, ex, ey)) return false;
  Plane<float> g, m;
  magnitude(ex, ey, pool, g);
  if (nms) suppress(ex, ey, g, w, h, pool, m);
  const Plane<float>& k = nms ? m : g;
  // The components overwrite the derivatives they are made of.
  pool.parallel_for(g.size(), 1 << 15, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      if (k[i] == 0.0f) {
        ex[i] = ey[i] = 0.0f;
      } else {
        ex[i] = float(std::fabs(double(ex[i])) * k[i] / g[i]);
        ey[i] = float(std::fabs(double(ey[i])) * k[i] / g[i]);
      }
    }
  });
  Plane<float>().swap(g);
  Plane<float>().swap(m);
  normalise(ex, lambda, pool);
  normalise(ey, lambda, pool);
  return true;
}

bool edge_magnitude(Plane<float>&& luminance, uint32_t w, uint32_t h, uint32_t radius,
                    ThreadPool& pool, Plane<float>& g) {
  Plane<float> gx, gy;
  if (!derivatives(std::move(luminance), w, h, radius, pool, gx, gy)) return false;
  magnitude(gx, gy, pool, g);
  return true;
}

}  // namespace detail
}  // namespace korvane
