// The separable Gaussian blur and the accelerated Richardson-Lucy
// deconvolution of the deblurring (see restoration.h and restoration_internal.h).
#include "engine/buffer.h"
#include "engine/restoration.h"

// The loops are plain loops over rows; GCC vectorises them only from -O3
// on (clang does at -O2).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <atomic>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/restoration_internal.h"
#include "engine/simd.h"

namespace korvane {
namespace detail {
namespace deblur {

namespace {

// The deconvolution works on values lifted by kLift levels, so that black
// areas (where the multiplicative update would divide by ~0) stay stable,
// and floors them at kFloor.
constexpr float kLift = 1.0f;
constexpr float kFloor = 1e-3f;

// Rows of a strip of the deconvolution: one strip for every thread. The
// rows a strip recomputes at its ends (4r of the point, 2r of the ratio)
// cost more than a thread held back by the system leaves undone: at 12 MP
// and a blur of 3.6, three strips a thread take a sixth longer.
uint32_t strip_rows(uint32_t h, unsigned threads) {
  constexpr uint32_t kMinBlocks = 8;
  const uint32_t blocks = (h + kBlockRows - 1) / kBlockRows;
  const uint32_t per = std::max(1u, threads);
  return kBlockRows * std::max(kMinBlocks, (blocks + per - 1) / per);
}

// Per-block sums of the accelerated iteration.
struct Sums {
  double a = 0, b = 0;
};

std::atomic<bool> gExactAvx2{true};  // see use_exact_avx2

}  // namespace

// Both built for any x86-64 and with AVX2 but without FMA, which the
// processor decides at run time: with no fused multiply-add every sum and
// product rounds as in the plain build, so the two give the same floats,
// the AVX2 one twice as many a step.
void blur_along_plain(const float* c, float* out, uint32_t w, const std::vector<float>& k) {
  kernel_row(c, out, w, k);
}
void blur_down_plain(const float* const* taps, float* out, uint32_t w,
                     const std::vector<float>& k) {
  kernel_taps_at([taps](int j) { return taps[j]; }, out, w, k);
}
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void blur_along_avx2(const float* c, float* out, uint32_t w,
                                                     const std::vector<float>& k) {
  kernel_row(c, out, w, k);
}
__attribute__((target("avx2"))) void blur_down_avx2(const float* const* taps, float* out,
                                                    uint32_t w, const std::vector<float>& k) {
  kernel_taps_at([taps](int j) { return taps[j]; }, out, w, k);
}
bool exact_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && gExactAvx2.load(std::memory_order_relaxed);
}
#else
void blur_along_avx2(const float* c, float* out, uint32_t w, const std::vector<float>& k) {
  blur_along_plain(c, out, w, k);
}
void blur_down_avx2(const float* const* taps, float* out, uint32_t w, const std::vector<float>& k) {
  blur_down_plain(taps, out, w, k);
}
bool exact_avx2() { return false; }
#endif

void blur_with(const float* src, float* dst, uint32_t w, uint32_t h, const std::vector<float>& k,
               ThreadPool& pool, bool vector) {
  // The strips read rows beyond their own: in place, they read a copy.
  Plane<float> copy;
  if (src == dst) {
    copy.assign(src, src + size_t(w) * h);
    src = copy.data();
  }
  blur_rows(
      src, w, h, k, pool,
      [&](uint32_t y, const float* v, size_t) { std::copy_n(v, w, dst + size_t(y) * w); }, vector);
}

namespace {

// One iteration works in strips of rows, each on one thread from start
// to end, in one pass down the strip: the blur of the extrapolated point
// along its rows, ahead of the ratio rows that need it; the ratio obs / K y
// and its blur along the rows, ahead of the rows being updated; and the
// blur of that ratio down the rows with the update. The blurred rows live
// in two rings of 2r + 1 rows, small enough to stay in the core's cache,
// so strips can be long and recompute few rows at their ends. Rows above
// and below the plane are its mirror image, which the symmetric kernel
// keeps consistent. Strips are a multiple of kBlockRows, so that the
// per-block sums do not depend on the threads. One scratch per thread,
// kept from iteration to iteration.
// The acceleration's sums compare the last two steps on every kStepRows-th
// row only (a quarter of the samples is plenty for two global sums), so
// only those rows' steps are kept, in a plane a quarter the size.
constexpr uint32_t kStepRows = 4;
static_assert(kBlockRows % kStepRows == 0, "every block starts on a row that keeps its step");

struct StripScratch {
  std::vector<float> point, ratio, row, acc, steps, next;
  std::vector<const float*> taps;
};

// What a strip of one iteration reads and writes.
struct StripJob {
  uint32_t w, h;
  const std::vector<float>* k;
  const float *obs, *cur, *old;
  float *next, *g;
  float alpha;
  Sums* part;
  // When the next estimate takes the place of the old one, the `halo` rows
  // at either end of a strip, which the strips beside it read, go to the
  // strip's rows of `side` (2 halo rows a strip, stripRows apart), and are
  // copied into place once every strip is done (edge_row).
  int halo;
  uint32_t stripRows;
  float* side;
};

// Where strip row y of the next estimate goes: its place in the plane, or
// its row in the strip's side rows.
inline float* edge_row(const StripJob& job, int y) {
  float* in_place = job.next + size_t(y) * job.w;
  if (job.halo == 0) return in_place;
  const int strip = y / int(job.stripRows), y0 = strip * int(job.stripRows);
  const int y1 = std::min(int(job.h), y0 + int(job.stripRows));
  const int front = std::min(job.halo, y1 - y0);
  float* rows = job.side + size_t(strip) * 2 * size_t(job.halo) * job.w;
  if (y < y0 + front) return rows + size_t(y - y0) * job.w;
  const int back = std::max(y0 + front, y1 - job.halo);
  if (y >= back) return rows + size_t(front + y - back) * job.w;
  return in_place;
}

// Copies a row to a plane that is not read again soon, past the caches:
// a plain store first reads the line it writes from memory. The stores are
// ordered only by store_fence().
inline void stream_row(const float* src, float* dst, uint32_t w) {
  uint32_t i = 0;
#if defined(__SSE2__)
  for (; i < w && (reinterpret_cast<uintptr_t>(dst + i) & 15) != 0; ++i) dst[i] = src[i];
  for (; i + 4 <= w; i += 4) _mm_stream_ps(dst + i, _mm_loadu_ps(src + i));
#endif
  for (; i < w; ++i) dst[i] = src[i];
}

inline void store_fence() {
#if defined(__SSE2__)
  _mm_sfence();
#endif
}

// One strip of one iteration, rows y0 .. y1.
KORVANE_ALWAYS_INLINE inline void rl_strip(const StripJob& job, StripScratch& sc, int y0, int y1) {
  const uint32_t w = job.w, h = job.h;
  const std::vector<float>& k = *job.k;
  const int r = int(k.size()) - 1;
  const int ring = 2 * r + 1;
  const float *obs = job.obs, *cur = job.cur, *old = job.old;
  float* gp = job.g;
  Sums* part = job.part;
  const float a = job.alpha;
  float* c = sc.row.data() + r;
  auto pad_row = [&] {
    for (int i = 1; i <= r; ++i) {
      c[-i] = c[mirror(-i, int(w))];
      c[int(w) - 1 + i] = c[mirror(int(w) - 1 + i, int(w))];
    }
  };
  // Row v of a ring; v may be negative.
  auto slot = [ring, w](std::vector<float>& buffer, int v) {
    return buffer.data() + size_t(((v % ring) + ring) % ring) * w;
  };
  // The lambdas that compute are inlined, so that they are built for the
  // strip's instruction set (a lambda of their own would be built for
  // plain x86-64, without the fused multiply-adds).
  // The kernel down the rows m - r .. m + r of a ring.
  const float** taps = sc.taps.data() + r;
  auto down = [&](std::vector<float>& buffer, int m) KORVANE_ALWAYS_INLINE {
    for (int j = -r; j <= r; ++j) taps[j] = slot(buffer, m + j);
    kernel_taps_at([taps](int j) { return taps[j]; }, sc.acc.data(), w, k);
  };
  // The extrapolated point blurred along its rows, y0 - 2r .. y1 + 2r; the
  // ratio blurred along its rows, y0 - r .. y1 + r: each made just before
  // the first row that needs it.
  int point = y0 - 2 * r, ratio = y0 - r;
  auto point_rows = [&](int last) KORVANE_ALWAYS_INLINE {
    for (; point <= last; ++point) {
      const size_t at = size_t(mirror(point, int(h))) * w;
      const float* __restrict xx = cur + at;
      const float* __restrict xo = old + at;
      for (uint32_t i = 0; i < w; ++i) c[i] = std::max(xx[i] + a * (xx[i] - xo[i]), kFloor);
      pad_row();
      kernel_row(c, slot(sc.point, point), w, k);
    }
  };
  auto ratio_rows = [&](int last) KORVANE_ALWAYS_INLINE {
    for (; ratio <= last; ++ratio) {
      point_rows(ratio + r);
      down(sc.point, ratio);
      const float* __restrict o = obs + size_t(mirror(ratio, int(h))) * w;
      const float* __restrict v = sc.acc.data();
      for (uint32_t i = 0; i < w; ++i) c[i] = (o[i] + kLift) / std::max(v[i], kFloor);
      pad_row();
      kernel_row(c, slot(sc.ratio, ratio), w, k);
    }
  };
  // The next estimate t = max(y K ratio, floor), its step t - y and
  // the sums that compare that step with the previous one.
  for (int y = y0; y < y1; ++y) {
    ratio_rows(y + r);
    down(sc.ratio, y);
    const size_t at = size_t(y) * w;
    const float* __restrict xx = cur + at;
    const float* __restrict xo = old + at;
    const float* __restrict v = sc.acc.data();
    float* __restrict xn = sc.next.data();
    float* __restrict st = sc.steps.data();
    for (uint32_t i = 0; i < w; ++i) {
      const float yy = std::max(xx[i] + a * (xx[i] - xo[i]), kFloor);
      const float t = std::max(yy * v[i], kFloor);
      st[i] = t - yy;
      xn[i] = t;
    }
    stream_row(xn, edge_row(job, y), w);
    const size_t block = size_t(y) / kBlockRows;
    if (y % int(kBlockRows) == 0) part[block] = Sums();
    if (y % int(kStepRows) != 0) continue;
    float* __restrict gg = gp + size_t(y / int(kStepRows)) * w;
    // The sums in kLanes separate lanes, which vectorise without
    // reordering any one sum.
    constexpr uint32_t kLanes = 8;
    float sa[kLanes] = {}, sb[kLanes] = {};
    uint32_t i = 0;
    for (; i + kLanes <= w; i += kLanes)
      for (uint32_t l = 0; l < kLanes; ++l) {
        sa[l] += st[i + l] * gg[i + l];
        sb[l] += gg[i + l] * gg[i + l];
      }
    for (; i < w; ++i) {
      sa[0] += st[i] * gg[i];
      sb[0] += gg[i] * gg[i];
    }
    std::copy_n(st, w, gg);
    for (uint32_t l = 0; l < kLanes; ++l) {
      part[block].a += double(sa[l]);
      part[block].b += double(sb[l]);
    }
  }
}

// The strip compiled twice: for any x86-64, and with AVX2 and FMA, which
// the processor decides at run time. The two may differ in the last bits of
// a float (fused multiply-adds), never with the number of threads.
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2,fma"))) void rl_strip_avx2(const StripJob& job, StripScratch& sc,
                                                       int y0, int y1) {
  rl_strip(job, sc, y0, y1);
}
// The same operations sixteen lanes a step: the fused multiply-adds fall
// where they do in the AVX2 build, so the two give the same floats. (Clang
// takes no vector width in the attribute.)
#if defined(__clang__)
#define KORVANE_RL_AVX512 "avx512f,avx512vl,avx512bw,avx512dq,avx2,fma"
#else
#define KORVANE_RL_AVX512 "avx512f,avx512vl,avx512bw,avx512dq,avx2,fma,prefer-vector-width=512"
#endif
__attribute__((target(KORVANE_RL_AVX512))) void rl_strip_avx512(const StripJob& job,
                                                                StripScratch& sc, int y0, int y1) {
  rl_strip(job, sc, y0, y1);
}
#else
void rl_strip_avx2(const StripJob& job, StripScratch& sc, int y0, int y1) {
  rl_strip(job, sc, y0, y1);
}
void rl_strip_avx512(const StripJob& job, StripScratch& sc, int y0, int y1) {
  rl_strip(job, sc, y0, y1);
}
#endif
void rl_strip_plain(const StripJob& job, StripScratch& sc, int y0, int y1) {
  rl_strip(job, sc, y0, y1);
}

}  // namespace

// Accelerated Richardson-Lucy (Biggs-Andrews) for a Gaussian of `k`: the
// observed plane `obs`, starting from (and overwriting) x. The
// extrapolated point y = max(x + alpha (x - x_old), floor) and the ratio
// obs / K y live only in a strip's scratch, so an iteration reads the two
// estimates, the observed plane and the last step once and writes the new
// estimate once (and the step of every fourth row). From the second
// iteration on the new estimate takes the old one's place, row by row
// once a strip has read it (the rows the strips beside it read go aside
// until the iteration ends): one scratch plane and a quarter.
void richardson_lucy(const float* obs, Plane<float>& x, uint32_t w, uint32_t h,
                     const std::vector<float>& k, int iterations, ThreadPool& pool) {
  const size_t n = size_t(w) * h;
  const int r = int(k.size()) - 1;
  Plane<float> p1(n), g(size_t((h + kStepRows - 1) / kStepRows) * w, 0.0f);
  rows(pool, h, [&](uint32_t y0, uint32_t y1) {
    for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) x[i] = std::max(x[i] + kLift, kFloor);
  });
  // The estimate and the previous one, whose place the next one takes. The
  // first iteration's previous estimate is the start itself (x - x_old is
  // 0, as with a copy of it), so its next goes to p1.
  float* cur = x.data();
  float* old = x.data();
  float* next = p1.data();
  const size_t blocks = (h + kBlockRows - 1) / kBlockRows;
  std::vector<Sums> part(blocks);
  const uint32_t stripRows = strip_rows(h, pool.size());
  const size_t strips = (h + stripRows - 1) / stripRows;
  std::vector<StripScratch> scratch(pool.size());
  float alpha = 0;
#if defined(__GNUC__) && defined(__x86_64__)
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
  const bool avx2 = false;
#endif
  const bool avx512 = avx2 && simd_up_to() == Simd::kAvx512;
  // A strip reads the estimates 2r rows beyond its ends.
  const int halo = 2 * r;
  std::vector<float> side(strips * 2 * size_t(halo) * w);
  for (int it = 0; it < iterations; ++it) {
    const StripJob job{w,
                       h,
                       &k,
                       obs,
                       cur,
                       old,
                       next,
                       g.data(),
                       alpha,
                       part.data(),
                       next == old ? halo : 0,
                       stripRows,
                       side.data()};
    std::atomic<size_t> claim{0};
    pool.run([&](unsigned thread) {
      StripScratch& sc = scratch[thread];
      const size_t pad = size_t(w) + 2 * size_t(r);
      sc.point.resize((2 * size_t(r) + 1) * w);
      sc.ratio.resize(sc.point.size());
      sc.taps.resize(2 * size_t(r) + 1);
      sc.row.resize(pad);
      sc.acc.resize(w);
      sc.steps.resize(w);
      sc.next.resize(w);
      for (;;) {
        const size_t strip = claim.fetch_add(1, std::memory_order_relaxed);
        if (strip >= strips) {
          // The next estimate's rows were streamed; the other threads read
          // them in the next iteration.
          store_fence();
          return;
        }
        const int y0 = int(strip * stripRows), y1 = std::min(int(h), y0 + int(stripRows));
        if (avx512)
          rl_strip_avx512(job, sc, y0, y1);
        else if (avx2)
          rl_strip_avx2(job, sc, y0, y1);
        else
          rl_strip_plain(job, sc, y0, y1);
      }
    });
    if (job.halo > 0)
      pool.parallel_for(strips, 1, [&](size_t begin, size_t end) {
        for (size_t strip = begin; strip < end; ++strip) {
          const int y0 = int(strip * stripRows), y1 = std::min(int(h), y0 + int(stripRows));
          for (int y = y0; y < y1; ++y) {
            const float* from = edge_row(job, y);
            float* to = next + size_t(y) * w;
            if (from != to) std::copy_n(from, w, to);
          }
        }
      });
    // x_old = x, x = t; the next estimate takes the old one's place.
    old = cur;
    cur = next;
    next = old;
    alpha = 0;
    if (it > 0) {
      Sums d;
      for (const Sums& v : part) {
        d.a += v.a;
        d.b += v.b;
      }
      alpha = d.b > 0 ? float(std::min(1.0, std::max(0.0, d.a / d.b))) : 0.0f;
    }
  }
  // The last estimate, without extrapolation.
  const float* last = cur;
  rows(pool, h, [&](uint32_t y0, uint32_t y1) {
    for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) x[i] = last[i] - kLift;
  });
}

}  // namespace deblur

using deblur::blur_with;
using deblur::gaussian_kernel;
using deblur::gExactAvx2;

void use_exact_avx2(bool use) { gExactAvx2.store(use); }

void gaussian_blur(const float* src, float* dst, uint32_t width, uint32_t height, float sigma,
                   ThreadPool& pool, bool vector) {
  const size_t n = size_t(width) * height;
  if (!(sigma > 0)) {
    if (dst != src) std::copy_n(src, n, dst);
    return;
  }
  blur_with(src, dst, width, height, gaussian_kernel(sigma), pool, vector);
}

}  // namespace detail
}  // namespace korvane
