// Small helpers for building and reading 32-bit test bitmaps, padded or not.
#ifndef KORVANE_TESTS_IMAGES_BITMAP_FIXTURES_H
#define KORVANE_TESTS_IMAGES_BITMAP_FIXTURES_H

#include <gtest/gtest.h>
#include <korvane/platform/Bitmap.h>

#include <cstdint>
#include <cstring>
#include <memory>

// A w x h bitmap whose rows are `stride` bytes (0: natural stride), with
// every byte set to `fill` so padding that gets written shows.
inline std::unique_ptr<BBitmap> MakeBitmap(uint32_t w, uint32_t h, color_space space,
                                           int32_t stride = 0, uint8_t fill = 0xAB) {
  std::unique_ptr<BBitmap> b(new BBitmap(BRect(0, 0, float(w) - 1, float(h) - 1), 0, space,
                                         stride == 0 ? B_ANY_BYTES_PER_ROW : stride));
  if (b->IsValid()) std::memset(b->Bits(), fill, size_t(b->BitsLength()));
  return b;
}

inline uint8_t* PixelAt(BBitmap* b, uint32_t x, uint32_t y) {
  return static_cast<uint8_t*>(b->Bits()) + size_t(b->BytesPerRow()) * y + 4 * x;
}

inline void PutPixel(BBitmap* b, uint32_t x, uint32_t y, uint8_t blue, uint8_t green, uint8_t red,
                     uint8_t alpha) {
  uint8_t* p = PixelAt(b, x, y);
  p[0] = blue;
  p[1] = green;
  p[2] = red;
  p[3] = alpha;
}

// True when every byte past 4 * w in each row still holds `fill`.
inline bool PaddingUntouched(BBitmap* b, uint32_t w, uint32_t h, uint8_t fill = 0xAB) {
  for (uint32_t y = 0; y < h; ++y) {
    const uint8_t* row = static_cast<uint8_t*>(b->Bits()) + size_t(b->BytesPerRow()) * y;
    for (int32_t i = int32_t(4 * w); i < b->BytesPerRow(); ++i)
      if (row[i] != fill) return false;
  }
  return true;
}

// A 2 x 1 image of one grey value refuses every bitmap it cannot read
// (grey, colour-mapped, 24-bit, invalid, null) and keeps its size and
// pixels; made from such a bitmap, an image is invalid.
template <typename Image, typename Value>
void ExpectRefusedBitmapsLeaveImage(Value value) {
  Image im(2, 1);
  im.SetAllPixels(value);
  auto gray = MakeBitmap(2, 2, B_GRAY8);
  auto cmap = MakeBitmap(2, 2, B_CMAP8);
  auto rgb24 = MakeBitmap(2, 2, B_RGB24);
  BBitmap invalid(BRect(0, 0, -1, -1), B_RGB32);
  for (BBitmap* b :
       {gray.get(), cmap.get(), rgb24.get(), &invalid, static_cast<BBitmap*>(nullptr)}) {
    EXPECT_FALSE(im.SetToBitmap(b));
    ASSERT_TRUE(im.IsValid());
    EXPECT_EQ(im.width, 2u);
    EXPECT_EQ(im.pixels[1], value);
  }
  EXPECT_FALSE(Image(gray.get()).IsValid());
}

#endif
