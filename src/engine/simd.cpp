/*
 * Picks a kernel's instruction set as the lowest of three: what the caller asks for, a
 * process-wide cap and what the processor reports.
 */
#include "engine/simd.h"

#include <atomic>

namespace korvane {
namespace detail {

namespace {

std::atomic<int> gLimit{int(Simd::kAvx512)};

Simd processor_simd() {
#if defined(__x86_64__)
  // AVX-512 as the kernels use it: F, VL, DQ and BW.
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512bw"))
    return Simd::kAvx512;
  if (__builtin_cpu_supports("avx2")) return Simd::kAvx2;
#endif
  return Simd::kNone;
}

}  // namespace

Simd simd_up_to(Simd most) {
  static const Simd processor = processor_simd();
  const int limit = gLimit.load(std::memory_order_relaxed);
  // The enumerators rise with capability, so the smaller number wins: a request for kAvx512 under
  // a cap of kAvx2 gives 1, kAvx2.
  int best = int(most) < limit ? int(most) : limit;
  if (int(processor) < best) best = int(processor);
  return Simd(best);
}

void limit_simd(Simd most) { gLimit.store(int(most), std::memory_order_relaxed); }

}  // namespace detail
}  // namespace korvane
