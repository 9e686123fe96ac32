#include "engine/edge_weights.h"

#include <korvane/filters/edge_data.h>
#include <korvane/images/FloatImage.h>

#include <algorithm>
#include <memory>
#include <new>

namespace korvane {
namespace detail {

namespace {

std::unique_ptr<FloatImage> wrap(std::vector<float>&& plane, uint32_t w, uint32_t h) {
  std::unique_ptr<FloatImage> image(new FloatImage(w, h));
  if (!image->IsValid()) throw std::bad_alloc();
  std::copy(plane.begin(), plane.end(), image->pixels);
  std::vector<float>().swap(plane);
  return image;
}

void unwrap(const FloatImage* image, std::vector<float>& out) {
  out.assign(image->pixels, image->pixels + size_t(image->width) * image->height);
}

}  // namespace

bool edge_weights(std::vector<float>&& luminance, uint32_t w, uint32_t h, float lambda,
                  uint32_t radius, bool nms, ThreadPool&, std::vector<float>& ex,
                  std::vector<float>& ey) {
  std::unique_ptr<FloatImage> lum = wrap(std::move(luminance), w, h);
  FloatImage** pair =
      nms ? nms_edge_data(lum.get(), lambda, radius) : edge_data(lum.get(), lambda, radius);
  if (pair == nullptr) return false;
  std::unique_ptr<FloatImage> x(pair[0]), y(pair[1]);
  delete[] pair;
  unwrap(x.get(), ex);
  unwrap(y.get(), ey);
  return true;
}

bool edge_magnitude(std::vector<float>&& luminance, uint32_t w, uint32_t h, uint32_t radius,
                    ThreadPool&, std::vector<float>& magnitude) {
  std::unique_ptr<FloatImage> lum = wrap(std::move(luminance), w, h);
  std::unique_ptr<FloatImage> g(edge_data(lum.get(), radius));
  if (!g) return false;
  unwrap(g.get(), magnitude);
  return true;
}

}  // namespace detail
}  // namespace korvane
