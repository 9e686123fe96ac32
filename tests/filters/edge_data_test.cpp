#include <korvane/filters/edge_data.h>
#include <korvane/filters/edge_map.h>
#include <korvane/filters/gradient.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "test_images.h"

namespace {

using Image = std::unique_ptr<FloatImage>;

std::vector<float> pixels_of(const FloatImage& image) {
  return std::vector<float>(image.pixels, image.pixels + size_t(image.width) * image.height);
}

bool step_edge_row(uint32_t y) { return y >= 2 && y <= 9; }

TEST(EdgeData, StepImageDerivativesAndMagnitudes) {
  auto step = step_image();
  Image gx(derive(step.get(), 0, 2)), gy(derive(step.get(), 1, 2));
  Image g(edge_data(step.get(), 2)), m(nms_edge_data(step.get(), 2));
  ASSERT_TRUE(gx && gy && g && m);
  for (uint32_t y = 0; y < 12; ++y)
    for (uint32_t x = 0; x < 12; ++x) {
      float strong = 0, weak = 0;
      if (step_edge_row(y) && (x == 5 || x == 6)) strong = 38.3826f;
      if (step_edge_row(y) && (x == 4 || x == 7)) weak = 0.0896729f;
      EXPECT_NEAR(at(*gx, x, y), -(strong + weak), 2e-6f * (strong + weak)) << x << "," << y;
      EXPECT_EQ(at(*gy, x, y), 0.0f);
      EXPECT_NEAR(at(*g, x, y), strong + weak, 2e-6f * (strong + weak)) << x << "," << y;
      // The exact tie between columns 5 and 6 survives on both sides.
      EXPECT_NEAR(at(*m, x, y), strong, 2e-6f * strong) << x << "," << y;
    }
}

TEST(EdgeData, StepImagePairs) {
  auto step = step_image();
  Pair plain(edge_data(step.get(), 10.0f, 2)), thin(nms_edge_data(step.get(), 10.0f, 2));
  ASSERT_TRUE(plain && thin);
  for (uint32_t y = 0; y < 12; ++y)
    for (uint32_t x = 0; x < 12; ++x) {
      const bool strong = step_edge_row(y) && (x == 5 || x == 6);
      const bool weak = step_edge_row(y) && (x == 4 || x == 7);
      EXPECT_EQ(at(*thin[0], x, y), strong ? 11.0f : 1.0f) << x << "," << y;
      if (weak)
        EXPECT_NEAR(at(*plain[0], x, y), 1.0233629f, 1e-6f) << x << "," << y;
      else
        EXPECT_EQ(at(*plain[0], x, y), strong ? 11.0f : 1.0f) << x << "," << y;
      // No pixel has a y component: the whole y image means "no edge".
      EXPECT_EQ(at(*plain[1], x, y), 1.0f);
      EXPECT_EQ(at(*thin[1], x, y), 1.0f);
    }
}

// lambda * e / e_max + 1 is rounded to float once, from extended precision.
// With these pixels and this lambda, rounding the quotient and the sum to
// double first lands one x weight exactly half way between two floats and
// the final rounding goes the wrong way (0x1.014d48p+0 instead of
// 0x1.014d4ap+0). The normalised edge map holds the same weights.
TEST(EdgeData, NormalisationRoundsOnceFromExtendedPrecision) {
  uint32_t seed = 12345;
  auto noise = make_image(24, 24, [&](uint32_t, uint32_t) {
    seed = seed * 1103515245u + 12345u;
    return double((seed >> 16) % 256);
  });
  const float lambda = 0x1.ae9fcap+1f;
  Image gx(derive(noise.get(), 0, 2)), gy(derive(noise.get(), 1, 2));
  Image g(edge_data(noise.get(), 2));
  Pair pair(edge_data(noise.get(), lambda, 2));
  std::unique_ptr<MapImage> map(edge_map(noise.get(), lambda, 2));
  ASSERT_TRUE(gx && gy && g && pair && map);
  const size_t n = 24 * 24;
  for (int c = 0; c < 2; ++c) {
    const FloatImage& d = c == 0 ? *gx : *gy;
    std::vector<float> e(n, 0.0f);
    for (size_t i = 0; i < n; ++i)
      if (g->pixels[i] != 0.0f)
        e[i] = float(std::fabs(double(d.pixels[i])) * g->pixels[i] / g->pixels[i]);
    const long double emax = *std::max_element(e.begin(), e.end());
    ASSERT_GT(emax, 0.0L);
    int differs = 0;
    for (size_t i = 0; i < n; ++i) {
      const float expected = float((long double)lambda * e[i] / emax + 1.0L);
      differs += expected != float(double(lambda) * e[i] / double(emax) + 1.0);
      EXPECT_EQ(pair[c]->pixels[i], expected) << c << " " << i;
      EXPECT_EQ(c == 0 ? map->pixels[i].real() : map->pixels[i].imag(), double(expected))
          << c << " " << i;
    }
    if (c == 0) {
      EXPECT_EQ(differs, 1) << "the fixture no longer holds the half-way case";
    }
  }
}

TEST(EdgeData, BothComponentsNormaliseToOnePlusLambda) {
  // A blob has gradients in every direction, so both e_max are positive.
  auto blob = make_image(24, 20, [](uint32_t x, uint32_t y) {
    const double dx = x - 11.3, dy = y - 9.6;
    return 200.0 * std::exp(-(dx * dx + dy * dy) / 18.0);
  });
  Image g(edge_data(blob.get(), 2)), m(nms_edge_data(blob.get(), 2));
  for (bool suppress : {false, true}) {
    for (float lambda : {10.0f, 0.5f}) {
      Pair p(suppress ? nms_edge_data(blob.get(), lambda, 2) : edge_data(blob.get(), lambda, 2));
      ASSERT_TRUE(p);
      const FloatImage& mask = suppress ? *m : *g;
      for (int c = 0; c < 2; ++c) {
        const std::vector<float> v = pixels_of(*p[c]);
        float lo = v[0], hi = v[0];
        for (size_t i = 0; i < v.size(); ++i) {
          lo = std::min(lo, v[i]);
          hi = std::max(hi, v[i]);
          if (mask.pixels[i] == 0.0f) {
            EXPECT_EQ(v[i], 1.0f) << i;
          }
        }
        EXPECT_EQ(hi, 1.0f + lambda) << suppress << c;
        EXPECT_EQ(lo, 1.0f) << suppress << c;
      }
    }
  }
}

// Also on an image large enough for the two derivatives to be filtered on
// two threads: the same bytes as filtering them one after the other.
TEST(EdgeData, SingleImageFormsMatchTheirDefinition) {
  struct Case {
    uint32_t w, h;
    std::vector<uint32_t> radii;
  } cases[] = {{15, 13, {1, 2, 3}}, {640, 420, {2}}};
  for (const Case& c : cases) {
    auto image =
        make_image(c.w, c.h, [](uint32_t x, uint32_t y) { return (x * 7 + y * y * 3) % 23; });
    for (uint32_t radius : c.radii) {
      Image gx(derive(image.get(), 0, radius)), gy(derive(image.get(), 1, radius));
      Image g(norm(gx.get(), gy.get()));
      Image m(non_maximal_suppression(gx.get(), gy.get(), g.get()));
      Image e(edge_data(image.get(), radius)), n(nms_edge_data(image.get(), radius));
      ASSERT_TRUE(e && n);
      EXPECT_EQ(pixels_of(*e), pixels_of(*g)) << radius;
      EXPECT_EQ(pixels_of(*n), pixels_of(*m)) << radius;
    }
  }
}

// Centre pixel of a 3 x 3 magnitude image with gradient (a, b): which
// neighbour pair it is compared with.
struct Sector {
  const char* name;
  double a, b;
  int dx, dy;  // one of the pair; the other is (-dx, -dy)
};

TEST(EdgeData, SuppressionComparesAcrossTheEdge) {
  const double d20 = 20 * M_PI / 180, d25 = 25 * M_PI / 180, d80 = 80 * M_PI / 180;
  const Sector sectors[] = {
      {"20 deg: left and right", std::cos(d20), std::sin(d20), 1, 0},
      {"-20 deg: left and right", -std::cos(d20), std::sin(d20), 1, 0},
      {"25 deg: main diagonal", std::cos(d25), std::sin(d25), 1, 1},
      {"80 deg: above and below", std::cos(d80), std::sin(d80), 0, 1},
      {"a*b < 0, equal: anti-diagonal", 2.0, -2.0, -1, 1},
      {"a*b < 0 near x: left and right", -5.0, 1.0, 1, 0},
  };
  for (const Sector& s : sectors) {
    auto gx = make_image(3, 3, [&](uint32_t, uint32_t) { return s.a; });
    auto gy = make_image(3, 3, [&](uint32_t, uint32_t) { return s.b; });
    for (int ny = -1; ny <= 1; ++ny)
      for (int nx = -1; nx <= 1; ++nx) {
        if (nx == 0 && ny == 0) continue;
        // Only the centre and one neighbour are non-zero; the neighbour is
        // larger, so the centre survives unless it is compared with it.
        auto mag = make_image(3, 3, [&](uint32_t x, uint32_t y) {
          if (x == 1 && y == 1) return 1.0;
          return (int(x) == 1 + nx && int(y) == 1 + ny) ? 2.0 : 0.0;
        });
        Image out(non_maximal_suppression(gx.get(), gy.get(), mag.get()));
        ASSERT_NE(out, nullptr);
        const bool compared = (nx == s.dx && ny == s.dy) || (nx == -s.dx && ny == -s.dy);
        EXPECT_EQ(at(*out, 1, 1), compared ? 0.0f : 1.0f)
            << s.name << " neighbour " << nx << "," << ny;
      }
  }
}

TEST(EdgeData, SuppressionKeepsTiesAndDropsNaN) {
  auto gx = make_image(4, 3, [](uint32_t, uint32_t) { return 1.0; });
  auto gy = make_image(4, 3, [](uint32_t, uint32_t) { return 0.0; });
  auto plateau = make_image(4, 3, [](uint32_t, uint32_t) { return 3.0; });
  Image out(non_maximal_suppression(gx.get(), gy.get(), plateau.get()));
  EXPECT_EQ(pixels_of(*out), std::vector<float>(12, 3.0f));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  auto withNaN = make_image(4, 3, [&](uint32_t x, uint32_t) { return x == 1 ? nan : 1.0f; });
  out.reset(non_maximal_suppression(gx.get(), gy.get(), withNaN.get()));
  // The NaN pixel is dropped; its neighbours are not at least NaN, so they
  // are dropped too; the last column only meets its neighbour 1.0.
  for (uint32_t y = 0; y < 3; ++y)
    for (uint32_t x = 0; x < 4; ++x) EXPECT_EQ(at(*out, x, y), x == 3 ? 1.0f : 0.0f) << x;
}

TEST(EdgeData, SuppressionOnTheFrameStaysInsideTheImage) {
  auto ones = [](uint32_t w, uint32_t h) {
    return make_image(w, h, [](uint32_t, uint32_t) { return 1.0; });
  };
  auto zeros = [](uint32_t w, uint32_t h) {
    return make_image(w, h, [](uint32_t, uint32_t) { return 0.0; });
  };
  // A 1 x 1 image has no neighbour at all: a non-zero magnitude survives.
  auto m1 = make_image(1, 1, [](uint32_t, uint32_t) { return 4.0; });
  Image out(non_maximal_suppression(ones(1, 1).get(), ones(1, 1).get(), m1.get()));
  EXPECT_EQ(pixels_of(*out), std::vector<float>{4.0f});

  // One row, horizontal gradient: the end pixels are judged by their one
  // neighbour.
  auto row = make_image(3, 1, [](uint32_t x, uint32_t) {
    return x == 0 ? 5.0 : x == 1 ? 3.0 : 4.0;
  });
  out.reset(non_maximal_suppression(ones(3, 1).get(), zeros(3, 1).get(), row.get()));
  EXPECT_EQ(pixels_of(*out), (std::vector<float>{5, 0, 4}));

  // The first pixel of a row has no left neighbour: the last pixel of the
  // row above (9) must not be taken for it.
  auto m = make_image(2, 2, [](uint32_t x, uint32_t y) {
    return x == 1 && y == 0 ? 9.0 : x == 0 && y == 1 ? 1.0 : 0.0;
  });
  out.reset(non_maximal_suppression(ones(2, 2).get(), zeros(2, 2).get(), m.get()));
  EXPECT_EQ(pixels_of(*out), (std::vector<float>{0, 9, 1, 0}));

  // Every pixel of a small image with a diagonal gradient and all sizes of
  // thin images: nothing is read outside (checked under ASan).
  for (uint32_t w : {1u, 2u, 5u})
    for (uint32_t h : {1u, 2u, 5u}) {
      auto mag = make_image(w, h, [](uint32_t x, uint32_t y) { return 1.0 + ((x * 3 + y) % 4); });
      out.reset(non_maximal_suppression(ones(w, h).get(), ones(w, h).get(), mag.get()));
      ASSERT_NE(out, nullptr);
      for (float v : pixels_of(*out)) EXPECT_TRUE(v == 0.0f || v >= 1.0f);
    }
}

TEST(EdgeData, SuppressionRefusesMismatchedImages) {
  auto a = make_image(4, 4, [](uint32_t, uint32_t) { return 1.0; });
  auto small = make_image(4, 3, [](uint32_t, uint32_t) { return 1.0; });
  auto wide = make_image(5, 4, [](uint32_t, uint32_t) { return 1.0; });
  FloatImage empty;
  EXPECT_EQ(non_maximal_suppression(a.get(), small.get(), a.get()), nullptr);
  EXPECT_EQ(non_maximal_suppression(a.get(), a.get(), small.get()), nullptr);
  EXPECT_EQ(non_maximal_suppression(small.get(), a.get(), a.get()), nullptr);
  EXPECT_EQ(non_maximal_suppression(a.get(), a.get(), wide.get()), nullptr);
  EXPECT_EQ(non_maximal_suppression(a.get(), nullptr, a.get()), nullptr);
  EXPECT_EQ(non_maximal_suppression(a.get(), a.get(), &empty), nullptr);
}

void expect_usable_weights(const Pair& p, uint32_t w, uint32_t h, const char* what) {
  ASSERT_TRUE(p) << what;
  for (int c = 0; c < 2; ++c) {
    ASSERT_NE(p[c], nullptr) << what;
    ASSERT_EQ(p[c]->width, w) << what;
    ASSERT_EQ(p[c]->height, h) << what;
    for (float v : pixels_of(*p[c])) {
      ASSERT_TRUE(std::isfinite(v)) << what << " component " << c;
      ASSERT_GE(v, 1.0f) << what << " component " << c;
    }
  }
}

TEST(EdgeData, ImagesWithoutEdgesGiveFiniteWeights) {
  struct Case {
    const char* name;
    Image image;
  };
  std::vector<Case> cases;
  cases.push_back({"flat 16x16", make_image(16, 16, [](uint32_t, uint32_t) { return 80.0; })});
  cases.push_back({"1x1", make_image(1, 1, [](uint32_t, uint32_t) { return 3.0; })});
  cases.push_back(
      {"2x2", make_image(2, 2, [](uint32_t x, uint32_t y) { return 100.0 * (x ^ y); })});
  cases.push_back({"4x4", make_image(4, 4, [](uint32_t x, uint32_t y) { return 10.0 * x + y; })});
  cases.push_back({"vertical stripes", make_image(20, 10, [](uint32_t x, uint32_t) {
                     return (x / 3) % 2 ? 250.0 : 5.0;
                   })});
  cases.push_back({"horizontal stripes", make_image(10, 20, [](uint32_t, uint32_t y) {
                     return (y / 4) % 2 ? 250.0 : 5.0;
                   })});
  for (const Case& c : cases)
    for (uint32_t radius : {0u, 1u, 2u, 40u}) {
      const uint32_t w = c.image->width, h = c.image->height;
      expect_usable_weights(Pair(edge_data(c.image.get(), 10.0f, radius)), w, h, c.name);
      expect_usable_weights(Pair(nms_edge_data(c.image.get(), 10.0f, radius)), w, h, c.name);
    }
}

TEST(EdgeData, RefusedInputs) {
  auto step = step_image();
  FloatImage empty;
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  using PairFn = FloatImage** (*)(FloatImage*, float, uint32_t);
  for (PairFn pair : {PairFn(edge_data), PairFn(nms_edge_data)}) {
    EXPECT_EQ(pair(nullptr, 10.0f, 2), nullptr);
    EXPECT_EQ(pair(&empty, 10.0f, 2), nullptr);
    EXPECT_EQ(pair(step.get(), nan, 2), nullptr);
    EXPECT_EQ(pair(step.get(), inf, 2), nullptr);
    EXPECT_EQ(pair(step.get(), -inf, 2), nullptr);
    EXPECT_EQ(pair(step.get(), 10.0f, 0xFFFFFFFFu), nullptr);
    EXPECT_EQ(pair(step.get(), 10.0f, 0x80000000u), nullptr);
  }
  EXPECT_EQ(edge_data(nullptr, 2u), nullptr);
  EXPECT_EQ(nms_edge_data(&empty, 2u), nullptr);
  EXPECT_EQ(edge_data(step.get(), 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(nms_edge_data(step.get(), 0xFFFFFFFFu), nullptr);
}

}  // namespace
