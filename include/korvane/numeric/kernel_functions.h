// The functions the edge filters sample, and the largest kernel any filter
// accepts. The filters (FloatKernel, IntegerKernel, the gradients) and the
// fast path's edge stage both build their kernels from these.
#ifndef KORVANE_NUMERIC_KERNEL_FUNCTIONS_H
#define KORVANE_NUMERIC_KERNEL_FUNCTIONS_H

#include <cmath>
#include <cstdint>

// Largest kernel size accepted: a longer kernel cannot compute a single
// pixel of any image the library can hold.
constexpr int64_t kMaxKernelSize = int64_t(1) << 28;

inline double gaussian(double x) { return std::exp(-(x * x)); }
inline double Dgaussian(double x) { return std::exp(-(x * x)) * (x * -2.0); }

#endif
