// The deblurring's last step: the result's samples, with the detail added
// and clamped to the warped image's local range (see restoration.h).
#include "engine/buffer.h"
#include "engine/restoration.h"

// The loops are plain loops over rows; GCC vectorises them only from -O3
// on (clang does at -O2).
// No product and sum is fused into one multiply-add, whatever the
// instruction set a function is built for: every operation rounds as in
// the plain build.
#if defined(__clang__)
#pragma clang fp contract(off)
#elif defined(__GNUC__)
#pragma GCC optimize("O3", "fp-contract=off")
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <mutex>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "engine/restoration_internal.h"
#include "engine/simd.h"

namespace korvane {
namespace detail {
namespace deblur {

namespace {

// The clamp's window (see Clamp in restoration_internal.h) at scale 1, and the
// blur that tells peaks from plateaus.
constexpr int kClampRadius = 2;
constexpr float kPeakSigma = 1.0f;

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
// read. emit(y0, y1, x0, n, values) takes a tile's rows y0 .. y1, columns
// x0 .. x0 + n: values[(k kRows + y - y0) n + x - x0] is colour k's clamped
// sample (when there is detail); false stops the claiming of tiles. Tiles
// are claimed in row order, strip by strip.
constexpr uint32_t kRows = 32, kCols = 512;

// The tiles' AVX-512 build: sixteen lanes a step (clang takes no vector
// width in the attribute).
#if defined(__clang__)
#define KORVANE_CLAMP_AVX512 "avx512f,avx512vl,avx512bw,avx512dq,avx2"
#else
#define KORVANE_CLAMP_AVX512 "avx512f,avx512vl,avx512bw,avx512dq,avx2,prefer-vector-width=512"
#endif

template <class Emit>
void clamp_tiles(const std::vector<Plane<float>>& p, const std::vector<Plane<float>>& detail,
                 uint32_t w, uint32_t h, int r, const std::vector<float>& peak, const Clamp& limits,
                 int colours, ThreadPool& pool, Emit emit) {
  const float kTolerance = limits.tolerance, kPeakGain = limits.peakGain,
              kMaxTolerance = limits.maxTolerance;
  const bool clamp = !detail.empty();
  const size_t strips = (h + kRows - 1) / kRows, blocks = (w + kCols - 1) / kCols;
  // A tile needs the window's extremes over rows y0 - r .. y1 + r and
  // columns x0 - r .. x1 + r, and the blurred rows behind those: pr more
  // rows either side, and pr more columns for the blur along the rows.
  const int pr = int(peak.size()) - 1;
  const size_t window = size_t(kRows) + 2 * size_t(r), blurred = window + 2 * size_t(pr);
  const size_t span = size_t(kCols) + 2 * size_t(r);
  std::atomic<size_t> claim{0};
  // The tiles' work, built for any x86-64, with AVX2 and with AVX-512, and
  // without fused multiply-adds: every operation rounds as in the plain
  // build, so the three give the same samples.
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
            _mm_storeu_ps(o + x,
                          _mm_min_ps(_mm_max_ps(v, _mm_sub_ps(lo, down)), _mm_add_ps(hi, up)));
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
      if (!emit(y0, y1, x0, n, static_cast<const float*>(values.data()))) return;
    }
  };
#if defined(__GNUC__) && defined(__x86_64__)
  if (exact_avx2() && simd_up_to() == Simd::kAvx512) {
    pool.run([&](unsigned) __attribute__((target(KORVANE_CLAMP_AVX512))) { tiles(); });
    return;
  }
  if (exact_avx2()) {
    pool.run([&](unsigned) __attribute__((target("avx2"))) { tiles(); });
    return;
  }
#endif
  pool.run([&](unsigned) { tiles(); });
}

// The clamp's window, and the blur that tells peaks from plateaus, scale
// with the result.
int clamp_radius(float windowScale) {
  return windowScale != 1.0f
             ? int(std::min(24L, std::max(1L, std::lround(kClampRadius * windowScale))))
             : kClampRadius;
}

// A tile's rows y0 .. y1, columns x0 .. x0 + n, of the result's samples
// (see finish) into the rows at(y) (interleaved, as an Image's row).
template <class At>
void store_tile(const std::vector<Plane<float>>& p, bool clamp, uint32_t w, int colours, bool alpha,
                bool wide, int y0, int y1, uint32_t x0, uint32_t n, const float* values, At at) {
  const int channels = int(p.size());
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = at(y);
    for (uint32_t x = 0; x < n; ++x) {
      const size_t i = size_t(y) * w + x0 + x;
      const float a = alpha ? p[size_t(colours)][i] : 255.0f;
      for (int k = 0; k < channels; ++k) {
        float v = clamp && k < colours ? values[(size_t(k) * kRows + size_t(y - y0)) * n + x]
                                       : p[size_t(k)][i];
        if (alpha && k < colours) v = a > 0 ? v * (255.0f / a) : 0.0f;
        v = std::min(std::max(v, 0.0f), 255.0f);
        const size_t s = (size_t(x0) + x) * size_t(channels) + size_t(k);
        if (wide)
          reinterpret_cast<uint16_t*>(row)[s] = uint16_t(round_sample(v * 257.0f));
        else
          row[s] = uint8_t(round_sample(v));
      }
    }
  }
}

}  // namespace

void finish(const std::vector<Plane<float>>& p, const std::vector<Plane<float>>& detail, uint32_t w,
            uint32_t h, float windowScale, const Clamp& limits, int colours, bool alpha,
            Image& result, ThreadPool& pool) {
  const int radius = clamp_radius(windowScale);
  const bool wide = result.bitDepth() == 16, clamp = !detail.empty();
  clamp_tiles(p, detail, w, h, radius,
              gaussian_kernel(kPeakSigma * float(radius) / float(kClampRadius)), limits, colours,
              pool, [&](int y0, int y1, uint32_t x0, uint32_t n, const float* values) {
                store_tile(p, clamp, w, colours, alpha, wide, y0, y1, x0, n, values,
                           [&result](int y) { return result.row(uint32_t(y)); });
                return true;
              });
}

bool finish_rows(const std::vector<Plane<float>>& p, const std::vector<Plane<float>>& detail,
                 uint32_t w, uint32_t h, const Clamp& limits, int colours, bool alpha, int bitDepth,
                 ThreadPool& pool, const FinishedRows& write) {
  const bool wide = bitDepth == 16, clamp = !detail.empty();
  const size_t rowBytes = size_t(w) * p.size() * (wide ? 2 : 1);
  const size_t strips = (h + kRows - 1) / kRows, blocks = (w + kCols - 1) / kCols;
  // The strips the threads' tiles span, and a few the writer may lag.
  const size_t slots = std::min(strips, (pool.size() + blocks - 1) / blocks + 4);
  std::vector<uint8_t> ring(slots * kRows * rowBytes);
  auto slot = [&](size_t strip) { return ring.data() + strip % slots * kRows * rowBytes; };
  std::mutex lock;
  std::condition_variable freed;
  std::vector<size_t> left(slots, blocks);  // tiles of each slot's strip not stored yet
  size_t written = 0;                       // strips written
  bool writing = false, failed = false;
  clamp_tiles(p, detail, w, h, kClampRadius, gaussian_kernel(kPeakSigma), limits, colours, pool,
              [&](int y0, int y1, uint32_t x0, uint32_t n, const float* values) {
                const size_t strip = size_t(y0) / kRows;
                {
                  // The strip's slot is free once the strip `slots` before it is written.
                  std::unique_lock<std::mutex> hold(lock);
                  freed.wait(hold, [&] { return failed || strip < written + slots; });
                  if (failed) return false;
                }
                uint8_t* rows = slot(strip);
                store_tile(p, clamp, w, colours, alpha, wide, y0, y1, x0, n, values,
                           [&](int y) { return rows + size_t(y - y0) * rowBytes; });
                std::unique_lock<std::mutex> hold(lock);
                --left[strip % slots];
                // The strips that are whole go out in order, one writer at a time.
                while (!writing && !failed && written < strips && left[written % slots] == 0) {
                  const size_t next = written;
                  const uint32_t first = uint32_t(next * kRows);
                  const uint32_t count = std::min(h, first + kRows) - first;
                  writing = true;
                  hold.unlock();
                  const bool ok = write(slot(next), rowBytes, count);
                  hold.lock();
                  writing = false;
                  left[next % slots] = blocks;
                  written = next + 1;
                  failed = failed || !ok;
                  freed.notify_all();
                }
                return !failed;
              });
  return !failed && written == strips;
}

void clamp_detail(Plane<float>& base, Plane<float>& detail, uint32_t w, uint32_t h,
                  const Clamp& limits, ThreadPool& pool) {
  std::vector<Plane<float>> p(1), d(1);
  p[0].swap(base);
  d[0].swap(detail);
  const int radius = clamp_radius(1.0f);
  // Each tile writes only its own samples of the detail, which no other
  // tile reads.
  clamp_tiles(p, d, w, h, radius, gaussian_kernel(kPeakSigma), limits, 1, pool,
              [&](int y0, int y1, uint32_t x0, uint32_t n, const float* values) {
                for (int y = y0; y < y1; ++y) {
                  const size_t at = size_t(y) * w + x0;
                  const float* v = values + size_t(y - y0) * n;
                  for (uint32_t x = 0; x < n; ++x) d[0][at + x] = v[x] - p[0][at + x];
                }
                return true;
              });
  p[0].swap(base);
  d[0].swap(detail);
}

}  // namespace deblur
}  // namespace detail
}  // namespace korvane
