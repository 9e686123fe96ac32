// The edge stage's AVX-512 loops against the plain ones, float for float:
// the kernel passes on values of every size and sign (so that the proof
// fails and the plain code takes over), and the edge rows of photographs
// and awkward images with each instruction set.
#include <korvane/images/RGB8Image.h>
#include <korvane/io/Image.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/ThreadPool.h"
#include "engine/edge_lines.h"
#include "engine/edges.h"
#include "engine/simd.h"
#include "engine/warp.h"

namespace {

using korvane::Image;
using korvane::SharpeningMap;
using korvane::detail::EdgeRows;
using korvane::detail::Simd;

bool have_avx512() { return korvane::detail::simd_up_to(Simd::kAvx512) == Simd::kAvx512; }

// The plain pass of one pixel, written out: a float running sum, each term
// in long double.
float plain_pixel(const float* v, ptrdiff_t half, bool symmetric, const float* p, ptrdiff_t s) {
  float o = symmetric ? float(static_cast<long double>(*p) * v[0]) : 0.0f;
  for (ptrdiff_t t = 1; t <= half; ++t) {
    const long double pair = symmetric ? static_cast<long double>(p[t * s]) + p[-t * s]
                                       : static_cast<long double>(p[t * s]) - p[-t * s];
    o = float(o + pair * v[t]);
  }
  return o;
}

#if defined(__x86_64__)
// Lines of random floats of every size and sign, with zeros, subnormals,
// infinities and NaNs among them, and kernels of several half-widths.
TEST(SimdEdges, KernelSpansAreThePlainFloats) {
  if (!have_avx512()) GTEST_SKIP() << "no AVX-512 here";
  std::mt19937 rng(11);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-140, 120);
  const float specials[] = {0.0f,
                            -0.0f,
                            1e-45f,
                            -3e-39f,
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::quiet_NaN(),
                            3.4e38f};
  for (int half : {1, 2, 3, 7}) {
    for (int kind = 0; kind < 3; ++kind) {
      SCOPED_TRACE("half " + std::to_string(half) + ", kind " + std::to_string(kind));
      // kind 0: luminance-like values; 1: any size; 2: with special values.
      const ptrdiff_t stride = 3;
      const size_t count = 203;
      std::vector<float> in((count + 2 * half) * stride + 8);
      for (float& x : in) {
        if (kind == 0)
          x = float(rng() % 25600) / 100.0f;
        else
          x = std::ldexp(unit(rng), exponent(rng));
        if (kind == 2 && rng() % 7 == 0) x = specials[rng() % 8];
      }
      std::vector<float> v(half + 1);
      for (float& t : v) t = unit(rng);
      for (bool symmetric : {true, false}) {
        const float* centre = in.data() + half * stride;
        std::vector<float> out(count), want(count);
        for (size_t x = 0; x < count; ++x)
          want[x] = plain_pixel(v.data(), half, symmetric, centre + x, stride);
        const auto scalar = [&](size_t x) {
          return plain_pixel(v.data(), half, symmetric, centre + x, stride);
        };
        const size_t done = symmetric
                                ? korvane::detail::kernel_span_avx512<true>(
                                      v.data(), half, centre, stride, out.data(), count, scalar)
                                : korvane::detail::kernel_span_avx512<false>(
                                      v.data(), half, centre, stride, out.data(), count, scalar);
        EXPECT_EQ(done, count / 8 * 8);
        EXPECT_EQ(std::memcmp(out.data(), want.data(), done * sizeof(float)), 0);
      }
    }
  }
}
// The largest components and their squared magnitudes, against the plain
// loop: ties of the components (broken by the larger magnitude), zeros,
// and magnitudes too large for the shortcut (which end the vector part).
TEST(SimdEdges, LargestComponentsAreThePlainOnes) {
  if (!have_avx512()) GTEST_SKIP() << "no AVX-512 here";
  std::mt19937 rng(5);
  for (int kind = 0; kind < 3; ++kind) {
    SCOPED_TRACE("kind " + std::to_string(kind));
    const size_t n = 1003;
    std::vector<float> gx(n), gy(n);
    for (size_t i = 0; i < n; ++i) {
      // Few distinct values, so that components tie often.
      gx[i] = float(int(rng() % 7) - 3) * 0.5f;
      gy[i] = float(int(rng() % 5) - 2) * 0.25f;
      if (kind == 2 && i == 700) gx[i] = 2e38f;
    }
    // The largest components twice in one lane, the later with the larger
    // magnitude.
    gx[16] = 2.0f, gy[16] = 0.0f, gx[616] = -2.0f, gy[616] = 0.5f;
    gx[24] = 0.0f, gy[24] = 0.75f, gx[624] = 1.5f, gy[624] = -0.75f;
    if (kind == 1) std::fill(gx.begin(), gx.end(), 0.0f), std::fill(gy.begin(), gy.end(), 0.0f);
    float a = -1.0f, b = -1.0f;
    double qa = 0, qb = 0;
    for (size_t i = 0; i < n; ++i) {
      const double q = double(gx[i]) * gx[i] + double(gy[i]) * gy[i];
      if (q == 0.0) continue;
      const float ca = std::fabs(gx[i]), cb = std::fabs(gy[i]);
      if (ca > a || (ca == a && q > qa)) a = ca, qa = q;
      if (cb > b || (cb == b && q > qb)) b = cb, qb = q;
    }
    float va = -1.0f, vb = -1.0f;
    double vqa = 0, vqb = 0;
    const size_t done = korvane::detail::largest_components_avx512(gx.data(), gy.data(), n, 1e76,
                                                                   &va, &vqa, &vb, &vqb);
    for (size_t i = done; i < n; ++i) {
      const double q = double(gx[i]) * gx[i] + double(gy[i]) * gy[i];
      if (q == 0.0) continue;
      const float ca = std::fabs(gx[i]), cb = std::fabs(gy[i]);
      if (ca > va || (ca == va && q > vqa)) va = ca, vqa = q;
      if (cb > vb || (cb == vb && q > vqb)) vb = cb, vqb = q;
    }
    EXPECT_EQ(done, kind == 2 ? size_t(696) : n / 8 * 8);
    EXPECT_EQ(va, a);
    EXPECT_EQ(vqa, qa);
    EXPECT_EQ(vb, b);
    EXPECT_EQ(vqb, qb);
  }
}
#endif

Image photo(const char* file, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, int depth) {
  RGB8Image full((std::string(KORVANE_SAMPLES) + "/" + file).c_str());
  Image out;
  if (!full.IsValid() || x0 + w > full.width || y0 + h > full.height) return out;
  out = std::move(Image::Create(w, h, 3, depth).value());
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t s = size_t(full.width) * (y0 + y) + x0 + x, d = 3 * (size_t(w) * y + x);
      const uint8_t c[3] = {full.red[s], full.green[s], full.blue[s]};
      for (int k = 0; k < 3; ++k) {
        if (depth == 16)
          out.data16()[d + k] = uint16_t(c[k] * 257 + (x * 31 + y) % 200);
        else
          out.data()[d + k] = c[k];
      }
    }
  return out;
}

Image filled(uint32_t w, uint32_t h, uint8_t v) {
  Image out = std::move(Image::Create(w, h, 3, 8).value());
  std::memset(out.data(), v, size_t(out.rowBytes()) * h);
  return out;
}

// Instruction sets other than the plain code that the processor has.
std::vector<Simd> fast_sets() {
  std::vector<Simd> sets;
  for (Simd simd : {Simd::kAvx2, Simd::kAvx512})
    if (korvane::detail::simd_up_to(simd) == simd) sets.push_back(simd);
  return sets;
}

// Runs fn with the kernels kept to `simd`.
template <typename Fn>
auto with_simd(Simd simd, Fn fn) {
  korvane::detail::limit_simd(simd);
  auto result = fn();
  korvane::detail::limit_simd(Simd::kAvx512);
  return result;
}

// Both edge images of every line, in bands of uneven height.
std::vector<float> edge_rows(const Image& image, float lambda, uint32_t radius, bool nms) {
  EdgeRows rows(image, lambda, radius, nms);
  std::vector<float> out;
  if (!rows.valid()) return out;
  korvane::detail::ThreadPool pool(3);
  rows.measure(pool);
  EdgeRows::Scratch scratch;
  const uint32_t w = image.width(), h = image.height();
  out.resize(2 * size_t(w) * h);
  for (uint32_t y = 0; y < h; y += 37) {
    const uint32_t end = std::min(h, y + 37);
    rows.rows(y, end, scratch, out.data() + size_t(w) * y, out.data() + size_t(w) * (h + y));
  }
  return out;
}

TEST(SimdEdges, SameRowsWithEveryInstructionSet) {
  struct Case {
    const char* name;
    Image image;
    float lambda;
    uint32_t radius;
    bool nms;
  } cases[] = {
      {"coffee", photo("coffee.png", 0, 0, 600, 400, 8), 10, 2, false},
      {"chelsea nms", photo("chelsea.png", 0, 0, 451, 300, 8), 10, 2, true},
      {"rocket radius 5", photo("rocket.jpg", 30, 20, 333, 201, 8), 1000, 5, false},
      {"camera radius 1", photo("camera.png", 100, 100, 129, 97, 8), 0.5f, 1, false},
      {"coffee 16-bit radius 3", photo("coffee.png", 200, 100, 301, 190, 16), 10, 3, false},
      {"1 x 1", filled(1, 1, 7), 10, 2, false},
      {"1 x 40", photo("coffee.png", 9, 0, 1, 40, 8), 10, 2, false},
      {"40 x 1", photo("coffee.png", 0, 9, 40, 1, 8), 10, 2, false},
      {"9 x 7", photo("chelsea.png", 200, 100, 9, 7, 8), 10, 2, false},
      {"flat", filled(50, 30, 128), 10, 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.image.empty());
    const auto rows = [&] { return edge_rows(c.image, c.lambda, c.radius, c.nms); };
    const std::vector<float> plain = with_simd(Simd::kNone, rows);
    for (Simd simd : fast_sets()) {
      const std::vector<float> fast = with_simd(simd, rows);
      ASSERT_EQ(fast.size(), plain.size());
      EXPECT_EQ(std::memcmp(fast.data(), plain.data(), plain.size() * sizeof(float)), 0);
    }
  }
}

// Positions near the identity with fractions of every kind (many fraction
// bits, tiny, negative, at the last pixel) and some outside or not finite.
SharpeningMap awkward_map(uint32_t w, uint32_t h, unsigned seed) {
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -1e30f,
                            -1.0f,
                            -0.999f,
                            -1e-30f,
                            float(w) - 1.0f,
                            float(w) - 0.001f,
                            1e-9f,
                            0.5f + 1e-7f};
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-1.5f, 1.5f);
  SharpeningMap m;
  m.width = w;
  m.height = h;
  m.x.resize(size_t(w) * h);
  m.y.resize(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t(w) * y + x;
      const unsigned pick = rng() % 12;
      m.x[i] = pick == 0   ? specials[rng() % 10]
               : pick == 1 ? x + 1e-6f * (rng() % 7)
                           : x + jitter(rng);
      m.y[i] = pick == 2 ? specials[rng() % 10] : pick == 3 ? float(h) - 1.0f : y + jitter(rng);
    }
  return m;
}

// Position i moved to the cell of (x, y) or the one before it, by
// fractions of many bits.
void m_fraction(SharpeningMap& map, size_t i, uint32_t x, uint32_t y, float fx, float fy) {
  map.x[i] = (x > 0 ? float(x - 1) : 0.0f) + fx * 0.001f;
  map.y[i] = (y > 0 ? float(y - 1) : 0.0f) + fy;
}

TEST(SimdWarp, SameBytesOnAwkwardMaps) {
  struct Size {
    uint32_t w, h;
  } sizes[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {9, 3}, {13, 9}, {64, 33}, {301, 200}};
  korvane::detail::ThreadPool pool(2);
  for (const Size& size : sizes)
    for (int channels : {1, 3}) {
      SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h) + ", " +
                   std::to_string(channels) + " channels");
      Image src = std::move(Image::Create(size.w, size.h, channels, 8).value());
      std::mt19937 rng(size.w * 7 + size.h);
      for (size_t i = 0; i < src.pixelCount() * channels; ++i) src.data()[i] = uint8_t(rng());
      SharpeningMap map = awkward_map(size.w, size.h, size.w + 3 * size.h);
      // Flat patches, where weights that sum to a hair under 1 lose a
      // level, under positions of many fraction bits.
      std::uniform_real_distribution<float> unit(0.0f, 1.0f);
      for (size_t i = 0; i < src.pixelCount(); ++i)
        if (i % 5 < 2) {
          for (int k = 0; k < channels; ++k) src.data()[i * channels + k] = 173;
          const uint32_t x = uint32_t(i % size.w), y = uint32_t(i / size.w);
          m_fraction(map, i, x, y, unit(rng), unit(rng));
        }
      const auto warp = [&] {
        auto out = korvane::detail::warp_image(src, map, 1.0f, pool);
        EXPECT_TRUE(out.ok());
        return std::vector<uint8_t>(out->data(), out->data() + out->rowBytes() * out->height());
      };
      const std::vector<uint8_t> plain = with_simd(Simd::kNone, warp);
      for (Simd simd : fast_sets()) EXPECT_EQ(with_simd(simd, warp), plain);
    }
}

// The whole exact result, through the streamed map and the warp of the
// solution rows, of photographs and awkward images.
TEST(SimdSharpen, SameBytesWithEveryInstructionSet) {
  struct Case {
    const char* name;
    Image image;
  } cases[] = {{"coffee", photo("coffee.png", 0, 0, 600, 400, 8)},
               {"rocket", photo("rocket.jpg", 100, 50, 257, 333, 8)},
               {"camera 16-bit", photo("camera.png", 0, 0, 200, 130, 16)},
               {"1 x 1", filled(1, 1, 9)},
               {"3 x 50", photo("chelsea.png", 10, 10, 3, 50, 8)},
               {"flat", filled(40, 17, 200)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.image.empty());
    korvane::SharpenOptions o;
    o.exact = true;
    o.threads = 3;
    const auto run = [&] {
      auto out = korvane::sharpen(c.image, o);
      EXPECT_TRUE(out.ok()) << out.status().message();
      return std::vector<uint8_t>(out->data(), out->data() + out->rowBytes() * out->height());
    };
    const std::vector<uint8_t> plain = with_simd(Simd::kNone, run);
    for (Simd simd : fast_sets()) EXPECT_EQ(with_simd(simd, run), plain);
  }
}

// The default's restoration (the deconvolution's strips and the clamp's
// tiles) with AVX-512 against AVX2 (whose deconvolution has fused
// multiply-adds that the plain build lacks): the same bytes, for the measured
// strength, a blur undone at full resolution and one undone on 2 x 2 means,
// on photographs and awkward sizes.
TEST(SimdSharpen, DefaultSameBytesWithAvx512) {
  if (!have_avx512()) GTEST_SKIP() << "no AVX-512 here";
  struct Case {
    const char* name;
    Image image;
  } cases[] = {{"coffee", photo("coffee.png", 0, 3, 597, 397, 8)},
               {"rocket", photo("rocket.jpg", 100, 50, 257, 333, 8)},
               {"camera 16-bit", photo("camera.png", 0, 0, 203, 130, 16)},
               {"1 x 1", filled(1, 1, 9)},
               {"3 x 50", photo("chelsea.png", 10, 10, 3, 50, 8)},
               {"17 x 5", photo("chelsea.png", 40, 30, 17, 5, 8)},
               {"flat", filled(40, 17, 200)}};
  struct Strength {
    korvane::DeblurMode mode;
    float sigma;
  } strengths[] = {{korvane::DeblurMode::kAuto, 0.0f},
                   {korvane::DeblurMode::kSigma, 1.4f},
                   {korvane::DeblurMode::kSigma, 2.6f}};
  for (const Case& c : cases)
    for (const Strength& st : strengths) {
      SCOPED_TRACE(std::string(c.name) + " sigma " + std::to_string(st.sigma));
      ASSERT_FALSE(c.image.empty());
      korvane::SharpenOptions o;
      o.deblur = st.mode;
      o.deblurSigma = st.sigma;
      o.threads = 3;
      const auto run = [&] {
        auto out = korvane::sharpen(c.image, o);
        EXPECT_TRUE(out.ok()) << out.status().message();
        return std::vector<uint8_t>(out->data(), out->data() + out->rowBytes() * out->height());
      };
      EXPECT_EQ(with_simd(Simd::kAvx512, run), with_simd(Simd::kAvx2, run));
    }
}

}  // namespace
