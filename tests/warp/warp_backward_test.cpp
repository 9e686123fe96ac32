#include <gtest/gtest.h>
#include <korvane/warp/resample.h>
#include <korvane/warp/warp.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "warp_fixtures.h"

using namespace warp_test;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The backward warp written out step by step in extended precision, with no
// shortcut of any kind, to hold the library's faster code against.
ImagePtr ReferenceWarp(RGB8Image& src, MapImage& map, float scale, bool reverse) {
  const uint32_t W = src.width, H = src.height;
  const uint32_t outW = static_cast<uint32_t>(static_cast<long double>(W) * scale);
  const uint32_t outH = static_cast<uint32_t>(static_cast<long double>(H) * scale);
  ImagePtr out(new RGB8Image(outW, outH, true));
  const float inv = static_cast<float>(1.0L / scale);
  const unsigned char* planes[3] = {src.red, src.green, src.blue};
  unsigned char* dest[3] = {out->red, out->green, out->blue};
  for (uint64_t i = 0; i < static_cast<uint64_t>(outW) * outH; ++i) {
    const uint32_t y = static_cast<uint32_t>(i / outW), x = static_cast<uint32_t>(i % outW);
    complex p;
    if (scale == 1.0f)
      p = map.pixels[static_cast<size_t>(W) * y + x];
    else
      p = map(complex(static_cast<double>(x) * inv, static_cast<double>(y) * inv));
    if (reverse) {
      const long double cx = std::min(static_cast<long double>(x) * inv, (long double)(W - 1));
      const long double cy = std::min(static_cast<long double>(y) * inv, (long double)(H - 1));
      p = 2.0 * complex(static_cast<double>(cx), static_cast<double>(cy)) - p;
    }
    // Out of int32 range (or not a number) can only be outside the image.
    if (!(std::fabs(p.real()) < 2147483647.0) || !(std::fabs(p.imag()) < 2147483647.0)) continue;
    const int32_t ix = static_cast<int32_t>(p.real());
    const int32_t iy = static_cast<int32_t>(p.imag());
    if (ix < 0 || ix >= static_cast<int64_t>(W) || iy < 0 || iy >= static_cast<int64_t>(H))
      continue;
    const float fx = static_cast<float>(p.real() - ix);
    const float fy = static_cast<float>(p.imag() - iy);
    const uint32_t x1 = std::min<uint32_t>(ix + 1, W - 1);
    const uint32_t y1 = std::min<uint32_t>(iy + 1, H - 1);
    const float w[4] = {
        static_cast<float>((1.0L - fx) * (1.0L - fy)),
        static_cast<float>(static_cast<long double>(fx) * (1.0L - fy)),
        static_cast<float>((1.0L - fx) * static_cast<long double>(fy)),
        static_cast<float>(static_cast<long double>(fx) * static_cast<long double>(fy))};
    const size_t at[4] = {static_cast<size_t>(W) * iy + ix, static_cast<size_t>(W) * iy + x1,
                          static_cast<size_t>(W) * y1 + ix, static_cast<size_t>(W) * y1 + x1};
    for (int c = 0; c < 3; ++c) {
      long double sum = 0.0L;
      for (int k = 0; k < 4; ++k) sum += static_cast<long double>(w[k]) * planes[c][at[k]];
      dest[c][i] = sum > 255.0L ? 255 : sum > 0.0L ? static_cast<unsigned char>(sum) : 0;
    }
  }
  return out;
}

// Smooth, non-identity positions: a few pixels of wavy displacement, enough
// to carry some positions past every border.
MapImage SmoothMap(uint32_t w, uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> phase(0.0, 6.283185307179586);
  const double a = phase(rng), b = phase(rng), c = phase(rng), d = phase(rng);
  return MakeMap(w, h, [=](uint32_t x, uint32_t y) {
    return complex(x + 2.7 * std::sin(x / 17.0 + a) * std::cos(y / 23.0 + b),
                   y + 2.3 * std::sin(y / 13.0 + c) * std::cos(x / 29.0 + d));
  });
}

// Positions meant to break things: NaN, infinities, values past 32 bits,
// the borders and their neighbours, and fractions so small that their
// weights need the extended-precision sum.
MapImage HostileMap(uint32_t w, uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  return MakeMap(w, h, [&rng, w, h](uint32_t x, uint32_t y) {
    auto pick = [&rng](double own, double size) -> double {
      const double specials[] = {kNaN,          kInf,       -kInf,        1e300,        -1e300,
                                 4294967296.0,  -3e9,       2147483648.0, -2147483649., -1.0,
                                 -0.9999999,    -0x1p-60,   size,         size - 1e-12, size - 0.5,
                                 own + 0x1p-60, own - 1e-7, own + 1e-7,   own + 0.5,    5e-324};
      const unsigned r = rng() % 40;
      if (r < 20) return specials[r];
      return own + (static_cast<double>(rng() % 2001) - 1000.0) / 250.0;
    };
    return complex(pick(x, w), pick(y, h));
  });
}

// Positions held as float, as the sharpening solver produces them, with
// displacements of every size from half a pixel down to the float spacing.
MapImage FloatMap(uint32_t w, uint32_t h, unsigned seed) {
  std::mt19937 rng(seed);
  return MakeMap(w, h, [&rng](uint32_t x, uint32_t y) {
    auto near = [&rng](uint32_t own) {
      const double d =
          std::ldexp(static_cast<double>(rng() % 64) - 32.0, -static_cast<int>(rng() % 28));
      return static_cast<double>(static_cast<float>(own + d));
    };
    return complex(near(x), near(y));
  });
}

ImagePtr Photo() {
  ImagePtr photo(new RGB8Image(KORVANE_SAMPLES "/chelsea.png"));
  return photo;
}

}  // namespace

TEST(CanonicalWarpB, IdentityReproducesTheSourceEitherWay) {
  ImagePtr src = Patterned(5, 3);
  MapImage map = Identity(5, 3);
  for (bool reverse : {false, true}) {
    ImagePtr out(canonical_warp_b(src.get(), map, 1.0f, reverse));
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(SameImage(*out, *src)) << "reverse " << reverse;
  }
}

TEST(CanonicalWarpB, HalfPixelShiftBlendsWithRightNeighbourAndKeepsLastColumn) {
  ImagePtr src = RedRow({10, 21, 200, 7});
  MapImage map = Shifted(4, 1, 0.5, 0.0);
  ImagePtr out(canonical_warp_b(src.get(), map, 1.0f, false));
  ASSERT_NE(out, nullptr);
  const int red[4] = {15, 110, 103, 7};  // halves truncated, last column alone
  const int green[4] = {239, 144, 151, 248};
  for (int x = 0; x < 4; ++x) {
    EXPECT_EQ(out->red[x], red[x]) << x;
    EXPECT_EQ(out->green[x], green[x]) << x;
  }
}

TEST(CanonicalWarpB, ReverseMirrorsTheDisplacement) {
  ImagePtr src = RedRow({40, 80, 120, 160}, 2);
  MapImage map = Shifted(4, 2, 1.0, 0.0);
  ImagePtr forward(canonical_warp_b(src.get(), map, 1.0f, false));
  ImagePtr mirrored(canonical_warp_b(src.get(), map, 1.0f, true));
  ASSERT_NE(forward, nullptr);
  ASSERT_NE(mirrored, nullptr);
  const int fwd[4] = {80, 120, 160, 0};  // taken from x + 1; x = 4 is outside
  const int back[4] = {0, 40, 80, 120};  // taken from x - 1; x = -1 is outside
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x) {
      EXPECT_EQ(forward->red[4 * y + x], fwd[x]) << x << "," << y;
      EXPECT_EQ(mirrored->red[4 * y + x], back[x]) << x << "," << y;
    }
}

// One looked-up position at pixel (0, 0) of a 2 x 2 image whose first row
// reads b0, b1 (red) and second row 0, 0.
TEST(CanonicalWarpB, SourceCellsTruncateAndBorderPositionsFollowTheByteRule) {
  struct Case {
    double px, py;
    int b0, b1;
    int expected;
  } cases[] = {
      {-0.5, 0.0, 100, 50, 125},  // cell 0, fx = -0.5: 1.5 * 100 - 0.5 * 50
      {-0.5, 0.0, 200, 10, 255},  // 295 limited to 255
      {-0.5, 0.0, 10, 100, 0},    // -35 limited to 0
      {-1.0, 0.0, 100, 50, 0},    // truncates to -1: outside, black
      {-1.5, 0.0, 100, 50, 0},
      {0.0, -1.0, 100, 50, 0},
      {2.0, 0.0, 100, 50, 0},     // x = W
      {0.0, 2.0, 100, 50, 0},     // y = H
      {1.5, 0.0, 100, 50, 50},    // last column: right neighbour is itself
      {0.5, 0.0, 255, 255, 255},  // exactly 255
      {0.5, 0.0, 255, 254, 254},  // 254.5 truncated
      {0.25, 0.0, 0, 3, 0},       // 0.75 truncated to 0
      // 100 - 2^-60 * 0: weights 1 and -2^-60 on rows 0 and 1
      {0.0, -0x1p-60, 100, 50, 100},
  };
  for (const Case& c : cases) {
    ImagePtr src(new RGB8Image(2, 2, true));
    src->red[0] = static_cast<unsigned char>(c.b0);
    src->red[1] = static_cast<unsigned char>(c.b1);
    MapImage map = MakeMap(2, 2, [&](uint32_t x, uint32_t y) {
      return x == 0 && y == 0 ? complex(c.px, c.py) : complex(x, y);
    });
    ImagePtr out(canonical_warp_b(src.get(), map, 1.0f, false));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->red[0], c.expected) << "at (" << c.px << ", " << c.py << ")";
  }
}

// fy = -2^-60 gives row weights 1 and -2^-60. With 200 below, the exact sum
// is just under 100: an extended-precision sum truncates it to 99, where a
// double sum would round it up to 100.
TEST(CanonicalWarpB, TinyNegativeFractionIsSummedInExtendedPrecision) {
  ImagePtr src(new RGB8Image(1, 2, true));
  src->red[0] = 100;
  src->red[1] = 200;
  MapImage map = MakeMap(
      1, 2, [](uint32_t x, uint32_t y) { return y == 0 ? complex(0.0, -0x1p-60) : complex(x, y); });
  ImagePtr out(canonical_warp_b(src.get(), map, 1.0f, false));
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->red[0], 99);
  EXPECT_EQ(out->red[1], 200);
}

TEST(CanonicalWarpB, NonFinitePositionsGiveBlackAndLeaveNeighboursAlone) {
  const double bad[] = {kNaN, kInf, -kInf, 1e300, -1e300, 4294967296.0, 3e9, -3e9};
  ImagePtr src = Patterned(3, 3);
  for (double v : bad) {
    for (int axis = 0; axis < 2; ++axis) {
      MapImage map = MakeMap(3, 3, [&](uint32_t x, uint32_t y) {
        if (x != 1 || y != 1) return complex(x, y);
        return axis == 0 ? complex(v, 1.0) : complex(1.0, v);
      });
      for (bool reverse : {false, true}) {
        ImagePtr out(canonical_warp_b(src.get(), map, 1.0f, reverse));
        ASSERT_NE(out, nullptr);
        EXPECT_TRUE(IsBlack(*out, 4)) << v << " axis " << axis;
        for (size_t i : {0u, 3u, 5u, 8u}) EXPECT_TRUE(SamePixel(*out, i, *src, i)) << i;
      }
    }
  }
}

TEST(CanonicalWarpB, ResultSizeIsTruncatedProduct) {
  struct Case {
    uint32_t w, h;
    float scale;
    uint32_t outW, outH;  // 0 x 0: null expected
  } cases[] = {
      {3, 2, 2.0f, 6, 4},
      {3, 3, 0.5f, 1, 1},
      {3, 3, 0.2f, 0, 0},
      {3, 2, 1.5f, 4, 3},
      {7, 5, 0.33f, 2, 1},
      {3, 3, 0.0f, 0, 0},
      {3, 3, -1.0f, 0, 0},
      {1, 1, 5e9f, 0, 0},     // side past 32 bits
      {2, 1, 0x1p31f, 0, 0},  // side of exactly 2^32
      {1, 1, std::numeric_limits<float>::quiet_NaN(), 0, 0},
      {1, 1, std::numeric_limits<float>::infinity(), 0, 0},
      {1, 1, std::numeric_limits<float>::denorm_min(), 0, 0},
      {1, 1, 16385.0f, 0, 0},  // 16385^2 pixels: over the library's limit
  };
  for (const Case& c : cases) {
    ImagePtr src = Patterned(c.w, c.h);
    MapImage map = Identity(c.w, c.h);
    ImagePtr out(canonical_warp_b(src.get(), map, c.scale, false));
    if (c.outW == 0) {
      EXPECT_EQ(out, nullptr) << "scale " << c.scale;
      continue;
    }
    ASSERT_NE(out, nullptr) << "scale " << c.scale;
    EXPECT_EQ(out->width, c.outW);
    EXPECT_EQ(out->height, c.outH);
  }
}

TEST(CanonicalWarpB, RejectsBadArguments) {
  ImagePtr src = Patterned(4, 3);
  RGB8Image empty;
  MapImage good = Identity(4, 3);
  MapImage invalid;
  MapImage wider = Identity(5, 3);
  MapImage taller = Identity(4, 4);
  MapImage transposed = Identity(3, 4);
  EXPECT_EQ(canonical_warp_b(nullptr, good, 1.0f, false), nullptr);
  EXPECT_EQ(canonical_warp_b(&empty, good, 1.0f, false), nullptr);
  for (MapImage* map : {&invalid, &wider, &taller, &transposed})
    for (float scale : {1.0f, 2.0f})
      EXPECT_EQ(canonical_warp_b(src.get(), *map, scale, false), nullptr);
}

TEST(CanonicalWarpB, IdentityAtScaleTwoInterpolatesAndRepeatsTheBorder) {
  ImagePtr src = RedRow({0, 100});
  MapImage map = Identity(2, 1);
  for (bool reverse : {false, true}) {
    ImagePtr out(canonical_warp_b(src.get(), map, 2.0f, reverse));
    ASSERT_NE(out, nullptr);
    ASSERT_EQ(out->width, 4u);
    ASSERT_EQ(out->height, 2u);
    const int red[4] = {0, 50, 100, 100};
    for (int y = 0; y < 2; ++y)
      for (int x = 0; x < 4; ++x) EXPECT_EQ(out->red[4 * y + x], red[x]) << x << "," << y;
  }
}

TEST(CanonicalWarpB, IdentityAtScaleTwoMatchesBilinearScaling) {
  ImagePtr src = Patterned(9, 7);
  MapImage map = Identity(9, 7);
  ImagePtr warped(canonical_warp_b(src.get(), map, 2.0f, false));
  ImagePtr scaled(scale_bilinear(src.get(), 2.0f));
  ASSERT_NE(warped, nullptr);
  ASSERT_NE(scaled, nullptr);
  EXPECT_TRUE(SameImage(*warped, *scaled));
}

// The library's warp against the plain algorithm, on a photograph, for a
// smooth map and for a hostile one, at scale 1 (direct map reads) and at
// other scales (map sampling), in both directions.
TEST(CanonicalWarpB, MatchesPlainAlgorithmOnAPhotograph) {
  ImagePtr photo = Photo();
  if (!photo->IsValid()) GTEST_SKIP() << "chelsea.png could not be decoded";
  const uint32_t w = photo->width, h = photo->height;
  MapImage smooth = SmoothMap(w, h, 7);
  MapImage hostile = HostileMap(w, h, 11);
  MapImage floats = FloatMap(w, h, 13);
  struct Run {
    MapImage* map;
    const char* name;
  } runs[] = {{&smooth, "smooth"}, {&hostile, "hostile"}, {&floats, "float"}};
  for (const Run& run : runs) {
    for (float scale : {1.0f, 2.0f, 0.75f}) {
      for (bool reverse : {false, true}) {
        ImagePtr got(canonical_warp_b(photo.get(), *run.map, scale, reverse));
        ImagePtr want = ReferenceWarp(*photo, *run.map, scale, reverse);
        ASSERT_NE(got, nullptr);
        EXPECT_TRUE(SameImage(*got, *want))
            << run.name << " map, scale " << scale << ", reverse " << reverse;
      }
    }
  }
}
