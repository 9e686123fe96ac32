/*
 * Checks FloatImage from construction through loading to rendering. Colour sources are compared
 * exactly with Luma, which repeats the weighted sum, and the rendering tests send lists of floats
 * through RenderRow to get back grey bytes and the captured standard output. Bitmaps are built and
 * read through the shared fixtures, so padded rows and refused colour spaces are covered as well.
 */
#include <korvane/images/FloatImage.h>
#include <korvane/images/RGB8Image.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "images/bitmap_fixtures.h"

namespace {

// The sum is formed in double, in this bracketed order, and narrowed to float once at the end. The
// tests compare with EXPECT_EQ, so another order or an earlier rounding could miss by one last
// bit.
float Luma(double r, double g, double b) {
  return float(((r * 0.299) + (g * 0.587)) + (b * 0.114));
}

// Renders one row of values and gives the grey byte of each pixel, after
// checking that the three colour bytes agree and alpha is opaque.
std::vector<int> RenderRow(const std::vector<float>& values, bool stretch,
                           std::string* printed = nullptr) {
  FloatImage im(uint32_t(values.size()), 1);
  for (size_t i = 0; i < values.size(); ++i) im.pixels[i] = values[i];
  // Capture has to start before GetBitmap, because the stretched rendering prints its range while
  // it runs.
  testing::internal::CaptureStdout();
  std::unique_ptr<BBitmap> bm(im.GetBitmap(stretch));
  std::string out = testing::internal::GetCapturedStdout();
  if (printed) *printed = out;
  std::vector<int> grey;
  // A null bitmap yields an empty vector, so the caller's comparison fails instead of this helper
  // reading through null.
  if (!bm) return grey;
  EXPECT_EQ(bm->ColorSpace(), B_RGB32);
  for (uint32_t x = 0; x < values.size(); ++x) {
    const uint8_t* p = PixelAt(bm.get(), x, 0);
    EXPECT_EQ(p[0], p[1]);
    EXPECT_EQ(p[1], p[2]);
    EXPECT_EQ(p[3], 255);
    grey.push_back(p[0]);
  }
  return grey;
}

TEST(FloatImage, SizesAndPixelAccess) {
  FloatImage im(3, 2);
  ASSERT_TRUE(im.IsValid());
  im.SetAllPixels(1.5f);
  im.SetPixel(2, 1, -4.0f);
  im.SetPixel(3, 0, 9.0f);  // outside: ignored
  im.SetPixel(0, 2, 9.0f);
  // Rows are stored one after the other, so (2, 1) in a 3-wide image is index 3 * 1 + 2 = 5, the
  // last element.
  std::vector<float> expected = {1.5f, 1.5f, 1.5f, 1.5f, 1.5f, -4.0f};
  EXPECT_EQ(std::vector<float>(im.pixels, im.pixels + 6), expected);

  // 2^30 x 2^30 is 2^60 pixels, a product that wraps to 0 in 32 bits. For a refused size both
  // dimensions become 0, even the 5 of 0 x 5.
  for (auto size : {std::pair<uint32_t, uint32_t>{0, 5}, {5, 0}, {1u << 30, 1u << 30}}) {
    FloatImage e(size.first, size.second);
    EXPECT_FALSE(e.IsValid());
    EXPECT_EQ(e.width, 0u);
    EXPECT_EQ(e.height, 0u);
    EXPECT_EQ(e.pixels, nullptr);
  }

  FloatImage copy(im);
  ASSERT_TRUE(copy.IsValid());
  EXPECT_NE(copy.pixels, im.pixels);
  EXPECT_EQ(std::vector<float>(copy.pixels, copy.pixels + 6), expected);
  FloatImage none;
  FloatImage copyOfNone(none);
  EXPECT_FALSE(copyOfNone.IsValid());
}

TEST(FloatImage, LuminanceOfAColourImage) {
  struct Case {
    uint8_t r, g, b;
  } cases[] = {{255, 255, 255}, {100, 0, 0}, {0, 100, 0}, {0, 0, 100}, {12, 201, 77}, {1, 1, 1}};
  RGB8Image rgb(uint32_t(sizeof cases / sizeof cases[0]), 1, true);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
    rgb.SetPixel(uint32_t(i), 0, rgb_color{cases[i].r, cases[i].g, cases[i].b, 255});

  // The flag chooses the source: false takes the weighted luminance, true copies the green channel
  // alone.
  FloatImage luma(&rgb, false);
  FloatImage green(&rgb, true);
  ASSERT_TRUE(luma.IsValid());
  ASSERT_TRUE(green.IsValid());
  EXPECT_EQ(luma.pixels[0], 255.0f);
  EXPECT_EQ(luma.pixels[1], 29.9f);
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    EXPECT_EQ(luma.pixels[i], Luma(cases[i].r, cases[i].g, cases[i].b)) << i;
    EXPECT_EQ(green.pixels[i], float(cases[i].g)) << i;
  }

  RGB8Image empty;
  EXPECT_FALSE(FloatImage(&empty, false).IsValid());
  EXPECT_FALSE(FloatImage(static_cast<RGB8Image*>(nullptr), true).IsValid());
}

TEST(FloatImage, SetToBitmapOfPaddedRowsTakesLuminance) {
  const uint32_t w = 3, h = 2;
  auto bm = MakeBitmap(w, h, B_RGBA32, 4 * w + 7);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) PutPixel(bm.get(), x, y, uint8_t(50 * y), uint8_t(x), 100, 0);
  // Rows are 19 bytes apart for 12 bytes of pixels, so the second row is found only by using the
  // bitmap's own stride. Pixel (0, 0) has red 100 and no green or blue, which gives 100 * 0.299 =
  // 29.9; its alpha of 0 plays no part.
  FloatImage im(bm.get());
  ASSERT_TRUE(im.IsValid());
  ASSERT_EQ(im.width, w);
  ASSERT_EQ(im.height, h);
  EXPECT_EQ(im.pixels[0], 29.9f);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) EXPECT_EQ(im.pixels[w * y + x], Luma(100, x, 50 * y));
}

TEST(FloatImage, RefusedBitmapLeavesTheImageAsItWas) {
  ExpectRefusedBitmapsLeaveImage<FloatImage>(3.0f);
}

TEST(FloatImage, StretchRender) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  std::string printed;
  // The range -1 to 1 is spread over 0 to 255, so 0 falls on 127.5 and is cut to 127.
  EXPECT_EQ(RenderRow({-1.0f, 0.0f, 1.0f}, true, &printed), (std::vector<int>{0, 127, 255}));
  EXPECT_EQ(printed, "min: -1.000000, max: 1.000000\n");

  // Equal values leave a range of zero to divide by; the expected result is black.
  EXPECT_EQ(RenderRow({7.0f, 7.0f, 7.0f}, true, &printed), (std::vector<int>{0, 0, 0}));
  EXPECT_EQ(printed, "min: 7.000000, max: 7.000000\n");

  // NaN takes no part in finding the minimum and maximum, and its own pixel comes out as 0.
  EXPECT_EQ(RenderRow({nan, 10.0f, 20.0f}, true, &printed), (std::vector<int>{0, 0, 255}));
  EXPECT_EQ(printed, "min: 10.000000, max: 20.000000\n");

  // Extremes of float: the range is taken wider than float, so nothing
  // overflows.
  const float big = std::numeric_limits<float>::max();
  EXPECT_EQ(RenderRow({-big, 0.0f, big}, true), (std::vector<int>{0, 127, 255}));
}

TEST(FloatImage, ClampRenderPrintsNothing) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::string printed;
  // Without stretching, fractions are cut off (127.9 gives 127), values above 255 end at 255, and
  // negative values and NaN end at 0.
  EXPECT_EQ(RenderRow({-3.5f, 0.9f, 127.9f, 255.5f, 300.0f, nan, inf, -inf, 1e20f, 1.0f}, false,
                      &printed),
            (std::vector<int>{0, 0, 127, 255, 255, 0, 255, 0, 255, 1}));
  EXPECT_EQ(printed, "");
}

TEST(FloatImage, RenderHasTheImageBounds) {
  FloatImage im(2, 2);
  im.SetAllPixels(100.0f);
  std::unique_ptr<BBitmap> bm(im.GetBitmap(false));
  ASSERT_NE(bm, nullptr);
  // BRect edges are inclusive, so two pixels span 0 to 1.
  EXPECT_EQ(bm->Bounds(), BRect(0, 0, 1, 1));
  EXPECT_EQ(PixelAt(bm.get(), 1, 1)[2], 100);
  FloatImage empty;
  EXPECT_EQ(empty.GetBitmap(true), nullptr);
  EXPECT_EQ(empty.GetBitmap(false), nullptr);
}

}  // namespace
