/*
 * Pins down the exact values that scale_bilinear, both forms of combine and mapdiff produce, on
 * tiny inputs whose results can be worked out by hand. The first two return a new image, held here
 * by an ImagePtr, or null when they refuse. mapdiff rewrites its first map in place, so a refusal
 * shows only as an unchanged map.
 */
#include <gtest/gtest.h>
#include <korvane/warp/resample.h>

#include <cstdint>
#include <limits>

#include "warp_fixtures.h"

using namespace warp_test;

namespace {

ImagePtr Filled(uint32_t w, uint32_t h, int r, int g, int b) {
  ImagePtr image(new RGB8Image(w, h, true));
  image->SetAllPixels(static_cast<unsigned char>(r), static_cast<unsigned char>(g),
                      static_cast<unsigned char>(b));
  return image;
}

}  // namespace

TEST(ScaleBilinear, ScaleOneCopies) {
  ImagePtr src = Patterned(7, 5);
  ImagePtr out(scale_bilinear(src.get(), 1.0f));
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(SameImage(*out, *src));
}

// Output x reads source position x / 2, so the four columns sit at 0, 0.5, 1 and 1.5. The last has
// no right neighbour and repeats the border value instead of fading to black.
TEST(ScaleBilinear, EnlargingInterpolatesAndRepeatsTheBorder) {
  ImagePtr src = RedRow({0, 100});
  ImagePtr out(scale_bilinear(src.get(), 2.0f));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->width, 4u);
  ASSERT_EQ(out->height, 2u);
  const int red[4] = {0, 50, 100, 100};
  const int green[4] = {255, 205, 155, 155};
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(out->red[4 * y + x], red[x]) << x << "," << y;
      EXPECT_EQ(out->green[4 * y + x], green[x]) << x << "," << y;
    }
}

TEST(ScaleBilinear, ReducingPicksPixelsWithoutAveraging) {
  ImagePtr src = Patterned(4, 4);
  ImagePtr out(scale_bilinear(src.get(), 0.5f));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->width, 2u);
  ASSERT_EQ(out->height, 2u);
  // Output (x, y) takes source (2x, 2y), index 4 * 2y + 2x, so (1, 1) takes pixel 10. Averaging 2
  // x 2 blocks would mix in the neighbours.
  const size_t picked[4] = {0, 2, 8, 10};
  for (size_t i = 0; i < 4; ++i) EXPECT_TRUE(SamePixel(*out, i, *src, picked[i])) << i;
}

TEST(ScaleBilinear, ThirdsTruncateTheWeightedSum) {
  // Weights are rounded to float: at x = 4 (position 4/3) they are the
  // floats nearest 2/3 and 1/3, which sum to just under 1, so two 255s
  // give 254.99998 and truncate to 254.
  ImagePtr src = RedRow({0, 255});
  ImagePtr out(scale_bilinear(src.get(), 3.0f));
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(out->width, 6u);
  // The first four columns are 0, 255/3, 2 * 255/3 and 255. Columns 4 and 5 both blend 255 with
  // itself, yet only column 4 loses a level.
  const int red[6] = {0, 85, 170, 255, 254, 255};
  for (int x = 0; x < 6; ++x) EXPECT_EQ(out->red[x], red[x]) << x;
}

TEST(ScaleBilinear, RefusesBadArguments) {
  ImagePtr src = Patterned(3, 3);
  RGB8Image empty;
  EXPECT_EQ(scale_bilinear(nullptr, 1.0f), nullptr);
  EXPECT_EQ(scale_bilinear(&empty, 1.0f), nullptr);
  const float refused[] = {0.0f,
                           -1.0f,
                           0.2f,  // 0 x 0
                           std::numeric_limits<float>::quiet_NaN(),
                           std::numeric_limits<float>::infinity(),
                           3e9f,      // sides past 32 bits
                           6000.0f};  // 18000^2 pixels: over the library's limit
  for (float scale : refused) EXPECT_EQ(scale_bilinear(src.get(), scale), nullptr) << scale;
}

// Expects a + amount * (a - b), limited to 0..255 and truncated: 200 + 1 * 100 gives 255, and 100
// + 0.5 * 49 = 124.5 gives 124. A NaN amount gives 0. The sum is rounded to float before
// truncation, which the last case depends on.
TEST(Combine, TwoImageFormMovesAwayFromOrTowardsTheOther) {
  struct Case {
    int a, b;
    float amount;
    int expected;
  } cases[] = {
      {200, 100, 0.0f, 200},
      {200, 100, -1.0f, 100},
      {200, 100, 1.0f, 255},
      {50, 100, 1.0f, 0},
      {120, 100, 1.0f, 140},
      {100, 50, 0.5f, 125},
      {100, 51, 0.5f, 124},  // 124.5 truncated
      {100, 100, std::numeric_limits<float>::quiet_NaN(), 0},
      // 255 (1 - 2^-30) = 254.99999976 rounds to 255.0f before truncation.
      {255, 0, -0x1p-30f, 255},
  };
  for (const Case& c : cases) {
    ImagePtr a = Filled(2, 2, c.a, 255 - c.a, 0);
    ImagePtr b = Filled(2, 2, c.b, 255 - c.b, 0);
    ImagePtr out(combine(a.get(), b.get(), c.amount));
    ASSERT_NE(out, nullptr);
    for (size_t i = 0; i < 4; ++i)
      EXPECT_EQ(out->red[i], c.expected) << c.a << ", " << c.b << ", " << c.amount;
  }
}

// Expects a + amount * (to - from): 100 + 0.5 * 3 = 101.5 gives 101, and 100 - 1.5 = 98.5 gives
// 98. Unlike the two-image form, the sum is not rounded to float first, so the two cannot share
// that step.
TEST(Combine, ThreeImageFormAddsTheWeightedDifference) {
  struct Case {
    int a, from, to;
    float amount;
    int expected;
  } cases[] = {
      {100, 10, 13, 0.0f, 100},
      {100, 100, 13, 1.0f, 13},
      {100, 10, 13, 0.5f, 101},
      {100, 13, 10, 0.5f, 98},  // signed difference
      {200, 0, 255, 1.0f, 255},
      {10, 200, 0, 1.0f, 0},
      // 254 + (1 - 2^-24) truncates to 254: no rounding to float on the way.
      {254, 0, 1, 1.0f - 0x1p-24f, 254},
  };
  for (const Case& c : cases) {
    ImagePtr a = Filled(3, 1, c.a, 0, 0);
    ImagePtr from = Filled(3, 1, c.from, 0, 0);
    ImagePtr to = Filled(3, 1, c.to, 0, 0);
    ImagePtr out(combine(a.get(), from.get(), to.get(), c.amount));
    ASSERT_NE(out, nullptr);
    for (size_t i = 0; i < 3; ++i)
      EXPECT_EQ(out->red[i], c.expected) << c.a << ", " << c.from << ", " << c.to;
  }
  // a and b hold the same pixels, so a + (c - b) at amount 1 must give c back.
  ImagePtr a = Patterned(4, 3), b = Patterned(4, 3), c = Filled(4, 3, 1, 2, 3);
  ImagePtr same(combine(a.get(), b.get(), c.get(), 1.0f));
  ASSERT_NE(same, nullptr);
  EXPECT_TRUE(SameImage(*same, *c));
}

// 2 x 3 and 3 x 2 both hold 6 pixels, so they combine, and the result takes the first image's
// shape; 3 x 3 holds 9 and is refused. Two empty images have equal counts but are refused as well.
TEST(Combine, ComparesPixelCountsNotShapes) {
  ImagePtr wide = Patterned(2, 3), tall = Patterned(3, 2), other = Patterned(3, 3);
  RGB8Image empty;
  ImagePtr two(combine(wide.get(), tall.get(), 0.0f));
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(two->width, 2u);
  EXPECT_EQ(two->height, 3u);
  EXPECT_TRUE(SameImage(*two, *wide));
  ImagePtr three(combine(wide.get(), tall.get(), tall.get(), 0.0f));
  ASSERT_NE(three, nullptr);
  EXPECT_TRUE(SameImage(*three, *wide));

  EXPECT_EQ(combine(wide.get(), other.get(), 1.0f), nullptr);
  EXPECT_EQ(combine(nullptr, wide.get(), 1.0f), nullptr);
  EXPECT_EQ(combine(wide.get(), nullptr, 1.0f), nullptr);
  EXPECT_EQ(combine(&empty, &empty, 1.0f), nullptr);
  EXPECT_EQ(combine(wide.get(), other.get(), tall.get(), 1.0f), nullptr);
  EXPECT_EQ(combine(wide.get(), tall.get(), other.get(), 1.0f), nullptr);
  EXPECT_EQ(combine(nullptr, wide.get(), wide.get(), 1.0f), nullptr);
  EXPECT_EQ(combine(wide.get(), nullptr, wide.get(), 1.0f), nullptr);
  EXPECT_EQ(combine(wide.get(), wide.get(), nullptr, 1.0f), nullptr);
  EXPECT_EQ(combine(wide.get(), &empty, wide.get(), 1.0f), nullptr);
}

// mapdiff leaves absolute differences, each component scaled so that its largest becomes 255.
// Differences of 1 and -2 give 127.5 and 255, at indices 1 and 5 (3 * y + x). The imaginary parts
// do not differ at all and must give 0, not the NaN of 0 / 0.
TEST(Mapdiff, ScalesEachComponentToItsLargestDifference) {
  MapImage base = Identity(3, 2);
  MapImage map = MakeMap(3, 2, [](uint32_t x, uint32_t y) {
    const double dx = (x == 1 && y == 0) ? 1.0 : (x == 2 && y == 1) ? -2.0 : 0.0;
    return complex(x + dx, y);
  });
  mapdiff(map, base);
  for (uint32_t i = 0; i < 6; ++i) {
    const double re = i == 1 ? 127.5 : i == 5 ? 255.0 : 0.0;
    EXPECT_EQ(map.pixels[i].real(), re) << i;
    EXPECT_EQ(map.pixels[i].imag(), 0.0) << i;
    EXPECT_EQ(base.pixels[i], complex(i % 3, i / 3)) << "other changed at " << i;
  }

  // The largest differences are 1 and 4, yet both become 255; one shared factor would leave the
  // real part at 63.75.
  MapImage both = MakeMap(2, 1, [](uint32_t x, uint32_t) { return complex(x, 4.0 * x); });
  MapImage zero = MakeMap(2, 1, [](uint32_t, uint32_t) { return complex(0.0, 0.0); });
  mapdiff(both, zero);
  EXPECT_EQ(both.pixels[0], complex(0.0, 0.0));
  EXPECT_EQ(both.pixels[1], complex(255.0, 255.0));

  MapImage same = Identity(3, 2);
  mapdiff(same, base);
  for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(same.pixels[i], complex(0.0, 0.0)) << i;
}

TEST(Mapdiff, RefusedMapsStayAsTheyWere) {
  MapImage map = Shifted(3, 2, 1.0, 2.0);
  MapImage wider = Identity(4, 2), taller = Identity(3, 3), invalid;
  for (const MapImage* other : {&wider, &taller, &invalid}) {
    mapdiff(map, *other);
    // The shifted map holds (x + 1, y + 2), so a write made before the sizes are checked would
    // show here.
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(map.pixels[i], complex(i % 3 + 1.0, i / 3 + 2.0));
  }
  MapImage empty;
  // An empty target must not take on the size or pixels of the valid map.
  mapdiff(empty, map);
  EXPECT_FALSE(empty.IsValid());
}
