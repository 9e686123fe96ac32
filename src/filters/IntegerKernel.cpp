/*
 * Convolves 8-bit grey images with a one-dimensional integer kernel, along rows or columns,
 * keeping each result modulo 256 instead of clamping it. A kernel owns its weight array, with the
 * centre weight at index size / 2. A constructor that cannot get weights leaves the array null, so
 * IsValid is the way to learn of a failure, and both convolution and printing check it first.
 * Convolution gives a new image that the caller must delete.
 */
#include <korvane/filters/IntegerKernel.h>

#include <korvane/images/Gray8Image.h>
#include <korvane/numeric/support.h>

#include <cmath>
#include <cstddef>
#include <iostream>
#include <new>

namespace {

// Truncation toward zero that stays defined for every double.
int32_t truncate_to_int32(double d) {
  // NaN fails both range tests below and would reach the cast, which is undefined for it.
  if (std::isnan(d)) return 0;
  if (d >= 2147483647.0) return INT32_MAX;
  if (d <= -2147483648.0) return INT32_MIN;
  return int32_t(d);
}

// Low 8 bits of a * b. Unsigned arithmetic wraps where the signed product
// would overflow, and its low bits are those of the exact product.
inline uint8_t low_byte_of_product(int32_t a, int32_t b) {
  // For example 200 * 2 = 400 gives 144, and -1 * 3 gives 253.
  return uint8_t(uint32_t(a) * uint32_t(b));
}

template <typename Sum>
void for_each_computed(const Gray8Image& in, Gray8Image& out, bool horizontal, size_t half,
                       Sum sum) {
  const size_t w = in.width, h = in.height;
  if (horizontal) {
    // Also keeps the unsigned w - half from wrapping on a narrow image. With w = 5 and half = 1, x
    // runs from 1 to 3.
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

IntegerKernel::IntegerKernel(double (*fn)(double), int32_t radius, bool horizontal)
    : values(nullptr), size(0), horizontal(horizontal), symmetry(kSymmetric), extra(0) {
  if (fn == nullptr || radius < 0) return;
  // 64-bit, because 2 * radius + 1 can overflow int32_t before the limit is tested.
  int64_t n = 2 * int64_t(radius) + 1;
  if (n > kMaxKernelSize) return;
  int32_t* v = new (std::nothrow) int32_t[n];
  if (v == nullptr) return;
  values = v;
  size = int32_t(n);
  values[radius] = truncate_to_int32(fn(0.0));
  double r = double(float(radius));
  for (int32_t i = 1; i <= radius; ++i) {
    // Samples are spread evenly over -3 to 3: radius 2 takes fn at 0, ±1.5 and ±3. Fractions are
    // dropped, so a function that stays strictly between -1 and 1 gives only zero weights. Radius
    // 0 skips the loop and so never divides by zero.
    double x = 3.0 * i / r;
    values[radius + i] = truncate_to_int32(fn(x));
    values[radius - i] = truncate_to_int32(fn(-x));
  }
}

IntegerKernel::IntegerKernel(int32_t* table, int32_t size, bool horizontal, uint32_t symmetry,
                             int32_t extra)
    : values(nullptr), size(size), horizontal(horizontal), symmetry(symmetry), extra(extra) {
  // The size is kept as given; without values the kernel is invalid. A size
  // that is not positive has nothing to copy.
  if (size > 0) values = copy(table, uint32_t(size));
}

IntegerKernel::IntegerKernel(IntegerKernel& other)
    : values(nullptr),
      size(other.size),
      horizontal(other.horizontal),
      symmetry(other.symmetry),
      extra(other.extra) {
  if (other.IsValid()) values = copy(other.values, uint32_t(other.size));
}

IntegerKernel& IntegerKernel::operator=(IntegerKernel& other) {
  // Without this test, self-assignment would free the weights it is about to copy.
  if (this == &other) return *this;
  delete[] values;
  values = nullptr;
  horizontal = other.horizontal;
  symmetry = other.symmetry;
  extra = other.extra;
  size = other.size;
  if (other.IsValid()) values = copy(other.values, uint32_t(other.size));
  return *this;
}

IntegerKernel::~IntegerKernel() { delete[] values; }

bool IntegerKernel::IsValid() const { return values != nullptr && size > 0; }

Gray8Image* IntegerKernel::operator*(Gray8Image* image) const {
  if (!IsValid() || image == nullptr || !image->IsValid()) return nullptr;
  Gray8Image* result = new (std::nothrow) Gray8Image(image->width, image->height);
  if (result == nullptr) return nullptr;
  // Unlike FloatKernel, an image without valid storage is deleted here and reported as null.
  if (!result->IsValid()) {
    delete result;
    return nullptr;
  }
  // Border pixels are never computed and keep this zero; the general and antisymmetric sums also
  // start from it.
  result->SetAllPixels(0);

  const size_t half = size_t(size) / 2;
  // For an even size the weight of +half is missing; see FloatKernel.
  const ptrdiff_t last = ptrdiff_t(size) - 1 - ptrdiff_t(half);
  // Points at the centre weight, so v[t] belongs to offset t, negative ones included. Size 5 has
  // offsets -2 to 2, size 4 has -2 to 1.
  const int32_t* v = values + half;
  switch (symmetry) {
    case kGeneral:
      for_each_computed(*image, *result, horizontal, half,
                        [&](unsigned char* o, const unsigned char* p, size_t step) {
                          const ptrdiff_t s = ptrdiff_t(step);
                          // Cutting every partial sum to 8 bits loses nothing: the end value is
                          // the exact sum modulo 256, whatever the order of the terms.
                          for (ptrdiff_t t = -ptrdiff_t(half); t <= last; ++t)
                            *o = uint8_t(*o + low_byte_of_product(p[t * s], v[t]));
                        });
      break;
    // Reads only the centre and the weights after it; those before the centre are taken to mirror
    // them and are ignored.
    case kSymmetric:
      for_each_computed(*image, *result, horizontal, half,
                        [&](unsigned char* o, const unsigned char* p, size_t step) {
                          const ptrdiff_t s = ptrdiff_t(step);
                          *o = low_byte_of_product(*p, v[0]);
                          for (ptrdiff_t t = 1; t <= last; ++t)
                            *o = uint8_t(*o + low_byte_of_product(p[t * s] + p[-t * s], v[t]));
                        });
      break;
    // The centre weight is not used. Negative differences wrap: 10 - 20 with weight 1 adds 246.
    case kAntisymmetric:
      for_each_computed(*image, *result, horizontal, half,
                        [&](unsigned char* o, const unsigned char* p, size_t step) {
                          const ptrdiff_t s = ptrdiff_t(step);
                          for (ptrdiff_t t = 1; t <= last; ++t)
                            *o = uint8_t(*o + low_byte_of_product(p[t * s] - p[-t * s], v[t]));
                        });
      break;
    // Any other symmetry value yields an all-zero image, not null.
    default:
      break;
  }
  return result;
}

void IntegerKernel::PrintToStream() {
  if (!IsValid()) return;
  const int32_t half = size / 2;
  for (int32_t i = 0; i < size; ++i) std::cerr << "(" << (i - half) << ", " << values[i] << ")\n";
}
