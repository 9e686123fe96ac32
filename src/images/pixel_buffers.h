// Internal helpers shared by the image containers: checked pixel-array
// allocation and the bitmap checks every conversion makes.
#ifndef KORVANE_IMAGES_PIXEL_BUFFERS_H
#define KORVANE_IMAGES_PIXEL_BUFFERS_H

#include <korvane/platform/Bitmap.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace korvane_images {

// Element count of a w x h image, or 0 when it is empty or larger than
// any image the library handles (so nothing absurd is ever allocated).
inline uint64_t pixel_count(uint32_t w, uint32_t h) {
  uint64_t n = uint64_t(w) * uint64_t(h);
  return n > kMaxBitmapPixels ? 0 : n;
}

// new[] of w x h elements without throwing; null for an empty or oversized
// image and on allocation failure.
template <typename T>
T* allocate_pixels(uint32_t w, uint32_t h) {
  uint64_t n = pixel_count(w, h);
  if (n == 0 || n > SIZE_MAX / sizeof(T)) return nullptr;
  return new (std::nothrow) T[size_t(n)];
}

// A 32-bit bitmap the containers can read: its size in pixels, first row
// and row stride. Filled in only when Accept() succeeds.
struct BitmapSource {
  uint32_t width = 0;
  uint32_t height = 0;
  const uint8_t* bits = nullptr;
  size_t bytesPerRow = 0;
};

// True for a valid B_RGB32 or B_RGBA32 bitmap whose rows really hold the
// pixels its bounds name; anything else is refused before a byte is read.
bool accept_bitmap(const BBitmap* bitmap, BitmapSource* source);

// Calls f(i, p) for every pixel of a w x h image of four-byte pixels, in
// row order: i is the pixel's index in a tight w x h array, p its bytes in
// rows of bytesPerRow starting at bits. Byte may be const.
template <typename Byte, typename F>
void for_each_pixel(Byte* bits, size_t bytesPerRow, uint32_t w, uint32_t h, F f) {
  for (uint32_t y = 0; y < h; ++y, bits += bytesPerRow) {
    Byte* p = bits;
    size_t i = size_t(w) * y;
    for (uint32_t x = 0; x < w; ++x, ++i, p += 4) f(i, p);
  }
}

// New B_RGB32 bitmap of w x h pixels, or null when the platform could not
// make a valid one.
BBitmap* new_rgb32_bitmap(uint32_t w, uint32_t h);

// True when the bitmap is valid, holds four bytes per pixel and its memory
// covers w x h pixels at its own stride.
bool bitmap_holds(const BBitmap* bitmap, uint32_t w, uint32_t h);

}  // namespace korvane_images

#endif
