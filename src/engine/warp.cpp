#include "engine/warp.h"

#include "engine/restoration.h"

#include <korvane/platform/SupportDefs.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>

#include "engine/proved_float.h"
#include "engine/simd.h"
#include "images/map_sample.h"
#include "warp/warp_internal.h"

namespace korvane {
namespace detail {

namespace {

using korvane_warp::Cell;
using korvane_warp::FiniteToByte;
using korvane_warp::Locate;
using korvane_warp::ToByte;

template <typename T>
struct Depth;

template <>
struct Depth<uint8_t> {
  static constexpr double kMax = 255.0;
  // The plain warp's rule for one channel: exactly the backward warp's bytes.
  static uint8_t plain(const Cell& c, const uint8_t* p0, const uint8_t* p1, const uint8_t* p2,
                       const uint8_t* p3, int k) {
    if (c.sumInDouble) {
      const double d0 = c.w0, d1 = c.w1, d2 = c.w2, d3 = c.w3;
      return FiniteToByte(d0 * p0[k] + d1 * p1[k] + d2 * p2[k] + d3 * p3[k]);
    }
    const long double l0 = c.w0, l1 = c.w1, l2 = c.w2, l3 = c.w3;
    return ToByte(l0 * p0[k] + l1 * p1[k] + l2 * p2[k] + l3 * p3[k]);
  }
};

template <>
struct Depth<uint16_t> {
  static constexpr double kMax = 65535.0;
  static uint16_t plain(const Cell& c, const uint16_t* p0, const uint16_t* p1, const uint16_t* p2,
                        const uint16_t* p3, int k) {
    const double d0 = c.w0, d1 = c.w1, d2 = c.w2, d3 = c.w3;
    const double v = d0 * p0[k] + d1 * p1[k] + d2 * p2[k] + d3 * p3[k];
    return v > 0.0 ? (v < 65535.0 ? uint16_t(v + 0.5) : 65535) : 0;
  }
};

// Clamped to 0..max and rounded to nearest; v is finite.
template <typename T>
inline T Round(double v) {
  const double top = Depth<T>::kMax;
  return v > 0.0 ? (v < top ? T(v + 0.5) : T(top)) : T(0);
}

// One result pixel of channels C (alpha last when Alpha) from cell c.
template <typename T, int C, bool Alpha>
inline void Blend(const T* src, const Cell& c, T* out) {
  const T* p0 = src + c.i0 * C;
  const T* p1 = src + c.i1 * C;
  const T* p2 = src + c.i2 * C;
  const T* p3 = src + c.i3 * C;
  constexpr int colours = Alpha ? C - 1 : C;
  if (!Alpha) {
    for (int k = 0; k < colours; ++k) out[k] = Depth<T>::plain(c, p0, p1, p2, p3, k);
    return;
  }
  const int a = C - 1;
  const double a0 = p0[a], a1 = p1[a], a2 = p2[a], a3 = p3[a];
  const double d0 = c.w0, d1 = c.w1, d2 = c.w2, d3 = c.w3;
  const bool uniform = a0 == a1 && a0 == a2 && a0 == a3;
  const double sum = d0 * a0 + d1 * a1 + d2 * a2 + d3 * a3;
  out[a] = uniform ? p0[a] : Round<T>(sum);
  if ((uniform && (a0 == Depth<T>::kMax || a0 == 0.0)) || !(sum > 0.0)) {
    for (int k = 0; k < colours; ++k) out[k] = Depth<T>::plain(c, p0, p1, p2, p3, k);
    return;
  }
  const double e0 = d0 * a0, e1 = d1 * a1, e2 = d2 * a2, e3 = d3 * a3;
  for (int k = 0; k < colours; ++k)
    out[k] = Round<T>((e0 * p0[k] + e1 * p1[k] + e2 * p2[k] + e3 * p3[k]) / sum);
}

struct Job {
  const uint8_t* src;
  uint8_t* dst;
  uint32_t width, height;        // source (and map)
  uint32_t outWidth, outHeight;  // result
  float scale;
  const float* mx;
  const float* my;
  // The map in row order, or at scale 1 also the planes of solved systems
  // (null: row order), where a position that is not finite sets `infinite`.
  const AxisSystem* layout = nullptr;
  std::atomic<bool>* infinite = nullptr;
  // At scale 1: the result row dst holds first (the rows that follow it
  // after it), and the source row src holds first.
  size_t firstRow = 0;
  size_t firstSourceRow = 0;
  size_t sourceRows = 0;  // rows src holds from firstSourceRow on (0: all)
};

// Where the map's row y starts, and the step between its pixels.
inline size_t map_row(const Job& job, size_t y, size_t* step) {
  if (job.layout == nullptr) {
    *step = 1;
    return y * job.width;
  }
  *step = kGroupLines;
  return job.layout->index(0, uint32_t(y));
}

#if defined(__x86_64__)
KORVANE_AVX512_BEGIN

// FractionBits of 8 floats at once (a float's lowest set bit is found as
// the exponent of that bit converted to float).
inline __m256i fraction_bits(__m256 f) {
  const __m256i bits = _mm256_castps_si256(f);
  const __m256i biased = _mm256_and_si256(_mm256_srli_epi32(bits, 23), _mm256_set1_epi32(0xff));
  __m256i mantissa = _mm256_and_si256(bits, _mm256_set1_epi32(0x7fffff));
  const __mmask8 normal = _mm256_cmpneq_epi32_mask(biased, _mm256_setzero_si256());
  mantissa = _mm256_mask_or_epi32(mantissa, normal, mantissa, _mm256_set1_epi32(0x800000));
  const __m256i lowest =
      _mm256_and_si256(mantissa, _mm256_sub_epi32(_mm256_setzero_si256(), mantissa));
  const __m256i ctz =
      _mm256_sub_epi32(_mm256_srli_epi32(_mm256_castps_si256(_mm256_cvtepi32_ps(lowest)), 23),
                       _mm256_set1_epi32(127));
  const __m256i q = _mm256_sub_epi32(
      _mm256_sub_epi32(_mm256_set1_epi32(150), _mm256_max_epi32(biased, _mm256_set1_epi32(1))),
      ctz);
  const __mmask8 none = _mm256_cmpeq_epi32_mask(mantissa, _mm256_setzero_si256());
  return _mm256_maskz_max_epi32(~none, q, _mm256_setzero_si256());
}

// WeightOnGrid of 8 weights.
inline __mmask8 on_grid(__m256 w) {
  const __m256 magnitude = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), w);
  return _mm256_cmp_ps_mask(w, _mm256_setzero_ps(), _CMP_EQ_OQ) |
         _mm256_cmp_ps_mask(magnitude, _mm256_set1_ps(0x1p-18f), _CMP_GE_OQ);
}

// Result pixels [0, count) of a row of 8-bit pixels of C channels (1 or
// 3, no alpha) at scale 1, eight at a time, where every step of the plain
// code (Locate, then Blend with its sums in double) is done alike in the
// lanes: the same positions, weights, cells and sums, so the same bytes.
// Pixels the plain code would take another way (weights of many fraction
// bits, sums in long double, a cell that ends at the last sample) go to
// plain(x); positions outside the source leave their pixel alone, and one
// that is not finite clears *finite. The map's positions lie `step` floats
// apart. src holds `held` samples from sample `skipped` of the source on,
// which must be under 2^31 samples. Returns the pixels done.
template <int C, typename Plain>
uint32_t warp_row_avx512(const uint8_t* src, size_t skipped, size_t held, uint32_t W, uint32_t H,
                         const float* mx, const float* my, size_t step, uint8_t* dst,
                         uint32_t count, bool* finite, Plain plain) {
  static_assert(C == 1 || C == 3, "8-bit grey or colour without alpha");
  const __m256i before = _mm256_set1_epi32(int(skipped));
  const __m256i along =
      _mm256_mullo_epi32(_mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7), _mm256_set1_epi32(int(step)));
  const __m512d minus1 = _mm512_set1_pd(-1.0), width = _mm512_set1_pd(double(W)),
                height = _mm512_set1_pd(double(H)), one = _mm512_set1_pd(1.0);
  const __m512d zero = _mm512_setzero_pd(), top = _mm512_set1_pd(255.0);
  const __m256i lastX = _mm256_set1_epi32(int(W) - 1), lastY = _mm256_set1_epi32(int(H) - 1);
  const __m256i byte = _mm256_set1_epi32(0xff);
  uint32_t x = 0;
  for (; x + 8 <= count; x += 8) {
    const __m512d px = _mm512_cvtps_pd(_mm256_i32gather_ps(mx + x * step, along, 4));
    const __m512d py = _mm512_cvtps_pd(_mm256_i32gather_ps(my + x * step, along, 4));
    const __mmask8 inside =
        _mm512_cmp_pd_mask(px, minus1, _CMP_GT_OQ) & _mm512_cmp_pd_mask(px, width, _CMP_LT_OQ) &
        _mm512_cmp_pd_mask(py, minus1, _CMP_GT_OQ) & _mm512_cmp_pd_mask(py, height, _CMP_LT_OQ);
    if (inside != 0xff) {
      // Finite: not NaN and below infinity in size.
      const __m512d inf = _mm512_set1_pd(std::numeric_limits<double>::infinity());
      const __mmask8 ok = _mm512_cmp_pd_mask(_mm512_abs_pd(px), inf, _CMP_LT_OQ) &
                          _mm512_cmp_pd_mask(_mm512_abs_pd(py), inf, _CMP_LT_OQ);
      if ((~inside & ~ok & 0xff) != 0) *finite = false;
      if (inside == 0) continue;
    }
    // Inside lanes lie in (-1, W) and (-1, H): their truncations fit.
    const __m256i ix = _mm512_maskz_cvttpd_epi32(inside, px);
    const __m256i iy = _mm512_maskz_cvttpd_epi32(inside, py);
    const __m256 fx32 = _mm512_cvtpd_ps(_mm512_sub_pd(px, _mm512_cvtepi32_pd(ix)));
    const __m256 fy32 = _mm512_cvtpd_ps(_mm512_sub_pd(py, _mm512_cvtepi32_pd(iy)));
    const __m256i q = _mm256_add_epi32(fraction_bits(fx32), fraction_bits(fy32));
    const __m512d fx = _mm512_cvtps_pd(fx32), fy = _mm512_cvtps_pd(fy32);
    const __m512d gx = _mm512_sub_pd(one, fx), gy = _mm512_sub_pd(one, fy);
    const __m256 w0 = _mm512_cvtpd_ps(_mm512_mul_pd(gx, gy));
    const __m256 w1 = _mm512_cvtpd_ps(_mm512_mul_pd(fx, gy));
    const __m256 w2 = _mm512_cvtpd_ps(_mm512_mul_pd(gx, fy));
    const __m256 w3 = _mm512_cvtpd_ps(_mm512_mul_pd(fx, fy));
    const __mmask8 doubleWeights = _mm256_cmple_epi32_mask(q, _mm256_set1_epi32(51));
    const __mmask8 doubleSums = _mm256_cmple_epi32_mask(q, _mm256_set1_epi32(41)) |
                                (on_grid(w0) & on_grid(w1) & on_grid(w2) & on_grid(w3));
    const __m256i x1 = _mm256_min_epi32(_mm256_add_epi32(ix, _mm256_set1_epi32(1)), lastX);
    const __m256i y1 = _mm256_min_epi32(_mm256_add_epi32(iy, _mm256_set1_epi32(1)), lastY);
    const __m256i row0 = _mm256_mullo_epi32(iy, _mm256_set1_epi32(int(W)));
    const __m256i row1 = _mm256_mullo_epi32(y1, _mm256_set1_epi32(int(W)));
    const __m256i c = _mm256_set1_epi32(C);
    const auto at = [&](__m256i row, __m256i column) {
      return _mm256_sub_epi32(_mm256_mullo_epi32(_mm256_add_epi32(row, column), c), before);
    };
    const __m256i i0 = at(row0, ix), i1 = at(row0, x1), i2 = at(row1, ix), i3 = at(row1, x1);
    // A cell's samples are read as 32-bit words: the last cell's would pass
    // the end. (Every cell inside lies in the rows held.)
    const __mmask8 inBounds = _mm256_cmplt_epi32_mask(i3, _mm256_set1_epi32(int(held) - 3));
    const __mmask8 fast = inside & doubleWeights & doubleSums & inBounds;
    if (fast != 0) {
      const int* base = reinterpret_cast<const int*>(src);
      const __m256i s0 = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), fast, i0, base, 1);
      const __m256i s1 = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), fast, i1, base, 1);
      const __m256i s2 = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), fast, i2, base, 1);
      const __m256i s3 = _mm256_mmask_i32gather_epi32(_mm256_setzero_si256(), fast, i3, base, 1);
      const __m512d d0 = _mm512_cvtps_pd(w0), d1 = _mm512_cvtps_pd(w1), d2 = _mm512_cvtps_pd(w2),
                    d3 = _mm512_cvtps_pd(w3);
      alignas(32) uint32_t packed[8];
      __m256i out = _mm256_setzero_si256();
      for (int k = 0; k < C; ++k) {
        const auto channel = [&](__m256i s) {
          return _mm512_cvtepi32_pd(_mm256_and_si256(_mm256_srli_epi32(s, 8 * k), byte));
        };
        __m512d v = _mm512_mul_pd(d0, channel(s0));
        v = _mm512_add_pd(v, _mm512_mul_pd(d1, channel(s1)));
        v = _mm512_add_pd(v, _mm512_mul_pd(d2, channel(s2)));
        v = _mm512_add_pd(v, _mm512_mul_pd(d3, channel(s3)));
        // FiniteToByte: clamp, then truncate.
        const __m512d clamped = _mm512_min_pd(_mm512_max_pd(v, zero), top);
        out = _mm256_or_si256(out, _mm256_slli_epi32(_mm512_cvttpd_epi32(clamped), 8 * k));
      }
      _mm256_store_si256(reinterpret_cast<__m256i*>(packed), out);
      for (unsigned j = 0; j < 8; ++j)
        if (fast >> j & 1) {
          uint8_t* o = dst + size_t(x + j) * C;
          for (int k = 0; k < C; ++k) o[k] = uint8_t(packed[j] >> (8 * k));
        }
    }
    const __mmask8 rest = inside & ~fast;
    if (rest != 0)
      for (unsigned j = 0; j < 8; ++j)
        if (rest >> j & 1) plain(x + j);
  }
  return x;
}

// The least and the greatest y of the positions inside the source, over
// lines [y0, y1) of solved systems, into *top and *bottom (kept where
// none is less or greater). A group's lines are its lanes: each vector of
// a group holds one column of every line, skewed, so the lanes of the
// lines asked for and of columns inside the line are kept.
void reach_avx512(const AxisSystem& x, const AxisSystem& y, uint32_t y0, uint32_t y1, float* top,
                  float* bottom) {
  const uint32_t W = x.w;
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m512d minus1 = _mm512_set1_pd(-1.0), width = _mm512_set1_pd(double(W)),
                height = _mm512_set1_pd(double(x.h));
  __m256 least = _mm256_set1_ps(*top), most = _mm256_set1_ps(*bottom);
  for (uint32_t r = y0; r < y1;) {
    const uint32_t g = AxisSystem::group_of(r);
    const uint32_t end = std::min(y1, AxisSystem::first_line(g + 1));
    __mmask8 rows = 0;
    for (uint32_t line = r; line < end; ++line) rows |= __mmask8(1u << ((line + 7) % 8));
    const float* px = x.u.data() + x.group_offset(g);
    const float* py = y.u.data() + y.group_offset(g);
    for (uint32_t k = 0; k + 1 < W + kGroupLines; ++k) {
      // Lane l holds column k - l.
      const __m256i column = _mm256_sub_epi32(_mm256_set1_epi32(int32_t(k)), lanes);
      // (A column before 0 is above W as unsigned.)
      const __mmask8 live = rows & _mm256_cmplt_epu32_mask(column, _mm256_set1_epi32(int32_t(W)));
      if (live == 0) continue;
      const __m256 fy = _mm256_loadu_ps(py + size_t(k) * kGroupLines);
      const __m512d dx = _mm512_cvtps_pd(_mm256_loadu_ps(px + size_t(k) * kGroupLines));
      const __m512d dy = _mm512_cvtps_pd(fy);
      const __mmask8 inside = live & _mm512_cmp_pd_mask(dx, minus1, _CMP_GT_OQ) &
                              _mm512_cmp_pd_mask(dx, width, _CMP_LT_OQ) &
                              _mm512_cmp_pd_mask(dy, minus1, _CMP_GT_OQ) &
                              _mm512_cmp_pd_mask(dy, height, _CMP_LT_OQ);
      least = _mm256_mask_min_ps(least, inside, least, fy);
      most = _mm256_mask_max_ps(most, inside, most, fy);
    }
    r = end;
  }
  alignas(32) float l[8], m[8];
  _mm256_store_ps(l, least);
  _mm256_store_ps(m, most);
  for (unsigned j = 0; j < 8; ++j) {
    *top = std::min(*top, l[j]);
    *bottom = std::max(*bottom, m[j]);
  }
}

KORVANE_AVX512_END
#endif

// Result rows [y0, y1): each pixel's source position, then its blend.
template <typename T, int C, bool Alpha>
void WarpRows(const Job& job, size_t y0, size_t y1) {
  const T* src = reinterpret_cast<const T*>(job.src);
  T* dst = reinterpret_cast<T*>(job.dst);
  const uint32_t W = job.width, H = job.height, outW = job.outWidth;
  Cell cell;
  if (job.scale == 1.0f) {
    // The map is read directly: no sampling of the map.
    bool finite = true;
    const size_t skipped = job.firstSourceRow * W;
    for (size_t y = y0; y < y1; ++y) {
      size_t o = (y - job.firstRow) * outW, step = 1;
      const size_t m = map_row(job, y, &step);
      uint32_t x = 0;
#if defined(__x86_64__)
      if constexpr (std::is_same<T, uint8_t>::value && !Alpha && (C == 1 || C == 3)) {
        if (size_t(W) * H * C < (size_t(1) << 31) && simd_up_to() == Simd::kAvx512) {
          T* row = dst + o * C;
          const size_t held = size_t(job.sourceRows > 0 ? job.sourceRows : H) * W * C;
          x = warp_row_avx512<C>(
              job.src, skipped * C, held, W, H, job.mx + m, job.my + m, step, row, outW, &finite,
              [&](uint32_t i) {
                Cell c;
                if (!Locate(W, H, job.mx[m + i * step], job.my[m + i * step], &c)) return;
                c.i0 -= skipped;
                c.i1 -= skipped;
                c.i2 -= skipped;
                c.i3 -= skipped;
                Blend<T, C, Alpha>(src, c, row + size_t(i) * C);
              });
          o += x;
        }
      }
#endif
      for (; x < outW; ++x, ++o) {
        const double px = job.mx[m + x * step], py = job.my[m + x * step];
        if (Locate(W, H, px, py, &cell)) {
          cell.i0 -= skipped;
          cell.i1 -= skipped;
          cell.i2 -= skipped;
          cell.i3 -= skipped;
          Blend<T, C, Alpha>(src, cell, dst + o * C);
        } else
          finite = finite && std::isfinite(px) && std::isfinite(py);
      }
    }
    if (!finite && job.infinite != nullptr) job.infinite->store(true);
    return;
  }
  // Positions as the backward warp finds them at other scales.
  const float inv = static_cast<float>(1.0L / job.scale);
  const double lastX = W - 1.0;
  const double lastY = H - 1.0;
  const float* mx = job.mx;
  const float* my = job.my;
  const auto xs = [mx](size_t i) { return double(mx[i]); };
  const auto ys = [my](size_t i) { return double(my[i]); };
  for (size_t y = y0; y < y1; ++y) {
    double sy = static_cast<double>(y) * inv;
    if (sy >= H) sy = lastY;
    size_t o = y * outW;
    for (uint32_t x = 0; x < outW; ++x, ++o) {
      double sx = static_cast<double>(x) * inv;
      if (sx >= W) sx = lastX;
      double px, py;
      korvane_images::sample_field(W, H, xs, ys, sx, sy, &px, &py);
      if (Locate(W, H, px, py, &cell)) Blend<T, C, Alpha>(src, cell, dst + o * C);
    }
  }
}

using RowFn = void (*)(const Job&, size_t, size_t);

template <typename T>
RowFn RowsFor(int channels) {
  switch (channels) {
    case 1:
      return &WarpRows<T, 1, false>;
    case 2:
      return &WarpRows<T, 2, true>;
    case 3:
      return &WarpRows<T, 3, false>;
    default:
      return &WarpRows<T, 4, true>;
  }
}

}  // namespace

namespace {

RowFn rows_for(int bitDepth, int channels) {
  return bitDepth == 16 ? RowsFor<uint16_t>(channels) : RowsFor<uint8_t>(channels);
}

RowFn rows_for(const Image& src) { return rows_for(src.bitDepth(), src.channels()); }

// The result image, then its rows over the pool.
Result<Image> run_warp(const Image& src, Job job, ThreadPool& pool) {
  Result<Image> made = Image::Create(job.outWidth, job.outHeight, src.channels(), src.bitDepth());
  if (!made && made.status().code() == ErrorCode::kNoMemory)
    return Status(ErrorCode::kTooLarge, "the result of " + std::to_string(job.outWidth) + " x " +
                                            std::to_string(job.outHeight) +
                                            " pixels does not fit in memory");
  if (!made) return made.status();
  Image out = std::move(made).value();
  out.metadata = src.metadata;
  job.src = src.data();
  job.dst = out.data();
  const RowFn rows = rows_for(src);
  // Chunks of at least about 16k pixels (a fraction of a millisecond), so
  // small images stay on one thread.
  const size_t grain = job.outWidth >= 16384 ? 1 : 16384 / job.outWidth;
  pool.parallel_for(job.outHeight, grain, [&](size_t begin, size_t end) { rows(job, begin, end); });
  return out;
}

}  // namespace

Result<Image> warp_image(const Image& src, const SharpeningMap& map, float scale,
                         ThreadPool& pool) {
  if (src.empty()) return Status(ErrorCode::kInvalidArgument, "empty image");
  const uint32_t W = src.width(), H = src.height();
  const size_t n = src.pixelCount();
  if (map.width != W || map.height != H)
    return Status(ErrorCode::kInvalidArgument,
                  "map of " + std::to_string(map.width) + " x " + std::to_string(map.height) +
                      " for an image of " + std::to_string(W) + " x " + std::to_string(H));
  if (map.x.size() != n || map.y.size() != n)
    return Status(ErrorCode::kInvalidArgument, "map without a vector for every pixel");
  if (!(scale > 0.0f) || !std::isfinite(scale))
    return Status(ErrorCode::kInvalidArgument, "scale must be a positive number");
  uint32_t outW = 0, outH = 0;
  // korvane::Image has no pixel limit: a result too large fails to
  // allocate (kNoMemory); callers budget memory before (the tool's
  // --memory counts the result).
  if (!korvane_warp::ScaledSize(W, H, scale, &outW, &outH, UINT64_MAX)) {
    const long double fw = static_cast<long double>(W) * scale;
    const long double fh = static_cast<long double>(H) * scale;
    if (fw < 1.0L || fh < 1.0L) return Status(ErrorCode::kInvalidArgument, "scale leaves no pixel");
    return Status(ErrorCode::kTooLarge,
                  "the scaled image would have more than 4294967295 "
                  "pixels a side");
  }
  Job job{nullptr, nullptr, W, H, outW, outH, scale, map.x.data(), map.y.data()};
  return run_warp(src, job, pool);
}

bool warp_solution_rows(const Image& src, const AxisSystem& x, const AxisSystem& y, uint32_t y0,
                        uint32_t y1, uint8_t* rows) {
  std::atomic<bool> infinite{false};
  Job job{src.data(), rows, x.w, x.h, x.w, x.h, 1.0f, x.u.data(), y.u.data()};
  job.layout = &x;
  job.firstRow = y0;
  job.infinite = &infinite;
  rows_for(src)(job, y0, y1);
  return !infinite.load();
}

bool warp_solution_rows(const SourceRows& src, const AxisSystem& x, const AxisSystem& y,
                        uint32_t y0, uint32_t y1, Buffers& buffers, uint8_t* rows) {
  const uint32_t W = x.w, H = x.h;
  std::atomic<bool> infinite{false};
  Job job{src.held(), rows, W, H, W, H, 1.0f, x.u.data(), y.u.data()};
  job.layout = &x;
  job.firstRow = y0;
  job.infinite = &infinite;
  const RowFn warp = rows_for(src.bitDepth(), src.channels());
  if (job.src != nullptr) {
    warp(job, y0, y1);
    return !infinite.load();
  }
  // The source rows the group's positions reach: a cell takes the row of
  // its position and the one below it (the last row for the last).
  float top = float(H), bottom = -1.0f;
  uint32_t r = y0;
#if defined(__x86_64__)
  if (simd_up_to() == Simd::kAvx512) {
    reach_avx512(x, y, y0, y1, &top, &bottom);
    r = y1;
  }
#endif
  for (; r < y1; ++r) {
    const size_t m = x.index(0, r);
    for (uint32_t c = 0; c < W; ++c) {
      const float px = x.u[m + size_t(c) * kGroupLines], py = y.u[m + size_t(c) * kGroupLines];
      if (!(double(px) > -1.0 && double(px) < double(W) && double(py) > -1.0 &&
            double(py) < double(H)))
        continue;
      top = std::min(top, py);
      bottom = std::max(bottom, py);
    }
  }
  if (bottom < top) {
    // No position inside the source: the rows stay black.
    warp(job, y0, y1);
    return !infinite.load();
  }
  const uint32_t first = uint32_t(int64_t(top));
  const uint32_t last = std::min<uint32_t>(H - 1, uint32_t(int64_t(bottom)) + 1);
  Buffers::Lease window(buffers, size_t(last - first + 1) * src.rowBytes());
  if (!src.read(first, last + 1, window.data())) return true;  // the error is src.error()
  job.src = window.data();
  job.firstSourceRow = first;
  job.sourceRows = last - first + 1;
  warp(job, y0, y1);
  return !infinite.load();
}

}  // namespace detail

Result<Image> warp(const Image& input, const SharpeningMap& map, float scale, unsigned threads,
                   Resampler resampler) {
  if (resampler != Resampler::kCubic && resampler != Resampler::kBilinear)
    return Status(ErrorCode::kInvalidArgument, "unknown resampler");
  detail::ThreadPool pool(threads);
  if (resampler == Resampler::kBilinear) return detail::warp_image(input, map, scale, pool);
  // Checked as the bilinear warp checks them; the cubic resample is the
  // restoration's without a restoration.
  if (input.empty()) return Status(ErrorCode::kInvalidArgument, "empty image");
  if (map.width != input.width() || map.height != input.height())
    return Status(ErrorCode::kInvalidArgument,
                  "map of " + std::to_string(map.width) + " x " + std::to_string(map.height) +
                      " for an image of " + std::to_string(input.width()) + " x " +
                      std::to_string(input.height()));
  if (map.x.size() != input.pixelCount() || map.y.size() != input.pixelCount())
    return Status(ErrorCode::kInvalidArgument, "map without a vector for every pixel");
  if (!(scale > 0.0f) || !std::isfinite(scale))
    return Status(ErrorCode::kInvalidArgument, "scale must be a positive number");
  if ((input.channels() < 1 || input.channels() > 4) ||
      (input.bitDepth() != 8 && input.bitDepth() != 16))
    return Status(ErrorCode::kUnsupported, "image layout not handled");
  SharpenOptions options;
  options.deblur = DeblurMode::kOff;
  options.scale = scale;
  return detail::deblur_image(input, map, options, pool);
}

}  // namespace korvane
