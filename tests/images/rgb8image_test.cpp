/*
 * Checks RGB8Image, which holds red, green and blue in separate planes, and its exchange of pixels
 * with BBitmap, whose bytes run blue, green, red and a fourth byte. The cases build images by
 * size, by copy or from bitmaps, then read them back through ColorAt, the planes or a bitmap's
 * bytes. Refused calls are checked by what they leave behind: the earlier pixels, or a bitmap
 * still full of its fill byte.
 */
#include <korvane/images/RGB8Image.h>

#include <gtest/gtest.h>

#include "images/bitmap_fixtures.h"

namespace {

// Alpha must read as 255 whatever was stored: the pixel set as {1, 2, 3, 0} below comes back
// opaque, and so does the black given for positions outside the image.
void ExpectColor(rgb_color c, uint8_t r, uint8_t g, uint8_t b) {
  EXPECT_EQ(c.red, r);
  EXPECT_EQ(c.green, g);
  EXPECT_EQ(c.blue, b);
  EXPECT_EQ(c.alpha, 255);
}

// Stricter than a false IsValid(): after a failed SetTo(0, 10) the height stays 10, so that image
// is invalid yet not empty in this sense.
bool IsEmpty(const RGB8Image& im) {
  return im.width == 0 && im.height == 0 && im.red == nullptr && im.green == nullptr &&
         im.blue == nullptr && !im.IsValid();
}

TEST(RGB8Image, SizeConstructorAndSetTo) {
  RGB8Image black(3, 2, true);
  ASSERT_TRUE(black.IsValid());
  EXPECT_EQ(black.width, 3u);
  EXPECT_EQ(black.height, 2u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(black.red[i] | black.green[i] | black.blue[i], 0);

  // The last two sizes overflow a 32-bit pixel count: 2^20 * 2^20 = 2^40 wraps to 0, and
  // UINT32_MAX squared wraps to 1, which would pass for a tiny image.
  struct Case {
    uint32_t w, h;
  } empties[] = {{0, 10}, {10, 0}, {0, 0}, {1u << 20, 1u << 20}, {UINT32_MAX, UINT32_MAX}};
  for (const Case& c : empties) {
    RGB8Image im(c.w, c.h, true);
    EXPECT_TRUE(IsEmpty(im)) << c.w << "x" << c.h;
    RGB8Image s;
    EXPECT_FALSE(s.SetTo(c.w, c.h, true));
    // A failed SetTo keeps the requested size but no planes.
    EXPECT_EQ(s.width, c.w);
    EXPECT_EQ(s.height, c.h);
    EXPECT_FALSE(s.IsValid());
  }
}

TEST(RGB8Image, PixelAccessIsBoundsChecked) {
  RGB8Image im(4, 3, true);
  im.SetPixel(3, 2, rgb_color{1, 2, 3, 0});
  ExpectColor(im.ColorAt(3, 2), 1, 2, 3);
  EXPECT_EQ(im.red[4 * 2 + 3], 1);
  ExpectColor(im.ColorAt(4, 0), 0, 0, 0);
  ExpectColor(im.ColorAt(0, 3), 0, 0, 0);
  ExpectColor(im.ColorAt(UINT32_MAX, 0), 0, 0, 0);

  // An unchecked write at (4, 0) would land on index 4, which is pixel (0, 1), so comparing the
  // plane with a copy reveals it.
  RGB8Image before(im);
  im.SetPixel(4, 0, rgb_color{9, 9, 9, 9});
  im.SetPixel(0, 3, rgb_color{9, 9, 9, 9});
  for (int i = 0; i < 12; ++i) EXPECT_EQ(im.red[i], before.red[i]);

  im.SetAllPixels(7, 8, 9);
  ExpectColor(im.ColorAt(1, 1), 7, 8, 9);
  im.SetAllPixels(rgb_color{10, 11, 12, 0});
  ExpectColor(im.ColorAt(0, 0), 10, 11, 12);

  RGB8Image empty;
  ExpectColor(empty.ColorAt(0, 0), 0, 0, 0);
  empty.SetPixel(0, 0, rgb_color{1, 1, 1, 1});
  empty.SetAllPixels(1, 1, 1);
  EXPECT_TRUE(IsEmpty(empty));
}

TEST(RGB8Image, CopyIsDeep) {
  RGB8Image a(2, 2, true);
  a.SetPixel(1, 1, rgb_color{5, 6, 7, 255});
  RGB8Image b(a);
  ASSERT_TRUE(b.IsValid());
  EXPECT_NE(b.red, a.red);
  ExpectColor(b.ColorAt(1, 1), 5, 6, 7);
  a.SetPixel(1, 1, rgb_color{0, 0, 0, 255});
  ExpectColor(b.ColorAt(1, 1), 5, 6, 7);

  RGB8Image empty;
  RGB8Image c(empty);
  EXPECT_TRUE(IsEmpty(c));
}

TEST(RGB8Image, ReadsBitmapBytesAsBlueGreenRedAlpha) {
  for (color_space space : {B_RGB32, B_RGBA32}) {
    auto bm = MakeBitmap(1, 1, space);
    PutPixel(bm.get(), 0, 0, 10, 20, 30, 0);
    RGB8Image im(bm.get());
    ASSERT_TRUE(im.IsValid());
    ExpectColor(im.ColorAt(0, 0), 30, 20, 10);

    std::unique_ptr<BBitmap> out(im.GetBitmap());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ColorSpace(), B_RGB32);
    EXPECT_EQ(out->Bounds(), BRect(0, 0, 0, 0));
    const uint8_t* p = PixelAt(out.get(), 0, 0);
    EXPECT_EQ(p[0], 10);
    EXPECT_EQ(p[1], 20);
    EXPECT_EQ(p[2], 30);
    EXPECT_EQ(p[3], 255);
  }
}

TEST(RGB8Image, PaddedRowsRoundTripWithoutTouchingPadding) {
  const uint32_t w = 3, h = 4;
  auto in = MakeBitmap(w, h, B_RGBA32, 4 * w + 9);
  ASSERT_TRUE(in->IsValid());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      PutPixel(in.get(), x, y, uint8_t(x), uint8_t(y), uint8_t(10 * x + y), 1);
  RGB8Image im(in.get());
  ASSERT_TRUE(im.IsValid());
  ASSERT_EQ(im.width, w);
  ASSERT_EQ(im.height, h);
  // Red is 10 * 2 + 3 = 23, green is y = 3 and blue is x = 2, so swapped channels or a wrong row
  // step give other numbers.
  ExpectColor(im.ColorAt(2, 3), 23, 3, 2);

  auto out = MakeBitmap(w, h, B_RGB32, 4 * w + 5);
  ASSERT_TRUE(im.CopyIntoBitmap(out.get()));
  EXPECT_TRUE(PaddingUntouched(out.get(), w, h));
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const uint8_t* p = PixelAt(out.get(), x, y);
      EXPECT_EQ(p[0], x);
      EXPECT_EQ(p[1], y);
      EXPECT_EQ(p[2], 10 * x + y);
      EXPECT_EQ(p[3], 255);
    }
}

TEST(RGB8Image, RefusedBitmapsLeaveTheImageAsItWas) {
  RGB8Image im(2, 1, true);
  im.SetPixel(1, 0, rgb_color{4, 5, 6, 255});
  auto cmap = MakeBitmap(2, 2, B_CMAP8);
  auto gray = MakeBitmap(2, 2, B_GRAY8);
  auto rgb24 = MakeBitmap(2, 2, B_RGB24);
  // BRect edges are inclusive, so a right and bottom of -1 leave no pixels.
  BBitmap invalid(BRect(0, 0, -1, -1), B_RGB32);
  for (BBitmap* b :
       {cmap.get(), gray.get(), rgb24.get(), &invalid, static_cast<BBitmap*>(nullptr)}) {
    EXPECT_FALSE(im.SetToBitmap(b));
    ASSERT_EQ(im.width, 2u);
    ExpectColor(im.ColorAt(1, 0), 4, 5, 6);
  }
  RGB8Image fromGray(gray.get());
  EXPECT_TRUE(IsEmpty(fromGray));
}

TEST(RGB8Image, CopyIntoBitmapOfOtherSizeWritesNothing) {
  RGB8Image im(2, 2, false);
  im.SetAllPixels(1, 2, 3);
  // The first three bitmaps differ from the image in size, the last two only in colour space.
  struct Case {
    uint32_t w, h;
    color_space space;
  } cases[] = {
      {3, 2, B_RGB32}, {2, 3, B_RGB32}, {1, 2, B_RGBA32}, {2, 2, B_RGB24}, {2, 2, B_GRAY8}};
  for (const Case& c : cases) {
    auto bm = MakeBitmap(c.w, c.h, c.space, 0, 0x5A);
    EXPECT_FALSE(im.CopyIntoBitmap(bm.get()));
    const uint8_t* bytes = static_cast<uint8_t*>(bm->Bits());
    for (int32_t i = 0; i < bm->BitsLength(); ++i) ASSERT_EQ(bytes[i], 0x5A);
  }
  EXPECT_FALSE(im.CopyIntoBitmap(nullptr));
  RGB8Image empty;
  EXPECT_EQ(empty.GetBitmap(), nullptr);
}

TEST(RGB8Image, CopyIntoBitmapComparesTheCeilingOfFractionalBounds) {
  // The image is two wide because ceil(0.5) + 1 = 2: the rounded width alone would match it.
  RGB8Image im(2, 1, false);
  im.SetAllPixels(1, 2, 3);
  // Bounds 0 .. 0.5 round up to two pixels, but the bitmap holds one per
  // row: refused rather than written past the row.
  BBitmap narrow(BRect(0, 0, 0.5f, 0), B_RGB32);
  ASSERT_TRUE(narrow.IsValid());
  EXPECT_FALSE(im.CopyIntoBitmap(&narrow));
  // Bounds 0 .. 1.5 hold two pixels and their ceiling names three.
  BBitmap wide(BRect(0, 0, 1.5f, 0), B_RGB32);
  EXPECT_FALSE(im.CopyIntoBitmap(&wide));
}

}  // namespace
