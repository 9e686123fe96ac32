#include "engine/simd.h"

namespace korvane {
namespace detail {

Simd simd_up_to(Simd most) {
#if defined(__x86_64__)
  // AVX-512 as the kernels use it: F, VL, DQ and BW.
  if (most >= Simd::kAvx512 && __builtin_cpu_supports("avx512f") &&
      __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
      __builtin_cpu_supports("avx512bw"))
    return Simd::kAvx512;
  if (most >= Simd::kAvx2 && __builtin_cpu_supports("avx2")) return Simd::kAvx2;
#else
  (void)most;
#endif
  return Simd::kNone;
}

}  // namespace detail
}  // namespace korvane
