/*
 * Drives a warp manager from input image to sharpened output and looks into its cached
 * intermediates on the way. A small image goes in through SetInputImage, GetWarpedImage makes what
 * is lacking in the order luminance, edge images, two sparse matrices and position map, and the
 * tests then read those members directly. Setters run between warps show which of the stages a
 * changed setting throws away. Images and maps given to the manager stay the caller's, while
 * images it returns are the caller's to delete, hence the unique_ptr around the calls.
 */
#include <korvane/filters/edge_data.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/manager/WarpManager.h>
#include <korvane/numeric/support.h>
#include <korvane/sparse/SparseMatrix.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

namespace {

// A vertical soft edge: dark on the left, bright on the right, ramping over
// a few columns, with a little texture so both axes see gradients.
std::unique_ptr<RGB8Image> soft_edge(uint32_t w, uint32_t h) {
  // The ramp is centred on column w / 2 and peaks below 40 + 160 + 5, so red fits a byte. For w =
  // 24, pixel (12, 0) has t = 0 and texture 84 % 5 = 4, which gives red 124, green 62 and blue
  // 131.
  std::unique_ptr<RGB8Image> image(new RGB8Image(w, h, true));
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      double t = (double(x) - w / 2.0) / 2.0;
      double v = 40 + 160 / (1 + std::exp(-t)) + ((x * 7 + y * 13) % 5);
      unsigned char c = (unsigned char)v;
      image->red[y * w + x] = c;
      // Adding the row makes green vary downwards; on tall images the sum passes 255 and the cast
      // wraps it modulo 256.
      image->green[y * w + x] = (unsigned char)(c / 2 + y);
      image->blue[y * w + x] = (unsigned char)(255 - c);
    }
  }
  return image;
}

// A map pixel holds the source position to sample, x in the real part and y in the imaginary part.
// The comparison has no tolerance, so this suits maps whose positions were never rounded.
bool is_identity(const MapImage& map) {
  for (uint32_t y = 0; y < map.height; y++)
    for (uint32_t x = 0; x < map.width; x++) {
      const complex& p = map.pixels[y * map.width + x];
      if (p.real() != double(x) || p.imag() != double(y)) return false;
    }
  return true;
}

// Each output pixel reads dx columns to its right, clamped to the last column so that no position
// leaves the image. With w = 4 and dx = 1 a row holds 1, 2, 3, 3. The caller owns the returned
// map.
MapImage* shift_map(uint32_t w, uint32_t h, double dx) {
  complex* p = new complex[size_t(w) * h];
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) p[y * w + x] = complex(std::min(x + dx, w - 1.0), y);
  return new MapImage(w, h, p);
}

TEST(WarpManager, NewManagerHasDefaultsAndNothingToWarp) {
  WarpManager m;
  EXPECT_TRUE(m.IsValid());
  EXPECT_EQ(m.EdgeRadius(), 2u);
  EXPECT_EQ(m.Lambda(), 10.0f);
  EXPECT_EQ(m.Mu(), 0.01f);
  EXPECT_EQ(m.Scale(), 1.0f);
  EXPECT_FALSE(m.UseNonMaximalSupression());
  EXPECT_FALSE(m.UseTwoComponents());
  // The ownership flag starts out true although there is no map yet.
  EXPECT_TRUE(m.ownsSharpMap);
  EXPECT_EQ(m.GetWarpedImage(), nullptr);
  EXPECT_EQ(m.GetEdgeImage(), nullptr);
  EXPECT_FALSE(m.SetInputImage(nullptr));
  // An image without pixels is refused like a null pointer, and a refused input leaves the manager
  // with none.
  RGB8Image empty;
  EXPECT_FALSE(m.SetInputImage(&empty));
  EXPECT_EQ(m.inputImage, nullptr);
}

// The expected counts fit 8 + 0.8 * lambda, cut to a whole number and held between 0 and 16777216:
// 5 gives 12, 1 gives 8.8 and so 8, and -20 gives -8 and so 0.
TEST(WarpManager, SweepCountFollowsLambda) {
  struct Case {
    float lambda;
    uint32_t sweeps;
  } cases[] = {{10.0f, 16}, {0.0f, 8},   {5.0f, 12}, {1.0f, 8},
               {-10.0f, 0}, {-20.0f, 0}, {-5.0f, 4}, {100.0f, 88}};
  for (const Case& c : cases) EXPECT_EQ(WarpManager::SweepCount(c.lambda), c.sweeps) << c.lambda;
  // NaN has no order, so clamping alone need not catch it; it must come out as no sweeps. Infinity
  // and huge finite values stop at the upper bound instead of overflowing the integer.
  EXPECT_EQ(WarpManager::SweepCount(std::numeric_limits<float>::quiet_NaN()), 0u);
  EXPECT_EQ(WarpManager::SweepCount(std::numeric_limits<float>::infinity()), 16777216u);
  EXPECT_EQ(WarpManager::SweepCount(3e38f), 16777216u);
}

// Each setter discards exactly what depends on it.
TEST(WarpManager, SettersDiscardTheirDependents) {
  auto image = soft_edge(24, 16);
  WarpManager m;
  ASSERT_TRUE(m.SetInputImage(image.get()));
  // Stages are computed on demand, so one warp is needed before there are caches whose loss can be
  // observed.
  std::unique_ptr<RGB8Image> first(m.GetWarpedImage());
  ASSERT_NE(first, nullptr);
  ASSERT_NE(m.edgeImages, nullptr);
  ASSERT_NE(m.sharpMatrixX, nullptr);
  ASSERT_NE(m.sharpMap, nullptr);

  // Refills the caches, so that the next setter has something to discard. An ASSERT that fails in
  // here leaves just the lambda, not the test.
  auto filled = [&] {
    m.SetInputImage(image.get());
    std::unique_ptr<RGB8Image> again(m.GetWarpedImage());
    ASSERT_NE(again, nullptr);
  };

  // Radius 0 must be ignored. Were it stored, the return to 2 would count as a change and drop the
  // edge images checked below. The other calls set the values already held, which must cost
  // nothing.
  m.SetEdgeRadius(0);
  m.SetEdgeRadius(2);
  m.SetLambda(10.0f);
  m.SetMu(0.01f);
  m.SetUseNonMaximalSupression(false);
  m.SetUseTwoComponents(false);
  EXPECT_EQ(m.EdgeRadius(), 2u);
  EXPECT_NE(m.edgeImages, nullptr);
  EXPECT_NE(m.sharpMap, nullptr);

  // Mu enters when the matrices are assembled, after the edge data is made, so the same edge array
  // must survive while both matrices and the map solved from them go.
  FloatImage** edges = m.edgeImages;
  m.SetMu(0.02f);
  EXPECT_EQ(m.sharpMap, nullptr);
  EXPECT_EQ(m.sharpMatrixX, nullptr);
  EXPECT_EQ(m.sharpMatrixY, nullptr);
  EXPECT_EQ(m.edgeImages, edges);
  filled();

  // This choice affects the solving step alone: the map goes, but the matrices can be used again.
  m.SetUseTwoComponents(true);
  EXPECT_EQ(m.sharpMap, nullptr);
  EXPECT_NE(m.sharpMatrixX, nullptr);
  EXPECT_NE(m.edgeImages, nullptr);
  filled();

  // These three settings shape the edge data at the start of the chain, so everything derived from
  // it has to go too.
  for (int which = 0; which < 3; which++) {
    if (which == 0) m.SetLambda(12.0f);
    if (which == 1) m.SetEdgeRadius(3);
    if (which == 2) m.SetUseNonMaximalSupression(true);
    EXPECT_EQ(m.sharpMap, nullptr) << which;
    EXPECT_EQ(m.edgeImages, nullptr) << which;
    EXPECT_EQ(m.sharpMatrixX, nullptr) << which;
    EXPECT_EQ(m.sharpMatrixY, nullptr) << which;
    filled();
  }

  // Scale sets the output size when pixels are sampled, 24 x 16 becoming 48 x 32, and leaves the
  // map as it is.
  const MapImage* map = m.sharpMap;
  m.SetScale(2.0f);
  std::unique_ptr<RGB8Image> big(m.GetWarpedImage());
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->width, 48u);
  EXPECT_EQ(big->height, 32u);
  EXPECT_EQ(m.sharpMap, map);
  m.SetScale(0.0f);
  EXPECT_EQ(m.GetWarpedImage(), nullptr);
}

// A manager whose settings changed after a warp gives the bytes of a new
// manager made with the final settings: nothing stale is reused.
TEST(WarpManager, ChangedSettingsGiveTheResultOfAFreshManager) {
  auto image = soft_edge(24, 16);
  struct Change {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing; the same change can
    // then be applied to both managers.
    void (*apply)(WarpManager&);
  } changes[] = {
      {"lambda", [](WarpManager& m) { m.SetLambda(25.0f); }},
      {"radius", [](WarpManager& m) { m.SetEdgeRadius(4); }},
      {"mu", [](WarpManager& m) { m.SetMu(0.05f); }},
      {"nms", [](WarpManager& m) { m.SetUseNonMaximalSupression(true); }},
      {"two components", [](WarpManager& m) { m.SetUseTwoComponents(true); }},
      {"lambda then mu",
       [](WarpManager& m) {
         // Here the second setter finds the matrices already gone, and must still take effect.
         m.SetLambda(3.0f);
         m.SetMu(0.2f);
       }},
      {"mu then radius",
       [](WarpManager& m) {
         // Mu leaves the edge images in place, so the radius change that follows still has to
         // discard them although the matrices are already null.
         m.SetMu(0.2f);
         m.SetEdgeRadius(1);
       }},
  };
  for (const Change& c : changes) {
    // This manager warps with the defaults first and so carries full caches into the change; the
    // other one gets its settings before it has computed anything.
    WarpManager used;
    ASSERT_TRUE(used.SetInputImage(image.get()));
    std::unique_ptr<RGB8Image> before(used.GetWarpedImage());
    ASSERT_NE(before, nullptr) << c.name;
    c.apply(used);
    std::unique_ptr<RGB8Image> after(used.GetWarpedImage());

    WarpManager fresh;
    c.apply(fresh);
    ASSERT_TRUE(fresh.SetInputImage(image.get()));
    std::unique_ptr<RGB8Image> expected(fresh.GetWarpedImage());
    ASSERT_NE(after, nullptr) << c.name;
    ASSERT_NE(expected, nullptr) << c.name;
    const size_t n = size_t(image->width) * image->height;
    EXPECT_EQ(std::memcmp(after->red, expected->red, n), 0) << c.name;
    EXPECT_EQ(std::memcmp(after->green, expected->green, n), 0) << c.name;
    EXPECT_EQ(std::memcmp(after->blue, expected->blue, n), 0) << c.name;
  }
}

TEST(WarpManager, SuppliedMapIsUsedAndNeverDeleted) {
  auto image = soft_edge(4, 3);
  std::unique_ptr<MapImage> wrong(shift_map(3, 4, 0));
  std::unique_ptr<MapImage> shift(shift_map(4, 3, 1));
  {
    // The inner scope ends the manager's life before the maps', so its destructor runs while the
    // checks after it can still see the maps.
    WarpManager m;
    EXPECT_TRUE(m.SetSharpMap(wrong.get()));  // no input yet: any valid map
    ASSERT_TRUE(m.SetInputImage(image.get()));
    // The 3 x 4 map no longer fits the 4 x 3 input.
    EXPECT_EQ(m.sharpMap, nullptr);
    EXPECT_FALSE(m.SetSharpMap(wrong.get()));
    EXPECT_TRUE(m.SetSharpMap(shift.get()));
    EXPECT_FALSE(m.ownsSharpMap);

    std::unique_ptr<RGB8Image> out(m.GetWarpedImage());
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(m.edgeImages, nullptr);  // nothing was computed
    // All positions are whole pixels, so the samples must match exactly: column 0 takes source
    // column 1, and columns 2 and 3 both take column 3.
    for (uint32_t y = 0; y < 3; y++)
      for (uint32_t x = 0; x < 4; x++)
        EXPECT_EQ(out->red[y * 4 + x], image->red[y * 4 + std::min(x + 1, 3u)]);

    // A changed setting lets go of a supplied map as well, and the next warp computes one that the
    // manager owns.
    m.SetMu(0.5f);
    EXPECT_EQ(m.sharpMap, nullptr);
    std::unique_ptr<RGB8Image> own(m.GetWarpedImage());
    ASSERT_NE(own, nullptr);
    EXPECT_TRUE(m.ownsSharpMap);
    // Replaces the computed map with the caller's, so that the manager is destroyed while holding
    // a map it must not delete.
    ASSERT_TRUE(m.SetSharpMap(shift.get()));
  }
  // The manager is gone; the caller's maps are intact (ASan would report a
  // double delete).
  EXPECT_TRUE(shift->IsValid());
  EXPECT_TRUE(wrong->IsValid());
}

// Handing the manager the map it already holds must not delete it.
TEST(WarpManager, SettingTheHeldMapAgainKeepsIt) {
  auto image = soft_edge(8, 6);
  std::unique_ptr<MapImage> shift(shift_map(8, 6, 1));
  WarpManager m;
  ASSERT_TRUE(m.SetInputImage(image.get()));
  std::unique_ptr<RGB8Image> first(m.GetWarpedImage());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(m.ownsSharpMap);
  MapImage* own = m.sharpMap;
  // A copy of the contents is needed because an unchanged pointer would not show that the map
  // behind it had been freed or altered.
  const MapImage before(*own);
  EXPECT_TRUE(m.SetSharpMap(own));
  ASSERT_EQ(m.sharpMap, own);
  EXPECT_TRUE(m.ownsSharpMap);  // still the manager's to delete
  ASSERT_EQ(own->width, before.width);
  ASSERT_EQ(own->height, before.height);
  EXPECT_EQ(std::memcmp(own->pixels, before.pixels, sizeof(complex) * 8 * 6), 0);

  // The manager owned the computed map, so `own` must not be read after this. Passing the caller's
  // map twice must not turn it into an owned one.
  ASSERT_TRUE(m.SetSharpMap(shift.get()));
  EXPECT_TRUE(m.SetSharpMap(shift.get()));
  EXPECT_EQ(m.sharpMap, shift.get());
  EXPECT_FALSE(m.ownsSharpMap);
  EXPECT_TRUE(shift->IsValid());
}

TEST(WarpManager, UnsetInputKeepsCaches) {
  auto image = soft_edge(16, 16);
  WarpManager m;
  ASSERT_TRUE(m.SetInputImage(image.get()));
  std::unique_ptr<RGB8Image> out(m.GetWarpedImage());
  ASSERT_NE(out, nullptr);
  // Dropping the input stops warping, which needs the source pixels, but the edge image can still
  // be had from what is kept. MakeEmpty is the call that clears the caches.
  m.UnsetInputImage();
  EXPECT_EQ(m.GetWarpedImage(), nullptr);
  EXPECT_NE(m.luminance, nullptr);
  EXPECT_NE(m.sharpMap, nullptr);
  std::unique_ptr<FloatImage> edges(m.GetEdgeImage());
  EXPECT_NE(edges, nullptr);
  m.MakeEmpty();
  EXPECT_EQ(m.luminance, nullptr);
  EXPECT_EQ(m.sharpMap, nullptr);
  EXPECT_EQ(m.edgeImages, nullptr);
  EXPECT_EQ(m.sharpMatrixX, nullptr);
}

// A new input of another size must not be solved with the old caches.
TEST(WarpManager, NewSizeDiscardsCachedResults) {
  auto big = soft_edge(20, 12);
  auto small = soft_edge(9, 7);
  WarpManager m;
  ASSERT_TRUE(m.SetInputImage(big.get()));
  std::unique_ptr<RGB8Image> first(m.GetWarpedImage());
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(m.SetInputImage(small.get()));
  // The old results must be gone as soon as the input is set, before a warp could combine 20 x 12
  // data with a 9 x 7 image.
  EXPECT_EQ(m.edgeImages, nullptr);
  EXPECT_EQ(m.sharpMatrixX, nullptr);
  EXPECT_EQ(m.sharpMap, nullptr);
  std::unique_ptr<RGB8Image> second(m.GetWarpedImage());
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->width, 9u);
  EXPECT_EQ(second->height, 7u);

  // Same size: the caches stay.
  auto same = soft_edge(9, 7);
  // soft_edge gives equal pixels for equal sizes, so this shows that a new image object alone does
  // not discard the map.
  const MapImage* map = m.sharpMap;
  ASSERT_TRUE(m.SetInputImage(same.get()));
  EXPECT_EQ(m.sharpMap, map);
}

TEST(WarpManager, FlatAndThinImagesGiveTheIdentity) {
  // With a side of 1 or 2 all pixels lie on the border, where positions are fixed, so even
  // textured images must give the exact identity. The 12 x 10 case has an interior and is used
  // with the flat image alone.
  struct Case {
    uint32_t w, h;
  } cases[] = {{1, 1}, {1, 9}, {9, 1}, {2, 9}, {9, 2}, {12, 10}};
  for (const Case& c : cases) {
    RGB8Image flat(c.w, c.h, true);
    flat.SetAllPixels(90, 120, 30);
    auto textured = soft_edge(c.w, c.h);
    for (RGB8Image* image : {&flat, textured.get()}) {
      if (image == textured.get() && c.w > 2 && c.h > 2) continue;  // has interior pixels
      WarpManager m;
      ASSERT_TRUE(m.SetInputImage(image));
      std::unique_ptr<RGB8Image> out(m.GetWarpedImage());
      ASSERT_NE(out, nullptr) << c.w << "x" << c.h;
      ASSERT_NE(m.sharpMap, nullptr);
      if (image == &flat) {
        // Constant edge weights: the identity solves the systems up to
        // float rounding.
        for (uint32_t k = 0; k < c.w * c.h; k++) {
          EXPECT_NEAR(m.sharpMap->pixels[k].real(), double(k % c.w), 1e-4);
          EXPECT_NEAR(m.sharpMap->pixels[k].imag(), double(k / c.w), 1e-4);
        }
      } else {
        EXPECT_TRUE(is_identity(*m.sharpMap)) << c.w << "x" << c.h;
      }
      for (uint32_t k = 0; k < c.w * c.h; k++) EXPECT_EQ(out->red[k], image->red[k]);
    }
  }
}

TEST(WarpManager, BorderPixelsKeepTheirPositionsExactly) {
  auto image = soft_edge(30, 20);
  WarpManager m;
  ASSERT_TRUE(m.SetInputImage(image.get()));
  std::unique_ptr<RGB8Image> out(m.GetWarpedImage());
  ASSERT_NE(out, nullptr);
  const MapImage& map = *m.sharpMap;
  // The edge is vertical, so movement is looked for in x; one moved interior pixel is enough to
  // show that the map is not just the identity.
  bool moved = false;
  for (uint32_t y = 0; y < 20; y++)
    for (uint32_t x = 0; x < 30; x++) {
      const complex& p = map.pixels[y * 30 + x];
      if (x == 0 || y == 0 || x == 29 || y == 19) {
        EXPECT_EQ(p.real(), double(x));
        EXPECT_EQ(p.imag(), double(y));
      } else {
        moved = moved || p.real() != double(x);
      }
    }
  EXPECT_TRUE(moved) << "the interior of an edge image should move";
}

// The manager's map is what the documented steps give when run by hand:
// edge data, mode-0 matrices, identity start, the right-hand sides and 16
// sweeps per axis.
TEST(WarpManager, MapMatchesTheStepsRunByHand) {
  auto image = soft_edge(25, 18);
  WarpManager m;
  ASSERT_TRUE(m.SetInputImage(image.get()));
  std::unique_ptr<RGB8Image> out(m.GetWarpedImage());
  ASSERT_NE(out, nullptr);

  FloatImage luminance(image.get(), false);
  // Lambda 10, radius 2 and the mu of 0.01 below repeat the manager's defaults; a changed default
  // would have to be changed here too.
  FloatImage** e = edge_data(&luminance, 10.0f, 2);
  ASSERT_NE(e, nullptr);
  std::unique_ptr<SparseMatrix> ax(SparseMatrix::AssembleSharpMatrix(e[0], 0.01f, 0));
  std::unique_ptr<SparseMatrix> ay(SparseMatrix::AssembleSharpMatrix(e[1], 0.01f, 0));
  const uint32_t w = 25, h = 18, n = w * h;
  std::vector<float> xs(n), ys(n), bx(n), by(n);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint32_t k = y * w + x;
      xs[k] = float(x);
      ys[k] = float(y);
      bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
      // The product is formed in long double and rounded to float once. Rounding at each step
      // could change the last bit and fail the exact comparison below. For weight 1 and x = 5 the
      // right-hand side is about 0.2, while a border pixel gets its own coordinate.
      long double mu4 = (long double)0.01f * 4.0;
      bx[k] = border ? float(x) : float(mu4 * e[0]->pixels[k] * x);
      by[k] = border ? float(y) : float(mu4 * e[1]->pixels[k] * y);
    }
  // Solve overwrites the identity start in xs and ys with the result. The 16 is what SweepCount
  // gives for lambda 10.
  SparseMatrix::Solve(*ax, xs.data(), bx.data(), 16.0f, 1);
  SparseMatrix::Solve(*ay, ys.data(), by.data(), 16.0f, 1);
  for (uint32_t k = 0; k < n; k++) {
    ASSERT_EQ(m.sharpMap->pixels[k].real(), double(xs[k])) << k;
    ASSERT_EQ(m.sharpMap->pixels[k].imag(), double(ys[k])) << k;
  }
  // The caller owns both edge images and the array that points to them, so the images go first.
  delete e[0];
  delete e[1];
  delete[] e;
}

// Warping moves pixels, it does not invent values: every output pixel lies
// within the range of its source neighbourhood, and a soft edge gets steeper.
TEST(WarpManager, SoftEdgeGetsSteeperWithoutOvershoot) {
  const uint32_t w = 40, h = 12;
  RGB8Image image(w, h, true);
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      // The ramp's middle lies between columns 19 and 20, which get 105 and 154; that step of 49
      // is the steepest in the input.
      double v = 30 + 200 / (1 + std::exp(-(double(x) - 19.5)));
      image.red[y * w + x] = image.green[y * w + x] = image.blue[y * w + x] = (unsigned char)v;
    }
  WarpManager m;
  ASSERT_TRUE(m.SetInputImage(&image));
  std::unique_ptr<RGB8Image> out(m.GetWarpedImage());
  ASSERT_NE(out, nullptr);
  int steepIn = 0, steepOut = 0;
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      // The rows are identical, so a window along x is enough to bound the source values. It
      // reaches two columns either way and is clamped at the sides.
      int lo = 255, hi = 0;
      for (int dx = -2; dx <= 2; dx++) {
        int sx = std::min<int>(std::max<int>(int(x) + dx, 0), int(w) - 1);
        lo = std::min<int>(lo, image.red[y * w + sx]);
        hi = std::max<int>(hi, image.red[y * w + sx]);
      }
      EXPECT_GE(out->red[y * w + x], lo) << x << "," << y;
      EXPECT_LE(out->red[y * w + x], hi) << x << "," << y;
      // Column 0 has no left neighbour. The ramp rises to the right, so the largest signed
      // difference is its steepest step.
      if (x > 0) {
        steepIn = std::max(steepIn, image.red[y * w + x] - image.red[y * w + x - 1]);
        steepOut = std::max(steepOut, out->red[y * w + x] - out->red[y * w + x - 1]);
      }
    }
  }
  EXPECT_GT(steepOut, steepIn);
}

TEST(WarpManager, SettingsWithoutMeaningGiveNoImage) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::unique_ptr<RGB8Image> image = soft_edge(24, 16);
  struct Case {
    const char* name;
    float lambda, mu;
  } cases[] = {
      {"NaN mu", 10.0f, nan},        {"infinite mu", 10.0f, inf},
      {"-infinite mu", 10.0f, -inf}, {"NaN lambda", nan, 0.01f},
      {"infinite lambda", inf, 0.01f}, {"overflowing mu", 10.0f, 3e38f},
  };
  for (const Case& c : cases) {
    WarpManager m;
    ASSERT_TRUE(m.SetInputImage(image.get()));
    m.SetLambda(c.lambda);
    m.SetMu(c.mu);
    std::unique_ptr<RGB8Image> out(m.GetWarpedImage());
    EXPECT_EQ(out, nullptr) << c.name;
    // A failed computation must not leave a partial map behind, or a later call could take it for
    // a finished one.
    EXPECT_EQ(m.SharpMap(), nullptr) << c.name;
    // A meaningful setting afterwards works again.
    m.SetLambda(10.0f);
    m.SetMu(0.01f);
    out.reset(m.GetWarpedImage());
    EXPECT_NE(out, nullptr) << c.name;
  }
  // A scale that gives no size gives no image either.
  for (float scale : {nan, inf, -1.0f, 0.0f}) {
    WarpManager m;
    ASSERT_TRUE(m.SetInputImage(image.get()));
    // Lambda and mu keep their defaults here, so the scale alone can be the reason for getting no
    // image.
    m.SetScale(scale);
    std::unique_ptr<RGB8Image> out(m.GetWarpedImage());
    EXPECT_EQ(out, nullptr) << scale;
  }
}

TEST(WarpManager, EdgeImageIgnoresLambdaAndSuppression) {
  auto image = soft_edge(20, 20);
  WarpManager m;
  ASSERT_TRUE(m.SetInputImage(image.get()));
  std::unique_ptr<FloatImage> a(m.GetEdgeImage());
  // Both settings discard the manager's cached edge data, yet the image returned for display must
  // stay equal to the last bit.
  m.SetLambda(3.0f);
  m.SetUseNonMaximalSupression(true);
  std::unique_ptr<FloatImage> b(m.GetEdgeImage());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  for (uint32_t k = 0; k < 400; k++) ASSERT_EQ(a->pixels[k], b->pixels[k]);
}

}  // namespace

namespace {

bool same_matrix(const SparseMatrix& a, const SparseMatrix& b) {
  // The sizes are compared first, and && stops there if they differ, so the array comparisons
  // never run past the shorter matrix. The values are compared as bytes, which tells 0 from -0.
  return a.dimension == b.dimension && a.entry_count == b.entry_count &&
         std::equal(a.n_entry, a.n_entry + a.dimension, b.n_entry) &&
         std::equal(a.entries, a.entries + a.entry_count, b.entries) &&
         std::memcmp(a.data, b.data, sizeof(float) * a.entry_count) == 0;
}

// Large images assemble the two systems on two threads; the matrices must
// be those of the plain assembly.
TEST(WarpManager, LargeImageSystemsMatchPlainAssembly) {
  auto image = soft_edge(640, 480);
  WarpManager m;
  ASSERT_TRUE(m.SetInputImage(image.get()));
  // Runs the edge and assembly stage directly, on the luminance made by SetInputImage, without
  // paying for a solve at this size.
  m._ComputeEdgeImages(m.luminance);
  ASSERT_NE(m.edgeImages, nullptr);
  ASSERT_NE(m.sharpMatrixX, nullptr);
  ASSERT_NE(m.sharpMatrixY, nullptr);
  std::unique_ptr<SparseMatrix> x(SparseMatrix::AssembleSharpMatrix(m.edgeImages[0], m.Mu(), 0));
  std::unique_ptr<SparseMatrix> y(SparseMatrix::AssembleSharpMatrix(m.edgeImages[1], m.Mu(), 0));
  EXPECT_TRUE(same_matrix(*m.sharpMatrixX, *x));
  EXPECT_TRUE(same_matrix(*m.sharpMatrixY, *y));
  // The two systems must differ; otherwise the checks above could not tell swapped matrices from
  // correct ones.
  EXPECT_FALSE(same_matrix(*m.sharpMatrixX, *y));
}

}  // namespace
