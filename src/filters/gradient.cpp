#include <korvane/filters/gradient.h>

#include <korvane/filters/FloatKernel.h>
#include <korvane/images/FloatImage.h>
#include <korvane/numeric/support.h>

#include <cmath>
#include <cstddef>
#include <new>

#include "numeric/edge_direction.h"

float default_norm_threshold(float a, float b) { return korvane_internal::norm_threshold(a, b); }

namespace {

float (*norm_thresh)(float, float) = default_norm_threshold;

// A new image of w x h, or null; an image that came out without pixels is
// deleted.
FloatImage* new_image(uint64_t w, uint64_t h) {
  if (w == 0 || h == 0 || w > UINT32_MAX || h > UINT32_MAX) return nullptr;
  FloatImage* image = new (std::nothrow) FloatImage(uint32_t(w), uint32_t(h));
  if (image != nullptr && !image->IsValid()) {
    delete image;
    image = nullptr;
  }
  return image;
}

// The separable filter: `along` runs in x, `across` in y.
FloatImage* separable(FloatImage* image, uint32_t radius, double (*along)(double),
                      uint32_t alongSymmetry, double (*across)(double), uint32_t acrossSymmetry) {
  if (image == nullptr || !image->IsValid()) return nullptr;
  // The kernel takes a signed radius; one that does not fit makes it invalid.
  const int32_t r = radius > uint32_t(INT32_MAX) ? -1 : int32_t(radius);
  if (r < 0 || 2 * int64_t(r) + 1 > kMaxKernelSize) return nullptr;
  // A kernel longer than the image in either direction leaves every pixel
  // of the result at 0.0; skip building (possibly huge) kernels for that.
  if (uint64_t(2) * r >= image->width || uint64_t(2) * r >= image->height) {
    FloatImage* zero = new_image(image->width, image->height);
    if (zero != nullptr) zero->SetAllPixels(0.0f);
    return zero;
  }
  FloatKernel a(along, r, true);
  a.symmetry = alongSymmetry;
  FloatKernel b(across, r, false);
  b.symmetry = acrossSymmetry;
  FloatImage* tmp = a * image;
  FloatImage* result = b * tmp;
  delete tmp;
  if (result != nullptr && !result->IsValid()) {
    delete result;
    result = nullptr;
  }
  return result;
}

}  // namespace

FloatImage* dx_op(FloatImage* image, uint32_t radius) {
  return separable(image, radius, Dgaussian, kAntisymmetric, gaussian, kSymmetric);
}

FloatImage* dy_op(FloatImage* image, uint32_t radius) {
  return separable(image, radius, gaussian, kSymmetric, Dgaussian, kAntisymmetric);
}

FloatImage* derive(FloatImage* image, uint32_t direction, uint32_t radius) {
  return direction == 0 ? dx_op(image, radius) : dy_op(image, radius);
}

// The squared magnitude is compared with the threshold itself, not with its
// square, and the threshold comes from the signed largest values.
FloatImage* norm(FloatImage* gx, FloatImage* gy) {
  if (gx == nullptr || gy == nullptr || !gx->IsValid() || !gy->IsValid()) return nullptr;
  if (gx->width != gy->width || gx->height != gy->height) return nullptr;
  const size_t n = size_t(gx->width) * gx->height;
  const double t = norm_thresh(fmax(gx->pixels, uint32_t(n)), fmax(gy->pixels, uint32_t(n)));
  FloatImage* result = new_image(gx->width, gx->height);
  if (result == nullptr) return nullptr;
  const float* a = gx->pixels;
  const float* b = gy->pixels;
  float* out = result->pixels;
  for (size_t i = 0; i < n; ++i) {
    const double s = double(a[i]) * a[i] + double(b[i]) * b[i];
    out[i] = s > t ? float(std::sqrt(s)) : 0.0f;
  }
  return result;
}

FloatImage* box(FloatImage* image, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1) {
  if (image == nullptr || !image->IsValid()) return nullptr;
  if (x0 > x1 || y0 > y1 || x1 >= image->width || y1 >= image->height) return nullptr;
  FloatImage* result = new_image(x1 - x0, y1 - y0);
  if (result == nullptr) return nullptr;
  float* out = result->pixels;
  const size_t w = image->width;
  for (size_t y = y0; y < y1; ++y)
    for (size_t x = x0; x < x1; ++x) *out++ = image->pixels[w * y + x];
  return result;
}

FloatImage* add_margin(FloatImage* image, bool delete_input) {
  if (image == nullptr || !image->IsValid()) return nullptr;
  const size_t w = image->width, h = image->height;
  const size_t W = w + 2, H = h + 2;
  FloatImage* result = new_image(W, H);
  if (result == nullptr) return nullptr;
  float* o = result->pixels;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) o[W * (y + 1) + x + 1] = image->pixels[w * y + x];
  for (size_t x = 1; x <= w; ++x) {
    o[x] = o[W + x];
    o[W * (H - 1) + x] = o[W * (H - 2) + x];
  }
  for (size_t y = 1; y <= h; ++y) {
    o[W * y] = o[W * y + 1];
    o[W * y + W - 1] = o[W * y + W - 2];
  }
  o[0] = o[1];
  o[W - 1] = o[W - 2];
  o[W * (H - 1)] = o[W * (H - 1) + 1];
  o[W * H - 1] = o[W * H - 2];
  if (delete_input) delete image;
  return result;
}
