// Gray8Image: a single-channel image of bytes, row-major.
//
// Its bitmap conversions treat it as two-level: loading gives 1 for pure
// white and 0 for every other colour; rendering writes the low 8 bits of
// value * 255. The image owns its pixels (new[] / delete[]).
#ifndef KORVANE_IMAGES_GRAY8IMAGE_H
#define KORVANE_IMAGES_GRAY8IMAGE_H

#include <korvane/export.h>
#include <korvane/platform/Bitmap.h>

#include <cstdint>

class KORVANE_API Gray8Image {
 public:
  uint32_t width;
  uint32_t height;
  unsigned char* pixels;

  Gray8Image();
  Gray8Image(Gray8Image& other);
  Gray8Image(uint32_t w, uint32_t h);  // contents unspecified
  explicit Gray8Image(BBitmap* bitmap);
  explicit Gray8Image(const char* path);
  virtual ~Gray8Image();

  Gray8Image& operator=(const Gray8Image&) = delete;

  bool IsValid() const;
  void MakeEmpty();
  void SetAllPixels(unsigned char v);
  void SetPixel(uint32_t x, uint32_t y, unsigned char v);

  BBitmap* GetBitmap() const;
  bool SetToBitmap(BBitmap* bitmap);
};

#endif
