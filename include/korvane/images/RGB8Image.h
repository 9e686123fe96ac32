// RGB8Image: an 8-bit colour image in three row-major planes (no alpha).
//
// The image owns its planes (new[] / delete[]). An empty image has sizes 0
// and null planes; every pixel operation does nothing, or returns its
// failure value, on an image that is not valid. Bitmaps passed in stay the
// caller's; GetBitmap returns a new B_RGB32 bitmap owned by the caller.
#ifndef KORVANE_IMAGES_RGB8IMAGE_H
#define KORVANE_IMAGES_RGB8IMAGE_H

#include <korvane/export.h>
#include <korvane/platform/Bitmap.h>

#include <cstdint>

class KORVANE_API RGB8Image {
 public:
  uint32_t width;
  uint32_t height;
  unsigned char* red;
  unsigned char* green;
  unsigned char* blue;

  RGB8Image();
  RGB8Image(uint32_t w, uint32_t h, bool clear);
  RGB8Image(RGB8Image& other);
  explicit RGB8Image(BBitmap* bitmap);
  explicit RGB8Image(const char* path);
  virtual ~RGB8Image();

  RGB8Image& operator=(const RGB8Image&) = delete;

  bool IsValid() const;
  void MakeEmpty();
  bool SetTo(uint32_t w, uint32_t h, bool clear);

  void SetAllPixels(rgb_color c);
  void SetAllPixels(unsigned char r, unsigned char g, unsigned char b);
  rgb_color ColorAt(uint32_t x, uint32_t y) const;
  void SetPixel(uint32_t x, uint32_t y, rgb_color c);

  BBitmap* GetBitmap() const;
  bool CopyIntoBitmap(BBitmap* bitmap) const;
  bool SetToBitmap(BBitmap* bitmap);
};

#endif
