// FloatImage: a single-channel image of floats, row-major, no fixed range.
//
// The image owns its pixels (new[] / delete[]). An empty image has sizes 0
// and null pixels. Readers index `pixels` directly. Images returned by
// pointer from library functions are owned by the caller.
#ifndef KORVANE_IMAGES_FLOATIMAGE_H
#define KORVANE_IMAGES_FLOATIMAGE_H

#include <korvane/export.h>
#include <korvane/platform/Bitmap.h>

#include <cstdint>

class RGB8Image;

class KORVANE_API FloatImage {
 public:
  uint32_t width;
  uint32_t height;
  float* pixels;

  FloatImage();
  FloatImage(uint32_t w, uint32_t h);  // contents unspecified
  FloatImage(FloatImage& other);
  explicit FloatImage(BBitmap* bitmap);
  // Luminance 0.299 R + 0.587 G + 0.114 B, or the green plane alone when
  // greenOnly is true.
  FloatImage(RGB8Image* image, bool greenOnly);
  explicit FloatImage(const char* path);
  virtual ~FloatImage();

  FloatImage& operator=(const FloatImage&) = delete;

  bool IsValid() const;
  void MakeEmpty();
  void SetAllPixels(float v);
  void SetPixel(uint32_t x, uint32_t y, float v);

  // Grey B_RGB32 bitmap: stretched to the value range (prints
  // "min: %f, max: %f\n") when stretch is true, else clamped to 0..255.
  BBitmap* GetBitmap(bool stretch) const;
  bool SetToBitmap(BBitmap* bitmap);
};

#endif
