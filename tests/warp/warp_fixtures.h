// Small builders shared by the warp tests.
#ifndef KORVANE_TESTS_WARP_WARP_FIXTURES_H
#define KORVANE_TESTS_WARP_WARP_FIXTURES_H

#include <gtest/gtest.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace warp_test {

using ImagePtr = std::unique_ptr<RGB8Image>;

// An image whose three planes differ everywhere, so a pixel taken from the
// wrong place or plane shows: red = 10 + 7i, green = 250 - 5i, blue = 3i,
// all mod 256, with i the pixel index.
inline ImagePtr Patterned(uint32_t w, uint32_t h) {
  ImagePtr image(new RGB8Image(w, h, true));
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) {
    image->red[i] = static_cast<unsigned char>(10 + 7 * i);
    image->green[i] = static_cast<unsigned char>(250 - 5 * i);
    image->blue[i] = static_cast<unsigned char>(3 * i);
  }
  return image;
}

// One row of red bytes; green and blue hold 255 - red and red / 2.
inline ImagePtr RedRow(std::initializer_list<int> reds, uint32_t rows = 1) {
  const uint32_t w = static_cast<uint32_t>(reds.size());
  ImagePtr image(new RGB8Image(w, rows, true));
  for (uint32_t y = 0; y < rows; ++y) {
    uint32_t x = 0;
    for (int r : reds) {
      const size_t i = static_cast<size_t>(w) * y + x++;
      image->red[i] = static_cast<unsigned char>(r);
      image->green[i] = static_cast<unsigned char>(255 - r);
      image->blue[i] = static_cast<unsigned char>(r / 2);
    }
  }
  return image;
}

inline MapImage MakeMap(uint32_t w, uint32_t h,
                        const std::function<complex(uint32_t, uint32_t)>& f) {
  complex* pixels = new complex[static_cast<size_t>(w) * h];
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) pixels[static_cast<size_t>(w) * y + x] = f(x, y);
  return MapImage(w, h, pixels);
}

inline MapImage Shifted(uint32_t w, uint32_t h, double dx, double dy) {
  return MakeMap(w, h, [=](uint32_t x, uint32_t y) { return complex(x + dx, y + dy); });
}

inline MapImage Identity(uint32_t w, uint32_t h) { return Shifted(w, h, 0.0, 0.0); }

// Compares every byte of every plane; reports the first mismatch only.
inline ::testing::AssertionResult SameImage(const RGB8Image& a, const RGB8Image& b) {
  if (a.width != b.width || a.height != b.height)
    return ::testing::AssertionFailure()
           << "size " << a.width << "x" << a.height << " vs " << b.width << "x" << b.height;
  const unsigned char* pa[3] = {a.red, a.green, a.blue};
  const unsigned char* pb[3] = {b.red, b.green, b.blue};
  for (int c = 0; c < 3; ++c)
    for (size_t i = 0; i < static_cast<size_t>(a.width) * a.height; ++i)
      if (pa[c][i] != pb[c][i])
        return ::testing::AssertionFailure()
               << "plane " << c << " pixel (" << i % a.width << ", " << i / a.width
               << "): " << int(pa[c][i]) << " vs " << int(pb[c][i]);
  return ::testing::AssertionSuccess();
}

inline bool IsBlack(const RGB8Image& image, size_t i) {
  return image.red[i] == 0 && image.green[i] == 0 && image.blue[i] == 0;
}

inline bool SamePixel(const RGB8Image& a, size_t i, const RGB8Image& b, size_t j) {
  return a.red[i] == b.red[j] && a.green[i] == b.green[j] && a.blue[i] == b.blue[j];
}

}  // namespace warp_test

#endif
