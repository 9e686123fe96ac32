// The edge stage's inner loops with AVX-512 (internal to edges.cpp):
// the kernel passes, the thresholded magnitude, the edge components and
// their normalisation, eight pixels at a time.
//
// The kernel passes and the normalisation compute in long double and round
// to float after every term; here each term is computed in double and its
// float proved to be the long double one, or the pixel is left to the
// plain code. A term o + (a +- b) * v (o the float so far) is within
// 2^-52 (|p| + |s|) of the exact value in double and within 2^-63 of that
// in long double, p being the product and s the sum; so is the
// normalisation's l * e / m + 1 with p its quotient. When both ends of the
// interval s -+ 2^-50 (|p| + |s|) round to the same float, rounding to
// nearest being monotonic, that float is the long double one. A pixel
// fails the test only when its value lies within about 2^-26 of a float's
// spacing of a rounding boundary, or when a value is not finite (the ends
// then round to different floats or to NaN).
//
// Window: the pixels of one line and, for the passes, the kernel's reach.
#ifndef KORVANE_SRC_ENGINE_EDGE_LINES_H
#define KORVANE_SRC_ENGINE_EDGE_LINES_H

#include <cstddef>
#include <cstdint>

#include "engine/proved_float.h"

#if defined(__x86_64__)

namespace korvane {
namespace detail {
namespace {

KORVANE_AVX512_BEGIN

// The two floats that s -+ 2^-50 (|p| + |s|) round to are the same (and
// not NaN) in the lanes of the mask; *f holds the lower one.
inline __mmask8 proved_term(__m512d s, __m512d p, __m256* f) {
  const __m512d e =
      _mm512_mul_pd(_mm512_add_pd(_mm512_abs_pd(p), _mm512_abs_pd(s)), _mm512_set1_pd(0x1p-50));
  const __m256 lo = _mm512_cvtpd_ps(_mm512_sub_pd(s, e));
  const __m256 hi = _mm512_cvtpd_ps(_mm512_add_pd(s, e));
  *f = lo;
  return _mm256_cmpeq_epi32_mask(_mm256_castps_si256(lo), _mm256_castps_si256(hi)) &
         _mm256_cmp_ps_mask(lo, lo, _CMP_ORD_Q);
}

// Pixels 0 .. count - 1 of a kernel pass of half-width `half` (taps v[0]
// .. v[half]): out[x] from centre[x] and the pixels `stride` floats apart
// around it, as apply() gives it; pixels that fail the proof go to
// scalar(x). Returns the pixels done (a multiple of 8).
template <bool Symmetric, typename Scalar>
inline size_t kernel_span_avx512(const float* v, ptrdiff_t half, const float* centre,
                                 ptrdiff_t stride, float* out, size_t count, Scalar scalar) {
  size_t x = 0;
  for (; x + 8 <= count; x += 8) {
    const float* p = centre + x;
    __m256 o = _mm256_setzero_ps();
    // The centre's product of two floats is exact in double: one rounding.
    if (Symmetric)
      o = _mm512_cvtpd_ps(
          _mm512_mul_pd(_mm512_cvtps_pd(_mm256_loadu_ps(p)), _mm512_set1_pd(double(v[0]))));
    __mmask8 good = 0xff;
    for (ptrdiff_t t = 1; t <= half; ++t) {
      const __m512d a = _mm512_cvtps_pd(_mm256_loadu_ps(p + t * stride));
      const __m512d b = _mm512_cvtps_pd(_mm256_loadu_ps(p - t * stride));
      const __m512d pair = Symmetric ? _mm512_add_pd(a, b) : _mm512_sub_pd(a, b);
      const __m512d product = _mm512_mul_pd(pair, _mm512_set1_pd(double(v[t])));
      good &= proved_term(_mm512_add_pd(_mm512_cvtps_pd(o), product), product, &o);
    }
    _mm256_storeu_ps(out + x, o);
    if (good != 0xff)
      for (unsigned j = 0; j < 8; ++j)
        if (!(good >> j & 1)) out[x + j] = scalar(x + j);
  }
  return x;
}

// The thresholded magnitude of n pixels: float(sqrt(q)) where q = gx^2 +
// gy^2 (in double) is above t, else 0. The same operations as the plain
// loop, so the same floats. Returns the pixels done.
inline size_t magnitude_avx512(const float* gx, const float* gy, float* mag, size_t n, double t) {
  const __m512d threshold = _mm512_set1_pd(t);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m512d x = _mm512_cvtps_pd(_mm256_loadu_ps(gx + i));
    const __m512d y = _mm512_cvtps_pd(_mm256_loadu_ps(gy + i));
    const __m512d q = _mm512_add_pd(_mm512_mul_pd(x, x), _mm512_mul_pd(y, y));
    const __mmask8 above = _mm512_cmp_pd_mask(q, threshold, _CMP_GT_OQ);
    _mm256_storeu_ps(mag + i, _mm512_maskz_cvtpd_ps(above, _mm512_sqrt_pd(q)));
  }
  return i;
}

// Edge components where the kept magnitude is the magnitude (no
// suppression): 0 where it is 0, else |g|, for runs of 8 pixels whose
// magnitudes are all finite; returns the pixels done, stopping before the
// first run that is not (the plain code takes it from there).
inline size_t components_avx512(const float* gx, const float* gy, const float* mag, float* ex,
                                float* ey, size_t n) {
  const __m256 largest = _mm256_set1_ps(3.4028234663852886e+38f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 m = _mm256_loadu_ps(mag + i);
    if (_mm256_cmp_ps_mask(m, largest, _CMP_LT_OQ) != 0xff) break;
    const __mmask8 edge = _mm256_cmp_ps_mask(m, _mm256_setzero_ps(), _CMP_NEQ_UQ);
    _mm256_storeu_ps(ex + i, _mm256_maskz_andnot_ps(edge, sign, _mm256_loadu_ps(gx + i)));
    _mm256_storeu_ps(ey + i, _mm256_maskz_andnot_ps(edge, sign, _mm256_loadu_ps(gy + i)));
  }
  return i;
}

// v[j] = float(l * v[j] / m + 1) in place as the plain loop gives it in
// long double, for the pixels the proof holds; the others go to
// scalar(j). Returns the pixels done.
template <typename Scalar>
inline size_t normalise_avx512(float* v, size_t n, double l, double m, Scalar scalar) {
  const __m512d lambda = _mm512_set1_pd(l), largest = _mm512_set1_pd(m);
  const __m512d one = _mm512_set1_pd(1.0);
  size_t j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m512d e = _mm512_cvtps_pd(_mm256_loadu_ps(v + j));
    // l * e is exact in double; the quotient and the sum round.
    const __m512d q = _mm512_div_pd(_mm512_mul_pd(lambda, e), largest);
    __m256 f;
    const __mmask8 good = proved_term(_mm512_add_pd(q, one), q, &f);
    alignas(32) float before[8];
    if (good != 0xff) _mm256_store_ps(before, _mm256_loadu_ps(v + j));
    _mm256_storeu_ps(v + j, f);
    if (good != 0xff)
      for (unsigned k = 0; k < 8; ++k)
        if (!(good >> k & 1)) v[j + k] = scalar(before[k]);
  }
  return j;
}

// The largest edge components of n pixels without suppression, and the
// largest squared magnitude among the pixels of the largest: pixels whose
// squared magnitude q is 0 are skipped, the others give |g|. Each of *a,
// *b (and *qa, *qb) is the greatest (component, q) pair in that order, so
// the order of the pixels does not matter; the pairs are merged into the
// ones given. Stops before the first 8 pixels with a q at or above `big`
// (or NaN), which the plain code takes; returns the pixels done.
inline size_t largest_components_avx512(const float* gx, const float* gy, size_t n, double big,
                                        float* a, double* qa, float* b, double* qb) {
  const __m256 sign = _mm256_set1_ps(-0.0f);
  const __m512d limit = _mm512_set1_pd(big), zero = _mm512_setzero_pd();
  __m256 bestA = _mm256_set1_ps(*a), bestB = _mm256_set1_ps(*b);
  __m512d bestQa = _mm512_set1_pd(*qa), bestQb = _mm512_set1_pd(*qb);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 fx = _mm256_loadu_ps(gx + i), fy = _mm256_loadu_ps(gy + i);
    const __m512d x = _mm512_cvtps_pd(fx), y = _mm512_cvtps_pd(fy);
    const __m512d q = _mm512_add_pd(_mm512_mul_pd(x, x), _mm512_mul_pd(y, y));
    if (_mm512_cmp_pd_mask(q, limit, _CMP_LT_OQ) != 0xff) break;
    const __mmask8 edge = _mm512_cmp_pd_mask(q, zero, _CMP_NEQ_UQ);
    const __m256 ca = _mm256_andnot_ps(sign, fx), cb = _mm256_andnot_ps(sign, fy);
    const __mmask8 takeA =
        edge &
        (_mm256_cmp_ps_mask(ca, bestA, _CMP_GT_OQ) |
         (_mm256_cmp_ps_mask(ca, bestA, _CMP_EQ_OQ) & _mm512_cmp_pd_mask(q, bestQa, _CMP_GT_OQ)));
    const __mmask8 takeB =
        edge &
        (_mm256_cmp_ps_mask(cb, bestB, _CMP_GT_OQ) |
         (_mm256_cmp_ps_mask(cb, bestB, _CMP_EQ_OQ) & _mm512_cmp_pd_mask(q, bestQb, _CMP_GT_OQ)));
    bestA = _mm256_mask_mov_ps(bestA, takeA, ca);
    bestQa = _mm512_mask_mov_pd(bestQa, takeA, q);
    bestB = _mm256_mask_mov_ps(bestB, takeB, cb);
    bestQb = _mm512_mask_mov_pd(bestQb, takeB, q);
  }
  alignas(64) float la[8], lb[8];
  alignas(64) double lqa[8], lqb[8];
  _mm256_store_ps(la, bestA);
  _mm256_store_ps(lb, bestB);
  _mm512_store_pd(lqa, bestQa);
  _mm512_store_pd(lqb, bestQb);
  for (unsigned j = 0; j < 8; ++j) {
    if (la[j] > *a || (la[j] == *a && lqa[j] > *qa)) *a = la[j], *qa = lqa[j];
    if (lb[j] > *b || (lb[j] == *b && lqb[j] > *qb)) *b = lb[j], *qb = lqb[j];
  }
  return i;
}

KORVANE_AVX512_END

}  // namespace
}  // namespace detail
}  // namespace korvane

#endif
#endif
