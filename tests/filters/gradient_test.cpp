/*
 * Tests the gradient steps one by one on small synthetic images: the x and y derivatives, the
 * thresholded magnitude built from them, cropping, and adding a border. Expected pixels are
 * written out or computed in the test, so most comparisons are exact. Two kinds of outcome are
 * kept apart throughout: input that is valid but leaves nothing to compute gives an image of
 * zeros, while input that is refused gives null. Returned images belong to the caller and are held
 * in smart pointers.
 */
#include <korvane/filters/gradient.h>
#include <korvane/images/FloatImage.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "test_images.h"

namespace {

using Image = std::unique_ptr<FloatImage>;

// Copies the pixels into a vector so that a whole image can be compared, and printed on failure,
// in one expectation.
std::vector<float> pixels_of(const FloatImage& image) {
  return std::vector<float>(image.pixels, image.pixels + size_t(image.width) * image.height);
}

TEST(Gradient, RampsGiveNegativeDerivativesAndAZeroFrame) {
  auto xramp = make_image(9, 8, [](uint32_t x, uint32_t) { return x; });
  auto yramp = make_image(9, 8, [](uint32_t, uint32_t y) { return y; });
  Image dx(dx_op(xramp.get(), 2)), dy(dy_op(xramp.get(), 2));
  Image dyy(dy_op(yramp.get(), 2)), dxy(dx_op(yramp.get(), 2));
  ASSERT_TRUE(dx && dy && dyy && dxy);
  for (uint32_t y = 0; y < 8; ++y)
    for (uint32_t x = 0; x < 9; ++x) {
      const bool inner = x >= 2 && x < 7 && y >= 2 && y < 6;
      // A slope of 1 gives -0.635357 under the radius 2 derivative weights alone. Smoothing across
      // it multiplies by the sum of the Gaussian weights, 1 + 2 * 0.105399 + 2 * 0.000123 =
      // 1.211045, which makes -0.769446. The weights are not normalised to 1, so results depend on
      // the radius.
      EXPECT_NEAR(at(*dx, x, y), inner ? -0.769446f : 0.0f, 5e-7f) << x << "," << y;
      EXPECT_NEAR(at(*dyy, x, y), inner ? -0.769446f : 0.0f, 5e-7f) << x << "," << y;
      EXPECT_EQ(at(*dy, x, y), 0.0f);
      EXPECT_EQ(at(*dxy, x, y), 0.0f);
    }
}

TEST(Gradient, DeriveDispatchesOnDirection) {
  // No symmetry, so x and y derivatives differ everywhere inside.
  auto image = make_image(11, 9, [](uint32_t x, uint32_t y) { return x * x + 3.0 * y + x * y; });
  Image dx(dx_op(image.get(), 2)), dy(dy_op(image.get(), 2));
  // Direction 0 means x; 1 and 7 both give the y derivative, so the value is not limited to 0 and
  // 1.
  for (uint32_t direction : {0u, 1u, 7u}) {
    Image d(derive(image.get(), direction, 2));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(pixels_of(*d), pixels_of(direction == 0 ? *dx : *dy)) << direction;
  }
  EXPECT_NE(pixels_of(*dx), pixels_of(*dy));
}

// The four cases reach zero in different ways: radius 0 leaves an antisymmetric kernel without
// terms, a flat image makes the differences cancel, and radii 3 and 1000000 need 7 and 2000001
// pixels in a row where the image has 6. A kernel that is merely too wide is still a valid request
// and must not return null.
TEST(Gradient, RadiusZeroConstantsAndOversizedKernelsGiveZeros) {
  auto ramp = make_image(6, 5, [](uint32_t x, uint32_t y) { return x + 2.0 * y; });
  auto flat = make_image(6, 5, [](uint32_t, uint32_t) { return 42.0; });
  const std::vector<float> zeros(30, 0.0f);
  struct Case {
    FloatImage* image;
    uint32_t radius;
  } cases[] = {{ramp.get(), 0}, {flat.get(), 1}, {ramp.get(), 3}, {ramp.get(), 1000000}};
  for (const Case& c : cases)
    for (uint32_t direction : {0u, 1u}) {
      Image d(derive(c.image, direction, c.radius));
      ASSERT_NE(d, nullptr) << c.radius;
      EXPECT_EQ(d->width, 6u);
      EXPECT_EQ(d->height, 5u);
      EXPECT_EQ(pixels_of(*d), zeros) << c.radius << " " << direction;
    }
}

TEST(Gradient, RefusedInputs) {
  auto image = make_image(4, 4, [](uint32_t x, uint32_t) { return x; });
  FloatImage empty;
  // The first two radii turn negative as signed 32-bit values, and 0x7FFFFFFF overflows once
  // doubled. 1u << 27 needs 2^28 + 1 weights, which still fits in 32 bits, so it takes a size
  // limit to refuse it.
  for (uint32_t radius : {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 1u << 27}) {
    EXPECT_EQ(dx_op(image.get(), radius), nullptr) << radius;
    EXPECT_EQ(dy_op(image.get(), radius), nullptr) << radius;
  }
  EXPECT_EQ(dx_op(nullptr, 1), nullptr);
  EXPECT_EQ(dy_op(&empty, 1), nullptr);
  EXPECT_EQ(derive(nullptr, 0, 1), nullptr);
}

TEST(Gradient, NormThresholdsTheSquaredMagnitude) {
  // Largest gx 30, largest gy 21.2: t = 51.2 / 512 = 0.1.
  auto gx = make_image(5, 1, [](uint32_t x, uint32_t) {
    const double v[] = {30.0, 0.3, 0.4, -3.0, 0.0};
    return v[x];
  });
  auto gy = make_image(5, 1, [](uint32_t x, uint32_t) {
    const double v[] = {0.0, 0.0, 0.0, 4.0, 21.2};
    return v[x];
  });
  Image g(norm(gx.get(), gy.get()));
  ASSERT_NE(g, nullptr);
  // The threshold applies to the square, but the result is the root: 0.3 squared is 0.09, below
  // 0.1, and becomes 0, while 0.4 squared is 0.16 and stays 0.4. The pixel (-3, 4) gives 5.
  EXPECT_EQ(pixels_of(*g), (std::vector<float>{30.0f, 0.0f, 0.4f, 5.0f, 21.2f}));

  // Largest values adding up below zero: nothing is cut, zeros included.
  auto nx = make_image(3, 1, [](uint32_t x, uint32_t) { return -1.0 - x; });
  auto ny = make_image(3, 1, [](uint32_t x, uint32_t) { return x == 1 ? -1.0 : -3.0; });
  // The maxima are signed, not absolute: -1 and -1 give t = -2 / 512, and no square lies below
  // that.
  g.reset(norm(nx.get(), ny.get()));
  EXPECT_EQ(pixels_of(*g), (std::vector<float>{float(std::sqrt(10.0)), float(std::sqrt(5.0)),
                                               float(std::sqrt(18.0))}));

  // All zero: t = 0 and 0 is not above it.
  auto z = make_image(2, 2, [](uint32_t, uint32_t) { return 0.0; });
  g.reset(norm(z.get(), z.get()));
  EXPECT_EQ(pixels_of(*g), std::vector<float>(4, 0.0f));
}

TEST(Gradient, DefaultNormThresholdDividesTheSumBy512) {
  struct Case {
    float a, b, expected;
  } cases[] = {
      {30.0f, 21.2f, float((30.0 + double(21.2f)) / 512.0)},
      {512.0f, 0.0f, 1.0f},
      {-3.0f, 1.0f, -0.00390625f},
      {0.0f, 0.0f, 0.0f},
  };
  // The first case fixes the precision: the sum and the division happen in double and are rounded
  // to float once, at the end.
  for (const Case& c : cases) EXPECT_EQ(default_norm_threshold(c.a, c.b), c.expected) << c.a;
}

TEST(Gradient, NormRefusesMismatchedOrMissingImages) {
  auto a = make_image(4, 3, [](uint32_t x, uint32_t) { return x; });
  auto wider = make_image(5, 3, [](uint32_t x, uint32_t) { return x; });
  auto shorter = make_image(4, 2, [](uint32_t x, uint32_t) { return x; });
  // It has the same 12 pixels as the 4 x 3 image, so comparing pixel counts would not be enough to
  // refuse it.
  auto transposed = make_image(3, 4, [](uint32_t x, uint32_t) { return x; });
  FloatImage empty;
  EXPECT_EQ(norm(a.get(), wider.get()), nullptr);
  EXPECT_EQ(norm(wider.get(), a.get()), nullptr);
  EXPECT_EQ(norm(a.get(), shorter.get()), nullptr);
  EXPECT_EQ(norm(a.get(), transposed.get()), nullptr);
  EXPECT_EQ(norm(a.get(), nullptr), nullptr);
  EXPECT_EQ(norm(&empty, a.get()), nullptr);
}

TEST(Gradient, BoxCropsButNeverReachesTheLastColumnOrRow) {
  auto image = make_image(4, 3, [](uint32_t x, uint32_t y) { return 10 * y + x; });
  // The arguments are x0, x1, y0, y1 with the upper ends excluded: columns 1 and 2 of rows 0 and
  // 1.
  Image b(box(image.get(), 1, 3, 0, 2));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->width, 2u);
  EXPECT_EQ(b->height, 2u);
  EXPECT_EQ(pixels_of(*b), (std::vector<float>{1, 2, 11, 12}));

  auto small = make_image(3, 2, [](uint32_t x, uint32_t y) { return 10 * y + x; });
  // These are the largest bounds a 3 x 2 image accepts, so column 2 and row 1 stay out of reach.
  b.reset(box(small.get(), 0, 2, 0, 1));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(pixels_of(*b), (std::vector<float>{0, 1}));

  struct Rect {
    // In order: x1 equal to the width, y1 equal to the height, x reversed, y reversed, no columns,
    // no rows.
    uint32_t x0, x1, y0, y1;
  } refused[] = {{0, 3, 0, 1}, {0, 2, 0, 2}, {2, 1, 0, 1},
                 {0, 1, 1, 0}, {1, 1, 0, 1}, {0, 1, 1, 1}};
  for (const Rect& r : refused)
    EXPECT_EQ(box(small.get(), r.x0, r.x1, r.y0, r.y1), nullptr) << r.x0 << r.x1 << r.y0 << r.y1;
  EXPECT_EQ(box(nullptr, 0, 1, 0, 1), nullptr);
}

TEST(Gradient, AddMarginReplicatesTheBorder) {
  auto one = make_image(1, 1, [](uint32_t, uint32_t) { return 7.0; });
  Image m(add_margin(one.get(), false));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->width, 3u);
  EXPECT_EQ(pixels_of(*m), std::vector<float>(9, 7.0f));

  // An asymmetric 3 x 2 image shows each side and corner coming from the
  // right input pixel.
  auto f = make_image(3, 2, [](uint32_t x, uint32_t y) { return 1 + x + 3 * y; });
  m.reset(add_margin(f.get(), false));
  ASSERT_EQ(m->width, 5u);
  ASSERT_EQ(m->height, 4u);
  EXPECT_EQ(pixels_of(*m), (std::vector<float>{1, 1, 2, 3, 3,  //
                                               1, 1, 2, 3, 3,  //
                                               4, 4, 5, 6, 6,  //
                                               4, 4, 5, 6, 6}));

  // Deleting the input: the result stands alone (ASan checks the deletion).
  FloatImage* owned = make_image(2, 1, [](uint32_t x, uint32_t) { return x; }).release();
  // From here on owned dangles, because add_margin has deleted it; only m may be used.
  m.reset(add_margin(owned, true));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(pixels_of(*m), (std::vector<float>{0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 1, 1}));

  FloatImage empty;
  // A refused image must not be deleted even though the flag asks for it: empty lives on the
  // stack, and deleting it would be undefined.
  EXPECT_EQ(add_margin(&empty, true), nullptr);
  EXPECT_EQ(add_margin(nullptr, false), nullptr);
}

}  // namespace
