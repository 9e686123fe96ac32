/*
 * Tests four functions that turn an image into a map of complex weights, where the real part
 * follows the horizontal gradient and the imaginary part the vertical one. The two normalised maps
 * are compared with the float image pairs of the edge data functions, and the two scan maps with
 * gradients that the tests derive themselves. Plain and thinned variants share their loops through
 * the MapFn pointer type. Results come back as raw pointers that the caller owns, so the tests
 * hand them to smart pointers at once.
 */
#include <korvane/filters/edge_data.h>
#include <korvane/filters/edge_map.h>
#include <korvane/filters/gradient.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "test_images.h"

namespace {

using Image = std::unique_ptr<FloatImage>;
using Map = std::unique_ptr<MapImage>;
using MapFn = MapImage* (*)(FloatImage*, float, uint32_t);

// The centre (9.7, 8.2) lies off the pixel grid, so the blob is not symmetric about a pixel, and
// 0.5 * x adds a slope that reaches beyond the blob itself.
std::unique_ptr<FloatImage> blob() {
  return make_image(21, 18, [](uint32_t x, uint32_t y) {
    const double dx = x - 9.7, dy = y - 8.2;
    return 180.0 * std::exp(-(dx * dx + dy * dy) / 14.0) + 0.5 * x;
  });
}

TEST(EdgeMap, NormalisedMapsHoldTheEdgeDataPair) {
  auto b = blob();
  auto s = step_image();
  struct Case {
    MapFn map;
    // The edge data functions are overloaded; this member's type selects the form that takes a
    // lambda and returns two images.
    FloatImage** (*pair)(FloatImage*, float, uint32_t);
  } cases[] = {{nms_edge_map, nms_edge_data}, {edge_map, edge_data}};
  for (FloatImage* image : {b.get(), s.get()})
    for (const Case& c : cases) {
      Map m(c.map(image, 10.0f, 2));
      Pair p(c.pair(image, 10.0f, 2));
      ASSERT_TRUE(m && p);
      ASSERT_EQ(m->width, image->width);
      ASSERT_EQ(m->height, image->height);
      for (size_t i = 0; i < size_t(image->width) * image->height; ++i) {
        // Widening a float to double is exact, so map and pair can be compared for equality
        // without a tolerance.
        ASSERT_EQ(m->pixels[i].real(), double(p[0]->pixels[i])) << i;
        ASSERT_EQ(m->pixels[i].imag(), double(p[1]->pixels[i])) << i;
      }
    }
}

TEST(EdgeMap, ScanMapsUseTheFixedScale) {
  // With lambda 0.15 (the float) the scale is exactly 1, so the weights
  // read 1 + |gx| and 1 + |gy| directly.
  auto step = step_image();
  Map plain(scan_edge_map(step.get(), 0.15f, 2)), thin(nms_scan_edge_map(step.get(), 0.15f, 2));
  ASSERT_TRUE(plain && thin);
  for (uint32_t y = 0; y < 12; ++y)
    for (uint32_t x = 0; x < 12; ++x) {
      const complex a = plain->pixels[12 * y + x], b = thin->pixels[12 * y + x];
      // Radius 2 leaves a frame of two uncomputed pixels, so of the 12 rows only 2 to 9 carry a
      // gradient.
      const bool row = y >= 2 && y <= 9;
      const double strong = row && (x == 5 || x == 6) ? 38.3826 : 0.0;
      const double weak = row && (x == 4 || x == 7) ? 0.0896729 : 0.0;
      // The tolerance scales with the edge part, so on the background it is 0 and the weight must
      // be exactly 1. Columns 4 and 7 rise above 1 in the plain map alone; suppression removes
      // them from the thinned one.
      EXPECT_NEAR(a.real(), 1.0 + strong + weak, 2e-6 * (strong + weak)) << x << "," << y;
      EXPECT_NEAR(b.real(), 1.0 + strong, 2e-6 * strong) << x << "," << y;
      EXPECT_EQ(a.imag(), 1.0);
      EXPECT_EQ(b.imag(), 1.0);
    }

  // The default lambda gives about 66.67 per unit of gradient: far above
  // the 1 + lambda of the normalised maps.
  Map scaled(scan_edge_map(step.get(), 10.0f, 2));
  Image gx(derive(step.get(), 0, 2));
  const double s = 10.0 / double(0.15f);
  EXPECT_NEAR(s, 66.6667, 1e-4);
  // With a gradient of about 38.38 the weight is near 1 + 66.67 * 38.38 = 2560, while a normalised
  // map with the same lambda stops at 1 + 10 = 11.
  EXPECT_DOUBLE_EQ(scaled->pixels[12 * 5 + 5].real(), 1.0 + s * std::fabs(double(at(*gx, 5, 5))));
  EXPECT_GT(scaled->pixels[12 * 5 + 5].real(), 2000.0);
}

TEST(EdgeMap, ScanMapsFollowTheGradientDirection) {
  auto b = blob();
  Image gx(derive(b.get(), 0, 2)), gy(derive(b.get(), 1, 2));
  Image g(norm(gx.get(), gy.get())), m(non_maximal_suppression(gx.get(), gy.get(), g.get()));
  Map plain(scan_edge_map(b.get(), 0.15f, 2)), thin(nms_scan_edge_map(b.get(), 0.15f, 2));
  ASSERT_TRUE(plain && thin);
  size_t edges = 0;
  for (size_t i = 0; i < size_t(b->width) * b->height; ++i) {
    const double ax = std::fabs(double(gx->pixels[i])), ay = std::fabs(double(gy->pixels[i]));
    // Zero in g marks a pixel that norm cut. Both parts must then be exactly 1, even where gx or
    // gy by itself is not zero.
    if (g->pixels[i] == 0.0f) {
      EXPECT_EQ(plain->pixels[i], complex(1.0, 1.0)) << i;
    } else {
      EXPECT_NEAR(plain->pixels[i].real(), 1.0 + ax, 1e-12 * (1 + ax));
      EXPECT_NEAR(plain->pixels[i].imag(), 1.0 + ay, 1e-12 * (1 + ay));
    }
    if (m->pixels[i] == 0.0f) {
      EXPECT_EQ(thin->pixels[i], complex(1.0, 1.0)) << i;
    } else {
      ++edges;
      // m = g on surviving pixels, so the weight is again 1 + |gx|.
      EXPECT_NEAR(thin->pixels[i].real(), 1.0 + ax, 1e-12 * (1 + ax));
      EXPECT_NEAR(thin->pixels[i].imag(), 1.0 + ay, 1e-12 * (1 + ay));
    }
  }
  // Without this count the checks on surviving pixels could pass by never running.
  EXPECT_GT(edges, 10u);
}

// These inputs leave gradients with nothing to normalise by: flat has none, tiny is smaller than
// the 5-weight kernel of radius 2, and vertical changes along x only, so its y gradient is zero
// while its x gradient is not.
TEST(EdgeMap, FlatAndTinyImagesGiveFiniteWeights) {
  auto flat = make_image(9, 7, [](uint32_t, uint32_t) { return 12.0; });
  auto tiny = make_image(2, 2, [](uint32_t x, uint32_t) { return 90.0 * x; });
  auto vertical = make_image(16, 8, [](uint32_t x, uint32_t) { return x > 7 ? 200.0 : 0.0; });
  for (MapFn fn : {nms_edge_map, edge_map, nms_scan_edge_map, scan_edge_map})
    for (FloatImage* image : {flat.get(), tiny.get(), vertical.get()}) {
      Map m(fn(image, 10.0f, 2));
      ASSERT_NE(m, nullptr);
      for (size_t i = 0; i < size_t(image->width) * image->height; ++i) {
        const complex v = m->pixels[i];
        ASSERT_TRUE(std::isfinite(v.real()) && std::isfinite(v.imag())) << i;
        ASSERT_GE(v.real(), 1.0);
        ASSERT_GE(v.imag(), 1.0);
      }
    }
}

// A missing or empty image, a lambda that is not finite and an oversized radius must each give
// null instead of a map.
TEST(EdgeMap, RefusedInputs) {
  auto step = step_image();
  FloatImage empty;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  for (MapFn fn : {nms_edge_map, edge_map, nms_scan_edge_map, scan_edge_map}) {
    EXPECT_EQ(fn(nullptr, 10.0f, 2), nullptr);
    EXPECT_EQ(fn(&empty, 10.0f, 2), nullptr);
    EXPECT_EQ(fn(step.get(), nan, 2), nullptr);
    EXPECT_EQ(fn(step.get(), std::numeric_limits<float>::infinity(), 2), nullptr);
    EXPECT_EQ(fn(step.get(), 10.0f, 0xFFFFFFFFu), nullptr);
  }
}

}  // namespace
