/*
 * Keeps a row-major plane of floats, fills it from bitmaps, colour images or picture files, and
 * renders it back as a grey bitmap. The object is either valid, with both sides nonzero and a
 * buffer it owns, or empty. Constructors report failure by leaving it empty, so callers must test
 * IsValid before touching pixels. Colour input passes through the one luminance helper, whether it
 * comes from a bitmap or from separate colour planes.
 */
#include <korvane/images/FloatImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/numeric/support.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include <korvane/platform/TranslationUtils.h>

#include "images/pixel_buffers.h"

using korvane_images::allocate_pixels;
using korvane_images::BitmapSource;

namespace {

// The weights add up to 1, so a grey pixel keeps its level up to rounding. Red 100, green 50 and
// blue 200 give 29.9 + 29.35 + 22.8 = 82.05.
const double kRedWeight = 0.299;
const double kGreenWeight = 0.587;
const double kBlueWeight = 0.114;

// Evaluated in double in exactly this order and rounded to float once, so
// every path that makes a luminance gives the same bits.
inline float luminance(unsigned r, unsigned g, unsigned b) {
  return float(((double(r) * kRedWeight) + (double(g) * kGreenWeight)) + (double(b) * kBlueWeight));
}

// Grey byte of a clamped render: truncation toward zero limited to 0..255,
// decided on the float so no out-of-range conversion happens.
inline uint8_t clamp_byte(float p) {
  // Examples: -3.0 and 0.9 give 0, 254.9 gives 254 and 300.0 gives 255.
  if (!(p >= 1.0f)) return 0;  // below 1, and NaN
  if (p >= 255.0f) return 255;
  return uint8_t(int(p));
}

}  // namespace

FloatImage::FloatImage() : width(0), height(0), pixels(nullptr) {}

FloatImage::FloatImage(uint32_t w, uint32_t h) : width(w), height(h), pixels(nullptr) {
  pixels = allocate_pixels<float>(w, h);
  // The sides were set before the allocation, so a failure must reset them; otherwise the object
  // would claim a size without having pixels.
  if (!IsValid()) MakeEmpty();
}

// Makes a deep copy. The sides are set only once the buffer exists, so a failed copy stays empty.
FloatImage::FloatImage(FloatImage& other) : width(0), height(0), pixels(nullptr) {
  if (!other.IsValid()) return;
  pixels = allocate_pixels<float>(other.width, other.height);
  if (pixels == nullptr) return;
  width = other.width;
  height = other.height;
  std::memcpy(pixels, other.pixels, size_t(width) * height * sizeof(float));
}

FloatImage::FloatImage(BBitmap* bitmap) : width(0), height(0), pixels(nullptr) {
  SetToBitmap(bitmap);
}

FloatImage::FloatImage(RGB8Image* image, bool greenOnly) : width(0), height(0), pixels(nullptr) {
  if (image == nullptr || !image->IsValid()) return;
  pixels = allocate_pixels<float>(image->width, image->height);
  if (pixels == nullptr) return;
  width = image->width;
  height = image->height;
  size_t n = size_t(width) * height;
  // The green bytes are taken unweighted: green 200 gives 200.0, while luminance would give 117.4
  // for the same green with no red or blue.
  if (greenOnly) {
    for (size_t i = 0; i < n; ++i) pixels[i] = float(image->green[i]);
  } else {
    for (size_t i = 0; i < n; ++i)
      pixels[i] = luminance(image->red[i], image->green[i], image->blue[i]);
  }
}

FloatImage::FloatImage(const char* path) : width(0), height(0), pixels(nullptr) {
  if (path == nullptr) return;
  BBitmap* bitmap = BTranslationUtils::GetBitmap(path, nullptr);
  if (bitmap == nullptr) return;
  SetToBitmap(bitmap);
  // SetToBitmap has converted the pixels into this object's own buffer, so the bitmap is no longer
  // needed.
  delete bitmap;
}

FloatImage::~FloatImage() { MakeEmpty(); }

bool FloatImage::IsValid() const { return width != 0 && height != 0 && pixels != nullptr; }

// Resetting the pointer makes repeated calls harmless, including the one from the destructor.
void FloatImage::MakeEmpty() {
  width = 0;
  height = 0;
  delete[] pixels;
  pixels = nullptr;
}

void FloatImage::SetAllPixels(float v) {
  if (!IsValid()) return;
  // Widened before multiplying: 70000 x 70000 is 4.9 billion, which would wrap in 32 bits.
  size_t n = size_t(width) * height;
  for (size_t i = 0; i < n; ++i) pixels[i] = v;
}

// Coordinates outside the image are ignored, as is any call on an empty image.
void FloatImage::SetPixel(uint32_t x, uint32_t y, float v) {
  if (!IsValid() || x >= width || y >= height) return;
  pixels[size_t(width) * y + x] = v;
}

// The caller owns the returned bitmap. With stretch the smallest pixel maps to 0 and the largest
// to 255; without it pixel values are used as grey levels directly.
BBitmap* FloatImage::GetBitmap(bool stretch) const {
  if (!IsValid()) return nullptr;
  BBitmap* bitmap = korvane_images::new_rgb32_bitmap(width, height);
  if (bitmap == nullptr) return nullptr;
  if (!korvane_images::bitmap_holds(bitmap, width, height)) {
    delete bitmap;
    return nullptr;
  }

  float lo = 0.0f;
  float hi = 0.0f;
  // Extended precision, as for all float arithmetic in the library.
  long double range = 1.0L;
  if (stretch) {
    min_max(pixels, lo, hi, width * height);
    std::printf("min: %f, max: %f\n", lo, hi);
    // A flat image keeps the range of 1, which avoids dividing by 0 and renders it black.
    if (hi > lo) range = (long double)hi - (long double)lo;
  }

  korvane_images::for_each_pixel(
      static_cast<uint8_t*>(bitmap->Bits()), size_t(bitmap->BytesPerRow()), width, height,
      [&](size_t i, uint8_t* p) {
        uint8_t grey;
        if (stretch) {
          // With lo = 10 and hi = 20 a pixel of 15 gives 5 * 255 / 10 = 127.5, truncated to 127.
          long double g = (((long double)pixels[i] - (long double)lo) * 255.0L) / range;
          // Only NaN or an infinite range can leave 0..255 here.
          grey = !(g >= 0.0L) ? 0 : g >= 255.0L ? 255 : uint8_t(int(g));
        } else {
          grey = clamp_byte(pixels[i]);
        }
        p[0] = p[1] = p[2] = grey;
        p[3] = 255;
      });
  return bitmap;
}

bool FloatImage::SetToBitmap(BBitmap* bitmap) {
  BitmapSource source;
  // Checked before MakeEmpty, so a refused bitmap leaves the current image untouched. If the
  // allocation fails later, the old image is already gone and the object is empty.
  if (!korvane_images::accept_bitmap(bitmap, &source)) return false;
  MakeEmpty();
  pixels = allocate_pixels<float>(source.width, source.height);
  if (pixels == nullptr) return false;
  width = source.width;
  height = source.height;
  // Bitmap bytes are stored blue, green, red, hence the reversed indices.
  korvane_images::for_each_pixel(
      source.bits, source.bytesPerRow, width, height,
      [this](size_t i, const uint8_t* p) { pixels[i] = luminance(p[2], p[1], p[0]); });
  return true;
}
