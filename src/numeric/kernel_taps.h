// How the edge filters' kernels sample their functions (internal), shared
// by FloatKernel and the fast path.
#ifndef KORVANE_SRC_NUMERIC_KERNEL_TAPS_H
#define KORVANE_SRC_NUMERIC_KERNEL_TAPS_H

#include <cstdint>
#include <vector>

namespace korvane_internal {

// The point tap i (-radius .. radius) of a kernel of this radius samples:
// the radius spans 3 units of the function.
inline double kernel_tap(int32_t i, int32_t radius) { return 3.0 * i / double(float(radius)); }

// Taps 0 .. radius (the centre, then the right half) of fn, as FloatKernel
// samples them; empty for a radius below 0. The caller checks the size.
inline std::vector<float> kernel_half(double (*fn)(double), int32_t radius) {
  std::vector<float> v;
  if (fn == nullptr || radius < 0) return v;
  v.resize(size_t(radius) + 1);
  v[0] = float(fn(0.0));
  for (int32_t i = 1; i <= radius; ++i) v[size_t(i)] = float(fn(kernel_tap(i, radius)));
  return v;
}

}  // namespace korvane_internal

#endif
