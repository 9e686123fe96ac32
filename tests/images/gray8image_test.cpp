/*
 * Checks both directions of Gray8Image's conversion. Loading a bitmap works as a threshold that
 * stores 1 or 0, and rendering multiplies each stored value by 255 and keeps the low byte, so a
 * loaded image renders as pure black and white. The other tests cover refused bitmaps, refused
 * sizes, writes outside the image and copies.
 */
#include <korvane/images/Gray8Image.h>

#include <gtest/gtest.h>

#include "images/bitmap_fixtures.h"

namespace {

TEST(Gray8Image, LoadsPureWhiteAsOneAndAllElseAsZero) {
  const uint32_t w = 4, h = 2;
  auto bm = MakeBitmap(w, h, B_RGBA32, 4 * w + 3);
  struct Case {
    uint8_t b, g, r, a;
    unsigned expected;
  } cases[] = {{255, 255, 255, 0, 1},   {255, 255, 254, 255, 0}, {254, 255, 255, 255, 0},
               {128, 128, 128, 255, 0}, {0, 0, 0, 255, 0},       {255, 255, 255, 255, 1},
               {255, 0, 255, 255, 0},   {1, 1, 1, 0, 0}};
  // Cases fill the bitmap row by row: i = 5 lands at x = 1, y = 1. That case and the first are
  // both white with different alpha, and both expect 1, so alpha has no influence.
  for (uint32_t i = 0; i < w * h; ++i)
    PutPixel(bm.get(), i % w, i / w, cases[i].b, cases[i].g, cases[i].r, cases[i].a);
  Gray8Image im(bm.get());
  ASSERT_TRUE(im.IsValid());
  ASSERT_EQ(im.width, w);
  ASSERT_EQ(im.height, h);
  for (uint32_t i = 0; i < w * h; ++i) EXPECT_EQ(im.pixels[i], cases[i].expected) << i;

  std::unique_ptr<BBitmap> out(im.GetBitmap());
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->ColorSpace(), B_RGB32);
  const uint8_t* white = PixelAt(out.get(), 0, 0);
  const uint8_t* black = PixelAt(out.get(), 1, 0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(white[k], 255);
    EXPECT_EQ(black[k], 0);
  }
  EXPECT_EQ(white[3], 255);
  EXPECT_EQ(black[3], 255);
}

TEST(Gray8Image, RendersTheLowByteOfValueTimes255) {
  const unsigned char values[] = {0, 1, 2, 128, 255, 3};
  // Worked through: 2 * 255 = 510 = 0x1FE leaves 0xFE = 254, 128 * 255 = 0x7F80 leaves 128, and
  // 255 * 255 = 0xFE01 leaves 1. The product wraps and is not clamped.
  const uint8_t expected[] = {0, 255, 254, 128, 1, 253};
  Gray8Image im(6, 1);
  ASSERT_TRUE(im.IsValid());
  for (uint32_t x = 0; x < 6; ++x) im.SetPixel(x, 0, values[x]);
  std::unique_ptr<BBitmap> bm(im.GetBitmap());
  ASSERT_NE(bm, nullptr);
  for (uint32_t x = 0; x < 6; ++x) {
    const uint8_t* p = PixelAt(bm.get(), x, 0);
    EXPECT_EQ(p[0], expected[x]);
    EXPECT_EQ(p[1], expected[x]);
    EXPECT_EQ(p[2], expected[x]);
    EXPECT_EQ(p[3], 255);
  }

  Gray8Image twos(3, 2);
  twos.SetAllPixels(2);
  std::unique_ptr<BBitmap> grey(twos.GetBitmap());
  ASSERT_NE(grey, nullptr);
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x) EXPECT_EQ(PixelAt(grey.get(), x, y)[1], 254);
}

TEST(Gray8Image, RefusedBitmapLeavesTheImageAsItWas) {
  ExpectRefusedBitmapsLeaveImage<Gray8Image>(uint8_t(7));
}

TEST(Gray8Image, SizesCopiesAndBounds) {
  for (auto size : {std::pair<uint32_t, uint32_t>{3, 0}, {0, 3}, {1u << 30, 1u << 30}}) {
    Gray8Image e(size.first, size.second);
    EXPECT_FALSE(e.IsValid());
    EXPECT_EQ(e.width, 0u);
    EXPECT_EQ(e.height, 0u);
    EXPECT_EQ(e.pixels, nullptr);
    EXPECT_EQ(e.GetBitmap(), nullptr);
  }

  Gray8Image im(2, 2);
  im.SetAllPixels(5);
  im.SetPixel(0, 2, 9);
  // As a bare index, (2, 0) would be element 2, which is pixel (0, 1). The 5 expected there shows
  // that x is checked against the width on its own.
  im.SetPixel(2, 0, 9);
  im.SetPixel(1, 1, 6);
  const unsigned char expected[] = {5, 5, 5, 6};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(im.pixels[i], expected[i]);

  Gray8Image copy(im);
  ASSERT_TRUE(copy.IsValid());
  // A copy owns a separate array, so the two images can be destroyed independently.
  EXPECT_NE(copy.pixels, im.pixels);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(copy.pixels[i], expected[i]);

  Gray8Image empty;
  Gray8Image copyOfEmpty(empty);
  EXPECT_FALSE(copyOfEmpty.IsValid());
  EXPECT_EQ(copyOfEmpty.pixels, nullptr);
}

}  // namespace
