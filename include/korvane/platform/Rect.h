// BRect: an axis-aligned rectangle with inclusive float bounds, so a bitmap
// of w x h pixels has the bounds (0, 0, w - 1, h - 1).
#ifndef KORVANE_PLATFORM_RECT_H
#define KORVANE_PLATFORM_RECT_H

#include <korvane/export.h>
#include <korvane/platform/SupportDefs.h>

class KORVANE_API BRect {
 public:
  float left;
  float top;
  float right;
  float bottom;

  BRect() : left(0), top(0), right(-1), bottom(-1) {}
  BRect(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) {}

  // Empty rectangles (right < left or bottom < top, or NaN bounds) are invalid.
  bool IsValid() const { return left <= right && top <= bottom; }
  float Width() const { return right - left; }
  float Height() const { return bottom - top; }
  // Pixel counts of the bounds (truncated width + 1); 0 for an invalid rect.
  int32 IntegerWidth() const;
  int32 IntegerHeight() const;

  bool operator==(const BRect& o) const {
    return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
  }
  bool operator!=(const BRect& o) const { return !(*this == o); }
};

#endif
