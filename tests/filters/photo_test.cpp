// Every filter function on a real photograph: sizes, finiteness and the
// ranges the sharpening systems rely on. Run it under the sanitizers.
#include <korvane/filters/FloatKernel.h>
#include <korvane/filters/IntegerKernel.h>
#include <korvane/filters/edge_data.h>
#include <korvane/filters/edge_map.h>
#include <korvane/filters/gradient.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/Gray8Image.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "test_images.h"

namespace {

using Image = std::unique_ptr<FloatImage>;
using Map = std::unique_ptr<MapImage>;

// Fixture that decodes the photograph again for each test and offers it as a float image, so a
// test cannot see changes made by another.
class Photo : public testing::Test {
 protected:
  void SetUp() override {
    RGB8Image rgb((std::string(KORVANE_SAMPLES) + "/chelsea.png").c_str());
    // A sample that cannot be read skips the test instead of failing it; skipping in SetUp also
    // keeps the test body from running with an empty lum.
    if (!rgb.IsValid()) GTEST_SKIP() << "chelsea.png could not be decoded";
    lum.reset(new FloatImage(&rgb, false));
    ASSERT_TRUE(lum->IsValid());
    // Widened before multiplying so that the pixel count is formed in size_t.
    n = size_t(lum->width) * lum->height;
  }

  void ExpectSameSize(const FloatImage* image) {
    // Stops before a null image is read. It returns from this helper alone, so the calling test
    // carries on.
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->width, lum->width);
    EXPECT_EQ(image->height, lum->height);
  }

  Image lum;
  size_t n = 0;
};

TEST_F(Photo, KernelsAndGradients) {
  FloatKernel d(Dgaussian, 3, false);
  d.symmetry = kAntisymmetric;
  for (uint32_t form : {kGeneral, kSymmetric, kAntisymmetric}) {
    d.symmetry = form;
    Image out(d * lum.get());
    ExpectSameSize(out.get());
  }
  Gray8Image gray(lum->width, lum->height);
  for (size_t i = 0; i < n; ++i) gray.pixels[i] = (unsigned char)lum->pixels[i];
  // The weights add up to -1, so the general and symmetric sums go negative on even areas and
  // wrap: a flat 100 gives -100, stored as 156.
  int32_t table[] = {-1, 3, -5, 3, -1};
  for (uint32_t form : {kGeneral, kSymmetric, kAntisymmetric})
    for (bool horizontal : {true, false}) {
      IntegerKernel k(table, 5, horizontal, form, 0);
      std::unique_ptr<Gray8Image> out(k * &gray);
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(out->width, gray.width);
    }

  Image gx(dx_op(lum.get(), 2)), gy(dy_op(lum.get(), 2));
  ExpectSameSize(gx.get());
  ExpectSameSize(gy.get());
  Image g(norm(gx.get(), gy.get()));
  Image m(non_maximal_suppression(gx.get(), gy.get(), g.get()));
  ExpectSameSize(g.get());
  ExpectSameSize(m.get());
  size_t kept = 0, passed = 0;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_TRUE(std::isfinite(g->pixels[i]));
    passed += g->pixels[i] != 0.0f;
    kept += m->pixels[i] != 0.0f;
    if (m->pixels[i] != 0.0f) {
      // Suppression either clears a pixel or leaves its magnitude unchanged; it does not rescale.
      ASSERT_EQ(m->pixels[i], g->pixels[i]);
    }
  }
  EXPECT_GT(kept, 0u);
  // Strictly fewer, so suppression must have removed at least one pixel that passed the threshold.
  EXPECT_LT(kept, passed);

  // width - 1 and height - 1 are the largest upper bounds box accepts; starting at column 10
  // leaves width - 11 columns.
  Image cropped(box(lum.get(), 10, lum->width - 1, 5, lum->height - 1));
  ASSERT_NE(cropped, nullptr);
  EXPECT_EQ(cropped->width, lum->width - 11);
  EXPECT_EQ(at(*cropped, 0, 0), at(*lum, 10, 5));
  Image margin(add_margin(lum.get(), false));
  ASSERT_NE(margin, nullptr);
  EXPECT_EQ(margin->width, lum->width + 2);
  // The corner of the margin repeats the corner pixel of the image.
  EXPECT_EQ(at(*margin, 0, 0), at(*lum, 0, 0));
}

TEST_F(Photo, EdgeDataAndMaps) {
  for (uint32_t radius : {1u, 2u, 5u}) {
    for (bool suppress : {false, true}) {
      Pair p(suppress ? nms_edge_data(lum.get(), 10.0f, radius)
                      : edge_data(lum.get(), 10.0f, radius));
      ASSERT_TRUE(p);
      for (int c = 0; c < 2; ++c) {
        ExpectSameSize(p[c]);
        float hi = 0;
        for (size_t i = 0; i < n; ++i) {
          const float v = p[c]->pixels[i];
          // The range is 1 to 1 + lambda = 11. NaN fails as well, since comparisons with it are
          // false.
          ASSERT_TRUE(v >= 1.0f && v <= 11.0f) << v;
          hi = std::fmax(hi, v);
        }
        // Checked for both images of the pair, so the strongest gradient in each direction gets
        // the full lambda.
        EXPECT_EQ(hi, 11.0f);
      }
      // Without a lambda the same names return a single image, and only its size is checked here.
      Image single(suppress ? nms_edge_data(lum.get(), radius) : edge_data(lum.get(), radius));
      ExpectSameSize(single.get());
    }
    using MapFn = MapImage* (*)(FloatImage*, float, uint32_t);
    for (MapFn fn : {nms_edge_map, edge_map, nms_scan_edge_map, scan_edge_map}) {
      Map m(fn(lum.get(), 10.0f, radius));
      ASSERT_NE(m, nullptr);
      ASSERT_EQ(m->width, lum->width);
      for (size_t i = 0; i < n; ++i) {
        // No upper limit is tested, because the scan maps use a fixed scale and can go far beyond
        // 11.
        ASSERT_TRUE(std::isfinite(m->pixels[i].real()) && m->pixels[i].real() >= 1.0);
        ASSERT_TRUE(std::isfinite(m->pixels[i].imag()) && m->pixels[i].imag() >= 1.0);
      }
    }
  }
}

}  // namespace
