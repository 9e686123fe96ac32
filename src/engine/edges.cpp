// The edge stage on flat float planes, shared out by rows: the separable
// derivative filters, the thresholded magnitude, the optional suppression,
// the edge components and their normalisation. Each value is computed with
// the operations, in the order and at the precision of the library's
// filter, gradient and edge-data functions, so the planes are those
// functions' images bit for bit; only the memory and the threads differ.
#include "engine/edges.h"

#include <korvane/numeric/kernel_functions.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <type_traits>

#include "engine/edge_lines.h"
#include "engine/luminance.h"
#include "engine/simd.h"
#include "numeric/edge_direction.h"
#include "numeric/kernel_taps.h"

namespace korvane {
namespace detail {

namespace {

constexpr size_t kRowGrain = 4;

struct Kernel {
  std::vector<float> v;  // v[t] for t = 0 .. half
  bool symmetric;
};

Kernel make_kernel(double (*fn)(double), uint32_t radius, bool symmetric) {
  return Kernel{korvane_internal::kernel_half(fn, int32_t(radius)), symmetric};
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
void with_shape(size_t half, bool symmetric, Body body) {
  auto pick = [&](auto symmetric) {
    switch (half) {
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
  if (symmetric)
    pick(std::true_type());
  else
    pick(std::false_type());
}

template <typename Body>
void with_kernel(const Kernel& k, Body body) {
  with_shape(k.v.size() - 1, k.symmetric, body);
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
      o[x] = apply<decltype(S)::value, decltype(H)::value>(v, ptrdiff_t(half), p + x, ptrdiff_t(w));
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
  const double t = korvane_internal::norm_threshold(largest(gx, pool), largest(gy, pool));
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

namespace {

// An edge component, |g| * keep / magnitude. Where keep is the magnitude,
// finite and above 0, this is |g| exactly: the product of two floats is
// exact in double, and so then is the quotient.
inline float component(float g, float keep, float magnitude) {
  return float(std::fabs(double(g)) * keep / magnitude);
}

constexpr float kLargestFloat = 3.4028234663852886e+38f;
// Squared magnitudes below this have a finite float root (above 0 where
// they are above 0).
constexpr double kFiniteMagnitude = 1e76;

bool edge_avx512() { return simd_up_to() == Simd::kAvx512; }

// Pixels [x0, x1) of a kernel pass, their taps `stride` floats apart.
template <bool Symmetric, int Half>
void kernel_span(const std::vector<float>& v, const float* in, ptrdiff_t stride, float* out,
                 size_t x0, size_t x1) {
  const ptrdiff_t half = ptrdiff_t(v.size() - 1);
  const auto one = [&](size_t x) { return apply<Symmetric, Half>(v.data(), half, in + x, stride); };
  size_t x = x0;
#if defined(__x86_64__)
  if (x1 > x0 && edge_avx512())
    x += kernel_span_avx512<Symmetric>(v.data(), half, in + x0, stride, out + x0, x1 - x0,
                                       [&](size_t i) { return one(x0 + i); });
#endif
  for (; x < x1; ++x) out[x] = one(x);
}

// One line of a horizontal pass (the image is wider than the kernel).
void horizontal_line(const std::vector<float>& v, bool symmetric, const float* in, float* out,
                     uint32_t w) {
  const size_t half = v.size() - 1;
  with_shape(half, symmetric, [&](auto H, auto S) {
    std::fill(out, out + half, 0.0f);
    kernel_span<decltype(S)::value, decltype(H)::value>(v, in, 1, out, half, w - half);
    std::fill(out + w - half, out + w, 0.0f);
  });
}

// One line of a vertical pass, `centre` pointing at the line's input.
void vertical_line(const std::vector<float>& v, bool symmetric, const float* centre, float* out,
                   uint32_t w) {
  const size_t half = v.size() - 1;
  with_shape(half, symmetric, [&](auto H, auto S) {
    kernel_span<decltype(S)::value, decltype(H)::value>(v, centre, ptrdiff_t(w), out, 0, w);
  });
}

void grow(std::vector<float>& v, size_t n) {
  if (v.size() < n) v.resize(n);
}

}  // namespace

EdgeRows::EdgeRows(const SourceRows& source, float lambda, uint32_t radius, bool nms)
    : fSource(source),
      fW(source.width()),
      fH(source.height()),
      fRadius(radius),
      fLambda(lambda),
      fNms(nms) {
  if (radius > uint32_t(INT32_MAX) || 2 * int64_t(radius) + 1 > kMaxKernelSize) return;
  // Kernels longer than the image leave every derivative at 0.
  fZero = uint64_t(2) * radius >= fW || uint64_t(2) * radius >= fH;
  if (!fZero) {
    fD = make_kernel(Dgaussian, radius, false).v;
    fG = make_kernel(gaussian, radius, true).v;
    if (fD.empty() || fG.empty()) return;
  }
  fValid = true;
}

void EdgeRows::derivatives(uint32_t y0, uint32_t y1, Scratch& s) const {
  const size_t w = fW, lines = y1 - y0;
  grow(s.gx, lines * w);
  grow(s.gy, lines * w);
  if (fZero) {
    std::fill(s.gx.begin(), s.gx.begin() + lines * w, 0.0f);
    std::fill(s.gy.begin(), s.gy.begin() + lines * w, 0.0f);
    return;
  }
  // Lines closer than the radius to the top or bottom are 0; the others
  // need the horizontal passes of the lines within the radius.
  const uint32_t r = fRadius;
  const uint32_t a = std::max(y0, r), b = std::min(y1, fH - r);
  if (a < b) {
    const uint32_t t0 = a - r, t1 = b + r;
    const size_t n = size_t(t1 - t0) * w;
    grow(s.lum, n);
    grow(s.hd, n);
    grow(s.hg, n);
    luminance_rows(fSource, t0, t1, s.lum.data(), s.bytes);
    for (size_t i = 0; i < t1 - t0; ++i) {
      horizontal_line(fD, false, s.lum.data() + i * w, s.hd.data() + i * w, fW);
      horizontal_line(fG, true, s.lum.data() + i * w, s.hg.data() + i * w, fW);
    }
    for (uint32_t y = a; y < b; ++y) {
      const size_t at = size_t(y - t0) * w, to = size_t(y - y0) * w;
      vertical_line(fG, true, s.hd.data() + at, s.gx.data() + to, fW);
      vertical_line(fD, false, s.hg.data() + at, s.gy.data() + to, fW);
    }
  }
  for (uint32_t y = y0; y < y1; ++y) {
    if (y >= a && y < b) continue;
    const size_t to = size_t(y - y0) * w;
    std::fill(s.gx.begin() + to, s.gx.begin() + to + w, 0.0f);
    std::fill(s.gy.begin() + to, s.gy.begin() + to + w, 0.0f);
  }
}

EdgeRows::Extremes EdgeRows::band(Pass pass, uint32_t y0, uint32_t y1, Scratch& s, float* ex,
                                  float* ey) const {
  const size_t w = fW;
  if (pass == Pass::kDerivatives) {
    derivatives(y0, y1, s);
    const size_t n = size_t(y1 - y0) * w;
    Extremes e{s.gx[0], s.gy[0]};
    for (size_t i = 1; i < n; ++i) {
      if (e.a < s.gx[i]) e.a = s.gx[i];
      if (e.b < s.gy[i]) e.b = s.gy[i];
    }
    return e;
  }
  // The magnitude of the band, and with suppression of a line more on
  // either side (the neighbours across an edge).
  const uint32_t m0 = fNms && y0 > 0 ? y0 - 1 : y0;
  const uint32_t m1 = fNms && y1 < fH ? y1 + 1 : y1;
  derivatives(m0, m1, s);
  const size_t n = size_t(m1 - m0) * w;
  grow(s.mag, n);
  const float* gx = s.gx.data();
  const float* gy = s.gy.data();
  float* mag = s.mag.data();
  const double t = fThreshold;
  const bool avx512 = edge_avx512();
  size_t first = 0;
#if defined(__x86_64__)
  if (avx512) first = magnitude_avx512(gx, gy, mag, n, t);
#endif
  for (size_t i = first; i < n; ++i) {
    const double q = double(gx[i]) * gx[i] + double(gy[i]) * gy[i];
    mag[i] = q > t ? float(std::sqrt(q)) : 0.0f;
  }
  const float* k = mag;
  if (fNms) {
    grow(s.keep, size_t(y1 - y0) * w);
    for (uint32_t y = y0; y < y1; ++y)
      for (size_t x = 0; x < w; ++x) {
        const size_t i = size_t(y - m0) * w + x;
        s.keep[size_t(y - y0) * w + x] =
            korvane_internal::suppressed(mag, w, m1 - m0, x, y - m0, gx[i], gy[i]);
      }
    k = s.keep.data();
  }
  const size_t skip = size_t(y0 - m0) * w, count = size_t(y1 - y0) * w;
  Extremes e{-3.4028234663852886e+38f, -3.4028234663852886e+38f};
  size_t done = 0;
#if defined(__x86_64__)
  if (avx512 && !fNms && pass == Pass::kNormalised)
    done = components_avx512(gx + skip, gy + skip, mag + skip, ex, ey, count);
#endif
  for (size_t j = done; j < count; ++j) {
    const size_t i = skip + j;
    float a, b;
    const float keep = k[fNms ? j : i];
    if (keep == 0.0f) {
      a = b = 0.0f;
    } else if (!fNms && keep < kLargestFloat) {
      // The kept magnitude is the magnitude: finite and above 0.
      a = std::fabs(gx[i]);
      b = std::fabs(gy[i]);
    } else {
      a = component(gx[i], keep, mag[i]);
      b = component(gy[i], keep, mag[i]);
    }
    if (pass == Pass::kComponents) {
      if (a > e.a) e.a = a;
      if (b > e.b) e.b = b;
    } else {
      ex[j] = a;
      ey[j] = b;
    }
  }
  if (pass == Pass::kNormalised) {
    // lambda * v / max + 1, or 1 everywhere when there is no usable largest
    // value.
    const long double l = fLambda;
    for (int axis = 0; axis < 2; ++axis) {
      const float hi = axis == 0 ? fMaxX : fMaxY;
      float* v = axis == 0 ? ex : ey;
      const long double emax = hi;
      const bool none = !(emax > 0.0L) || !std::isfinite(hi);
      const auto one = [&](float e) { return none ? 1.0f : float(l * e / emax + 1.0L); };
      size_t j = 0;
#if defined(__x86_64__)
      if (avx512 && !none) j = normalise_avx512(v, count, double(l), double(hi), one);
#endif
      for (; j < count; ++j) v[j] = one(v[j]);
    }
  }
  return e;
}

bool EdgeRows::measure(ThreadPool& pool, const Produce& produce) {
  // Bands of lines, each measured on its own. Without suppression a pixel's
  // edge components do not depend on the threshold once its magnitude is
  // above it, and the largest component a of a band has a squared
  // magnitude of at least a * a: so the first pass also finds each band's
  // largest components and their magnitudes, and only a band whose largest
  // ones fall under the threshold is made again.
  // Every thread keeps the lines of a band and its filter margins: 32 lines
  // up to 4096 columns, 16 from 8192 on (at 16384 columns on 15 threads
  // that is 120 MiB instead of 200). The extremes do not depend on the
  // bands.
  const uint32_t kBand = std::max<uint32_t>(16, std::min<uint32_t>(32, 131072 / std::max(fW, 1u)));
  struct Band {
    Extremes d;             // largest derivatives
    Extremes c;             // largest components where the magnitude is above any threshold
    double qa = 0, qb = 0;  // their squared magnitudes
  };
  const uint32_t bands = (fH + kBand - 1) / kBand;
  std::vector<Band> found(bands);
  // Each thread's lines serve all the bands it takes, in both passes: the
  // pages are faulted once.
  std::vector<Scratch> scratch(pool.size());
  const auto each_band = [&](size_t count, const std::function<void(size_t, Scratch&)>& fn) {
    std::atomic<size_t> next{0};
    pool.run([&](unsigned t) {
      for (size_t i = next.fetch_add(1); i < count; i = next.fetch_add(1)) fn(i, scratch[t]);
    });
  };
  // With a producer, band i waits for the rows its derivatives read (the
  // filter radius beyond it); the producer's thread joins the bands once
  // every row is there.
  std::mutex arrival;
  std::condition_variable arrived;
  uint32_t available = produce ? 0 : fH;
  bool stopped = false;
  const auto need = [&](size_t i) {
    const uint32_t y1 = std::min(fH, uint32_t(i) * kBand + kBand);
    return fZero ? 0 : uint32_t(std::min<uint64_t>(fH, uint64_t(y1) + fRadius));
  };
  const auto first_pass = [&](size_t i, Scratch& s) {
    if (produce) {
      std::unique_lock<std::mutex> hold(arrival);
      arrived.wait(hold, [&] { return stopped || available >= need(i); });
      if (stopped) return;
    }
    const uint32_t y0 = uint32_t(i) * kBand, y1 = std::min(fH, y0 + kBand);
    Band& band = found[i];
    band.d = this->band(Pass::kDerivatives, y0, y1, s, nullptr, nullptr);
    if (fNms) return;
    const size_t n = size_t(y1 - y0) * fW;
    band.c = Extremes{-1.0f, -1.0f};
    size_t k = 0;
#if defined(__x86_64__)
    if (edge_avx512())
      k = largest_components_avx512(s.gx.data(), s.gy.data(), n, kFiniteMagnitude, &band.c.a,
                                    &band.qa, &band.c.b, &band.qb);
#endif
    for (; k < n; ++k) {
      const float gx = s.gx[k], gy = s.gy[k];
      const double q = double(gx) * gx + double(gy) * gy;
      // q is 0 only where both are 0 (the smallest float squared is
      // 2^-298), the magnitude then 0 and the pixel no edge.
      if (q == 0.0) continue;
      float a, b;
      if (q < kFiniteMagnitude) {
        a = std::fabs(gx);
        b = std::fabs(gy);
      } else {
        const float m = float(std::sqrt(q));
        a = component(gx, m, m);
        b = component(gy, m, m);
      }
      if (a > band.c.a || (a == band.c.a && q > band.qa)) band.c.a = a, band.qa = q;
      if (b > band.c.b || (b == band.c.b && q > band.qb)) band.c.b = b, band.qb = q;
    }
  };
  if (!produce) {
    each_band(bands, first_pass);
  } else {
    std::atomic<size_t> next{0};
    const auto ready = [&](uint32_t y) {
      {
        std::lock_guard<std::mutex> hold(arrival);
        available = y;
      }
      arrived.notify_all();
    };
    const auto stop = [&] {
      {
        std::lock_guard<std::mutex> hold(arrival);
        stopped = true;
      }
      arrived.notify_all();
    };
    pool.run([&](unsigned t) {
      if (t == 0) {
        bool made = false;
        try {
          made = produce(ready);
        } catch (...) {
          stop();
          throw;
        }
        if (!made) return stop();
        ready(fH);
      }
      for (size_t i = next.fetch_add(1); i < bands; i = next.fetch_add(1))
        first_pass(i, scratch[t]);
    });
    if (stopped) return false;
  }
  Extremes d = found[0].d;
  for (const Band& band : found) {
    if (d.a < band.d.a) d.a = band.d.a;
    if (d.b < band.d.b) d.b = band.d.b;
  }
  fThreshold = korvane_internal::norm_threshold(d.a, d.b);
  std::vector<uint32_t> again;
  Extremes c{-3.4028234663852886e+38f, -3.4028234663852886e+38f};
  for (uint32_t i = 0; i < bands; ++i) {
    const Band& band = found[i];
    if (fNms || !(band.qa > fThreshold) || !(band.qb > fThreshold)) {
      again.push_back(i);
      continue;
    }
    if (band.c.a > c.a) c.a = band.c.a;
    if (band.c.b > c.b) c.b = band.c.b;
  }
  std::mutex lock;
  each_band(again.size(), [&](size_t i, Scratch& s) {
    const uint32_t y0 = again[i] * kBand, y1 = std::min(fH, y0 + kBand);
    const Extremes e = band(Pass::kComponents, y0, y1, s, nullptr, nullptr);
    std::lock_guard<std::mutex> guard(lock);
    if (e.a > c.a) c.a = e.a;
    if (e.b > c.b) c.b = e.b;
  });
  fMaxX = c.a;
  fMaxY = c.b;
  return true;
}

void EdgeRows::rows(uint32_t y0, uint32_t y1, Scratch& s, float* ex, float* ey) const {
  // In bands of at least 48 lines and a few radii: the filter margins of
  // a band (a radius above and below) stay a fraction of its work, and a
  // chunk of the streamed solve (32 lines and the one above and below)
  // is one band. From 8192 columns on, half a chunk (17 lines): each
  // producing thread's lines then take 12 MiB at 16384 columns, not 19.
  const uint32_t least = fW >= 8192 ? 17 : 48;
  const uint32_t step =
      std::max<uint32_t>(least, uint32_t(std::min<uint64_t>(fH, 4 * uint64_t(fRadius))));
  for (uint32_t y = y0; y < y1;) {
    const uint32_t end = y1 - y > step ? y + step : y1;
    const size_t at = size_t(y - y0) * fW;
    band(Pass::kNormalised, y, end, s, ex + at, ey + at);
    y = end;
  }
}

}  // namespace detail
}  // namespace korvane
