#include "images/pixel_buffers.h"

#include <cmath>

namespace korvane_images {

bool bitmap_holds(const BBitmap* bitmap, uint32_t w, uint32_t h) {
  if (bitmap == nullptr || !bitmap->IsValid() || bitmap->Bits() == nullptr) return false;
  if (bytes_per_pixel(bitmap->ColorSpace()) != 4) return false;
  if (w == 0 || h == 0) return false;
  // The pixels physically present per row and in total, whatever the
  // bounds claim, so no write can leave the row or the buffer.
  BRect bounds = bitmap->Bounds();
  if (uint64_t(bounds.IntegerWidth()) < w || uint64_t(bounds.IntegerHeight()) < h) return false;
  if (bitmap->BytesPerRow() <= 0 || bitmap->BitsLength() <= 0) return false;
  uint64_t stride = uint64_t(bitmap->BytesPerRow());
  if (stride < uint64_t(w) * 4) return false;
  return stride * (h - 1) + uint64_t(w) * 4 <= uint64_t(bitmap->BitsLength());
}

bool accept_bitmap(const BBitmap* bitmap, BitmapSource* source) {
  if (bitmap == nullptr || !bitmap->IsValid()) return false;
  color_space space = bitmap->ColorSpace();
  if (space != B_RGB32 && space != B_RGBA32) return false;
  BRect bounds = bitmap->Bounds();
  // Truncated extent plus one; IntegerWidth is 0 for empty or absurd bounds.
  int32 w = bounds.IntegerWidth();
  int32 h = bounds.IntegerHeight();
  if (w <= 0 || h <= 0) return false;
  if (pixel_count(uint32_t(w), uint32_t(h)) == 0) return false;
  if (!bitmap_holds(bitmap, uint32_t(w), uint32_t(h))) return false;
  source->width = uint32_t(w);
  source->height = uint32_t(h);
  source->bits = static_cast<const uint8_t*>(bitmap->Bits());
  source->bytesPerRow = size_t(bitmap->BytesPerRow());
  return true;
}

BBitmap* new_rgb32_bitmap(uint32_t w, uint32_t h) {
  if (pixel_count(w, h) == 0) return nullptr;
  BBitmap* bitmap = new (std::nothrow)
      BBitmap(BRect(0.0f, 0.0f, float(w - 1), float(h - 1)), B_RGB32, false, false);
  if (bitmap == nullptr) return nullptr;
  if (!bitmap->IsValid()) {
    delete bitmap;
    return nullptr;
  }
  return bitmap;
}

}  // namespace korvane_images
