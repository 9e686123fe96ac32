// BBitmap: a block of pixel memory with bounds, colour space and row stride.
//
// A bitmap owns its pixels. Construction never throws: a bitmap whose bounds
// are invalid, whose size exceeds kMaxBitmapPixels, whose requested row
// stride is too small for its width, or whose memory cannot be allocated is
// invalid (IsValid() false, Bits() null). Rows may be padded: step through
// the pixels by BytesPerRow(), never by width times pixel size. New pixel
// memory is zeroed.
#ifndef KORVANE_PLATFORM_BITMAP_H
#define KORVANE_PLATFORM_BITMAP_H

#include <korvane/export.h>
#include <korvane/platform/GraphicsDefs.h>
#include <korvane/platform/Rect.h>

enum : int32 { B_ANY_BYTES_PER_ROW = -1 };

enum : uint32 {
  B_BITMAP_ACCEPTS_VIEWS = 0x01,
  B_BITMAP_IS_AREA = 0x02,
  B_BITMAP_IS_LOCKED = 0x04,
  B_BITMAP_IS_CONTIGUOUS = 0x08,
  B_BITMAP_CLEAR_TO_WHITE = 0x10,
};

class KORVANE_API BBitmap {
 public:
  BBitmap(BRect bounds, color_space space, bool acceptsViews = false,
          bool needsContiguous = false);
  // bytesPerRow B_ANY_BYTES_PER_ROW picks the natural stride (rows padded
  // to a multiple of four bytes); a larger value pads every row.
  BBitmap(BRect bounds, uint32 flags, color_space space,
          int32 bytesPerRow = B_ANY_BYTES_PER_ROW);
  virtual ~BBitmap();

  BBitmap(const BBitmap&) = delete;
  BBitmap& operator=(const BBitmap&) = delete;

  status_t InitCheck() const { return fStatus; }
  bool IsValid() const { return fStatus == B_OK; }

  BRect Bounds() const { return fBounds; }
  color_space ColorSpace() const { return fSpace; }
  uint32 Flags() const { return fFlags; }
  void* Bits() const { return fBits; }
  int32 BytesPerRow() const { return fBytesPerRow; }
  int32 BitsLength() const { return fBitsLength; }

 private:
  void _Init(BRect bounds, uint32 flags, color_space space, int32 bytesPerRow);

  BRect fBounds;
  color_space fSpace;
  uint32 fFlags;
  uint8* fBits;
  int32 fBytesPerRow;
  int32 fBitsLength;
  status_t fStatus;
};

#endif
