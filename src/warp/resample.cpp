// Bilinear rescaling, blending of colour images and comparison of maps.
#include <korvane/warp/resample.h>

#include <cmath>
#include <cstddef>

#include "warp/warp_internal.h"

using korvane_warp::Interpolate;
using korvane_warp::Planes;
using korvane_warp::ScaledSize;
using korvane_warp::Source;
using korvane_warp::ToByte;

namespace {

// Widened before multiplying, so the product of two 32-bit sides cannot wrap.
inline uint64_t PixelCount(const RGB8Image& image) {
  return static_cast<uint64_t>(image.width) * image.height;
}

inline bool Usable(const RGB8Image* image) { return image != nullptr && image->IsValid(); }

}  // namespace

// Walks the result pixels and samples the source at (x / scale, y / scale); at scale 2, result
// column 3 reads source position 1.5. The caller owns the returned image, and null means unusable
// input, a size ScaledSize refuses or a failed result image.
RGB8Image* scale_bilinear(RGB8Image* image, float scale) {
  if (!Usable(image)) return nullptr;
  uint32_t outW = 0, outH = 0;
  if (!ScaledSize(image->width, image->height, scale, &outW, &outH)) return nullptr;

  RGB8Image* result = new RGB8Image(outW, outH, false);
  if (!result->IsValid()) {
    delete result;
    return nullptr;
  }
  // Gives the planes a defined value first, so a pixel that Interpolate did not write would stay
  // black.
  result->SetAllPixels(0, 0, 0);

  const Source src{image->red, image->green, image->blue, image->width, image->height};
  const Planes out{result->red, result->green, result->blue};
  size_t o = 0;
  for (uint32_t y = 0; y < outH; ++y) {
    // A division rather than a product with a float reciprocal, so no
    // rounding of 1 / scale creeps into the positions.
    const double sy = static_cast<double>(static_cast<long double>(y) / scale);
    for (uint32_t x = 0; x < outW; ++x, ++o) {
      const double sx = static_cast<double>(static_cast<long double>(x) / scale);
      Interpolate(src, sx, sy, out, o);
    }
  }
  return result;
}

// Pushes image away from other: result = (1 + amount) * image - amount * other. Only the pixel
// counts have to match, so a 4 x 2 and a 2 x 4 image are accepted; pixels pair up by linear index
// and the result takes the shape of image.
RGB8Image* combine(RGB8Image* image, RGB8Image* other, float amount) {
  if (!Usable(image) || !Usable(other) || PixelCount(*image) != PixelCount(*other)) return nullptr;
  RGB8Image* result = new RGB8Image(image->width, image->height, false);
  if (!result->IsValid()) {
    delete result;
    return nullptr;
  }
  const long double keep = 1.0L + amount;
  const long double push = amount;
  const size_t n = static_cast<size_t>(PixelCount(*image));
  const unsigned char* const a[3] = {image->red, image->green, image->blue};
  const unsigned char* const b[3] = {other->red, other->green, other->blue};
  unsigned char* const out[3] = {result->red, result->green, result->blue};
  for (int c = 0; c < 3; ++c) {
    // With amount 0.5, bytes 100 and 80 give 150 - 40 = 110. The blend can leave the byte range,
    // as 250 and 100 give 325, before ToByte converts it.
    for (size_t i = 0; i < n; ++i)
      out[c][i] = ToByte(static_cast<float>(keep * a[c][i] - push * b[c][i]));
  }
  return result;
}

// Adds amount times the change between two images to a third: result = image + amount * (to -
// from). As above, pixel counts are compared, not shapes.
RGB8Image* combine(RGB8Image* image, RGB8Image* from, RGB8Image* to, float amount) {
  if (!Usable(image) || !Usable(from) || !Usable(to) || PixelCount(*from) != PixelCount(*image) ||
      PixelCount(*to) != PixelCount(*image))
    return nullptr;
  RGB8Image* result = new RGB8Image(image->width, image->height, false);
  if (!result->IsValid()) {
    delete result;
    return nullptr;
  }
  const long double k = amount;
  const size_t n = static_cast<size_t>(PixelCount(*image));
  const unsigned char* const a[3] = {image->red, image->green, image->blue};
  const unsigned char* const f[3] = {from->red, from->green, from->blue};
  const unsigned char* const t[3] = {to->red, to->green, to->blue};
  unsigned char* const out[3] = {result->red, result->green, result->blue};
  for (int c = 0; c < 3; ++c) {
    for (size_t i = 0; i < n; ++i) {
      // Taken as int because the change can be negative, from -255 to 255. With amount 0.5, a
      // pixel of 100 and a change from 40 to 60 give 110.
      const int diff = static_cast<int>(t[c][i]) - static_cast<int>(f[c][i]);
      out[c][i] = ToByte(a[c][i] + k * diff);
    }
  }
  return result;
}

// Overwrites map with the absolute difference per component, then stretches each component so that
// its largest difference becomes 255. On invalid or differently sized maps it returns with map
// untouched.
void mapdiff(MapImage& map, const MapImage& other) {
  if (!map.IsValid() || !other.IsValid() || map.width != other.width || map.height != other.height)
    return;
  const size_t n = static_cast<size_t>(map.width) * map.height;
  float maxX = 0.0f;
  float maxY = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const float dx = static_cast<float>(std::fabs(map.pixels[i].real() - other.pixels[i].real()));
    const float dy = static_cast<float>(std::fabs(map.pixels[i].imag() - other.pixels[i].imag()));
    map.pixels[i] = complex(dx, dy);
    // A NaN difference fails this comparison, so it never becomes the maximum.
    if (dx > maxX) maxX = dx;
    if (dy > maxY) maxY = dy;
  }
  // The test avoids dividing by zero when the maps agree in x. A maximum of 2 gives k = 127.5, so
  // a difference of 1 becomes 127.5.
  if (maxX > 0.0f) {
    const float k = static_cast<float>(255.0L / maxX);
    for (size_t i = 0; i < n; ++i)
      map.pixels[i] = complex(map.pixels[i].real() * k, map.pixels[i].imag());
  }
  // Scaled by its own maximum, so x and y values are not comparable with each other afterwards.
  if (maxY > 0.0f) {
    const float k = static_cast<float>(255.0L / maxY);
    for (size_t i = 0; i < n; ++i)
      map.pixels[i] = complex(map.pixels[i].real(), map.pixels[i].imag() * k);
  }
}
