// Small helpers shared by the filter tests: building images from a
// function of (x, y) and owning the pairs the edge functions return.
#ifndef KORVANE_TESTS_FILTERS_TEST_IMAGES_H
#define KORVANE_TESTS_FILTERS_TEST_IMAGES_H

#include <korvane/images/FloatImage.h>

#include <cstdint>
#include <memory>

template <typename Fn>
std::unique_ptr<FloatImage> make_image(uint32_t w, uint32_t h, Fn fn) {
  std::unique_ptr<FloatImage> image(new FloatImage(w, h));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) image->pixels[size_t(w) * y + x] = float(fn(x, y));
  return image;
}

inline float at(const FloatImage& image, uint32_t x, uint32_t y) {
  return image.pixels[size_t(image.width) * y + x];
}

// The 12 x 12 step: 0.0 in columns 0 to 5, 100.0 in columns 6 to 11.
inline std::unique_ptr<FloatImage> step_image() {
  return make_image(12, 12, [](uint32_t x, uint32_t) { return x < 6 ? 0.0 : 100.0; });
}

struct PairDeleter {
  void operator()(FloatImage** pair) const {
    if (pair == nullptr) return;
    delete pair[0];
    delete pair[1];
    delete[] pair;
  }
};
using Pair = std::unique_ptr<FloatImage*[], PairDeleter>;

#endif
