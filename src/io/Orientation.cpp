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

  const size_t pixel = size_t(image.channels()) * image.bytesPerSample();
  const uint32_t OW = out.width(), OH = out.height();
  for (uint32_t y = 0; y < OH; ++y) {
    uint8_t* dst = out.row(y);
    for (uint32_t x = 0; x < OW; ++x, dst += pixel) {
      // The stored pixel shown at (x, y).
      uint32_t sx = x, sy = y;
      switch (o) {
        case 2:
          sx = W - 1 - x;
          break;
        case 3:
          sx = W - 1 - x;
          sy = H - 1 - y;
          break;
        case 4:
          sy = H - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = H - 1 - x;
          break;
        case 7:
          sx = W - 1 - y;
          sy = H - 1 - x;
          break;
        case 8:
          sx = W - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(dst, image.row(sy) + sx * pixel, pixel);
    }
  }
  return out;
}

}  // namespace korvane
