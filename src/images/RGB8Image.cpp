/*
 * Stores an RGB image as three separate byte planes, one per colour, each indexed by width * y +
 * x, and converts it to and from four-byte bitmaps. SetTo allocates the planes and MakeEmpty frees
 * them; constructors and SetToBitmap build on these two. Alpha is not stored: it is dropped on the
 * way in and written as 255 on the way out.
 */
#include <korvane/images/RGB8Image.h>

#include <cmath>
#include <cstring>

#include <korvane/platform/TranslationUtils.h>

#include "images/pixel_buffers.h"

using korvane_images::allocate_pixels;
using korvane_images::BitmapSource;

RGB8Image::RGB8Image() : width(0), height(0), red(nullptr), green(nullptr), blue(nullptr) {}

RGB8Image::RGB8Image(uint32_t w, uint32_t h, bool clear)
    : width(0), height(0), red(nullptr), green(nullptr), blue(nullptr) {
  // A failed SetTo can leave the size and some of the planes set, so MakeEmpty clears what
  // remains.
  if (!SetTo(w, h, clear)) MakeEmpty();
}

RGB8Image::RGB8Image(RGB8Image& other)
    : width(0), height(0), red(nullptr), green(nullptr), blue(nullptr) {
  if (!other.IsValid()) return;
  // No clearing is needed, as the copies below overwrite every byte.
  if (!SetTo(other.width, other.height, false)) {
    MakeEmpty();
    return;
  }
  size_t n = size_t(width) * height;
  std::memcpy(red, other.red, n);
  std::memcpy(green, other.green, n);
  std::memcpy(blue, other.blue, n);
}

RGB8Image::RGB8Image(BBitmap* bitmap)
    : width(0), height(0), red(nullptr), green(nullptr), blue(nullptr) {
  SetToBitmap(bitmap);
}

RGB8Image::RGB8Image(const char* path)
    : width(0), height(0), red(nullptr), green(nullptr), blue(nullptr) {
  if (path == nullptr) return;
  BBitmap* bitmap = BTranslationUtils::GetBitmap(path, nullptr);
  if (bitmap == nullptr) return;
  // The pixels are copied into the planes, so the loaded bitmap can be deleted straight after.
  SetToBitmap(bitmap);
  delete bitmap;
}

RGB8Image::~RGB8Image() { MakeEmpty(); }

bool RGB8Image::IsValid() const {
  return width != 0 && height != 0 && red != nullptr && green != nullptr && blue != nullptr;
}

void RGB8Image::MakeEmpty() {
  width = 0;
  height = 0;
  delete[] red;
  delete[] green;
  delete[] blue;
  // Null pointers make a repeated call, or the destructor after it, harmless.
  red = green = blue = nullptr;
}

// Drops the old image first, so it is lost even when allocation fails. Without clear the planes
// hold indeterminate bytes that the caller must fill.
bool RGB8Image::SetTo(uint32_t w, uint32_t h, bool clear) {
  MakeEmpty();
  width = w;
  height = h;
  red = allocate_pixels<unsigned char>(w, h);
  green = allocate_pixels<unsigned char>(w, h);
  blue = allocate_pixels<unsigned char>(w, h);
  if (IsValid() && clear) SetAllPixels(0, 0, 0);
  return IsValid();
}

void RGB8Image::SetAllPixels(rgb_color c) {
  if (!IsValid()) return;
  size_t n = size_t(width) * height;
  std::memset(red, c.red, n);
  std::memset(green, c.green, n);
  std::memset(blue, c.blue, n);
}

void RGB8Image::SetAllPixels(unsigned char r, unsigned char g, unsigned char b) {
  SetAllPixels(rgb_color{r, g, b, 255});
}

rgb_color RGB8Image::ColorAt(uint32_t x, uint32_t y) const {
  // Outside the image, or without one, the answer is opaque black, which a caller cannot tell from
  // a black pixel.
  if (!IsValid() || x >= width || y >= height) return rgb_color{0, 0, 0, 255};
  // With width 4, the pixel x = 1, y = 2 is at index 9.
  size_t i = size_t(width) * y + x;
  return rgb_color{red[i], green[i], blue[i], 255};
}

void RGB8Image::SetPixel(uint32_t x, uint32_t y, rgb_color c) {
  if (!IsValid() || x >= width || y >= height) return;
  size_t i = size_t(width) * y + x;
  red[i] = c.red;
  green[i] = c.green;
  blue[i] = c.blue;
}

// The caller owns the returned bitmap and must delete it.
BBitmap* RGB8Image::GetBitmap() const {
  if (!IsValid()) return nullptr;
  BBitmap* bitmap = korvane_images::new_rgb32_bitmap(width, height);
  if (bitmap == nullptr) return nullptr;
  if (!CopyIntoBitmap(bitmap)) {
    delete bitmap;
    return nullptr;
  }
  return bitmap;
}

// Pixel count along one axis as the bounds' ceiling extent plus one, or -1
// when that is not a usable size.
static int64_t ceil_extent(float low, float high) {
  // Bounds from 0 to 639 give 640; 0 to 9.5 rounds up to 10 and gives 11.
  double span = std::ceil(double(high) - double(low));
  // The upper limit keeps the result within 32 bits, and -1 can never equal an image's width or
  // height.
  if (!std::isfinite(span) || span < 0.0 || span >= 4294967295.0) return -1;
  return int64_t(span) + 1;
}

// Never resizes or crops: the bitmap's extent must match the image exactly, otherwise it returns
// false with nothing written.
bool RGB8Image::CopyIntoBitmap(BBitmap* bitmap) const {
  if (bitmap == nullptr || !bitmap->IsValid() || !IsValid()) return false;
  BRect bounds = bitmap->Bounds();
  if (ceil_extent(bounds.left, bounds.right) != int64_t(width) ||
      ceil_extent(bounds.top, bounds.bottom) != int64_t(height))
    return false;
  // Fractional bounds can name more pixels than the rows hold; refuse
  // rather than write past a row.
  if (!korvane_images::bitmap_holds(bitmap, width, height)) return false;
  korvane_images::for_each_pixel(static_cast<uint8_t*>(bitmap->Bits()),
                                 size_t(bitmap->BytesPerRow()), width, height,
                                 [this](size_t i, uint8_t* p) {
                                   // Bytes in memory run blue, green, red, alpha.
                                   p[0] = blue[i];
                                   p[1] = green[i];
                                   p[2] = red[i];
                                   p[3] = 255;
                                 });
  return true;
}

bool RGB8Image::SetToBitmap(BBitmap* bitmap) {
  BitmapSource source;
  // Checked before anything is freed, so a refused bitmap leaves the current image as it was. A
  // failed allocation further down leaves it empty.
  if (!korvane_images::accept_bitmap(bitmap, &source)) return false;
  MakeEmpty();
  if (!SetTo(source.width, source.height, false)) {
    MakeEmpty();
    return false;
  }
  // Source rows may be padded, so they are stepped by bytesPerRow while i runs through the tight
  // planes. The fourth byte is ignored.
  korvane_images::for_each_pixel(source.bits, source.bytesPerRow, width, height,
                                 [this](size_t i, const uint8_t* p) {
                                   blue[i] = p[0];
                                   green[i] = p[1];
                                   red[i] = p[2];
                                 });
  return true;
}
