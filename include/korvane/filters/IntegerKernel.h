// IntegerKernel: the integer counterpart of FloatKernel, run along the rows
// or the columns of a Gray8Image.
//
// Weights are 32-bit integers with the offset convention of FloatKernel
// (the weight at index half + t multiplies the pixel at offset +t) and the
// same three sum forms (kGeneral, kSymmetric, kAntisymmetric). Each output
// byte is the exact integer sum modulo 256: no clamping, no division.
// Pixels within half of either end of the kernel's direction stay 0. The
// kernel owns its values; images returned by operator* are owned by the
// caller. Failure shows as an invalid kernel or a null result. A table of
// even size has no weight for offset +half; it is taken as absent.
#ifndef KORVANE_FILTERS_INTEGERKERNEL_H
#define KORVANE_FILTERS_INTEGERKERNEL_H

#include <korvane/export.h>
#include <korvane/filters/FloatKernel.h>

#include <cstdint>

class Gray8Image;

class KORVANE_API IntegerKernel {
 public:
  int32_t* values;
  int32_t size;
  bool horizontal;
  uint32_t symmetry;
  int32_t extra;  // kept and copied with the kernel; nothing reads it

  // Samples fn over -3 .. +3 like FloatKernel, each value truncated toward
  // zero (NaN gives 0, values beyond the 32-bit range saturate).
  IntegerKernel(double (*fn)(double), int32_t radius, bool horizontal);
  // Copies size entries of table; size is kept as given (see FloatKernel).
  IntegerKernel(int32_t* table, int32_t size, bool horizontal, uint32_t symmetry, int32_t extra);
  IntegerKernel(IntegerKernel& other);
  IntegerKernel& operator=(IntegerKernel& other);
  virtual ~IntegerKernel();

  bool IsValid() const;

  // New image of the input's size, or null (invalid kernel or image, or a
  // result that cannot be allocated).
  Gray8Image* operator*(Gray8Image* image) const;

  // One line "(t, value)" per offset on the standard error stream.
  void PrintToStream();
};

#endif
