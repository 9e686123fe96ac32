// FloatKernel: a one-dimensional filter run along the rows or the columns
// of a FloatImage.
//
// A kernel of size 2 * half + 1 holds the weight of offset t at index
// half + t; applying it is a correlation (the weight at +t multiplies the
// pixel t steps right or down). Pixels within half of either end of the
// kernel's direction are not computed and stay 0.0. The kernel owns its
// values (new[] / delete[]); images returned by operator* are owned by the
// caller. Failure shows as an invalid kernel (IsValid false) or a null
// result. A table of even size has no weight for offset +half: that weight
// is taken as absent (zero) and is never read.
#ifndef KORVANE_FILTERS_FLOATKERNEL_H
#define KORVANE_FILTERS_FLOATKERNEL_H

#include <korvane/export.h>
#include <korvane/numeric/kernel_functions.h>  // gaussian, Dgaussian, kMaxKernelSize

#include <cmath>
#include <cstdint>

class FloatImage;

// How the weighted sum is formed; any other value computes nothing.
constexpr uint32_t kGeneral = 0;        // every value times its pixel
constexpr uint32_t kSymmetric = 1;      // even kernel: centre + pair sums
constexpr uint32_t kAntisymmetric = 2;  // odd kernel: pair differences

class KORVANE_API FloatKernel {
 public:
  float* values;
  int32_t size;
  bool horizontal;
  uint32_t symmetry;

  // Samples fn at 2 * radius + 1 points spread evenly over -3 .. +3;
  // symmetry kSymmetric. A null fn, a negative radius or one whose size
  // exceeds kMaxKernelSize gives an invalid kernel.
  FloatKernel(double (*fn)(double), int32_t radius, bool horizontal);
  // Copies the first size entries of table. size is kept as given; a null
  // table or a size below 1 leaves no values, so the kernel is invalid.
  FloatKernel(float* table, int32_t size, bool horizontal, uint32_t symmetry);
  FloatKernel(FloatKernel& other);
  FloatKernel& operator=(FloatKernel& other);
  virtual ~FloatKernel();

  bool IsValid() const;

  // New image of the input's size, or null for an invalid kernel or image.
  // When the result cannot hold its pixels it is returned empty.
  FloatImage* operator*(FloatImage* image) const;

  // One line "(t, value)" per offset on the standard error stream.
  void PrintToStream() const;
};

#endif
