// Rounding doubles to the floats a long double computation gives
// (internal, x86-64 with AVX2).
//
// A value computed in double within 2^-50 of its size of the exact one,
// when the long double computation of it is within that too, rounds to the
// same float as the long double one whenever both ends of the interval
// v (1 -+ 2^-47) round to one float: rounding to nearest is monotonic, and
// the long double value (and its own 64-bit rounding) lies inside. Callers
// bound their errors so (positive terms only) and compute the lanes that
// fail with long double.
#ifndef KORVANE_SRC_ENGINE_PROVED_FLOAT_H
#define KORVANE_SRC_ENGINE_PROVED_FLOAT_H

#if defined(__x86_64__)
#include <immintrin.h>

// The functions between KORVANE_AVX2_BEGIN and KORVANE_AVX2_END are
// compiled for AVX2 (GCC's target pragma; clang ignores it and takes an
// attribute applied to every function in the region).
#if defined(__clang__)
#define KORVANE_AVX2_BEGIN \
  _Pragma("clang attribute push (__attribute__((target(\"avx2\"))), apply_to = function)")
#define KORVANE_AVX2_END _Pragma("clang attribute pop")
#else
#define KORVANE_AVX2_BEGIN _Pragma("GCC push_options") _Pragma("GCC target(\"avx2\")")
#define KORVANE_AVX2_END _Pragma("GCC pop_options")
#endif

// The same for AVX-512 (F, VL, DQ and BW, as every processor with AVX-512
// since Skylake has them).
#if defined(__clang__)
// _Pragma takes one string literal, whatever its length.
// clang-format off
#define KORVANE_AVX512_BEGIN \
  _Pragma("clang attribute push (__attribute__((target(\"avx2,avx512f,avx512vl,avx512dq,avx512bw\"))), apply_to = function)")
// clang-format on
#define KORVANE_AVX512_END _Pragma("clang attribute pop")
#else
// GCC 12 takes the undefined vectors inside its conversion intrinsics for
// uninitialised values.
#define KORVANE_AVX512_BEGIN                                                                     \
  _Pragma("GCC push_options") _Pragma("GCC target(\"avx2,avx512f,avx512vl,avx512dq,avx512bw\")") \
      _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wmaybe-uninitialized\"") \
          _Pragma("GCC diagnostic ignored \"-Wuninitialized\"")
#define KORVANE_AVX512_END _Pragma("GCC diagnostic pop") _Pragma("GCC pop_options")
#endif

namespace korvane {
namespace detail {
// Internal linkage: each file's copy is compiled for AVX2 where that file
// asks for it, and never stands in for code compiled without.
namespace {

KORVANE_AVX2_BEGIN

// v's lanes rounded to float in *f; per lane all ones where they are proved.
inline __m128i round_proved(__m256d v, __m128* f) {
  const __m256d lower = _mm256_set1_pd(1.0 - 1.0 / 140737488355328.0);  // 1 - 2^-47
  const __m256d upper = _mm256_set1_pd(1.0 + 1.0 / 140737488355328.0);
  const __m128 lo = _mm256_cvtpd_ps(_mm256_mul_pd(v, lower));
  const __m128 hi = _mm256_cvtpd_ps(_mm256_mul_pd(v, upper));
  *f = lo;
  return _mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi));
}

KORVANE_AVX2_END

}  // namespace
}  // namespace detail
}  // namespace korvane

#endif
#endif
