#include <korvane/filters/FloatKernel.h>

#include <korvane/images/FloatImage.h>
#include <korvane/numeric/support.h>

#include <cstddef>
#include <iostream>
#include <new>

#include "numeric/kernel_taps.h"

FloatKernel::FloatKernel(double (*fn)(double), int32_t radius, bool horizontal)
    : values(nullptr), size(0), horizontal(horizontal), symmetry(kSymmetric) {
  if (fn == nullptr || radius < 0) return;
  int64_t n = 2 * int64_t(radius) + 1;
  if (n > kMaxKernelSize) return;
  float* v = new (std::nothrow) float[n];
  if (v == nullptr) return;
  values = v;
  size = int32_t(n);
  values[radius] = float(fn(0.0));
  for (int32_t i = 1; i <= radius; ++i) {
    const double x = korvane_internal::kernel_tap(i, radius);
    values[radius + i] = float(fn(x));
    values[radius - i] = float(fn(-x));
  }
}

FloatKernel::FloatKernel(float* table, int32_t size, bool horizontal, uint32_t symmetry)
    : values(nullptr), size(size), horizontal(horizontal), symmetry(symmetry) {
  // The size is kept as given; without values the kernel is invalid. A size
  // that is not positive has nothing to copy.
  if (size > 0) values = copy(table, uint32_t(size));
}

FloatKernel::FloatKernel(FloatKernel& other)
    : values(nullptr), size(other.size), horizontal(other.horizontal), symmetry(other.symmetry) {
  if (other.IsValid()) values = copy(other.values, uint32_t(other.size));
}

FloatKernel& FloatKernel::operator=(FloatKernel& other) {
  if (this == &other) return *this;
  delete[] values;
  values = nullptr;
  horizontal = other.horizontal;
  symmetry = other.symmetry;
  size = other.size;
  if (other.IsValid()) values = copy(other.values, uint32_t(other.size));
  return *this;
}

FloatKernel::~FloatKernel() { delete[] values; }

bool FloatKernel::IsValid() const { return values != nullptr && size > 0; }

namespace {

// Walks the pixels a kernel of the given half-width computes and hands
// each one, with the index step of one kernel offset, to sum(out, in, step).
// The pixels are those at least `half` away from both ends of the kernel's
// direction; an image not longer than 2 * half computes none.
template <typename Sum>
void for_each_computed(const FloatImage& in, FloatImage& out, bool horizontal, size_t half,
                       Sum sum) {
  const size_t w = in.width, h = in.height;
  if (horizontal) {
    if (w <= 2 * half) return;
    for (size_t y = 0; y < h; ++y)
      for (size_t x = half; x < w - half; ++x)
        sum(out.pixels + (w * y + x), in.pixels + (w * y + x), 1);
  } else {
    if (h <= 2 * half) return;
    for (size_t y = half; y < h - half; ++y)
      for (size_t x = 0; x < w; ++x) sum(out.pixels + (w * y + x), in.pixels + (w * y + x), w);
  }
}

}  // namespace

// The running sum lives in the output pixel as a float and is rounded back
// after every term; each term is formed in extended precision, pair sum or
// difference first, then the product. Changing this order changes the
// derivative images in their last bits, and the edge weights with them.
FloatImage* FloatKernel::operator*(FloatImage* image) const {
  if (!IsValid() || image == nullptr || !image->IsValid()) return nullptr;
  FloatImage* result = new (std::nothrow) FloatImage(image->width, image->height);
  if (result == nullptr) return nullptr;
  if (!result->IsValid()) return result;
  result->SetAllPixels(0.0f);

  const size_t half = size_t(size) / 2;
  // Offsets with a stored weight: -half .. last. For an even size the
  // weight of +half is missing and last is half - 1.
  const ptrdiff_t last = ptrdiff_t(size) - 1 - ptrdiff_t(half);
  const float* v = values + half;
  switch (symmetry) {
    case kGeneral:
      for_each_computed(*image, *result, horizontal, half,
                        [&](float* o, const float* p, size_t step) {
                          const ptrdiff_t s = ptrdiff_t(step);
                          for (ptrdiff_t t = -ptrdiff_t(half); t <= last; ++t)
                            *o = float(*o + (long double)v[t] * p[t * s]);
                        });
      break;
    case kSymmetric:
      for_each_computed(*image, *result, horizontal, half,
                        [&](float* o, const float* p, size_t step) {
                          const ptrdiff_t s = ptrdiff_t(step);
                          *o = float((long double)*p * v[0]);
                          for (ptrdiff_t t = 1; t <= last; ++t)
                            *o = float(*o + ((long double)p[t * s] + p[-t * s]) * v[t]);
                        });
      break;
    case kAntisymmetric:
      for_each_computed(*image, *result, horizontal, half,
                        [&](float* o, const float* p, size_t step) {
                          const ptrdiff_t s = ptrdiff_t(step);
                          for (ptrdiff_t t = 1; t <= last; ++t)
                            *o = float(*o + ((long double)p[t * s] - p[-t * s]) * v[t]);
                        });
      break;
    default:
      break;
  }
  return result;
}

void FloatKernel::PrintToStream() const {
  if (!IsValid()) return;
  const int32_t half = size / 2;
  for (int32_t i = 0; i < size; ++i)
    std::cerr << "(" << (i - half) << ", " << double(values[i]) << ")\n";
}
