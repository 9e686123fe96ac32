// One step of the wavefront sweeps (internal to sweeps.cpp): the row
// update of the plain sweep, and 8 lanes of both axes at once with AVX2 or
// AVX-512.
//
// Window: a step of group Y reads its own lines, the last line of group
// Y - 1 and the first of group Y + 1, each one column to either side.
#ifndef KORVANE_SRC_ENGINE_SWEEP_STEPS_H
#define KORVANE_SRC_ENGINE_SWEEP_STEPS_H

#include <cstddef>
#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/proved_float.h"
#include "engine/systems.h"

namespace korvane {
namespace detail {
namespace sweep_steps {

constexpr uint32_t kLines = kGroupLines;  // lines per group (8: a vector of floats)

struct Axis {
  const float* off;
  const float* diag;
  const float* b;
  float* u;
};

// The row of the plain sweep, term for term, for the pixel at k whose
// neighbours above and below are `up` and `down` floats away (left and
// right are a group's lane count away).
inline void update(const Axis& a, size_t k, ptrdiff_t up, ptrdiff_t down) {
  long double sum = a.b[k];
  sum -= static_cast<long double>(a.off[k + kLines]) * a.u[k + kLines];
  sum -= static_cast<long double>(a.off[k - kLines]) * a.u[k - kLines];
  sum -= static_cast<long double>(a.off[k + down]) * a.u[k + down];
  sum -= static_cast<long double>(a.off[k + up]) * a.u[k + up];
  a.u[k] = float(sum / a.diag[k]);
}

// Where the groups above and below a group start, from its start (in a
// ring they need not be next to it).
struct Neighbours {
  ptrdiff_t above, below;
};

// Neighbours of lane j: the lane before (after) it one step back (on), or
// for the first (last) lane, the last (first) lane of the group above
// (below) 7 steps on (back).
inline ptrdiff_t up_of(uint32_t j, Neighbours n) {
  return j > 0 ? -ptrdiff_t(kLines + 1) : n.above + ptrdiff_t(kLines * kLines - 1);
}
inline ptrdiff_t down_of(uint32_t j, Neighbours n) {
  return j + 1 < kLines ? ptrdiff_t(kLines + 1) : n.below - ptrdiff_t(kLines * kLines - 1);
}

#if defined(__x86_64__)
// Steps of all 8 lanes of both axes with AVX2 in double precision, each
// row proved to give update()'s float or computed by update().
//
// A float times a float is exact in a double, so only the four
// subtractions and the division round. When the right-hand side is not
// negative and no product is positive, every partial sum lies between 0
// and the exact sum S, so the double sum is within 4 * 2^-53 * S of S and
// the long double one within 4 * 2^-64 * S; the two quotients then differ
// by less than 2^-50 q (q the double quotient), which round_proved covers.
// A row that fails a test (other signs, a NaN, an infinity, a quotient
// within about 2^-23 of its size of a float's rounding boundary: a few rows
// in ten million) is computed by update(). The sharpening systems always
// pass the sign test: their off-diagonals are below zero and their
// right-hand sides, diagonals and positions at or above it.
KORVANE_AVX2_BEGIN

// The 4 doubles of half h of v.
inline __m256d half(__m256 v, int h) {
  return _mm256_cvtps_pd(h ? _mm256_extractf128_ps(v, 1) : _mm256_castps256_ps128(v));
}

// One axis of one step: the rows at k .. k + 7 (the lanes), stored where
// proved; returns the lanes left for update().
inline int lanes_avx2(const Axis& a, size_t k, Neighbours group) {
  const __m256i toUp = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  const __m256i toDown = _mm256_setr_epi32(1, 2, 3, 4, 5, 6, 7, 0);
  const __m256 offL = _mm256_loadu_ps(a.off + k - kLines), uL = _mm256_loadu_ps(a.u + k - kLines);
  const __m256 offR = _mm256_loadu_ps(a.off + k + kLines), uR = _mm256_loadu_ps(a.u + k + kLines);
  // The first lane's neighbour above and the last lane's below.
  const size_t above = k + up_of(0, group), below = k + kLines - 1 + down_of(kLines - 1, group);
  const __m256 offU = _mm256_blend_ps(_mm256_permutevar8x32_ps(offL, toUp),
                                      _mm256_broadcast_ss(a.off + above), 0x01);
  const __m256 uU =
      _mm256_blend_ps(_mm256_permutevar8x32_ps(uL, toUp), _mm256_broadcast_ss(a.u + above), 0x01);
  const __m256 offD = _mm256_blend_ps(_mm256_permutevar8x32_ps(offR, toDown),
                                      _mm256_broadcast_ss(a.off + below), 0x80);
  const __m256 uD =
      _mm256_blend_ps(_mm256_permutevar8x32_ps(uR, toDown), _mm256_broadcast_ss(a.u + below), 0x80);
  const __m256 b = _mm256_loadu_ps(a.b + k), diag = _mm256_loadu_ps(a.diag + k);
  const __m256d zero = _mm256_setzero_pd();
  __m128 result[2];
  __m128i good[2];
  for (int h = 0; h < 2; ++h) {
    const __m256d rhs = half(b, h);
    __m256d p = _mm256_mul_pd(half(offR, h), half(uR, h));
    __m256d sum = _mm256_sub_pd(rhs, p);
    __m256d most = p;
    p = _mm256_mul_pd(half(offL, h), half(uL, h));
    sum = _mm256_sub_pd(sum, p);
    most = _mm256_max_pd(most, p);
    p = _mm256_mul_pd(half(offD, h), half(uD, h));
    sum = _mm256_sub_pd(sum, p);
    most = _mm256_max_pd(most, p);
    p = _mm256_mul_pd(half(offU, h), half(uU, h));
    sum = _mm256_sub_pd(sum, p);
    most = _mm256_max_pd(most, p);
    const __m256d q = _mm256_div_pd(sum, half(diag, h));
    const __m128i same = round_proved(q, &result[h]);
    // Ordered compares: a NaN fails them (one in a product can drop out
    // of the max, but not out of q).
    const __m256d ok = _mm256_and_pd(
        _mm256_and_pd(_mm256_cmp_pd(rhs, zero, _CMP_GE_OQ), _mm256_cmp_pd(most, zero, _CMP_LE_OQ)),
        _mm256_cmp_pd(q, q, _CMP_ORD_Q));
    const __m128 ok32 = _mm_shuffle_ps(_mm256_castps256_ps128(_mm256_castpd_ps(ok)),
                                       _mm256_extractf128_ps(_mm256_castpd_ps(ok), 1), 0x88);
    good[h] = _mm_and_si128(_mm_castps_si128(ok32), same);
  }
  // update() of a lane reads no other lane of this step, so the lanes it
  // is left are stored here too and then overwritten.
  _mm256_storeu_ps(a.u + k, _mm256_set_m128(result[1], result[0]));
  return ~_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_set_m128i(good[1], good[0]))) & 0xff;
}

// `count` steps of both axes from the one whose first lane is at k.
inline void steps_avx2(const Axis& x, const Axis& y, size_t k, uint32_t count, Neighbours group) {
  for (uint32_t i = 0; i < count; ++i, k += kLines) {
    const int restX = lanes_avx2(x, k, group);
    const int restY = lanes_avx2(y, k, group);
    if ((restX | restY) == 0) continue;
    for (uint32_t j = 0; j < kLines; ++j) {
      if (restX >> j & 1) update(x, k + j, up_of(j, group), down_of(j, group));
      if (restY >> j & 1) update(y, k + j, up_of(j, group), down_of(j, group));
    }
  }
}

KORVANE_AVX2_END

// The same steps with AVX-512, one vector of 8 doubles a lane set, the
// rows proved as above. A row's four terms are summed in another order
// here, (b - R - D) - L - U, and the ends of round_proved's interval are
// the sum times the reciprocal of the diagonal, times 1 -+ 2^-47: all
// terms are positive, so any order keeps the double sum within 4 * 2^-53
// of its size of the exact one, and the reciprocal and the two products add
// three roundings, so each end is within 2^-50 of its size of where
// round_proved puts it, far inside the 2^-47 it leaves. The chain from one
// step to the next (the left and upper neighbours are the last step's
// results) is kept in registers, and the division and the terms of the
// previous sweep stay off it. The chain still sets the pace of one task
// (it is no faster without the division); two tasks side by side
// (step_pairs_avx512) overlap their chains, and then the number of vector
// operations a step counts as well.
KORVANE_AVX512_BEGIN

// The last step's results of one axis (its lanes' left neighbours), and
// the off-diagonals at k - kLines and k as doubles (a step's right ones are
// the left ones two steps on).
struct Carry512 {
  __m256 u;
  __m512d offL, offNext;
  Carry512(const Axis& a, size_t k)
      : u(_mm256_loadu_ps(a.u + k - kLines)),
        offL(_mm512_cvtps_pd(_mm256_loadu_ps(a.off + k - kLines))),
        offNext(_mm512_cvtps_pd(_mm256_loadu_ps(a.off + k))) {}
};

// One axis of one step, as lanes_avx2; c holds the lanes at k - kLines
// and then these.
inline int lanes_avx512(const Axis& a, size_t k, Neighbours group, Carry512& c) {
  const __m512d zero = _mm512_setzero_pd();
  const __m512i toUp = _mm512_setr_epi64(8, 0, 1, 2, 3, 4, 5, 6);
  const __m512i toDown = _mm512_setr_epi64(1, 2, 3, 4, 5, 6, 7, 8);
  const size_t above = k + up_of(0, group), below = k + kLines - 1 + down_of(kLines - 1, group);
  // The terms of the previous sweep: the right and lower neighbours.
  const __m512d offR = _mm512_cvtps_pd(_mm256_loadu_ps(a.off + k + kLines));
  const __m512d pR = _mm512_mul_pd(offR, _mm512_cvtps_pd(_mm256_loadu_ps(a.u + k + kLines)));
  const __m512d pB = _mm512_castpd128_pd512(
      _mm_set_sd(static_cast<double>(a.off[below]) * static_cast<double>(a.u[below])));
  const __m512d pD = _mm512_permutex2var_pd(pR, toDown, pB);
  const __m256 b = _mm256_loadu_ps(a.b + k);
  const __m512d rhs = _mm512_cvtps_pd(b);
  const __m512d part = _mm512_sub_pd(_mm512_sub_pd(rhs, pR), pD);
  const __m512d inverse =
      _mm512_div_pd(_mm512_set1_pd(1.0), _mm512_cvtps_pd(_mm256_loadu_ps(a.diag + k)));
  const __m512d pA = _mm512_castpd128_pd512(
      _mm_set_sd(static_cast<double>(a.off[above]) * static_cast<double>(a.u[above])));
  // The chain: the last step's results.
  const __m512d pL = _mm512_mul_pd(c.offL, _mm512_cvtps_pd(c.u));
  c.offL = c.offNext;
  c.offNext = offR;
  const __m512d pU = _mm512_permutex2var_pd(pL, toUp, pA);
  const __m512d sum = _mm512_sub_pd(_mm512_sub_pd(part, pL), pU);
  const __m512d q = _mm512_mul_pd(sum, inverse);
  const __m256 lo =
      _mm512_cvtpd_ps(_mm512_mul_pd(q, _mm512_set1_pd(1.0 - 1.0 / 140737488355328.0)));
  const __m256 hi =
      _mm512_cvtpd_ps(_mm512_mul_pd(q, _mm512_set1_pd(1.0 + 1.0 / 140737488355328.0)));
  _mm256_storeu_ps(a.u + k, lo);
  c.u = lo;
  // Ordered compares: a NaN fails them. The lower (upper) neighbours'
  // terms are the right (left) ones' a lane on, and pB's (pA's). Both ends
  // have q's sign, so they are equal as floats only when they are the same
  // float and not NaN.
  const unsigned r = _mm512_cmp_pd_mask(pR, zero, _CMP_LE_OQ);
  const unsigned l = _mm512_cmp_pd_mask(pL, zero, _CMP_LE_OQ);
  const unsigned d = r >> 1 | unsigned(_mm512_cvtsd_f64(pB) <= 0.0) << 7;
  const unsigned u = (l << 1 & 0xff) | unsigned(_mm512_cvtsd_f64(pA) <= 0.0);
  const unsigned signs = _mm256_cmp_ps_mask(b, _mm256_setzero_ps(), _CMP_GE_OQ) & r & l & d & u;
  return ~(signs & _mm256_cmp_ps_mask(lo, hi, _CMP_EQ_OQ)) & 0xff;
}

// The lanes of a step of both axes that lanes_avx512 left, by update(),
// and the carries reloaded.
inline void finish_avx512(const Axis& x, const Axis& y, size_t k, Neighbours group, int restX,
                          int restY, Carry512& cx, Carry512& cy) {
  if ((restX | restY) == 0) return;
  for (uint32_t j = 0; j < kLines; ++j) {
    if (restX >> j & 1) update(x, k + j, up_of(j, group), down_of(j, group));
    if (restY >> j & 1) update(y, k + j, up_of(j, group), down_of(j, group));
  }
  cx.u = _mm256_loadu_ps(x.u + k);
  cy.u = _mm256_loadu_ps(y.u + k);
}

// `count` steps of both axes from the one whose first lane is at k.
inline void steps_avx512(const Axis& xAxis, const Axis& yAxis, size_t k, uint32_t count,
                         Neighbours group) {
  // Copies, which the stores through u cannot change.
  const Axis x = xAxis, y = yAxis;
  Carry512 cx(x, k), cy(y, k);
  for (uint32_t i = 0; i < count; ++i, k += kLines) {
    const int restX = lanes_avx512(x, k, group, cx);
    const int restY = lanes_avx512(y, k, group, cy);
    finish_avx512(x, y, k, group, restX, restY, cx, cy);
  }
}

// `count` steps of two tasks side by side, step i of the one at kA and
// then step i of the one at kB, each exactly as steps_avx512 does it: the
// two tasks' chains from step to step are independent, so their latencies
// overlap. Callers pair tasks where neither step i reads what the other
// one's step i writes (sweeps.cpp).
inline void step_pairs_avx512(const Axis& xAxis, const Axis& yAxis, size_t kA, Neighbours groupA,
                              size_t kB, Neighbours groupB, uint32_t count) {
  const Axis x = xAxis, y = yAxis;
  Carry512 cxA(x, kA), cyA(y, kA), cxB(x, kB), cyB(y, kB);
  for (uint32_t i = 0; i < count; ++i, kA += kLines, kB += kLines) {
    const int restXA = lanes_avx512(x, kA, groupA, cxA);
    const int restYA = lanes_avx512(y, kA, groupA, cyA);
    const int restXB = lanes_avx512(x, kB, groupB, cxB);
    const int restYB = lanes_avx512(y, kB, groupB, cyB);
    finish_avx512(x, y, kA, groupA, restXA, restYA, cxA, cyA);
    finish_avx512(x, y, kB, groupB, restXB, restYB, cxB, cyB);
  }
}

KORVANE_AVX512_END
#endif

}  // namespace sweep_steps
}  // namespace detail
}  // namespace korvane

#endif
