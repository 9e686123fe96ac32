#include <korvane/io/Orientation.h>

#include <cstring>

namespace korvane {

Result<Image> auto_orient(const Image& image) {
  const int o = image.metadata.orientation;
  if (image.empty() || o <= 1 || o > 8) return image;
  const uint32_t W = image.width(), H = image.height();
  const bool swap = o >= 5;
  Result<Image> made =
      Image::Create(swap ? H : W, swap ? W : H, image.channels(), image.bitDepth());
  if (!made.ok()) return made.status();
  Image out = std::move(made).value();
  out.metadata = image.metadata;
  out.metadata.orientation = 1;
  if (swap) std::swap(out.metadata.xDpi, out.metadata.yDpi);

  // Orientations 5-8 swap the axes; then the shown x and y count from the
  // stored image's right or bottom edge where the orientation mirrors.
  const bool fromRight = o == 2 || o == 3 || o == 7 || o == 8;
  const bool fromBottom = o == 3 || o == 4 || o == 6 || o == 7;
  const size_t pixel = size_t(image.channels()) * image.bytesPerSample();
  const uint32_t OW = out.width(), OH = out.height();
  for (uint32_t y = 0; y < OH; ++y) {
    uint8_t* dst = out.row(y);
    for (uint32_t x = 0; x < OW; ++x, dst += pixel) {
      // The stored pixel shown at (x, y).
      const uint32_t u = swap ? y : x, v = swap ? x : y;
      const uint32_t sx = fromRight ? W - 1 - u : u;
      const uint32_t sy = fromBottom ? H - 1 - v : v;
      std::memcpy(dst, image.row(sy) + sx * pixel, pixel);
    }
  }
  return out;
}

}  // namespace korvane
