// The instruction sets the engine's kernels may use (internal). Each
// kernel gives the same floats with any of them; the choice only changes
// the speed, and tests take each one the processor has.
#ifndef KORVANE_SRC_ENGINE_SIMD_H
#define KORVANE_SRC_ENGINE_SIMD_H

namespace korvane {
namespace detail {

// In order: each has what the ones before it have.
enum class Simd { kNone, kAvx2, kAvx512 };

// The best of them up to `most` (and up to the limit below) that this
// processor has.
Simd simd_up_to(Simd most = Simd::kAvx512);

// Keeps every kernel to `most` from now on, in the whole process (for
// tests: the default is no limit).
void limit_simd(Simd most);

}  // namespace detail
}  // namespace korvane

#endif
