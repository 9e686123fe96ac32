// The deblurring's shared pieces (internal; see restoration.h): mirrored rows,
// the separable Gaussian and its row passes, the cubic and bilinear
// samplers, and the stages that live in files of their own (the
// deconvolution, the colour step, the clamp). Planes are float on the
// 0..255 scale whatever the depth.
//
// The files that include this build their loops at -O3 with GCC (see
// restoration.cpp): the inline passes below are plain loops over rows.
#ifndef KORVANE_SRC_ENGINE_RESTORATION_INTERNAL_H
#define KORVANE_SRC_ENGINE_RESTORATION_INTERNAL_H

#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/ThreadPool.h"
#include "engine/buffer.h"

#if defined(__GNUC__)
#define KORVANE_ALWAYS_INLINE __attribute__((always_inline))
#else
#define KORVANE_ALWAYS_INLINE
#endif

namespace korvane {
namespace detail {
namespace deblur {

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

inline std::vector<float> gaussian_kernel(float sigma, float truncate = kTruncate) {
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

inline void rows(ThreadPool& pool, uint32_t height,
                 const std::function<void(uint32_t, uint32_t)>& fn) {
  pool.parallel_for(height, kBlockRows,
                    [&](size_t begin, size_t end) { fn(uint32_t(begin), uint32_t(end)); });
}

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

// The blur's two passes, one row each: along a row c (c[-r .. w + r)
// readable, its ends mirrored) into out, and down the rows taps[-r .. r]
// (taps[j]: the row j below the one made, already blurred along) into
// out. Built for any x86-64 and with AVX2 but without FMA
// (restoration_deconvolution.cpp); exact_avx2() tells which to use.
using BlurAlong = void (*)(const float* c, float* out, uint32_t w, const std::vector<float>& k);
using BlurDown = void (*)(const float* const* taps, float* out, uint32_t w,
                          const std::vector<float>& k);
void blur_along_plain(const float* c, float* out, uint32_t w, const std::vector<float>& k);
void blur_down_plain(const float* const* taps, float* out, uint32_t w, const std::vector<float>& k);
void blur_along_avx2(const float* c, float* out, uint32_t w, const std::vector<float>& k);
void blur_down_avx2(const float* const* taps, float* out, uint32_t w, const std::vector<float>& k);
bool exact_avx2();

// Row c[0 .. w) mirrored beyond both ends into c[-r .. 0) and [w .. w + r).
inline void mirror_ends(float* c, uint32_t w, int r) {
  for (int i = 1; i <= r; ++i) {
    c[-i] = c[mirror(-i, int(w))];
    c[int(w) - 1 + i] = c[mirror(int(w) - 1 + i, int(w))];
  }
}

// Rows of a strip of a streamed blur: about two strips a thread, and at
// least kMinStripBlocks blocks, so that the 2r rows a strip blurs along a
// second time stay a small share.
inline uint32_t blur_strip_rows(uint32_t h, unsigned threads) {
  constexpr uint32_t kMinStripBlocks = 8;
  const uint32_t blocks = uint32_t((h + kBlockRows - 1) / kBlockRows);
  const uint32_t strips = 2 * std::max(1u, threads);
  return uint32_t(kBlockRows) * std::max(kMinStripBlocks, (blocks + strips - 1) / strips);
}

// Blurs `count` planes of w x h at once, handing row y of each blurred one
// to row(y, values, block) (values[s]: source s's row; block: y's block of
// kBlockRows rows) instead of storing it: the callers fold their next
// step into the pass. fill(s, y, c) writes row y of source s into c[0 ..
// w). Works in strips of rows, each on one thread, its rows blurred along
// in a ring of 2r + 1 rows a source: no plane of scratch. The rows a strip
// shares with the next are blurred along by both, to the same floats, so
// nothing depends on the threads. row is called on the pool's threads,
// for several rows at once. `vector`: AVX2 where the processor has it
// (the same floats).
template <class Fill, class RowFn>
void blur_sources(size_t count, Fill fill, uint32_t w, uint32_t h, const std::vector<float>& k,
                  ThreadPool& pool, RowFn row, bool vector = true) {
  const int r = int(k.size()) - 1;
  const int ring = 2 * r + 1;
  const bool avx2 = vector && exact_avx2();
  const BlurAlong along = avx2 ? blur_along_avx2 : blur_along_plain;
  const BlurDown down = avx2 ? blur_down_avx2 : blur_down_plain;
  const uint32_t stripRows = blur_strip_rows(h, pool.size());
  const size_t strips = (h + stripRows - 1) / stripRows;
  pool.parallel_for(strips, 1, [&](size_t begin, size_t end) {
    std::vector<float> buf(size_t(w) + 2 * size_t(r));
    std::vector<float> rings(count * size_t(ring) * w), acc(count * size_t(w));
    std::vector<const float*> taps(static_cast<size_t>(ring)), values(count);
    for (size_t s = 0; s < count; ++s) values[s] = acc.data() + s * w;
    float* c = buf.data() + r;
    // Row v (which may lie beyond the plane) of source s's ring.
    auto slot = [&](size_t s, int v) {
      return rings.data() + (s * size_t(ring) + size_t(((v % ring) + ring) % ring)) * w;
    };
    for (size_t strip = begin; strip < end; ++strip) {
      const int y0 = int(strip * stripRows), y1 = std::min(int(h), y0 + int(stripRows));
      int next = y0 - r;  // the next row to blur along
      for (int y = y0; y < y1; ++y) {
        for (; next <= y + r; ++next)
          for (size_t s = 0; s < count; ++s) {
            fill(s, uint32_t(mirror(next, int(h))), c);
            mirror_ends(c, w, r);
            along(c, slot(s, next), w, k);
          }
        for (size_t s = 0; s < count; ++s) {
          for (int j = -r; j <= r; ++j) taps[size_t(j + r)] = slot(s, y + j);
          down(taps.data() + r, acc.data() + s * w, w, k);
        }
        row(uint32_t(y), static_cast<const float* const*>(values.data()), size_t(y) / kBlockRows);
      }
    }
  });
}

// blur_sources of the one plane src (w x h): row(y, values, block).
template <class RowFn>
void blur_rows(const float* src, uint32_t w, uint32_t h, const std::vector<float>& k,
               ThreadPool& pool, RowFn row, bool vector = true) {
  blur_sources(
      1, [src, w](size_t, uint32_t y, float* c) { std::copy_n(src + size_t(y) * w, w, c); }, w, h,
      k, pool, [&row](uint32_t y, const float* const* v, size_t block) { row(y, v[0], block); },
      vector);
}

// src blurred into dst, which may be src.
void blur_with(const float* src, float* dst, uint32_t w, uint32_t h, const std::vector<float>& k,
               ThreadPool& pool, bool vector = true);

// Catmull-Rom at (px, py), edges replicated, limited to the range of the
// four nearest samples so that the kernel's lobes add no overshoot.
// The kernel's weights and rows for one point, shared by the planes
// sampled there.
struct CubicTaps {
  float wx[4], wy[4];
  size_t xs[4], ys[4];
  float fx, fy;  // where the point lies between the middle samples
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
  k.fx = fx;
  k.fy = fy;
  weights(fx, k.wx);
  weights(fy, k.wy);
  for (int i = 0; i < 4; ++i) {
    k.xs[i] = size_t(std::min(std::max(ix - 1 + i, 0), w - 1));
    k.ys[i] = size_t(std::min(std::max(iy - 1 + i, 0), h - 1)) * size_t(w);
  }
  return k;
}

// The clamped cubic at the point of `k`, the sample at row offset y
// (a multiple of the width) and column x being at(y, x).
template <class At>
KORVANE_ALWAYS_INLINE inline float sample_taps_at(At at, const CubicTaps& k) {
  float sum = 0;
  for (int j = 0; j < 4; ++j) {
    const size_t row = k.ys[j];
    sum += k.wy[j] * (k.wx[0] * at(row, k.xs[0]) + k.wx[1] * at(row, k.xs[1]) +
                      k.wx[2] * at(row, k.xs[2]) + k.wx[3] * at(row, k.xs[3]));
  }
  const float a = at(k.ys[1], k.xs[1]), b = at(k.ys[1], k.xs[2]);
  const float c = at(k.ys[2], k.xs[1]), d = at(k.ys[2], k.xs[2]);
  const float lo = std::min(std::min(a, b), std::min(c, d));
  const float hi = std::max(std::max(a, b), std::max(c, d));
  return std::min(std::max(sum, lo), hi);
}

inline float sample_taps(const float* p, const CubicTaps& k) {
  return sample_taps_at([p](size_t y, size_t x) { return p[y + x]; }, k);
}

inline float sample_cubic(const float* p, int w, int h, float px, float py) {
  return sample_taps(p, cubic_taps(w, h, px, py));
}

// Sample at the point of `taps` (from cubic_taps) with the kernel of the
// resampler, at(y, x) being the sample at row offset y and column x: the
// cubic's, or the bilinear's of the four samples around the point (the
// cubic's middle ones).
template <class At>
KORVANE_ALWAYS_INLINE inline float resample_at(At at, const CubicTaps& taps, Resampler resampler) {
  if (resampler == Resampler::kCubic) return sample_taps_at(at, taps);
  const size_t a = taps.ys[1], b = taps.ys[2];
  const float tx = taps.fx, ty = taps.fy;
  const float top = at(a, taps.xs[1]) + tx * (at(a, taps.xs[2]) - at(a, taps.xs[1]));
  const float bottom = at(b, taps.xs[1]) + tx * (at(b, taps.xs[2]) - at(b, taps.xs[1]));
  return top + ty * (bottom - top);
}

// The point that pixel (x, y) samples when `keep` of the map's
// displacement there, from (x, y) to (qx, qy), is kept.
inline void kept_point(float x, float y, float keep, float& qx, float& qy) {
  if (keep == 1.0f) return;
  qx = x + keep * (qx - x);
  qy = y + keep * (qy - y);
}

// The warp at scale 1 of line y into the planes `out` (one for every
// channel of the input), with `keep` of the map's displacement: pixel x
// samples the input at (mx[x], my[x]) (restoration_warp.cpp).
void warp_line(const Image& input, const float* mx, const float* my, uint32_t y, float keep,
               Resampler resampler, std::vector<Plane<float>>& out);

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
  return {size_t(iy) * size_t(w) + size_t(ix),
          size_t(iy) * size_t(w) + size_t(ix1),
          size_t(iy1) * size_t(w) + size_t(ix),
          size_t(iy1) * size_t(w) + size_t(ix1),
          px - float(ix),
          py - float(iy)};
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

// Luminance of pixel i of the colour planes p: 0.299 R + 0.587 G + 0.114 B,
// or the one plane of grey.
inline float luma(const std::vector<Plane<float>>& p, int colours, size_t i) {
  return colours >= 3 ? 0.299f * p[0][i] + 0.587f * p[1][i] + 0.114f * p[2][i] : p[0][i];
}

inline float to_unit(const Image& im, size_t i) {
  return im.bitDepth() == 16 ? float(im.data16()[i]) * (1.0f / 257.0f) : float(im.data()[i]);
}

// Accelerated Richardson-Lucy (restoration_deconvolution.cpp).
void richardson_lucy(const float* obs, Plane<float>& x, uint32_t w, uint32_t h,
                     const std::vector<float>& k, int iterations, ThreadPool& pool);

// The Van Cittert step of the colour channels (restoration_colour.cpp): the
// luminance's detail details[0] becomes channel 0's, and the gate's plane
// channel 1's.
void add_colour_detail(const Image& input, const std::vector<Plane<float>>& out,
                       Plane<float>&& gate, const std::vector<float>& kernel,
                       std::vector<Plane<float>>& details, ThreadPool& pool);

// Halo clamp: a sample p + detail may rise above the maximum hi of p over
// a 5 x 5 window (scaled with the result) by at most tolerance + peakGain
// max(0, hi - hi') levels, hi' the window's maximum of p blurred by one
// pixel (and fall below the minimum likewise), never by more than
// maxTolerance. A blur lowers the peak of a thin line, a point or fine
// texture, which the deconvolution may restore beyond the warped range; it
// does not lower a plateau beside an edge, where anything beyond the range
// is ringing. (Where the blur raises the window's maximum, with brighter
// pixels just outside it, the tolerance stays `tolerance`.)
struct Clamp {
  float tolerance, peakGain, maxTolerance;
};

// The result's samples from its planes (colour premultiplied by alpha when
// there is alpha), rounded to nearest; where there is detail (one plane
// for every colour channel, or one for all), each colour sample is p +
// detail, clamped to p's range as `limits` says (restoration_clamp.cpp).
void finish(const std::vector<Plane<float>>& p, const std::vector<Plane<float>>& detail, uint32_t w,
            uint32_t h, float windowScale, const Clamp& limits, int colours, bool alpha,
            Image& result, ThreadPool& pool);

// Takes `count` rows of the result, the first at `rows`, `stride` bytes
// apart; false stops.
using FinishedRows = std::function<bool(const uint8_t* rows, size_t stride, uint32_t count)>;
// finish at scale 1 with the rows handed to `write` in order as they are
// final, a strip of rows at a time, instead of into an image (of
// `bitDepth`); false when write stopped it.
bool finish_rows(const std::vector<Plane<float>>& p, const std::vector<Plane<float>>& detail,
                 uint32_t w, uint32_t h, const Clamp& limits, int colours, bool alpha, int bitDepth,
                 ThreadPool& pool, const FinishedRows& write);

// The detail clamped as finish clamps a channel's, base + detail against
// base's range (at scale 1): for the luminance, whose range the channels
// clamped one by one can leave together.
void clamp_detail(Plane<float>& base, Plane<float>& detail, uint32_t w, uint32_t h,
                  const Clamp& limits, ThreadPool& pool);

}  // namespace deblur
}  // namespace detail
}  // namespace korvane

#endif
