/*
 * Holds a grid of 2-D vectors, stored row by row as complex numbers with x in the real part and y
 * in the imaginary part, and copies, samples, scales and converts it. The map owns its array,
 * which comes from a constructor, an assignment or Scale and is freed with delete[]. Sampling,
 * conversion, Scale and Movement first ask IsValid, and on an empty map they do nothing or return
 * zero or null.
 */
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>

#include <cmath>
#include <cstring>

#include "images/map_sample.h"
#include "images/pixel_buffers.h"

using korvane_images::allocate_pixels;
using korvane_images::pixel_count;

MapImage::MapImage() : width(0), height(0), pixels(nullptr) {}

// Takes over the array without copying or checking it. It must come from new[] and hold w * h
// elements, because the destructor uses delete[] and the other methods rely on the size.
MapImage::MapImage(uint32_t w, uint32_t h, complex* adopted)
    : width(w), height(h), pixels(adopted) {}

MapImage::MapImage(const MapImage& other) : width(0), height(0), pixels(nullptr) {
  uint64_t n = uint64_t(other.width) * other.height;
  if (n == 0) {
    // A copy of an empty map is itself empty, with a zero-length array.
    pixels = new (std::nothrow) complex[0];
    if (pixels != nullptr) {
      // A size such as 0 x 5 is kept, but only once the zero-length array exists.
      width = other.width;
      height = other.height;
    }
    return;
  }
  if (other.pixels == nullptr) return;
  pixels = allocate_pixels<complex>(other.width, other.height);
  if (pixels == nullptr) return;
  width = other.width;
  height = other.height;
  std::memcpy(static_cast<void*>(pixels), other.pixels, size_t(n) * sizeof(complex));
}

template <typename T>
static complex* vectors_from(uint32_t w, uint32_t h, const T* xs, const T* ys) {
  // No element to read: the map keeps its size over a zero-length array.
  if (uint64_t(w) * h == 0) return new (std::nothrow) complex[0];
  if (xs == nullptr || ys == nullptr) return nullptr;
  complex* p = allocate_pixels<complex>(w, h);
  if (p == nullptr) return nullptr;
  size_t n = size_t(w) * h;
  for (size_t i = 0; i < n; ++i) p[i] = complex(double(xs[i]), double(ys[i]));
  return p;
}

// Copies w * h values from each array and keeps neither pointer. The size is set only when
// vectors_from returns an array, so for a non-empty size a null input or failed allocation leaves
// a 0 x 0 map.
MapImage::MapImage(uint32_t w, uint32_t h, double* xs, double* ys)
    : width(0), height(0), pixels(vectors_from(w, h, xs, ys)) {
  if (pixels != nullptr) {
    width = w;
    height = h;
  }
}

MapImage::MapImage(uint32_t w, uint32_t h, float* xs, float* ys)
    : width(0), height(0), pixels(vectors_from(w, h, xs, ys)) {
  if (pixels != nullptr) {
    width = w;
    height = h;
  }
}

MapImage::~MapImage() { delete[] pixels; }

bool MapImage::IsValid() const { return width != 0 && height != 0 && pixels != nullptr; }

MapImage& MapImage::operator=(const MapImage& other) {
  // An invalid source leaves this map unchanged, whereas the copy constructor gives an empty map
  // for one.
  if (&other == this || !other.IsValid()) return *this;
  delete[] pixels;
  // Reset before allocating, so that a failure leaves an empty map and not a size over a freed
  // array.
  pixels = nullptr;
  width = 0;
  height = 0;
  pixels = allocate_pixels<complex>(other.width, other.height);
  if (pixels == nullptr) return *this;
  width = other.width;
  height = other.height;
  std::memcpy(static_cast<void*>(pixels), other.pixels, size_t(width) * height * sizeof(complex));
  return *this;
}

// Bilinear sample at a fractional position, clamped to the grid by sample_field. Halfway between
// (2, 0) and (4, 0) in a row gives (3, 0).
complex MapImage::operator()(const complex& position) {
  if (!IsValid()) return complex(0.0, 0.0);
  const complex* p = pixels;
  double x, y;
  korvane_images::sample_field(
      width, height, [p](size_t i) { return p[i].real(); }, [p](size_t i) { return p[i].imag(); },
      position.real(), position.imag(), &x, &y);
  return complex(x, y);
}

// Returns one component, narrowed to float, as a new image that the caller must delete; null if
// the map is invalid or allocation fails.
FloatImage* MapImage::GetFloatImage(bool imaginary) const {
  if (!IsValid()) return nullptr;
  FloatImage* image = new (std::nothrow) FloatImage(width, height);
  if (image == nullptr) return nullptr;
  if (!image->IsValid()) {
    delete image;
    return nullptr;
  }
  size_t n = size_t(width) * height;
  for (size_t i = 0; i < n; ++i)
    image->pixels[i] = float(imaginary ? pixels[i].imag() : pixels[i].real());
  return image;
}

FloatImage* MapImage::ABS() const {
  if (!IsValid()) return nullptr;
  FloatImage* image = new (std::nothrow) FloatImage(width, height);
  if (image == nullptr) return nullptr;
  if (!image->IsValid()) {
    delete image;
    return nullptr;
  }
  size_t n = size_t(width) * height;
  for (size_t i = 0; i < n; ++i) {
    // The length is worked out in double and narrowed last: (3, 4) gives 5.
    double re = pixels[i].real();
    double im = pixels[i].imag();
    image->pixels[i] = float(std::sqrt(re * re + im * im));
  }
  return image;
}

void MapImage::Scale(int32_t factor, uint32_t mode) {
  if (factor == 1 || !IsValid()) return;
  if (mode == 0) {
    // Mode 0 multiplies the vectors and keeps the grid size; zero and negative factors are allowed
    // here.
    double d = double(factor);
    size_t n = size_t(width) * height;
    for (size_t i = 0; i < n; ++i) pixels[i] *= d;
    return;
  }
  if (mode != 1) return;
  // A negative grid factor has no meaning; leave the map as it is.
  if (factor < 0) return;
  if (factor == 0) {
    // Allocated before the old array is freed, so a failure leaves the map intact.
    complex* none = new (std::nothrow) complex[0];
    if (none == nullptr) return;
    delete[] pixels;
    pixels = none;
    width = 0;
    height = 0;
    return;
  }

  const uint32_t W = width;
  const uint32_t H = height;
  const uint32_t f = uint32_t(factor);
  // 64-bit products let the size be checked before it is narrowed to 32 bits.
  uint64_t newW = uint64_t(W) * f;
  uint64_t newH = uint64_t(H) * f;
  // An enlarged grid past the pixel limit (or the allocator) is refused
  // and the map stays as it was.
  if (newW > UINT32_MAX || newH > UINT32_MAX) return;
  if (pixel_count(uint32_t(newW), uint32_t(newH)) == 0) return;
  complex* grid = allocate_pixels<complex>(uint32_t(newW), uint32_t(newH));
  if (grid == nullptr) return;

  // The step is rounded to float before it is widened again below, so changing its type can change
  // the weights and the output bits.
  const float r = float(1.0 / double(factor));
  for (uint32_t Y = 0; Y < newH; ++Y) {
    uint32_t yq = Y / f;
    uint32_t yr = Y % f;
    long double fy = (long double)r * yr;
    // Past the last row the neighbour is that row itself, so the edge repeats. With H = 2 and f =
    // 2, Y = 3 gives yq = 1, yr = 1 and yq1 = 1.
    uint32_t yq1 = yq + 1 < H ? yq + 1 : H - 1;
    const complex* row0 = pixels + size_t(W) * yq;
    const complex* row1 = pixels + size_t(W) * yq1;
    complex* out = grid + size_t(newW) * Y;
    for (uint32_t X = 0; X < newW; ++X) {
      uint32_t xq = X / f;
      uint32_t xr = X % f;
      long double fx = (long double)r * xr;
      uint32_t xq1 = xq + 1 < W ? xq + 1 : W - 1;
      const float w0 = float((1 - fx) * (1 - fy));
      const float w1 = float(fx * (1 - fy));
      const float w2 = float((1 - fx) * fy);
      const float w3 = float(fx * fy);
      complex v(0.0, 0.0);
      // Zero weights are skipped because zero times an infinite or NaN neighbour would turn the
      // sum into NaN.
      if (w0 != 0.0f) v += double(w0) * row0[xq];
      if (w1 != 0.0f) v += double(w1) * row0[xq1];
      if (w2 != 0.0f) v += double(w2) * row1[xq];
      if (w3 != 0.0f) v += double(w3) * row1[xq1];
      out[X] = v;
    }
  }
  // The old array is the source for the whole loop, so it can be freed only now.
  delete[] pixels;
  pixels = grid;
  width = uint32_t(newW);
  height = uint32_t(newH);
}

// Turns absolute positions into offsets by subtracting each element's own coordinates: (5, 2)
// stored at x = 3, y = 2 becomes (2, 0). A second call subtracts them again.
void MapImage::Movement() {
  if (!IsValid()) return;
  for (uint32_t y = 0; y < height; ++y) {
    complex* row = pixels + size_t(width) * y;
    for (uint32_t x = 0; x < width; ++x) row[x] = row[x] - complex(double(x), double(y));
  }
}
