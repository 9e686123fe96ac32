/*
 * Checks the arithmetic of MapImage, a grid of complex numbers in which the real part is an x
 * position and the imaginary part a y position. Small maps with known values go through copying,
 * bilinear sampling, splitting into float images, Movement and Scale. Many results are compared
 * bit for bit, so the expected values repeat the same order of operations and the same float or
 * double rounding. Scale takes a mode: 0 multiplies the values, 1 enlarges the grid, and the other
 * modes tried leave the map alone.
 */
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

namespace {

// The new array passes to the map and is not freed here; values may hold at most w * h entries.
MapImage MakeMap(uint32_t w, uint32_t h, const std::vector<complex>& values) {
  complex* p = new complex[size_t(w) * h];
  for (size_t i = 0; i < values.size(); ++i) p[i] = values[i];
  return MapImage(w, h, p);
}

// Each element holds its own coordinates, which makes this the map that moves nothing.
MapImage Identity(uint32_t w, uint32_t h) {
  complex* p = new complex[size_t(w) * h];
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) p[w * y + x] = complex(x, y);
  return MapImage(w, h, p);
}

// Compares bytes, so 0.0 and -0.0 count as different and a NaN can match itself.
bool SameBits(const complex& a, const complex& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The width check comes first because row[x] is read for each column. The caller has to pass a y
// below the height, which is not checked here.
void ExpectRow(const MapImage& m, uint32_t y, const std::vector<complex>& row) {
  ASSERT_EQ(m.width, row.size());
  for (uint32_t x = 0; x < m.width; ++x)
    EXPECT_TRUE(SameBits(m.pixels[m.width * y + x], row[x]))
        << "(" << x << "," << y << ") is " << m.pixels[m.width * y + x] << ", expected " << row[x];
}

TEST(MapImage, EmptyMapsAreInvalidAndUntouched) {
  MapImage def;
  EXPECT_FALSE(def.IsValid());
  EXPECT_EQ(def.GetFloatImage(true), nullptr);
  EXPECT_EQ(def.ABS(), nullptr);
  def.Scale(2, 0);
  def.Scale(2, 1);
  def.Movement();
  EXPECT_EQ(def.width, 0u);
  EXPECT_EQ(def.pixels, nullptr);

  // A zero-length new[] returns a non-null pointer, so validity has to depend on the size as well
  // as on the pointer.
  MapImage zeroWide(0, 3, new complex[0]);
  EXPECT_FALSE(zeroWide.IsValid());
  EXPECT_EQ(zeroWide.ABS(), nullptr);
  zeroWide.Scale(2, 1);
  EXPECT_EQ(zeroWide.height, 3u);

  MapImage copyOfEmpty(def);
  EXPECT_FALSE(copyOfEmpty.IsValid());
  EXPECT_EQ(copyOfEmpty.width, 0u);
  EXPECT_EQ(copyOfEmpty.height, 0u);
}

TEST(MapImage, ArrayConstructorsCopyTheCallersValues) {
  double dx[] = {1.5, 2.5, 3.5, 4.5}, dy[] = {-1, -2, -3, -4};
  MapImage d(2, 2, dx, dy);
  ASSERT_TRUE(d.IsValid());
  // The caller's array is changed after construction; the 4.5 expected below proves that the map
  // holds its own copy.
  dx[3] = 0;
  ExpectRow(d, 1, {complex(3.5, -3), complex(4.5, -4)});

  float fx[] = {0.1f, 0.2f}, fy[] = {0.3f, 0.4f};
  MapImage f(2, 1, fx, fy);
  ASSERT_TRUE(f.IsValid());
  // 0.1f widened to double is not 0.1, so the expected values take the same route through float.
  ExpectRow(f, 0, {complex(double(0.1f), double(0.3f)), complex(double(0.2f), double(0.4f))});

  // An empty size still names the map's size, over a zero-length array.
  struct EmptySize {
    uint32_t w, h;
  } sizes[] = {{0, 3}, {4, 0}, {0, 0}};
  for (const EmptySize& s : sizes) {
    MapImage fromDoubles(s.w, s.h, dx, dy);
    MapImage fromFloats(s.w, s.h, fx, fy);
    for (const MapImage* m : {&fromDoubles, &fromFloats}) {
      EXPECT_FALSE(m->IsValid());
      EXPECT_EQ(m->width, s.w);
      EXPECT_EQ(m->height, s.h);
      EXPECT_NE(m->pixels, nullptr);
    }
  }

  MapImage nullXs(2, 1, static_cast<double*>(nullptr), dy);
  EXPECT_FALSE(nullXs.IsValid());
  MapImage huge(1u << 30, 1u << 30, fx, fy);  // refused, never allocated or read
  EXPECT_FALSE(huge.IsValid());
  EXPECT_EQ(huge.pixels, nullptr);
}

TEST(MapImage, CopyAndAssignment) {
  MapImage a = MakeMap(2, 1, {complex(1, 2), complex(3, 4)});
  MapImage b(a);
  ASSERT_TRUE(b.IsValid());
  EXPECT_NE(b.pixels, a.pixels);
  ExpectRow(b, 0, {complex(1, 2), complex(3, 4)});

  MapImage c = MakeMap(1, 1, {complex(9, 9)});
  c = a;
  EXPECT_NE(c.pixels, a.pixels);
  ExpectRow(c, 0, {complex(1, 2), complex(3, 4)});

  MapImage empty;
  c = empty;  // an invalid source changes nothing
  ExpectRow(c, 0, {complex(1, 2), complex(3, 4)});
  // Self-assignment must not free the array before reading from it.
  MapImage& self = c;
  c = self;
  ExpectRow(c, 0, {complex(1, 2), complex(3, 4)});
}

TEST(MapImage, BilinearSampling) {
  const complex a(1, 10), b(2, 20), c(4, 40), d(8, 80);
  // Elements lie row by row: a at (0, 0), b at (1, 0), c at (0, 1), d at (1, 1). The weights are
  // multiples of 1/4 and exact in binary, so equality is fair. At (0.25, 0) the real part is 0.75
  // * 1 + 0.25 * 2 = 1.25.
  MapImage m = MakeMap(2, 2, {a, b, c, d});
  struct Case {
    complex at, expected;
  } cases[] = {
      {complex(0.5, 0.5), (a + b + c + d) / 4.0},
      {complex(1, 1), d},
      {complex(1.5, 1.5), d},
      {complex(0, 0), a},
      {complex(1, 0), b},
      {complex(0, 1), c},
      {complex(0.25, 0), 0.75 * a + 0.25 * b},
      {complex(0, 0.75), 0.25 * a + 0.75 * c},
  };
  for (const Case& k : cases) EXPECT_EQ(m(k.at), k.expected) << "at " << k.at;
}

TEST(MapImage, SamplingFollowsTheStatedSummationOrder) {
  // Values picked so that another order of the four additions rounds
  // differently.
  const complex v00(1e16, 1), v10(1, 1e16), v01(-1e16, 3), v11(3, -1e16);
  MapImage m = MakeMap(2, 2, {v00, v10, v01, v11});
  const double fx = 0.5, fy = 0.5;
  // In double the real part goes 2.5e15 + 0.25, which rounds back to 2.5e15, then minus 2.5e15
  // gives 0, then plus 0.75 gives 0.75. Cancelling the large terms first would give 1.
  complex expected = (1 - fx) * (1 - fy) * v00 + fx * (1 - fy) * v10;
  expected = expected + (1 - fx) * fy * v01;
  expected = expected + fx * fy * v11;
  EXPECT_TRUE(SameBits(m(complex(0.5, 0.5)), expected));
}

TEST(MapImage, SamplingAtIntegerPositionsIsExact) {
  MapImage m = MakeMap(3, 2,
                       {complex(0.1, 0.2), complex(1.3, -7), complex(1e-300, 5), complex(-2.2, 3.3),
                        complex(1e300, 1), complex(4, 0.7)});
  // At whole positions one weight is 1 and the others 0, so not even the 1e300 may leave a trace
  // in its neighbours. The last column and row have no further neighbour to read.
  for (uint32_t y = 0; y < 2; ++y)
    for (uint32_t x = 0; x < 3; ++x)
      EXPECT_TRUE(SameBits(m(complex(x, y)), m.pixels[3 * y + x])) << x << "," << y;
}

TEST(MapImage, SamplingOutsideIsClampedToTheEdge) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each coordinate is clamped to 0 to 1 separately, and NaN counts as 0. So (-inf, 9) reads (0,
  // 1), which holds 3, and (0.5, NaN) blends the top row to 1.5.
  MapImage m = MakeMap(2, 2, {complex(1, 0), complex(2, 0), complex(3, 0), complex(4, 0)});
  struct Case {
    complex at, expected;
  } cases[] = {
      {complex(-5, -5), complex(1, 0)},     {complex(nan, nan), complex(1, 0)},
      {complex(7, 0), complex(2, 0)},       {complex(inf, inf), complex(4, 0)},
      {complex(-inf, 9), complex(3, 0)},    {complex(1e30, -1e30), complex(2, 0)},
      {complex(0.5, nan), complex(1.5, 0)}, {complex(2, 2), complex(4, 0)},
  };
  for (const Case& k : cases) EXPECT_EQ(m(k.at), k.expected) << "at " << k.at;
}

TEST(MapImage, ComponentsAndLength) {
  MapImage m = MakeMap(2, 1, {complex(3, 4), complex(-1.5, 1e-3)});
  // The flag picks the component: true gives the imaginary part, false the real part.
  std::unique_ptr<FloatImage> re(m.GetFloatImage(false)), im(m.GetFloatImage(true)), len(m.ABS());
  ASSERT_TRUE(re && im && len);
  EXPECT_EQ(re->width, 2u);
  EXPECT_EQ(re->height, 1u);
  EXPECT_EQ(re->pixels[0], 3.0f);
  EXPECT_EQ(im->pixels[0], 4.0f);
  EXPECT_EQ(len->pixels[0], 5.0f);
  EXPECT_EQ(re->pixels[1], -1.5f);
  EXPECT_EQ(im->pixels[1], 1e-3f);
  // The length is worked out in double and rounded to float once.
  EXPECT_EQ(len->pixels[1], float(std::sqrt(1.5 * 1.5 + 1e-3 * 1e-3)));
}

TEST(MapImage, MovementOfTheIdentityIsZero) {
  MapImage m = Identity(4, 3);
  m.Movement();
  for (uint32_t i = 0; i < 12; ++i) EXPECT_EQ(m.pixels[i], complex(0, 0)) << i;

  // Movement subtracts each element's own position: (1, 1) stored at column 1, row 0 becomes (0,
  // 1), and (3, 3) at (1, 1) becomes (2, 2).
  MapImage shifted = MakeMap(2, 2, {complex(0.5, 0), complex(1, 1), complex(0, 1), complex(3, 3)});
  shifted.Movement();
  ExpectRow(shifted, 0, {complex(0.5, 0), complex(0, 1)});
  ExpectRow(shifted, 1, {complex(0, 0), complex(2, 2)});
}

TEST(MapImage, ScaleValues) {
  MapImage m = MakeMap(2, 1, {complex(1, -2), complex(0.5, 3)});
  // Mode 0 multiplies both components, so (1, -2) times -2 is (-2, 4), and the size stays.
  m.Scale(-2, 0);
  ExpectRow(m, 0, {complex(-2, 4), complex(-1, -6)});
  EXPECT_EQ(m.width, 2u);
  EXPECT_EQ(m.height, 1u);
}

TEST(MapImage, ScaleByOneOrUnknownModeChangesNothing) {
  for (uint32_t mode : {0u, 1u, 2u, 7u}) {
    MapImage m = MakeMap(2, 1, {complex(1, 2), complex(3, 4)});
    m.Scale(1, mode);
    ExpectRow(m, 0, {complex(1, 2), complex(3, 4)});
  }
  // In an unknown mode the factor has no effect, not even 0, which empties the map in mode 1.
  for (int32_t factor : {-3, 0, 2, 5}) {
    MapImage m = MakeMap(2, 1, {complex(1, 2), complex(3, 4)});
    m.Scale(factor, 2);
    ExpectRow(m, 0, {complex(1, 2), complex(3, 4)});
  }
}

TEST(MapImage, EnlargeOneRowByTwo) {
  const complex a(1, 10), b(3, 30);
  MapImage m = MakeMap(2, 1, {a, b});
  m.Scale(2, 1);
  ASSERT_EQ(m.width, 4u);
  ASSERT_EQ(m.height, 2u);
  // Output column x samples the source at x / 2. Column 1 falls halfway between a and b, column 2
  // on b, and column 3 would need a neighbour past the edge, so b is used twice.
  const complex mid = 0.5 * a + 0.5 * b;
  ExpectRow(m, 0, {a, mid, b, b});
  ExpectRow(m, 1, {a, mid, b, b});
  EXPECT_EQ(mid, complex(2, 20));
}

TEST(MapImage, EnlargeByThreeUsesFloatThirds) {
  const float r = float(1.0 / 3.0);
  // The test only means something if a float third differs from a double third; this confirms it.
  ASSERT_NE(double(r), 1.0 / 3.0);
  MapImage m = MakeMap(2, 1, {complex(0, 0), complex(1, 0)});
  m.Scale(3, 1);
  ASSERT_EQ(m.width, 6u);
  ASSERT_EQ(m.height, 3u);
  // Along x the weight of the right neighbour is the float product r * xr.
  const float w1 = float(1.0L * r);
  const float w2 = float(2.0L * r);
  // With 0 on the left and 1 on the right, the output value is the right neighbour's weight
  // itself, so the rounding of that weight can be read directly.
  EXPECT_EQ(m.pixels[1].real(), double(w1));
  EXPECT_EQ(m.pixels[2].real(), double(w2));
  EXPECT_NE(m.pixels[1].real(), 1.0 / 3.0);
  EXPECT_EQ(m.pixels[3].real(), 1.0);
  EXPECT_EQ(m.pixels[5].real(), 1.0);
  // Lower rows blend the single row with itself.
  for (uint32_t y = 1; y < 3; ++y)
    for (uint32_t x = 0; x < 6; ++x)
      EXPECT_NEAR(m.pixels[6 * y + x].real(), m.pixels[x].real(), 1e-7) << x << "," << y;
}

TEST(MapImage, EnlargeTwoByTwoMatchesTheWeights) {
  // Every output element against its four float weights, added in order.
  const complex v[4] = {complex(1, -1), complex(5, 2), complex(-3, 7), complex(11, 13)};
  MapImage m = MakeMap(2, 2, {v[0], v[1], v[2], v[3]});
  const int32_t f = 4;
  m.Scale(f, 1);
  ASSERT_EQ(m.width, 8u);
  ASSERT_EQ(m.height, 8u);
  const float r = float(1.0 / f);
  for (uint32_t Y = 0; Y < 8; ++Y)
    for (uint32_t X = 0; X < 8; ++X) {
      // For X = 5 the source column is 1 with remainder 1, so fx = 0.25. Its right neighbour would
      // be column 2, which is clamped to 1.
      uint32_t xq = X / f, yq = Y / f;
      long double fx = (long double)r * (X % f), fy = (long double)r * (Y % f);
      uint32_t xq1 = xq + 1 < 2 ? xq + 1 : 1, yq1 = yq + 1 < 2 ? yq + 1 : 1;
      // Each product is formed in long double and rounded to float once; rounding the factors
      // first could change the last bit.
      float w[4] = {float((1 - fx) * (1 - fy)), float(fx * (1 - fy)), float((1 - fx) * fy),
                    float(fx * fy)};
      const complex* src[4] = {&v[2 * yq + xq], &v[2 * yq + xq1], &v[2 * yq1 + xq],
                               &v[2 * yq1 + xq1]};
      complex e(0, 0);
      // Terms are added in the order upper left, upper right, lower left, lower right, and a zero
      // weight adds no term.
      for (int k = 0; k < 4; ++k)
        if (w[k] != 0.0f) e += double(w[k]) * *src[k];
      EXPECT_TRUE(SameBits(m.pixels[8 * Y + X], e)) << X << "," << Y;
    }
}

TEST(MapImage, EnlargeEdgeFactors) {
  MapImage zero = MakeMap(2, 2, {complex(1, 1), complex(1, 1), complex(1, 1), complex(1, 1)});
  // A factor of 0 empties the map and sets both dimensions to 0, whereas the negative factor below
  // leaves it unchanged.
  zero.Scale(0, 1);
  EXPECT_FALSE(zero.IsValid());
  EXPECT_EQ(zero.width, 0u);
  EXPECT_EQ(zero.height, 0u);

  MapImage negative = MakeMap(2, 1, {complex(1, 2), complex(3, 4)});
  negative.Scale(-2, 1);
  ExpectRow(negative, 0, {complex(1, 2), complex(3, 4)});

  // An enlargement past the pixel limit is refused, leaving the map whole.
  MapImage wide(1u << 16, 1, new complex[1u << 16]());
  // The result would be 2^31 by 2^15, or 2^46 pixels. The width alone still fits in 32 bits, so
  // the product is what has to be checked.
  wide.Scale(1 << 15, 1);
  EXPECT_EQ(wide.width, 1u << 16);
  EXPECT_EQ(wide.height, 1u);
}

}  // namespace
