// Richardson-Lucy from the warped image, clamped and noise-gated; see
// deblur.h. Planes are float on the 0..255 scale whatever the depth, so
// the tolerances below are in 8-bit levels.
#include "engine/deblur.h"
#include "engine/buffer.h"

// The blur and update loops are plain loops over rows; GCC vectorises them
// only from -O3 on (clang does at -O2).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#if defined(__GNUC__)
#define KORVANE_ALWAYS_INLINE __attribute__((always_inline))
#else
#define KORVANE_ALWAYS_INLINE
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace korvane {
namespace detail {

namespace {

// Richardson-Lucy iterations on a clean input (Biggs-Andrews accelerated:
// about three plain iterations each). Fewer on noisy inputs, as
// kIterations / (1 + (noise / kNoiseIterScale)^2). Against 30, 24 cost
// 0.04 dB of mean PSNR on the tuning and held-out crops at sigma 1.5 (and
// gained as much on the photographs from elsewhere), for a fifth of the
// deconvolution's time.
constexpr int kIterations = 24;
constexpr float kNoiseIterScale = 1.0f;
// Deconvolving with too wide a blur rings and costs far more than too
// narrow a one, so the automatic mode undoes this share of the estimate.
constexpr float kAutoShare = 0.9f;
constexpr float kMaxSigma = 6.0f;
// From this sigma on the deconvolution runs on 2 x 2 means: a blur this
// wide leaves nothing above a quarter of the sampling rate to restore (its
// transfer there is exp(-2 pi^2 sigma^2 / 16), under 2e-5), and the
// deconvolution costs an eighth (a quarter of the samples, half the taps).
// Measured on 160 x 160 crops blurred by the sigma given: 0.05 dB lower
// than at full resolution at sigma 3, 0.01 dB at 4.
constexpr float kHalfSigma = 3.0f;
// Below this sigma there is nothing to undo.
constexpr float kMinSigma = 0.3f;
// Halo clamp: a sample may rise above the maximum hi of the warped image
// over this window by at most kTolerance + kPeakGain max(0, hi - hi')
// levels, hi' the window's maximum of the warped image blurred by
// kPeakSigma (and fall below the minimum likewise), never by more than
// kMaxTolerance. A blur lowers the peak of a thin line, a point or fine
// texture, which the deconvolution may restore beyond the warped range; it
// does not lower a plateau beside an edge, where anything beyond the range
// is ringing. (Where the blur raises the window's maximum, with brighter
// pixels just outside it, the tolerance stays kTolerance.)
constexpr int kClampRadius = 2;
constexpr float kTolerance = 0.49f;
constexpr float kPeakSigma = 1.0f;
constexpr float kPeakGain = 2.0f;
constexpr float kMaxTolerance = 12.0f;
// Colour: the luminance's detail goes into every colour channel, and the
// channels' differences from the luminance get one Van Cittert step of
// their own, d += obs - K start, when the noise is under this many levels
// (the step amplifies noise as much as detail).
constexpr float kMaxChromaNoise = 1.0f;
// Noise gate: detail is kept in proportion s / (s + (kGate * noise)^2),
// s the input's local variance beyond the noise (Gaussian window kGateSigma).
constexpr float kGate = 2.0f;
constexpr float kGateSigma = 1.5f;
// The deconvolution works on values lifted by kLift levels, so that black
// areas (where the multiplicative update would divide by ~0) stay stable,
// and floors them at kFloor.
constexpr float kLift = 1.0f;
constexpr float kFloor = 1e-3f;
// The Gaussian kernels are cut at this many sigmas (the tail beyond 2.5
// holds 1.2 % of the weight, which the normalisation gives back).
constexpr float kTruncate = 2.5f;
// The deconvolution's kernel is cut at 2.2 sigmas: on the tuning
// photographs that restores as well as 2.5 with a tap fewer either side.
constexpr float kDeconvolutionTruncate = 2.2f;
// Rows a work item covers, fixed so that sums do not depend on threads.
constexpr size_t kBlockRows = 8;

// Mirror index as the blur needs it: -1 -> 0, n -> n - 1, for any n >= 1.
KORVANE_ALWAYS_INLINE inline int mirror(int i, int n) {
  if (n == 1) return 0;
  const int period = 2 * n;
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - 1 - i;
}

// Columns x0 - m .. x0 + n + m of the row s of w samples, mirrored beyond
// both ends, into c[-m .. n + m): the columns inside the row copied, the
// others by mirror().
inline void mirrored_span(const float* s, uint32_t w, uint32_t x0, uint32_t n, int m, float* c) {
  const int lo = int(x0) - m, hi = int(x0 + n) + m;
  const int a = std::max(lo, 0), b = std::min(hi, int(w));
  if (a < b) std::copy(s + a, s + b, c + (a - int(x0)));
  for (int j = lo; j < std::min(a, hi); ++j) c[j - int(x0)] = s[mirror(j, int(w))];
  for (int j = std::max(b, lo); j < hi; ++j) c[j - int(x0)] = s[mirror(j, int(w))];
}

// Row s of w samples into c[-r .. w + r), mirrored beyond both ends.
inline void mirrored_row(const float* s, uint32_t w, int r, float* c) {
  mirrored_span(s, w, 0, w, r, c);
}

std::vector<float> gaussian_kernel(float sigma, float truncate = kTruncate) {
  const int r = std::max(1, int(std::ceil(truncate * sigma)));
  std::vector<float> k(size_t(r) + 1);
  double sum = 0;
  for (int i = 0; i <= r; ++i) {
    k[size_t(i)] = float(std::exp(-0.5 * double(i) * i / (double(sigma) * sigma)));
    sum += (i == 0 ? 1 : 2) * double(k[size_t(i)]);
  }
  for (float& v : k) v = float(v / sum);
  return k;
}

void rows(ThreadPool& pool, uint32_t height, const std::function<void(uint32_t, uint32_t)>& fn) {
  pool.parallel_for(height, kBlockRows,
                    [&](size_t begin, size_t end) { fn(uint32_t(begin), uint32_t(end)); });
}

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

#if defined(__GNUC__)
// Eight floats in a vector of the compiler's (two SSE registers or one AVX
// register), read and written at any alignment.
typedef float Lanes __attribute__((vector_size(32), aligned(4)));
constexpr uint32_t kTapVectors = 4;
constexpr uint32_t kTapLanes = 8 * kTapVectors;
struct TapSums {
  Lanes v[kTapVectors];
};
// (By reference: a vector passed by value has a calling convention that
// differs between the plain and the AVX2 build of the strip.)
KORVANE_ALWAYS_INLINE inline Lanes& load_lanes(Lanes& v, const float* p) {
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
KORVANE_ALWAYS_INLINE inline void store_lanes(float* p, const Lanes& v) {
  __builtin_memcpy(p, &v, sizeof v);
}
#endif

// w samples of the symmetric kernel k, tap j (-r .. r) read from the row
// at(j).
template <class At>
KORVANE_ALWAYS_INLINE inline void kernel_taps_at(At at, float* __restrict out, uint32_t w,
                                                 const std::vector<float>& k) {
  const float k0 = k[0];
  const float* in = at(0);
  uint32_t x0 = 0;
#if defined(__GNUC__)
  // kTapLanes samples at a time, their sums held in registers over all the
  // taps: each sample gets the same operations in the same order as in the
  // loops below, with a fraction of the loads and stores.
  for (; x0 + kTapLanes <= w; x0 += kTapLanes) {
    TapSums s;
    Lanes p, q;
    // The centre's products are the sums' starting values in the loop over
    // the taps, which leaves none of them to be fused into the first tap's
    // sum (that would round differently from the loops below).
    for (uint32_t l = 0; l < kTapVectors; ++l) s.v[l] = k0 * load_lanes(p, in + x0 + l * 8);
    for (size_t j = 1; j < k.size(); ++j) {
      const float kj = k[j];
      const float* a = at(int(j)) + x0;
      const float* b = at(-int(j)) + x0;
      for (uint32_t l = 0; l < kTapVectors; ++l)
        s.v[l] += kj * (load_lanes(p, a + l * 8) + load_lanes(q, b + l * 8));
    }
    for (uint32_t l = 0; l < kTapVectors; ++l) store_lanes(out + x0 + l * 8, s.v[l]);
  }
#endif
  for (uint32_t x = x0; x < w; ++x) out[x] = k0 * in[x];
  for (size_t j = 1; j < k.size(); ++j) {
    const float kj = k[j];
    const float* __restrict a = at(int(j));
    const float* __restrict b = at(-int(j));
    for (uint32_t x = x0; x < w; ++x) out[x] += kj * (a[x] + b[x]);
  }
}

// w samples of the symmetric kernel k over `in`, taking its taps `step`
// floats apart: along a row (step 1; in[-r .. w + r) readable), or down a
// buffer of rows w apart (step w; the rows r above and below readable).
KORVANE_ALWAYS_INLINE inline void kernel_taps(const float* __restrict in, float* __restrict out,
                                              uint32_t w, const std::vector<float>& k,
                                              size_t step) {
  kernel_taps_at([in, step](int j) { return in + ptrdiff_t(j) * ptrdiff_t(step); }, out, w, k);
}

// One row of the symmetric kernel k over `in`.
KORVANE_ALWAYS_INLINE inline void kernel_row(const float* __restrict in, float* __restrict out,
                                             uint32_t w, const std::vector<float>& k) {
  kernel_taps(in, out, w, k, 1);
}

// The blur's two passes, one row each: along source row y into dst (c is
// scratch of w + 2r floats, c[-r] readable), and down the rows of tmp
// (rows along, the plane's height h) at row y into o.
KORVANE_ALWAYS_INLINE inline void blur_along(const float* src, float* dst, uint32_t w, uint32_t y,
                                             const std::vector<float>& k, float* c) {
  mirrored_row(src + size_t(y) * w, w, int(k.size()) - 1, c);
  kernel_row(c, dst + size_t(y) * w, w, k);
}

KORVANE_ALWAYS_INLINE inline void blur_down(const float* tmp, uint32_t w, uint32_t h, uint32_t y,
                                            const std::vector<float>& k, float* __restrict o) {
  const int r = int(k.size()) - 1;
  const float* __restrict c = tmp + size_t(y) * w;
  const float k0 = k[0];
  for (uint32_t x = 0; x < w; ++x) o[x] = k0 * c[x];
  for (int j = 1; j <= r; ++j) {
    const float kj = k[size_t(j)];
    const float* __restrict a = tmp + size_t(mirror(int(y) + j, int(h))) * w;
    const float* __restrict b = tmp + size_t(mirror(int(y) - j, int(h))) * w;
    for (uint32_t x = 0; x < w; ++x) o[x] += kj * (a[x] + b[x]);
  }
}

// Both built for any x86-64 and with AVX2 but without FMA, which the
// processor decides at run time: with no fused multiply-add every sum and
// product rounds as in the plain build, so the two give the same floats,
// the AVX2 one twice as many a step.
std::atomic<bool> gExactAvx2{true};  // see use_exact_avx2
using BlurAlong = void (*)(const float*, float*, uint32_t, uint32_t, const std::vector<float>&,
                           float*);
using BlurDown = void (*)(const float*, uint32_t, uint32_t, uint32_t, const std::vector<float>&,
                          float*);
void blur_along_plain(const float* src, float* dst, uint32_t w, uint32_t y,
                      const std::vector<float>& k, float* c) {
  blur_along(src, dst, w, y, k, c);
}
void blur_down_plain(const float* tmp, uint32_t w, uint32_t h, uint32_t y,
                     const std::vector<float>& k, float* o) {
  blur_down(tmp, w, h, y, k, o);
}
#if defined(__GNUC__) && defined(__x86_64__)
__attribute__((target("avx2"))) void blur_along_avx2(const float* src, float* dst, uint32_t w,
                                                     uint32_t y, const std::vector<float>& k,
                                                     float* c) {
  blur_along(src, dst, w, y, k, c);
}
__attribute__((target("avx2"))) void blur_down_avx2(const float* tmp, uint32_t w, uint32_t h,
                                                    uint32_t y, const std::vector<float>& k,
                                                    float* o) {
  blur_down(tmp, w, h, y, k, o);
}
bool exact_avx2() {
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 && gExactAvx2.load(std::memory_order_relaxed);
}
#else
constexpr BlurAlong blur_along_avx2 = blur_along_plain;
constexpr BlurDown blur_down_avx2 = blur_down_plain;
bool exact_avx2() { return false; }
#endif

// Blurs src, handing each blurred row to row(y, values, block) instead of
// storing it: the callers fold their next step into the pass. Rows are
// worked in fixed blocks of kBlockRows, so that per-block sums do not
// depend on the number of threads. tmp is scratch of the plane's size.
// `vector`: AVX2 where the processor has it (the same floats).
template <class RowFn>
void blur_rows(const float* src, uint32_t w, uint32_t h, const std::vector<float>& k,
               Plane<float>& tmp, ThreadPool& pool, RowFn row, bool vector = true) {
  const int r = int(k.size()) - 1;
  const bool avx2 = vector && exact_avx2();
  const BlurAlong along = avx2 ? blur_along_avx2 : blur_along_plain;
  const BlurDown down = avx2 ? blur_down_avx2 : blur_down_plain;
  tmp.resize(size_t(w) * h);
  rows(pool, h, [&](uint32_t y0, uint32_t y1) {
    std::vector<float> buf(size_t(w) + 2 * size_t(r));
    for (uint32_t y = y0; y < y1; ++y) along(src, tmp.data(), w, y, k, buf.data() + r);
  });
  const size_t blocks = (h + kBlockRows - 1) / kBlockRows;
  pool.parallel_for(blocks, 1, [&](size_t begin, size_t end) {
    std::vector<float> acc(w);
    for (size_t block = begin; block < end; ++block) {
      const uint32_t y1 = uint32_t(std::min<size_t>(h, (block + 1) * kBlockRows));
      for (uint32_t y = uint32_t(block * kBlockRows); y < y1; ++y) {
        down(tmp.data(), w, h, y, k, acc.data());
        row(y, static_cast<const float*>(acc.data()), block);
      }
    }
  });
}

void blur_with(const float* src, float* dst, uint32_t w, uint32_t h, const std::vector<float>& k,
               Plane<float>& tmp, ThreadPool& pool, bool vector = true) {
  blur_rows(
      src, w, h, k, tmp, pool,
      [&](uint32_t y, const float* v, size_t) { std::copy_n(v, w, dst + size_t(y) * w); }, vector);
}

// Catmull-Rom at (px, py), edges replicated, limited to the range of the
// four nearest samples so that the kernel's lobes add no overshoot.
// The kernel's weights and rows for one point, shared by the planes
// sampled there.
struct CubicTaps {
  float wx[4], wy[4];
  size_t xs[4], ys[4];
};

inline CubicTaps cubic_taps(int w, int h, float px, float py) {
  if (!(px >= 0)) px = 0;
  if (!(py >= 0)) py = 0;
  if (px > float(w - 1)) px = float(w - 1);
  if (py > float(h - 1)) py = float(h - 1);
  const int ix = int(px), iy = int(py);
  const float fx = px - float(ix), fy = py - float(iy);
  auto weights = [](float t, float* wt) {
    wt[0] = ((-t + 2) * t - 1) * t * 0.5f;
    wt[1] = ((3 * t - 5) * t * t + 2) * 0.5f;
    wt[2] = ((-3 * t + 4) * t + 1) * t * 0.5f;
    wt[3] = (t - 1) * t * t * 0.5f;
  };
  CubicTaps k;
  weights(fx, k.wx);
  weights(fy, k.wy);
  for (int i = 0; i < 4; ++i) {
    k.xs[i] = size_t(std::min(std::max(ix - 1 + i, 0), w - 1));
    k.ys[i] = size_t(std::min(std::max(iy - 1 + i, 0), h - 1)) * size_t(w);
  }
  return k;
}

inline float sample_taps(const float* p, const CubicTaps& k) {
  float sum = 0;
  for (int j = 0; j < 4; ++j) {
    const float* row = p + k.ys[j];
    sum += k.wy[j] * (k.wx[0] * row[k.xs[0]] + k.wx[1] * row[k.xs[1]] + k.wx[2] * row[k.xs[2]] +
                      k.wx[3] * row[k.xs[3]]);
  }
  const float a = p[k.ys[1] + k.xs[1]], b = p[k.ys[1] + k.xs[2]];
  const float c = p[k.ys[2] + k.xs[1]], d = p[k.ys[2] + k.xs[2]];
  const float lo = std::min(std::min(a, b), std::min(c, d));
  const float hi = std::max(std::max(a, b), std::max(c, d));
  return std::min(std::max(sum, lo), hi);
}

inline float sample_cubic(const float* p, int w, int h, float px, float py) {
  return sample_taps(p, cubic_taps(w, h, px, py));
}

// Bilinear interpolation at (px, py) of a plane of w x h samples, edges
// replicated: the four samples and the weights for one point, shared by
// the planes sampled there.
struct BilinearTaps {
  size_t i00, i01, i10, i11;
  float fx, fy;
};

inline BilinearTaps bilinear_taps(int w, int h, float px, float py) {
  px = std::min(std::max(px, 0.0f), float(w - 1));
  py = std::min(std::max(py, 0.0f), float(h - 1));
  const int ix = std::min(int(px), std::max(0, w - 2)), iy = std::min(int(py), std::max(0, h - 2));
  const int ix1 = std::min(ix + 1, w - 1), iy1 = std::min(iy + 1, h - 1);
  return {size_t(iy) * size_t(w) + size_t(ix), size_t(iy) * size_t(w) + size_t(ix1),
          size_t(iy1) * size_t(w) + size_t(ix), size_t(iy1) * size_t(w) + size_t(ix1),
          px - float(ix), py - float(iy)};
}

inline float sample_bilinear(const float* v, const BilinearTaps& t) {
  const float top = v[t.i00] + t.fx * (v[t.i01] - v[t.i00]);
  const float bottom = v[t.i10] + t.fx * (v[t.i11] - v[t.i10]);
  return top + t.fy * (bottom - top);
}

// Source positions of every pixel in row order, as in a SharpeningMap.
struct MapRows {
  uint32_t width, height;
  const float *x, *y;
};

// The map's source point at input position (px, py), interpolated
// bilinearly between its samples (edges replicated).
inline void map_at(const MapRows& m, float px, float py, float& qx, float& qy) {
  const BilinearTaps t = bilinear_taps(int(m.width), int(m.height), px, py);
  qx = sample_bilinear(m.x, t);
  qy = sample_bilinear(m.y, t);
}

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
};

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
  float* next = job.next;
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
    stream_row(xn, next + at, w);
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
#else
void rl_strip_avx2(const StripJob& job, StripScratch& sc, int y0, int y1) {
  rl_strip(job, sc, y0, y1);
}
#endif
void rl_strip_plain(const StripJob& job, StripScratch& sc, int y0, int y1) {
  rl_strip(job, sc, y0, y1);
}

// Accelerated Richardson-Lucy (Biggs-Andrews) for a Gaussian of `k`: the
// observed plane `obs`, starting from (and overwriting) x. The
// extrapolated point y = max(x + alpha (x - x_old), floor) and the ratio
// obs / K y live only in a strip's scratch, so an iteration reads the two
// estimates, the observed plane and the last step once and writes the new
// estimate once (and the step of every fourth row). Two scratch planes
// and a quarter.
void richardson_lucy(const float* obs, Plane<float>& x, uint32_t w, uint32_t h,
                     const std::vector<float>& k, int iterations, ThreadPool& pool) {
  const size_t n = size_t(w) * h;
  const int r = int(k.size()) - 1;
  Plane<float> p1(n), p2(n), g(size_t((h + kStepRows - 1) / kStepRows) * w, 0.0f);
  rows(pool, h, [&](uint32_t y0, uint32_t y1) {
    for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) x[i] = std::max(x[i] + kLift, kFloor);
  });
  // The estimate, the previous one and the one being made, by turns. The
  // first iteration's previous estimate is the start itself (x - x_old is
  // 0, as with a copy of it), so p1 is first written as the second's next.
  float* cur = x.data();
  float* old = x.data();
  float* next = p2.data();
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
  for (int it = 0; it < iterations; ++it) {
    const StripJob job{w, h, &k, obs, cur, old, next, g.data(), alpha, part.data()};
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
        if (avx2)
          rl_strip_avx2(job, sc, y0, y1);
        else
          rl_strip_plain(job, sc, y0, y1);
      }
    });
    // x_old = x, x = t.
    float* spare = it == 0 ? p1.data() : old;
    old = cur;
    cur = next;
    next = spare;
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

// Running minima and maxima over 2r + 1 samples: sample t of each of
// `rows` rows of `src` (n + 2r wide, sample r being the first of the n)
// into lo[t] and hi[t], rows n apart.
inline void row_extremes(const float* src, size_t rows, uint32_t n, int r, float* lo, float* hi) {
  const size_t sw = size_t(n) + 2 * size_t(r);
  for (size_t v = 0; v < rows; ++v) {
    const float* c = src + v * sw + r;
    float* __restrict ol = lo + v * n;
    float* __restrict oh = hi + v * n;
    std::copy_n(c, n, ol);
    std::copy_n(c, n, oh);
    for (int j = -r; j <= r; ++j) {
      if (j == 0) continue;
      const float* __restrict s = c + j;
      for (uint32_t x = 0; x < n; ++x) {
        ol[x] = std::min(ol[x], s[x]);
        oh[x] = std::max(oh[x], s[x]);
      }
    }
  }
}

// Row y of the extremes over a (2r + 1)^2 window from the row extremes
// `lo` and `hi` (rows n apart), whose row 0 is y - r.
inline void window_extremes(const float* lo, const float* hi, uint32_t n, int r, float* ol,
                            float* oh) {
  std::copy_n(lo + size_t(r) * n, n, ol);
  std::copy_n(hi + size_t(r) * n, n, oh);
  for (int j = 0; j <= 2 * r; ++j) {
    if (j == r) continue;
    const float* __restrict vl = lo + size_t(j) * n;
    const float* __restrict vh = hi + size_t(j) * n;
    for (uint32_t x = 0; x < n; ++x) {
      ol[x] = std::min(ol[x], vl[x]);
      oh[x] = std::max(oh[x], vh[x]);
    }
  }
}

// std::lround of a sample of 0 .. 65535 (and of NaN, which stays 0 once
// narrowed), without the call: the whole part plus one when the fraction,
// exact at these sizes, is a half or more. The loops it is in vectorise.
KORVANE_ALWAYS_INLINE inline int round_sample(float v) {
  const int whole = int(v);
  return whole + int(v - float(whole) >= 0.5f);
}

// The result's samples from its planes (colour premultiplied by alpha when
// there is alpha), rounded to nearest. With detail (one plane for every
// colour channel, or one for all), every colour sample becomes p + detail,
// clamped to the range [lo, hi] of p over a (2r + 1)^2 window (mirrored
// edges) widened by kTolerance plus kPeakGain times how far the window's
// extreme drops when p is blurred by `peak` first, at most kMaxTolerance.
// Works in tiles of kRows rows by kCols columns, each on one thread, so
// that a tile's scratch stays in the core's cache; the planes are only
// read.
void finish(const std::vector<Plane<float>>& p, const std::vector<Plane<float>>& detail, uint32_t w,
            uint32_t h, int r, const std::vector<float>& peak, int colours, bool alpha,
            Image& result, ThreadPool& pool) {
  constexpr uint32_t kRows = 32, kCols = 512;
  const int channels = int(p.size());
  const bool wide = result.bitDepth() == 16;
  const bool clamp = !detail.empty();
  const size_t strips = (h + kRows - 1) / kRows, blocks = (w + kCols - 1) / kCols;
  // A tile needs the window's extremes over rows y0 - r .. y1 + r and
  // columns x0 - r .. x1 + r, and the blurred rows behind those: pr more
  // rows either side, and pr more columns for the blur along the rows.
  const int pr = int(peak.size()) - 1;
  const size_t window = size_t(kRows) + 2 * size_t(r), blurred = window + 2 * size_t(pr);
  const size_t span = size_t(kCols) + 2 * size_t(r);
  std::atomic<size_t> claim{0};
  // The tiles' work, built for any x86-64 and with AVX2 but without FMA:
  // every operation rounds as in the plain build, so the two give the same
  // samples.
  auto tiles = [&]() KORVANE_ALWAYS_INLINE {
    std::vector<float> src, flat, lo, hi, blo, bhi, row, rlo, rhi, rblo, rbhi, values;
    if (clamp) {
      src.resize(blurred * span);
      flat.resize(window * span);
      for (auto* v : {&lo, &hi, &blo, &bhi}) v->resize(window * kCols);
      row.resize(span + 2 * size_t(pr));
      for (auto* v : {&rlo, &rhi, &rblo, &rbhi}) v->resize(kCols);
    }
    values.resize(size_t(kRows) * kCols * size_t(std::max(1, colours)));
    // c[-r - pr .. n + r + pr) holds a row's columns x0 - r - pr ..
    float* c = row.data() + r + pr;
    for (;;) {
      const size_t tile = claim.fetch_add(1, std::memory_order_relaxed);
      if (tile >= strips * blocks) return;
      const int y0 = int(tile / blocks * kRows), y1 = std::min(int(h), y0 + int(kRows));
      const uint32_t x0 = uint32_t(tile % blocks * kCols), n = std::min(w - x0, kCols);
      const size_t win = size_t(y1 - y0) + 2 * size_t(r), sw = size_t(n) + 2 * size_t(r);
      for (int k = 0; clamp && k < colours; ++k) {
        const float* q = p[size_t(k)].data();
        // Rows y0 - r - pr .. y1 + r + pr blurred along the row, at
        // columns x0 - r .. x1 + r; the plane's mirror image beyond its
        // edges blurs to the mirror image of the blurred plane.
        const int top = y0 - r - pr;
        for (size_t v = 0; v < win + 2 * size_t(pr); ++v) {
          mirrored_span(q + size_t(mirror(top + int(v), int(h))) * w, w, x0, n, r + pr, c);
          kernel_row(c - r, src.data() + v * sw, uint32_t(sw), peak);
        }
        for (size_t v = 0; v < win; ++v)
          kernel_taps(src.data() + (v + size_t(pr)) * sw, flat.data() + v * sw, uint32_t(sw), peak,
                      sw);
        row_extremes(flat.data(), win, n, r, blo.data(), bhi.data());
        // The unblurred rows y0 - r .. y1 + r.
        for (size_t v = 0; v < win; ++v) {
          mirrored_span(q + size_t(mirror(y0 - r + int(v), int(h))) * w, w, x0, n, r, c);
          std::copy_n(c - r, sw, flat.data() + v * sw);
        }
        row_extremes(flat.data(), win, n, r, lo.data(), hi.data());
        const float* dk = detail[std::min(detail.size() - 1, size_t(k))].data();
        for (int y = y0; y < y1; ++y) {
          const size_t at = size_t(y - y0) * n;
          window_extremes(lo.data() + at, hi.data() + at, n, r, rlo.data(), rhi.data());
          window_extremes(blo.data() + at, bhi.data() + at, n, r, rblo.data(), rbhi.data());
          const float* __restrict s = q + size_t(y) * w + x0;
          const float* __restrict d = dk + size_t(y) * w + x0;
          const float* __restrict ol = rlo.data();
          const float* __restrict oh = rhi.data();
          const float* __restrict bl = rblo.data();
          const float* __restrict bh = rbhi.data();
          float* __restrict o = values.data() + (size_t(k) * kRows + size_t(y - y0)) * n;
          uint32_t x = 0;
#if defined(__SSE2__)
          // Four at a time: GCC makes the loop below branchy and scalar, as
          // it may not assume that float comparisons do not trap. minps and
          // maxps give the same values as std::min and std::max here (none
          // is NaN; a zero may change sign, which the output cannot show).
          const __m128 zero = _mm_setzero_ps(), tol = _mm_set1_ps(kTolerance),
                       gain = _mm_set1_ps(kPeakGain), most = _mm_set1_ps(kMaxTolerance);
          for (; x + 4 <= n; x += 4) {
            const __m128 lo = _mm_loadu_ps(ol + x), hi = _mm_loadu_ps(oh + x);
            const __m128 rise = _mm_max_ps(_mm_sub_ps(hi, _mm_loadu_ps(bh + x)), zero);
            const __m128 fall = _mm_max_ps(_mm_sub_ps(_mm_loadu_ps(bl + x), lo), zero);
            const __m128 up = _mm_min_ps(_mm_add_ps(tol, _mm_mul_ps(gain, rise)), most);
            const __m128 down = _mm_min_ps(_mm_add_ps(tol, _mm_mul_ps(gain, fall)), most);
            const __m128 v = _mm_add_ps(_mm_loadu_ps(s + x), _mm_loadu_ps(d + x));
            _mm_storeu_ps(o + x, _mm_min_ps(_mm_max_ps(v, _mm_sub_ps(lo, down)),
                                            _mm_add_ps(hi, up)));
          }
#endif
          for (; x < n; ++x) {
            const float up =
                std::min(kMaxTolerance, kTolerance + kPeakGain * std::max(0.0f, oh[x] - bh[x]));
            const float down =
                std::min(kMaxTolerance, kTolerance + kPeakGain * std::max(0.0f, bl[x] - ol[x]));
            o[x] = std::min(std::max(s[x] + d[x], ol[x] - down), oh[x] + up);
          }
        }
      }
      for (int y = y0; y < y1; ++y)
        for (uint32_t x = 0; x < n; ++x) {
          const size_t i = size_t(y) * w + x0 + x;
          const float a = alpha ? p[size_t(colours)][i] : 255.0f;
          for (int k = 0; k < channels; ++k) {
            float v = clamp && k < colours ? values[(size_t(k) * kRows + size_t(y - y0)) * n + x]
                                           : p[size_t(k)][i];
            if (alpha && k < colours) v = a > 0 ? v * (255.0f / a) : 0.0f;
            v = std::min(std::max(v, 0.0f), 255.0f);
            const size_t at = i * size_t(channels) + size_t(k);
            if (wide)
              result.data16()[at] = uint16_t(round_sample(v * 257.0f));
            else
              result.data()[at] = uint8_t(round_sample(v));
          }
        }
    }
  };
#if defined(__GNUC__) && defined(__x86_64__)
  if (exact_avx2()) {
    pool.run([&](unsigned) __attribute__((target("avx2"))) { tiles(); });
    return;
  }
#endif
  pool.run([&](unsigned) { tiles(); });
}

// A subsample of at most `limit` values of f over the interior
// [m, w - m) x [m, h - m), in raster order.
template <class F>
std::vector<float> interior_values(uint32_t w, uint32_t h, uint32_t m, size_t limit, F f) {
  std::vector<float> v;
  if (w <= 2 * m || h <= 2 * m) return v;
  const size_t count = size_t(w - 2 * m) * (h - 2 * m);
  const size_t step = std::max<size_t>(1, (count + limit - 1) / limit);
  v.reserve(count / step + 1);
  const size_t iw = w - 2 * m;
  for (size_t i = 0; i < count; i += step)
    v.push_back(f(uint32_t(m + i % iw), uint32_t(m + i / iw)));
  return v;
}

float quantile(std::vector<float>& v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + ptrdiff_t(k), v.end());
  return v[k];
}

// Luminance of pixel i of the colour planes p: 0.299 R + 0.587 G + 0.114 B,
// or the one plane of grey.
inline float luma(const std::vector<Plane<float>>& p, int colours, size_t i) {
  return colours >= 3 ? 0.299f * p[0][i] + 0.587f * p[1][i] + 0.114f * p[2][i] : p[0][i];
}

inline float to_unit(const Image& im, size_t i) {
  return im.bitDepth() == 16 ? float(im.data16()[i]) * (1.0f / 257.0f) : float(im.data()[i]);
}

// The central difference across a unit step blurred by a Gaussian of s,
// at the pixel nearest the step, averaged over where the step falls
// between pixels.
double step_gradient(double s) {
  double sum = 0;
  const int kOffsets = 16;
  for (int k = 0; k < kOffsets; ++k) {
    const double u = (k + 0.5) / kOffsets - 0.5;
    sum += 0.5 *
           (std::erf((1 - u) / (s * std::sqrt(2.0))) - std::erf((-1 - u) / (s * std::sqrt(2.0))));
  }
  return 0.5 * sum / kOffsets;
}

// The blur s at which a further blur of r lowers the step's gradient by
// `ratio` (the ratio falls as s grows); bisection on the sampled model.
float blur_from_ratio(float ratio, float r) {
  auto model = [r](double s) { return step_gradient(s) / step_gradient(std::hypot(s, double(r))); };
  double lo = 0.05, hi = kMaxSigma;
  if (ratio >= model(lo)) return float(lo);
  if (ratio <= model(hi)) return float(hi);
  for (int i = 0; i < 40; ++i) {
    const double mid = 0.5 * (lo + hi);
    (model(mid) > ratio ? lo : hi) = mid;
  }
  return float(0.5 * (lo + hi));
}

}  // namespace

void use_exact_avx2(bool use) { gExactAvx2.store(use); }

void gaussian_blur(const float* src, float* dst, uint32_t width, uint32_t height, float sigma,
                   ThreadPool& pool, bool vector) {
  const size_t n = size_t(width) * height;
  if (!(sigma > 0)) {
    if (dst != src) std::copy_n(src, n, dst);
    return;
  }
  Plane<float> tmp;
  blur_with(src, dst, width, height, gaussian_kernel(sigma), tmp, pool, vector);
}

float estimate_noise(const float* p, uint32_t w, uint32_t h, ThreadPool& /*pool*/) {
  std::vector<float> r = interior_values(w, h, 1, size_t(1) << 17, [&](uint32_t x, uint32_t y) {
    const float* a = p + size_t(y - 1) * w + x;
    const float* b = a + w;
    const float* c = b + w;
    return std::fabs((a[-1] + a[1] + c[-1] + c[1]) - 2 * (a[0] + b[-1] + b[1] + c[0]) + 4 * b[0]);
  });
  if (r.empty()) return 0;
  // The mask's weights have a norm of 6; 0.6745 is the median of |N(0, 1)|.
  return quantile(r, 0.5) / (0.6745f * 6.0f);
}

float estimate_edge_blur(const float* lum, uint32_t w, uint32_t h, ThreadPool& pool) {
  constexpr uint32_t kMargin = 6;
  constexpr float kReblur = 1.5f;
  if (w < 4 * kMargin || h < 4 * kMargin) return 0;
  const size_t n = size_t(w) * h;
  Plane<float> soft(n);
  gaussian_blur(lum, soft.data(), w, h, kReblur, pool);
  auto grad = [w](const float* p, uint32_t x, uint32_t y) {
    const size_t i = size_t(y) * w + x;
    const float gx = 0.5f * (p[i + 1] - p[i - 1]), gy = 0.5f * (p[i + w] - p[i - w]);
    return std::sqrt(gx * gx + gy * gy);
  };
  Plane<float> g1(n, 0.0f);
  rows(pool, h, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = std::max(y0, 1u); y < std::min(y1, h - 1); ++y)
      for (uint32_t x = 1; x + 1 < w; ++x) g1[size_t(y) * w + x] = grad(lum, x, y);
  });
  // The strongest 3 % of gradients, and at least 2 levels a pixel: steps,
  // not texture or noise.
  std::vector<float> all =
      interior_values(w, h, kMargin, size_t(1) << 19,
                      [&](uint32_t x, uint32_t y) { return g1[size_t(y) * w + x]; });
  const float threshold = std::max(2.0f, quantile(all, 0.97));
  // Edge peaks row block by row block, gathered in block order.
  const uint32_t inner = h - 2 * kMargin;
  const size_t blocks = (inner + kBlockRows - 1) / kBlockRows;
  std::vector<std::vector<float>> found(blocks);
  pool.parallel_for(blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      const uint32_t y0 = kMargin + uint32_t(b * kBlockRows);
      const uint32_t y1 = std::min(h - kMargin, y0 + uint32_t(kBlockRows));
      for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = kMargin; x < w - kMargin; ++x) {
          const size_t i = size_t(y) * w + x;
          const float v = g1[i];
          if (v <= threshold) continue;
          bool peak = true;
          for (int dy = -1; dy <= 1 && peak; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
              if (g1[size_t(int(i) + dy * int(w) + dx)] > v) {
                peak = false;
                break;
              }
          if (peak) found[b].push_back(v / std::max(grad(soft.data(), x, y), 1e-6f));
        }
      }
    }
  });
  std::vector<float> ratios;
  for (const std::vector<float>& f : found) ratios.insert(ratios.end(), f.begin(), f.end());
  if (ratios.size() < 16) return 0;
  return blur_from_ratio(quantile(ratios, 0.5), kReblur);
}

uint64_t deblur_memory_estimate(uint32_t width, uint32_t height, int channels, float scale) {
  const uint64_t n = uint64_t(width) * height;
  const uint64_t c = uint64_t(std::max(1, std::min(4, channels)));
  const double s = std::isfinite(scale) && scale > 0 ? double(scale) : 1.0;
  const uint64_t on = uint64_t(double(width) * s) * uint64_t(double(height) * s);
  const uint64_t out = on * c * 2;
  // Input and warped planes for every channel; the luminance, the gate,
  // the detail and the warped luminance; the deconvolution's four scratch
  // planes (or, after it, the colour channels' details and a blur's
  // scratch); one plane of slack for the allocator. With a scale, the
  // result's planes for every channel and its three detail planes on top.
  const uint64_t resized = on == n ? 0 : on * 4 * (c + 3);
  return n * 4 * (2 * c + 4 + 4 + 1) + resized + out;
}

namespace {

// deblur_image on a map of the input's size; served() releases the map's
// memory, called once the map is no longer read.
Result<Image> deblur(const Image& input, MapRows map, const std::function<void()>& served,
                     const SharpenOptions& options, ThreadPool& pool) {
  const uint32_t w = input.width(), h = input.height();
  const int channels = input.channels();
  const float scale = options.scale;
  const uint32_t ow = uint32_t((long double)w * scale), oh = uint32_t((long double)h * scale);
  if (ow == 0 || oh == 0)
    return Status(ErrorCode::kInvalidArgument, "the scale leaves no pixel of the image");
  if (uint64_t(ow) * oh > options.maxPixels)
    return Status(ErrorCode::kTooLarge, "the scaled result of " + std::to_string(ow) + " x " +
                                            std::to_string(oh) + " pixels is over the limit");
  const bool alpha = input.hasAlpha();
  const int colours = alpha ? channels - 1 : channels;
  const size_t n = size_t(w) * h;
  // The planes kept for reuse are unmapped when the call ends.
  struct Release {
    ~Release() { release_planes(); }
  } release;
  try {
    // Input planes, colour premultiplied by alpha, and their luminance.
    std::vector<Plane<float>> in(static_cast<size_t>(channels));
    for (Plane<float>& q : in) q.resize(n);
    Plane<float> lum(n);
    rows(pool, h, [&](uint32_t y0, uint32_t y1) {
      for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) {
        const size_t s = i * size_t(channels);
        const float a = alpha ? to_unit(input, s + size_t(colours)) * (1.0f / 255.0f) : 1.0f;
        for (int c = 0; c < colours; ++c) in[size_t(c)][i] = to_unit(input, s + size_t(c)) * a;
        if (alpha) in[size_t(colours)][i] = to_unit(input, s + size_t(colours));
        lum[i] = luma(in, colours, i);
      }
    });
    // The warp, with the cubic kernel.
    std::vector<Plane<float>> out(static_cast<size_t>(channels));
    for (Plane<float>& q : out) q.resize(n);
    rows(pool, h, [&](uint32_t y0, uint32_t y1) {
      for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) {
        const CubicTaps taps = cubic_taps(int(w), int(h), map.x[i], map.y[i]);
        for (int c = 0; c < channels; ++c)
          out[size_t(c)][i] = sample_taps(in[size_t(c)].data(), taps);
      }
    });
    // With a scale the map is sampled again below; else it has served.
    const bool resized = ow != w || oh != h;
    if (!resized) {
      served();
      map.x = map.y = nullptr;
    }

    // With a scale, the warped image is only the deconvolution's starting
    // point; the result is sampled from the input once, below.
    // The detail: one plane for every colour channel, or one for all.
    std::vector<Plane<float>> details;
    Plane<float> base, gate;
    // The noise of every colour plane and of the luminance, side by side.
    std::vector<float> noises(size_t(colours) + 1);
    pool.parallel_for(noises.size(), 1, [&](size_t begin, size_t end) {
      for (size_t c = begin; c < end; ++c)
        noises[c] = estimate_noise(c < size_t(colours) ? in[c].data() : lum.data(), w, h, pool);
    });
    float sigma = options.deblurSigma;
    if (options.deblur == DeblurMode::kAuto) {
      bool fromEdges = false;
      sigma = estimate_blur(lum.data(), w, h, pool, &fromEdges, noises[size_t(colours)]);
      if (!fromEdges) sigma *= kAutoShare;
    }
    sigma = std::min(sigma, kMaxSigma);
    if (sigma >= kMinSigma) {
      float noise = 0;
      for (int c = 0; c < colours; ++c) noise += noises[size_t(c)];
      noise /= float(colours);
      const int iterations = std::max(
          1, int(std::lround(kIterations /
                             (1 + (noise / kNoiseIterScale) * (noise / kNoiseIterScale)))));
      // Without a scale the input planes have served; their memory goes to
      // the planes below.
      if (!resized) std::vector<Plane<float>>().swap(in);
      // Gate: how far the input's local variance rises above its noise.
      const float lumNoise = noises[size_t(colours)];
      // The blurred squares go into the gate's plane, which the blur of
      // the luminance then turns into the gate row by row.
      gate.resize(n);
      const std::vector<float> gateKernel = gaussian_kernel(kGateSigma);
      Plane<float> tmp;
      {
        Plane<float> sq(n);
        rows(pool, h, [&](uint32_t y0, uint32_t y1) {
          for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) sq[i] = lum[i] * lum[i];
        });
        blur_with(sq.data(), gate.data(), w, h, gateKernel, tmp, pool);
      }
      const float nv = lumNoise * lumNoise, gv = kGate * kGate * nv;
      blur_rows(lum.data(), w, h, gateKernel, tmp, pool, [&](uint32_t y, const float* m, size_t) {
        float* g = gate.data() + size_t(y) * w;
        for (uint32_t x = 0; x < w; ++x) {
          const float s = std::max(0.0f, g[x] - m[x] * m[x] - nv);
          g[x] = gv > 0 ? s / (s + gv) : 1.0f;
        }
      });
      Plane<float>().swap(tmp);

      // The deconvolution runs on the luminance only: its detail goes into
      // every colour channel alike, which keeps colour noise and fringes
      // out and costs a third of deconvolving each channel.
      const std::vector<float> kernel = gaussian_kernel(sigma, kDeconvolutionTruncate);
      details.resize(1);
      Plane<float>& detail = details[0];
      base.resize(n);
      detail.resize(n);
      rows(pool, h, [&](uint32_t y0, uint32_t y1) {
        for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i)
          detail[i] = base[i] = luma(out, colours, i);
      });
      if (sigma >= kHalfSigma && w >= 16 && h >= 16) {
        // The deconvolution of the 2 x 2 means (the last row and column
        // repeated for odd sizes) with half the blur, its detail
        // interpolated back.
        const uint32_t hw = (w + 1) / 2, hh = (h + 1) / 2;
        Plane<float> obs(size_t(hw) * hh), start(size_t(hw) * hh), x(size_t(hw) * hh);
        auto halve = [&](const float* src, float* dst) {
          rows(pool, hh, [&](uint32_t y0, uint32_t y1) {
            for (uint32_t y = y0; y < y1; ++y) {
              const float* a = src + size_t(2 * y) * w;
              const float* b = src + size_t(std::min(2 * y + 1, h - 1)) * w;
              for (uint32_t u = 0; u < hw; ++u) {
                const uint32_t u0 = 2 * u, u1 = std::min(2 * u + 1, w - 1);
                dst[size_t(y) * hw + u] = 0.25f * ((a[u0] + a[u1]) + (b[u0] + b[u1]));
              }
            }
          });
        };
        halve(lum.data(), obs.data());
        halve(base.data(), start.data());
        std::copy_n(start.data(), start.size(), x.data());
        richardson_lucy(obs.data(), x, hw, hh,
                        gaussian_kernel(0.5f * sigma, kDeconvolutionTruncate), iterations, pool);
        rows(pool, hh, [&](uint32_t y0, uint32_t y1) {
          for (size_t i = size_t(y0) * hw; i < size_t(y1) * hw; ++i) x[i] -= start[i];
        });
        // Bilinear at the full grid's pixel centres, edges repeated.
        rows(pool, h, [&](uint32_t y0, uint32_t y1) {
          for (uint32_t y = y0; y < y1; ++y)
            for (uint32_t u = 0; u < w; ++u) {
              const size_t i = size_t(y) * w + u;
              detail[i] = gate[i] * sample_bilinear(x.data(),
                                                    bilinear_taps(int(hw), int(hh),
                                                                  0.5f * float(u) - 0.25f,
                                                                  0.5f * float(y) - 0.25f));
            }
        });
      } else {
        richardson_lucy(lum.data(), detail, w, h, kernel, iterations, pool);
        rows(pool, h, [&](uint32_t y0, uint32_t y1) {
          for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i)
            detail[i] = gate[i] * (detail[i] - base[i]);
        });
      }
      // Each colour channel's difference from the luminance, c - l, gets
      // the Van Cittert step (c_in - l_in) - K (c_out - l_out) on top, K
      // (c_out - l_out) = K c_out - K l_out. The input's samples come from
      // the image again, its planes being gone.
      Plane<float>().swap(lum);
      if (colours == 3 && noise < kMaxChromaNoise) {
        blur_with(base.data(), base.data(), w, h, kernel, tmp, pool);
        details.resize(3);
        for (int c = 2; c >= 0; --c) {
          // The first channel's detail is the luminance's plane; each
          // channel's K c_out is used row by row as the blur makes it.
          Plane<float>& d = details[size_t(c)];
          if (c > 0) d.resize(n);
          const Plane<float>& shared = details[0];
          blur_rows(out[size_t(c)].data(), w, h, kernel, tmp, pool,
                    [&](uint32_t y, const float* blurred, size_t) {
                      for (uint32_t x = 0; x < w; ++x) {
                        const size_t i = size_t(y) * w + x;
                        const size_t at = i * size_t(channels);
                        const float a = alpha ? to_unit(input, at + 3) * (1.0f / 255.0f) : 1.0f;
                        const float r = to_unit(input, at), g = to_unit(input, at + 1),
                                    b = to_unit(input, at + 2);
                        const float l = 0.299f * r + 0.587f * g + 0.114f * b;
                        const float step =
                            a * (to_unit(input, at + size_t(c)) - l) - (blurred[x] - base[i]);
                        d[i] = shared[i] + gate[i] * step;
                      }
                    });
        }
      }
      Plane<float>().swap(base);
      Plane<float>().swap(gate);
    }

    // With a scale, sharpening and resizing are one resample: result pixel
    // (X, Y) covers input position p = ((X + 0.5) / s - 0.5, (Y + 0.5) / s -
    // 0.5); the map, interpolated there, gives the point of the input that
    // the cubic kernel samples. The detail, which lives on the warped
    // image's grid, is sampled at p itself, and the clamp works on the
    // result's grid, its window scaled with it. When reducing, the input
    // and the detail are low-passed first.
    if (resized) {
      std::vector<Plane<float>>().swap(out);
      const float inv = 1.0f / scale;
      if (scale < 1) {
        // A Gaussian of 0.5 sqrt(1/s^2 - 1) input pixels: about 0.4 of the
        // contrast left at the result's Nyquist frequency, little beyond.
        const float low = 0.5f * std::sqrt(inv * inv - 1.0f);
        for (auto& p : in) gaussian_blur(p.data(), p.data(), w, h, low, pool);
        for (auto& d : details) gaussian_blur(d.data(), d.data(), w, h, low, pool);
      }
      const size_t on = size_t(ow) * oh;
      out.resize(static_cast<size_t>(channels));
      for (Plane<float>& q : out) q.resize(on);
      std::vector<Plane<float>> resizedDetails(details.size());
      for (Plane<float>& d : resizedDetails) d.resize(on);
      rows(pool, oh, [&](uint32_t y0, uint32_t y1) {
        for (uint32_t y = y0; y < y1; ++y) {
          const float py = (float(y) + 0.5f) * inv - 0.5f;
          for (uint32_t x = 0; x < ow; ++x) {
            const float px = (float(x) + 0.5f) * inv - 0.5f;
            float qx, qy;
            map_at(map, px, py, qx, qy);
            const size_t o = size_t(y) * ow + x;
            const CubicTaps taps = cubic_taps(int(w), int(h), qx, qy);
            for (int c = 0; c < channels; ++c)
              out[size_t(c)][o] = sample_taps(in[size_t(c)].data(), taps);
            for (size_t d = 0; d < details.size(); ++d)
              resizedDetails[d][o] = sample_cubic(details[d].data(), int(w), int(h), px, py);
          }
        }
      });
      details.swap(resizedDetails);
    }
    std::vector<Plane<float>>().swap(in);

    Result<Image> created = Image::Create(ow, oh, channels, input.bitDepth());
    if (!created.ok()) return created.status();
    Image result = std::move(created.value());
    // The clamp's window, and the blur that tells peaks from plateaus,
    // scale with the result.
    const int radius = resized ? int(std::min(24L, std::max(1L, std::lround(kClampRadius * scale))))
                               : kClampRadius;
    finish(out, details, ow, oh, radius,
           gaussian_kernel(kPeakSigma * float(radius) / float(kClampRadius)), colours, alpha,
           result, pool);
    result.metadata = input.metadata;
    return result;
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory deblurring an image of " +
                                            std::to_string(w) + " x " + std::to_string(h) +
                                            " pixels");
  }
}

}  // namespace

Result<Image> deblur_image(const Image& input, SharpeningMap map, const SharpenOptions& options,
                           ThreadPool& pool) {
  if (input.empty() || map.width != input.width() || map.height != input.height() ||
      map.x.size() != size_t(input.width()) * input.height() || map.y.size() != map.x.size())
    return Status(ErrorCode::kInvalidArgument, "the map does not fit the image");
  return deblur(
      input, MapRows{map.width, map.height, map.x.data(), map.y.data()},
      [&map] {
        std::vector<float>().swap(map.x);
        std::vector<float>().swap(map.y);
      },
      options, pool);
}

Result<Image> deblur_image(const Image& input, Plane<float> mapX, Plane<float> mapY,
                           const SharpenOptions& options, ThreadPool& pool) {
  const size_t n = size_t(input.width()) * input.height();
  if (input.empty() || mapX.size() != n || mapY.size() != n)
    return Status(ErrorCode::kInvalidArgument, "the map does not fit the image");
  return deblur(
      input, MapRows{input.width(), input.height(), mapX.data(), mapY.data()},
      [&] {
        Plane<float>().swap(mapX);
        Plane<float>().swap(mapY);
      },
      options, pool);
}

}  // namespace detail
}  // namespace korvane
