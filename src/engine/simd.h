// The instruction sets the engine's kernels may use (internal). Each
// kernel gives the same floats with any of them; the choice only changes
// the speed, and tests take each one the processor has.
#ifndef KORVANE_SRC_ENGINE_SIMD_H
#define KORVANE_SRC_ENGINE_SIMD_H

namespace korvane {
namespace detail {

// In order: each has what the ones before it have.
enum class Simd { kNone, kAvx2, kAvx512 };

// The best of them up to `most` that this processor has.
Simd simd_up_to(Simd most);

}  // namespace detail
}  // namespace korvane

#endif
