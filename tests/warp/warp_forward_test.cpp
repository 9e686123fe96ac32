#include <gtest/gtest.h>
#include <korvane/warp/warp.h>

#include <cstdint>
#include <limits>
#include <random>
#include <unordered_set>

#include "warp_fixtures.h"

using namespace warp_test;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

}  // namespace

TEST(CanonicalWarpF, IdentityReproducesTheSourceAtAnyDensity) {
  ImagePtr src = Patterned(6, 4);
  MapImage map = Identity(6, 4);
  for (uint32_t oversampling : {1u, 2u, 4u}) {
    ImagePtr out(canonical_warp_f(src.get(), map, 6, 4, oversampling));
    ASSERT_NE(out, nullptr);
    EXPECT_TRUE(SameImage(*out, *src)) << "oversampling " << oversampling;
  }
}

TEST(CanonicalWarpF, ShiftBySixTenthsMovesOnePixelRightAndDropsLastColumn) {
  ImagePtr src = Patterned(4, 3);
  MapImage map = Shifted(4, 3, 0.6, 0.0);
  ImagePtr out(canonical_warp_f(src.get(), map, 4, 3, 1));
  ASSERT_NE(out, nullptr);
  for (uint32_t y = 0; y < 3; ++y) {
    EXPECT_TRUE(IsBlack(*out, 4 * y)) << "row " << y;
    for (uint32_t x = 1; x < 4; ++x)
      EXPECT_TRUE(SamePixel(*out, 4 * y + x, *src, 4 * y + x - 1)) << x << "," << y;
  }
}

TEST(CanonicalWarpF, LandingsInCellMiddlesWriteNothing) {
  ImagePtr src = Patterned(5, 4);
  MapImage map = Shifted(5, 4, 0.5, 0.5);
  ImagePtr out(canonical_warp_f(src.get(), map, 5, 4, 1));
  ASSERT_NE(out, nullptr);
  for (size_t i = 0; i < 20; ++i) EXPECT_TRUE(IsBlack(*out, i)) << i;
}

// Two source pixels (red 1 and red 2) both landing near result pixel (0, 0)
// of a 1 x 1 result; pixel 0 is visited first.
TEST(CanonicalWarpF, ClosestSampleWinsAndTiesKeepTheFirst) {
  struct Case {
    double x0, y0, x1, y1;
    int winner;  // red byte of the winning source pixel, 0 for none
  } cases[] = {
      {0.3, 0.1, 0.1, 0.0, 2},    // 0.1 then 0.01: the later, closer one
      {0.1, 0.0, 0.3, 0.1, 1},    // 0.01 then 0.1: the first stays
      {0.2, 0.0, 0.0, -0.2, 1},   // equal distance: the first stays
      {0.5, 0.0, 0.6, 0.0, 1},    // 0.25 is accepted, 0.36 is not
      {0.6, 0.0, -0.6, 0.0, 0},   // both too far
      {0.7, 0.7, 0.5, 0.5, 0},    // too far from every candidate
      {-0.5, 0.0, 0.49, 0.0, 2},  // 0.25 then 0.2401: the second is closer
  };
  for (const Case& c : cases) {
    ImagePtr src = RedRow({1, 2});
    MapImage map = MakeMap(2, 1, [&](uint32_t x, uint32_t) {
      return x == 0 ? complex(c.x0, c.y0) : complex(c.x1, c.y1);
    });
    ImagePtr out(canonical_warp_f(src.get(), map, 1, 1, 1));
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->red[0], c.winner) << c.x0 << "," << c.y0 << " / " << c.x1 << "," << c.y1;
  }
}

// A 3 x 1 source landing on a 3 x 2 result; only source pixel 1 is moved,
// so every other result pixel is known.
TEST(CanonicalWarpF, LandingsOutsideTheResultAreNotWrapped) {
  struct Case {
    double x, y;
    int64_t expectedAt;  // index of the result pixel taking red 2, or -1
  } cases[] = {
      {-0.4, 1.0, 3},   // candidate x = -1 is skipped, x = 0 of row 1 takes it
      {-0.6, 1.0, -1},  // would be (2, 0) if wrapped
      {2.6, 0.0, -1},   // would be (0, 1) if wrapped
      {2.4, 1.0, 5},           {1.0, 1.6, -1},  // below the last row
      {1.0, -0.6, -1},                          // above the first row
      {4294967296.6, 0.0, -1}, {-4294967296.6, 1.0, -1},
  };
  for (const Case& c : cases) {
    ImagePtr src = RedRow({1, 2, 3});
    MapImage map = MakeMap(
        3, 1, [&](uint32_t x, uint32_t) { return x == 1 ? complex(c.x, c.y) : complex(x, 0.0); });
    ImagePtr out(canonical_warp_f(src.get(), map, 3, 2, 1));
    ASSERT_NE(out, nullptr);
    for (int64_t i = 0; i < 6; ++i) {
      int want = i == 0 ? 1 : i == 2 ? 3 : 0;
      if (i == c.expectedAt) want = 2;
      EXPECT_EQ(out->red[i], want) << "landing (" << c.x << ", " << c.y << "), pixel " << i;
    }
  }
}

// A non-finite vector at source pixel 3 of 4. Bilinear sampling multiplies
// it by a zero weight at u = 2 as well, so samples 2 and 3 have no landing
// point; they write nothing, and samples 0 and 1 land as usual.
TEST(CanonicalWarpF, NonFiniteLandingsWriteNothing) {
  const double bad[] = {kNaN, kInf, -kInf, 1e300, -1e300};
  for (double v : bad) {
    for (int axis = 0; axis < 2; ++axis) {
      ImagePtr src = RedRow({1, 2, 3, 4});
      MapImage map = MakeMap(4, 1, [&](uint32_t x, uint32_t) {
        if (x != 3) return complex(x, 0.0);
        return axis == 0 ? complex(v, 0.0) : complex(3.0, v);
      });
      for (uint32_t oversampling : {1u, 3u}) {
        ImagePtr out(canonical_warp_f(src.get(), map, 4, 2, oversampling));
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(out->red[0], 1) << v;
        EXPECT_EQ(out->red[1], 2) << v;
        // Samples between source pixels 1 and 2 may still reach pixel 2.
        if (v != v || v == kInf || v == -kInf) {
          for (int i = oversampling == 1 ? 2 : 3; i < 8; ++i)
            EXPECT_EQ(out->red[i], 0) << v << " pixel " << i;
        }
      }
    }
  }
}

TEST(CanonicalWarpF, ZeroOversamplingTakesOnlyTheFirstSample) {
  ImagePtr src = Patterned(3, 2);
  MapImage map = Identity(3, 2);
  ImagePtr out(canonical_warp_f(src.get(), map, 3, 2, 0));
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(SamePixel(*out, 0, *src, 0));
  for (size_t i = 1; i < 6; ++i) EXPECT_TRUE(IsBlack(*out, i)) << i;
}

TEST(CanonicalWarpF, ResultMayDifferInSizeFromTheSource) {
  ImagePtr src = Patterned(3, 2);
  // Source pixel (x, y) lands at (2x, 2y) of a 6 x 4 result.
  MapImage map = MakeMap(3, 2, [](uint32_t x, uint32_t y) { return complex(2.0 * x, 2.0 * y); });
  ImagePtr out(canonical_warp_f(src.get(), map, 6, 4, 1));
  ASSERT_NE(out, nullptr);
  for (uint32_t y = 0; y < 4; ++y)
    for (uint32_t x = 0; x < 6; ++x) {
      const size_t i = 6 * y + x;
      if (x % 2 == 0 && y % 2 == 0)
        EXPECT_TRUE(SamePixel(*out, i, *src, 3 * (y / 2) + x / 2)) << x << "," << y;
      else
        EXPECT_TRUE(IsBlack(*out, i)) << x << "," << y;
    }
}

TEST(CanonicalWarpF, RejectsBadArgumentsAndOversizedWork) {
  ImagePtr src = Patterned(4, 3);
  RGB8Image empty;
  MapImage good = Identity(4, 3);
  MapImage invalid;
  MapImage other = Identity(3, 4);
  EXPECT_EQ(canonical_warp_f(nullptr, good, 4, 3, 1), nullptr);
  EXPECT_EQ(canonical_warp_f(&empty, good, 4, 3, 1), nullptr);
  EXPECT_EQ(canonical_warp_f(src.get(), invalid, 4, 3, 1), nullptr);
  EXPECT_EQ(canonical_warp_f(src.get(), other, 4, 3, 1), nullptr);
  struct Size {
    uint32_t w, h, oversampling;
  } refused[] = {
      {0, 3, 1},           {4, 0, 1}, {65536, 65536, 1},  // 2^32 pixels: wraps to 0 in 32 bits
      {16385, 16384, 1},                                  // just over the pixel limit
      {4, 3, 0xFFFFFFFFu},                                // a sample grid far too large to walk
      {4, 3, 1u << 14},
  };
  for (const Size& s : refused)
    EXPECT_EQ(canonical_warp_f(src.get(), good, s.w, s.h, s.oversampling), nullptr)
        << s.w << "x" << s.h << " oversampling " << s.oversampling;
}

TEST(CanonicalWarpF, HugeOversamplingOfOnePixelIsOneSample) {
  ImagePtr src = Patterned(1, 1);
  MapImage map = Identity(1, 1);
  ImagePtr out(canonical_warp_f(src.get(), map, 1, 1, 0xFFFFFFFFu));
  ASSERT_NE(out, nullptr);
  EXPECT_TRUE(SameImage(*out, *src));
}

// 1 / 8192 is below half the float spacing past u = 4096, where stepping
// u no longer moves it; the row must end instead of spinning in place.
TEST(CanonicalWarpF, StepTooSmallForFloatEndsTheRow) {
  const uint32_t w = 20000;
  ImagePtr src = Patterned(w, 1);
  MapImage map = Identity(w, 1);
  ImagePtr out(canonical_warp_f(src.get(), map, w, 1, 8192));
  ASSERT_NE(out, nullptr);
  for (size_t x : {0u, 1u, 1000u, 2047u}) EXPECT_TRUE(SamePixel(*out, x, *src, x)) << x;
  for (size_t x : {4097u, 10000u, 19999u}) EXPECT_TRUE(IsBlack(*out, x)) << x;
}

// Random landing points, a fifth of them NaN, infinite or huge, on a
// photograph: whatever is written must be a colour of the source.
TEST(CanonicalWarpF, HostileMapOnAPhotographWritesOnlySourceColours) {
  ImagePtr photo(new RGB8Image(KORVANE_SAMPLES "/chelsea.png"));
  if (!photo->IsValid()) GTEST_SKIP() << "chelsea.png could not be decoded";
  const uint32_t w = photo->width, h = photo->height;
  std::mt19937 rng(5);
  const double specials[] = {kNaN, kInf, -kInf, 1e300, -1e300, 4294967296.5, -3e9, -0.5};
  MapImage map = MakeMap(w, h, [&](uint32_t x, uint32_t y) {
    auto pick = [&](double own) {
      if (rng() % 5 == 0) return specials[rng() % 8];
      return 1.5 * own + (static_cast<double>(rng() % 1001) - 500.0) / 100.0;
    };
    return complex(pick(x), pick(y));
  });
  std::unordered_set<uint32_t> colours;
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i)
    colours.insert(uint32_t(photo->red[i]) << 16 | uint32_t(photo->green[i]) << 8 | photo->blue[i]);
  colours.insert(0);
  const uint32_t outW = w * 3 / 2, outH = h * 3 / 2;
  ImagePtr out(canonical_warp_f(photo.get(), map, outW, outH, 2));
  ASSERT_NE(out, nullptr);
  size_t written = 0, foreign = 0;
  for (size_t i = 0; i < static_cast<size_t>(outW) * outH; ++i) {
    const uint32_t c = uint32_t(out->red[i]) << 16 | uint32_t(out->green[i]) << 8 | out->blue[i];
    written += c != 0;
    foreign += colours.count(c) == 0;
  }
  EXPECT_EQ(foreign, 0u);
  EXPECT_GT(written, static_cast<size_t>(outW) * outH / 10);
}
