/*
 * Works out pixel dimensions and row layout for a bitmap and owns its pixel buffer. Both
 * constructors go through _Init, which checks bounds, colour space and stride in turn and
 * allocates last. fStatus holds the outcome: after an early return the bits are null and the
 * lengths 0.
 */
#include <korvane/platform/Bitmap.h>

#include <cmath>
#include <cstring>
#include <new>

int32 bytes_per_pixel(color_space space) {
  switch (space) {
    case B_RGB32:
    case B_RGBA32:
    case B_RGB32_BIG:
    case B_RGBA32_BIG:
      return 4;
    case B_RGB24:
    case B_RGB24_BIG:
      return 3;
    case B_RGB16:
    case B_RGB15:
    case B_RGBA15:
      return 2;
    case B_CMAP8:
    case B_GRAY8:
      return 1;
    // B_GRAY1 ends up here too, as its pixels are smaller than a byte; code that supports it must
    // test for it before calling.
    default:
      return 0;
  }
}

// Truncated extent + 1, or 0 when the bounds are empty, not finite or
// beyond what an int32 holds.
static int32 extent(float low, float high) {
  // Written as a negation so that NaN, which fails every ordered comparison, is rejected as well.
  if (!(low <= high) || !std::isfinite(low) || !std::isfinite(high)) return 0;
  // Bounds are inclusive: 0 to 9 has a span of 9 and an extent of 10.
  double span = double(high) - double(low);
  if (span >= 2147483646.0) return 0;
  return int32(span) + 1;
}

int32 BRect::IntegerWidth() const { return extent(left, right); }
int32 BRect::IntegerHeight() const { return extent(top, bottom); }

BBitmap::BBitmap(BRect bounds, color_space space, bool acceptsViews, bool needsContiguous) {
  uint32 flags = (acceptsViews ? uint32(B_BITMAP_ACCEPTS_VIEWS) : 0u) |
                 (needsContiguous ? uint32(B_BITMAP_IS_CONTIGUOUS) : 0u);
  _Init(bounds, flags, space, B_ANY_BYTES_PER_ROW);
}

BBitmap::BBitmap(BRect bounds, uint32 flags, color_space space, int32 bytesPerRow) {
  _Init(bounds, flags, space, bytesPerRow);
}

BBitmap::~BBitmap() { delete[] fBits; }

void BBitmap::_Init(BRect bounds, uint32 flags, color_space space, int32 bytesPerRow) {
  fBounds = bounds;
  fSpace = space;
  fFlags = flags;
  fBits = nullptr;
  fBytesPerRow = 0;
  fBitsLength = 0;
  // Preset so that the bare returns below already report a bad argument.
  fStatus = B_BAD_VALUE;

  int32 w = bounds.IntegerWidth();
  int32 h = bounds.IntegerHeight();
  if (w <= 0 || h <= 0) return;
  if (uint64(w) * uint64(h) > kMaxBitmapPixels) {
    fStatus = B_TOO_LARGE;
    return;
  }

  uint64 rowBits;
  if (space == B_GRAY1) {
    rowBits = uint64(w);
  } else {
    int32 bpp = bytes_per_pixel(space);
    if (bpp == 0) return;
    rowBits = uint64(w) * uint64(bpp) * 8;
  }
  // Natural stride: whole 32-bit words per row.
  uint64 natural = (rowBits + 31) / 32 * 4;
  // Three B_RGB24 pixels take 72 bits: the natural stride is 12 bytes, but a caller may ask for as
  // few as 9.
  uint64 minimal = (rowBits + 7) / 8;
  uint64 stride = natural;
  if (bytesPerRow != B_ANY_BYTES_PER_ROW) {
    if (bytesPerRow < 0 || uint64(bytesPerRow) < minimal) return;
    stride = uint64(bytesPerRow);
  }
  uint64 length = stride * uint64(h);
  // The length is kept in an int32, so a larger buffer could not be described.
  if (length > uint64(INT32_MAX)) {
    fStatus = B_TOO_LARGE;
    return;
  }

  fBits = new (std::nothrow) uint8[length];
  if (fBits == nullptr) {
    fStatus = B_NO_MEMORY;
    return;
  }
  std::memset(fBits, (flags & B_BITMAP_CLEAR_TO_WHITE) ? 0xff : 0, length);
  fBytesPerRow = int32(stride);
  fBitsLength = int32(length);
  fStatus = B_OK;
}
