/*
 * Keeps a plane of single bytes that is used as a two-level image when it comes from a bitmap:
 * pure white loads as 1 and any other colour as 0. Rendering maps 0 to black and 1 to white, so
 * such an image survives a trip to a bitmap and back. Other byte values can be stored through
 * SetPixel and SetAllPixels, but they don't render as grey levels. The object owns its buffer and
 * is empty after a failed construction, so IsValid has to be tested first.
 */
#include <korvane/images/Gray8Image.h>

#include <cstring>

#include <korvane/platform/TranslationUtils.h>

#include "images/pixel_buffers.h"

using korvane_images::allocate_pixels;
using korvane_images::BitmapSource;

Gray8Image::Gray8Image() : width(0), height(0), pixels(nullptr) {}

Gray8Image::Gray8Image(Gray8Image& other) : width(0), height(0), pixels(nullptr) {
  if (!other.IsValid()) return;
  pixels = allocate_pixels<unsigned char>(other.width, other.height);
  if (pixels == nullptr) return;
  // Set only after the allocation succeeded, so a failed copy remains empty.
  width = other.width;
  height = other.height;
  std::memcpy(pixels, other.pixels, size_t(width) * height);
}

Gray8Image::Gray8Image(uint32_t w, uint32_t h) : width(w), height(h), pixels(nullptr) {
  pixels = allocate_pixels<unsigned char>(w, h);
  // Also catches a zero side: the object then drops to 0 x 0 and doesn't keep the other side.
  if (!IsValid()) MakeEmpty();
}

Gray8Image::Gray8Image(BBitmap* bitmap) : width(0), height(0), pixels(nullptr) {
  SetToBitmap(bitmap);
}

Gray8Image::Gray8Image(const char* path) : width(0), height(0), pixels(nullptr) {
  if (path == nullptr) return;
  BBitmap* bitmap = BTranslationUtils::GetBitmap(path, nullptr);
  if (bitmap == nullptr) return;
  SetToBitmap(bitmap);
  // The converted pixels live in this object's own buffer, so the bitmap can go whether or not the
  // conversion succeeded.
  delete bitmap;
}

Gray8Image::~Gray8Image() { MakeEmpty(); }

bool Gray8Image::IsValid() const { return width != 0 && height != 0 && pixels != nullptr; }

void Gray8Image::MakeEmpty() {
  width = 0;
  height = 0;
  delete[] pixels;
  pixels = nullptr;
}

void Gray8Image::SetAllPixels(unsigned char v) {
  if (!IsValid()) return;
  // One byte per pixel lets memset fill the plane; a wider pixel type would need a loop.
  std::memset(pixels, v, size_t(width) * height);
}

void Gray8Image::SetPixel(uint32_t x, uint32_t y, unsigned char v) {
  if (!IsValid() || x >= width || y >= height) return;
  pixels[size_t(width) * y + x] = v;
}

BBitmap* Gray8Image::GetBitmap() const {
  if (!IsValid()) return nullptr;
  BBitmap* bitmap = korvane_images::new_rgb32_bitmap(width, height);
  if (bitmap == nullptr) return nullptr;
  // The bitmap is checked before anything is written through its bits, and deleted if it is
  // refused. Otherwise it passes to the caller.
  if (!korvane_images::bitmap_holds(bitmap, width, height)) {
    delete bitmap;
    return nullptr;
  }
  korvane_images::for_each_pixel(static_cast<uint8_t*>(bitmap->Bits()),
                                 size_t(bitmap->BytesPerRow()), width, height,
                                 [this](size_t i, uint8_t* p) {
                                   // Low 8 bits of v * 255: a two-level image
                                   // renders 0 black, 1 white.
                                   uint8_t g = uint8_t(unsigned(pixels[i]) * 255u);
                                   // A stored 2 gives 510, whose low byte is 254, and a stored 255
                                   // gives 65025, whose low byte is 1, so a high value can come
                                   // out almost black.
                                   p[0] = p[1] = p[2] = g;
                                   p[3] = 255;
                                 });
  return bitmap;
}

bool Gray8Image::SetToBitmap(BBitmap* bitmap) {
  BitmapSource source;
  if (!korvane_images::accept_bitmap(bitmap, &source)) return false;
  // From here on the old image is lost, even if the allocation below fails; a bitmap refused above
  // leaves it in place.
  MakeEmpty();
  pixels = allocate_pixels<unsigned char>(source.width, source.height);
  if (pixels == nullptr) return false;
  width = source.width;
  height = source.height;
  korvane_images::for_each_pixel(source.bits, source.bytesPerRow, width, height,
                                 [this](size_t i, const uint8_t* p) {
                                   // 1 for pure white only: the sum over 765
                                   // truncated, not the mean.
                                   int s = p[0] + p[1] + p[2];
                                   // 255 + 255 + 255 = 765 gives 1, while 255 + 255 + 254 = 764
                                   // gives 0.998 and truncates to 0. Rounding instead would turn
                                   // light greys into 1 as well.
                                   pixels[i] = (unsigned char)(int(s / 765.0));
                                 });
  return true;
}
