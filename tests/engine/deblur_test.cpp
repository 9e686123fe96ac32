// Deblurring: the estimators on images of known blur and noise, the
// restoration of a blurred photograph (better than the plain warp, without
// halos), noise that is not amplified, every layout and awkward size, the
// resampling of --scale, and results that do not depend on the threads.
#include <korvane/engine/Sharpen.h>
#include <korvane/io/ImageIO.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/ThreadPool.h"
#include "engine/restoration.h"

namespace {

using korvane::DeblurMode;
using korvane::Image;
using korvane::SharpenOptions;
using korvane::detail::ThreadPool;

Image make(uint32_t w, uint32_t h, int channels, int depth) {
  korvane::Result<Image> r = Image::Create(w, h, channels, depth);
  EXPECT_TRUE(r.ok());
  return std::move(r.value());
}

// A crop of a bundled photograph, as RGB 8-bit.
Image sample_crop(const char* file, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
  korvane::Result<Image> full = korvane::read_image(std::string(KORVANE_SAMPLES) + "/" + file);
  EXPECT_TRUE(full.ok()) << full.status().message();
  Image crop = make(w, h, 3, 8);
  const Image& f = full.value();
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        crop.data()[(size_t(y) * w + x) * 3 + c] =
            f.data()[(size_t(y0 + y) * f.width() + x0 + x) * f.channels() + (f.isGrey() ? 0 : c)];
  return crop;
}

std::vector<float> plane(const Image& im, int c) {
  std::vector<float> p(im.pixelCount());
  for (size_t i = 0; i < p.size(); ++i) p[i] = im.data()[i * im.channels() + c];
  return p;
}

// The image blurred by a Gaussian of sigma, plus Gaussian noise, rounded.
Image degrade(const Image& im, float sigma, float noise, unsigned seed) {
  ThreadPool pool(2);
  Image out = make(im.width(), im.height(), im.channels(), 8);
  std::mt19937 rng(seed);
  std::normal_distribution<float> n(0.0f, noise > 0 ? noise : 1.0f);
  for (int c = 0; c < im.channels(); ++c) {
    std::vector<float> p = plane(im, c);
    korvane::detail::gaussian_blur(p.data(), p.data(), im.width(), im.height(), sigma, pool);
    for (size_t i = 0; i < p.size(); ++i) {
      const float v = p[i] + (noise > 0 ? n(rng) : 0.0f);
      out.data()[i * im.channels() + c] = uint8_t(std::lround(std::min(255.0f, std::max(0.0f, v))));
    }
  }
  return out;
}

// Scores against the original, a 6-pixel border left out.
struct Score {
  double psnr, halo;
};
Score score(const Image& ref, const Image& out) {
  const int w = int(ref.width()), h = int(ref.height()), ch = ref.channels();
  double se = 0;
  size_t n = 0, halo = 0;
  for (int y = 6; y < h - 6; ++y)
    for (int x = 6; x < w - 6; ++x)
      for (int c = 0; c < ch; ++c) {
        int lo = 255, hi = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int v = ref.data()[(size_t(y + dy) * w + x + dx) * ch + c];
            lo = std::min(lo, v);
            hi = std::max(hi, v);
          }
        const int o = out.data()[(size_t(y) * w + x) * ch + c];
        const int r = ref.data()[(size_t(y) * w + x) * ch + c];
        se += double(o - r) * (o - r);
        halo += (o > hi + 2 || o < lo - 2);
        ++n;
      }
  return {10 * std::log10(255.0 * 255.0 / (se / double(n))), double(halo) / double(n)};
}

Image sharpen_ok(const Image& in, const SharpenOptions& o) {
  korvane::Result<Image> r = korvane::sharpen(in, o);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r.value()) : Image();
}

SharpenOptions deblurring(float sigma = 0) {
  SharpenOptions o;
  o.deblur = sigma > 0 ? DeblurMode::kSigma : DeblurMode::kAuto;
  o.deblurSigma = sigma;
  o.threads = 2;
  return o;
}

// Random axis-aligned rectangles of random grey levels: steps everywhere.
std::vector<float> rectangles(uint32_t w, uint32_t h, unsigned seed) {
  std::vector<float> p(size_t(w) * h, 128.0f);
  std::mt19937 rng(seed);
  for (int k = 0; k < 40; ++k) {
    const uint32_t x0 = rng() % w, y0 = rng() % h, rw = 8 + rng() % 40, rh = 8 + rng() % 40;
    const float v = float(rng() % 256);
    for (uint32_t y = y0; y < std::min(h, y0 + rh); ++y)
      for (uint32_t x = x0; x < std::min(w, x0 + rw); ++x) p[size_t(y) * w + x] = v;
  }
  return p;
}

TEST(DeblurEstimates, BlurOfStepsWithinFifteenPercent) {
  ThreadPool pool(3);
  const uint32_t w = 200, h = 160;
  for (float sigma : {1.0f, 1.5f, 2.5f}) {
    std::vector<float> p = rectangles(w, h, 7);
    korvane::detail::gaussian_blur(p.data(), p.data(), w, h, sigma, pool);
    for (float& v : p) v = std::round(v);
    const float est = korvane::detail::estimate_blur(p.data(), w, h, pool);
    EXPECT_NEAR(est, sigma, 0.15f * sigma) << "sigma " << sigma;
  }
  // Nothing to measure: a flat plane and one too small.
  std::vector<float> flat(size_t(w) * h, 90.0f);
  EXPECT_EQ(korvane::detail::estimate_blur(flat.data(), w, h, pool), 0.0f);
  EXPECT_EQ(korvane::detail::estimate_blur(flat.data(), 5, 5, pool), 0.0f);
}

TEST(DeblurEstimates, BlurOfPhotographCrops) {
  // Soft photographs, thin lines and texture, where edge widths mislead:
  // the cameraman's coat and tripod, the coffee cup's rim and the saucer.
  // The estimate reads the sharpest parts, so it may fall short of the
  // blur by up to a quarter (deconvolving too little costs little), but
  // it must not read a soft subject's own smoothness as more blur.
  ThreadPool pool(3);
  const Image crops[] = {sample_crop("camera.png", 40, 300, 160, 160),
                         sample_crop("coffee.png", 60, 40, 160, 160),
                         sample_crop("rocket.jpg", 60, 250, 160, 160)};
  for (const Image& crop : crops) {
    for (float sigma : {1.0f, 1.5f, 2.0f}) {
      const Image blurred = degrade(crop, sigma, 0, 1);
      std::vector<float> lum(blurred.pixelCount());
      for (size_t i = 0; i < lum.size(); ++i) {
        const uint8_t* p = blurred.data() + 3 * i;
        lum[i] = 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2];
      }
      const float est = korvane::detail::estimate_blur(lum.data(), 160, 160, pool);
      EXPECT_GE(est, 0.75f * sigma) << "sigma " << sigma;
      EXPECT_LE(est, sigma + 0.2f) << "sigma " << sigma;
    }
  }
}

// The blur built for AVX2 gives the plain build's floats, bit for bit:
// sizes under and over a vector and its lanes' multiples, a single row or
// column, narrow and wide kernels, a crop of a photograph and random
// values with a large range.
TEST(DeblurBlur, VectorBuildGivesThePlainFloats) {
  ThreadPool pool(3);
  const Image photo = sample_crop("rocket.jpg", 100, 40, 77, 45);
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> any(-1000.0f, 1000.0f);
  const uint32_t sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {7, 5}, {33, 17}, {77, 45}, {130, 3}};
  for (const auto& size : sizes) {
    const uint32_t w = size[0], h = size[1];
    std::vector<float> p(size_t(w) * h);
    for (size_t i = 0; i < p.size(); ++i)
      p[i] = w == 77 ? float(photo.data()[i * 3 + 1]) : any(rng);
    for (float sigma : {0.4f, 1.5f, 3.6f, 9.0f}) {
      std::vector<float> plain(p.size()), vector(p.size());
      korvane::detail::gaussian_blur(p.data(), plain.data(), w, h, sigma, pool, false);
      korvane::detail::gaussian_blur(p.data(), vector.data(), w, h, sigma, pool, true);
      EXPECT_EQ(std::memcmp(plain.data(), vector.data(), p.size() * sizeof(float)), 0)
          << w << " x " << h << ", sigma " << sigma;
    }
  }
}

TEST(DeblurEstimates, NoiseLevelDespiteEdges) {
  ThreadPool pool(2);
  const uint32_t w = 200, h = 160;
  for (float noise : {0.0f, 1.0f, 3.0f, 8.0f}) {
    std::vector<float> p = rectangles(w, h, 3);
    korvane::detail::gaussian_blur(p.data(), p.data(), w, h, 1.0f, pool);
    std::mt19937 rng(11);
    std::normal_distribution<float> n(0.0f, 1.0f);
    for (float& v : p) v += noise * n(rng);
    const float est = korvane::detail::estimate_noise(p.data(), w, h, pool);
    EXPECT_NEAR(est, noise, 0.1f * noise + 0.1f) << "noise " << noise;
  }
  std::vector<float> tiny(4, 1.0f);
  EXPECT_EQ(korvane::detail::estimate_noise(tiny.data(), 2, 2, pool), 0.0f);
}

TEST(DeblurRestores, BlurredPhotographBetterThanTheWarpWithoutHalos) {
  // Fur, whiskers and the cat's eye: texture and thin lines.
  const Image original = sample_crop("chelsea.png", 150, 60, 160, 160);
  const Image blurred = degrade(original, 1.5f, 0, 1);
  SharpenOptions plain;
  plain.exact = true;
  plain.threads = 2;
  const Score warp = score(original, sharpen_ok(blurred, plain));
  const Score given = score(original, sharpen_ok(blurred, deblurring(1.5f)));
  const Score automatic = score(original, sharpen_ok(blurred, deblurring()));
  EXPECT_GT(given.psnr, warp.psnr + 1.5) << "plain " << warp.psnr;
  EXPECT_GT(automatic.psnr, warp.psnr + 1.0) << "plain " << warp.psnr;
  EXPECT_LT(given.halo, 0.005);
  EXPECT_LT(automatic.halo, 0.005);
}

TEST(DeblurRestores, TooWideABlurRingsLittle) {
  // Deconvolving with a blur half as wide again as the true one rings
  // beside every edge; the clamp lets a sample beyond the warped image's
  // range only where a slight blur lowers that range's extreme (a line, a
  // point, texture), not on the plateaus beside edges. Without that, 11 %
  // of this crop's samples leave the original's local range.
  const Image original = sample_crop("chelsea.png", 150, 60, 160, 160);
  const Image blurred = degrade(original, 1.5f, 0, 1);
  const Score wide = score(original, sharpen_ok(blurred, deblurring(2.2f)));
  EXPECT_LT(wide.halo, 0.07);
}

TEST(DeblurRestores, WideBlurAtHalfResolution) {
  // A blur of 3.5 is undone on 2 x 2 means; odd sizes repeat the last row
  // and column. Better than the input, and the same at any thread count.
  const Image original = sample_crop("coffee.png", 61, 40, 161, 97);
  const Image blurred = degrade(original, 3.5f, 0, 1);
  SharpenOptions one = deblurring(3.5f), many = deblurring(3.5f);
  one.threads = 1;
  many.threads = 4;
  const Image a = sharpen_ok(blurred, one), b = sharpen_ok(blurred, many);
  ASSERT_EQ(a.sizeBytes(), b.sizeBytes());
  EXPECT_EQ(0, memcmp(a.data(), b.data(), a.sizeBytes()));
  const Score in = score(original, blurred), out = score(original, a);
  EXPECT_GT(out.psnr, in.psnr + 1.0) << "blurred " << in.psnr;
  EXPECT_LT(out.halo, in.halo);
}

TEST(DeblurRestores, ColourEdgesGetTheirOwnDetail) {
  // Red against blue: the two channels step in opposite directions, and
  // the luminance's detail alone would sharpen one and blur the other.
  // Each channel's own step makes the result better than the warp.
  const uint32_t w = 64, h = 64;
  Image original = make(w, h, 3, 8);
  const uint8_t a[3] = {200, 40, 30}, b[3] = {40, 60, 210};
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c)
        original.data()[(size_t(y) * w + x) * 3 + c] = ((x / 12 + y / 20) % 2 ? a : b)[c];
  const Image blurred = degrade(original, 1.5f, 0, 1);
  SharpenOptions plain;
  plain.exact = true;
  plain.threads = 2;
  const Score warp = score(original, sharpen_ok(blurred, plain));
  const Score out = score(original, sharpen_ok(blurred, deblurring(1.5f)));
  EXPECT_GT(out.psnr, warp.psnr + 0.5);
  EXPECT_LT(out.halo, warp.halo);
}

TEST(DeblurRestores, NoiseIsNotAmplified) {
  // A flat field with noise, and a photograph with noise: the deblurred
  // result may not be noisier than the input where the original was flat.
  Image field = make(96, 96, 3, 8);
  for (size_t i = 0; i < field.sizeBytes(); ++i) field.data()[i] = 120;
  const Image noisy = degrade(field, 0.5f, 3.0f, 5);
  const Image out = sharpen_ok(noisy, deblurring());
  auto deviation = [](const Image& im) {
    double s = 0, s2 = 0;
    const size_t n = im.sizeBytes();
    for (size_t i = 0; i < n; ++i) {
      s += im.data()[i];
      s2 += double(im.data()[i]) * im.data()[i];
    }
    return std::sqrt(s2 / double(n) - (s / double(n)) * (s / double(n)));
  };
  EXPECT_LE(deviation(out), deviation(noisy));

  const Image original = sample_crop("coffee.png", 60, 40, 160, 160);
  const Image blurredNoisy = degrade(original, 1.5f, 3.0f, 9);
  SharpenOptions plain;
  plain.exact = true;
  plain.threads = 2;
  const Score warp = score(original, sharpen_ok(blurredNoisy, plain));
  const Score deblurred = score(original, sharpen_ok(blurredNoisy, deblurring()));
  EXPECT_GT(deblurred.psnr, warp.psnr);
}

TEST(DeblurResult, IndependentOfThreadsAndDifferentFromThePlainWarp) {
  const Image blurred = degrade(sample_crop("rocket.jpg", 240, 20, 120, 90), 1.2f, 1.0f, 2);
  SharpenOptions one = deblurring(), many = deblurring();
  one.threads = 1;
  many.threads = 5;
  const Image a = sharpen_ok(blurred, one), b = sharpen_ok(blurred, many);
  ASSERT_EQ(a.sizeBytes(), b.sizeBytes());
  EXPECT_EQ(0, memcmp(a.data(), b.data(), a.sizeBytes()));
  SharpenOptions plain;
  plain.exact = true;
  const Image c = sharpen_ok(blurred, plain);
  EXPECT_NE(0, memcmp(a.data(), c.data(), a.sizeBytes()));
}

// The stages built for AVX2 without FMA give the plain builds' bytes: a
// blurred photograph as RGB, RGBA, grey 16-bit, tiny sizes, with a scale.
TEST(DeblurResult, VectorBuildsGiveThePlainBytes) {
  const Image rgb = degrade(sample_crop("chelsea.png", 150, 60, 75, 61), 1.5f, 0, 3);
  Image rgba = make(rgb.width(), rgb.height(), 4, 8), grey = make(rgb.width(), rgb.height(), 1, 16);
  for (size_t i = 0; i < rgb.pixelCount(); ++i) {
    for (int c = 0; c < 3; ++c) rgba.data()[i * 4 + c] = rgb.data()[i * 3 + c];
    rgba.data()[i * 4 + 3] = uint8_t(i * 7 % 256);
    grey.data16()[i] = uint16_t(rgb.data()[i * 3 + 1] * 257 + i % 200);
  }
  const Image tiny = degrade(sample_crop("rocket.jpg", 240, 20, 5, 3), 1.0f, 0, 4);
  const Image* const inputs[] = {&rgb, &rgba, &grey, &tiny};
  for (const Image* in : inputs) {
    for (float scale : {1.0f, 0.5f, 1.7f}) {
      SharpenOptions o = deblurring(1.5f);
      o.scale = scale;
      korvane::detail::use_exact_avx2(true);
      const Image vector = sharpen_ok(*in, o);
      korvane::detail::use_exact_avx2(false);
      const Image plain = sharpen_ok(*in, o);
      korvane::detail::use_exact_avx2(true);
      ASSERT_EQ(vector.sizeBytes(), plain.sizeBytes());
      EXPECT_EQ(0, memcmp(vector.data(), plain.data(), plain.sizeBytes()))
          << in->width() << " x " << in->height() << " x " << in->channels() << ", scale " << scale;
    }
  }
}

TEST(DeblurResult, FlatImagesStayFlatInEveryLayoutAndSize) {
  struct Case {
    uint32_t w, h;
    int channels, depth;
  };
  const Case cases[] = {{1, 1, 3, 8},   {1, 9, 3, 8},   {9, 1, 1, 8},    {2, 2, 4, 8},
                        {40, 30, 1, 8}, {40, 30, 2, 8}, {40, 30, 4, 16}, {33, 17, 3, 16}};
  for (const Case& k : cases) {
    for (float scale : {1.0f, 2.0f, 0.5f}) {
      Image in = make(k.w, k.h, k.channels, k.depth);
      for (size_t i = 0; i < in.pixelCount() * k.channels; ++i) {
        const int c = int(i % k.channels);
        const int v = 40 + 50 * c;
        if (k.depth == 16)
          in.data16()[i] = uint16_t(v * 257 + 3);
        else
          in.data()[i] = uint8_t(v);
      }
      SharpenOptions o = deblurring(1.5f);
      o.scale = scale;
      korvane::Result<Image> r = korvane::sharpen(in, o);
      const uint32_t ow = uint32_t(k.w * scale), oh = uint32_t(k.h * scale);
      if (ow == 0 || oh == 0) {
        EXPECT_FALSE(r.ok());
        continue;
      }
      ASSERT_TRUE(r.ok()) << k.w << "x" << k.h << " scale " << scale << ": "
                          << r.status().message();
      const Image& out = r.value();
      ASSERT_EQ(out.width(), ow);
      ASSERT_EQ(out.height(), oh);
      ASSERT_EQ(out.channels(), k.channels);
      ASSERT_EQ(out.bitDepth(), k.depth);
      for (size_t i = 0; i < out.pixelCount() * k.channels; ++i) {
        const int c = int(i % k.channels);
        const int v = 40 + 50 * c;
        if (k.depth == 16)
          ASSERT_EQ(out.data16()[i], v * 257 + 3) << k.w << "x" << k.h << " sample " << i;
        else
          ASSERT_EQ(out.data()[i], v) << k.w << "x" << k.h << " sample " << i;
      }
    }
  }
}

TEST(DeblurResult, TransparentPixelsLendNoColour) {
  // Left half opaque red, right half transparent green: after deblurring
  // no opaque pixel takes any of the green that only transparent pixels hold.
  Image in = make(32, 24, 4, 8);
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      uint8_t* p = in.data() + (size_t(y) * 32 + x) * 4;
      const bool opaque = x < 16;
      p[0] = opaque ? 200 : 0;
      p[1] = opaque ? 0 : 255;
      p[2] = 0;
      p[3] = opaque ? 255 : 0;
    }
  const Image out = sharpen_ok(in, deblurring(1.0f));
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 32; ++x) {
      const uint8_t* p = out.data() + (size_t(y) * 32 + x) * 4;
      if (p[3] == 255) {
        EXPECT_EQ(p[1], 0) << x << "," << y;
      }
      if (x < 12) {
        EXPECT_EQ(p[0], 200) << x << "," << y;
      }
    }
}

TEST(DeblurScale, EnlargingUsesPixelCentres) {
  // A horizontal ramp enlarged twice: result pixel X covers input
  // coordinate (X + 0.5) / 2 - 0.5, so the ramp keeps its place (the plain
  // warp's corner convention shifts it by a quarter of an input pixel).
  const uint32_t w = 40, h = 8;
  Image in = make(w, h, 1, 8);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) in.data()[y * w + x] = uint8_t(20 + 5 * x);
  SharpenOptions o = deblurring(0.1f);  // below the smallest blur undone: warp and resample
  o.lambda = 0;                         // and the map holds every pixel in place
  o.scale = 2.0f;
  const Image out = sharpen_ok(in, o);
  ASSERT_EQ(out.width(), 2 * w);
  double worst = 0;
  for (uint32_t X = 4; X < 2 * w - 4; ++X) {
    const double expect = 20 + 5 * ((X + 0.5) / 2 - 0.5);
    worst = std::max(worst, std::fabs(out.data()[4 * out.width() + X] - expect));
  }
  EXPECT_LE(worst, 0.5 + 1e-9);
}

// Catmull-Rom at (px, py) of a plane, edges replicated, limited to the
// range of the four nearest samples.
double cubic_at(const std::vector<float>& p, int w, int h, double px, double py) {
  px = std::min(std::max(px, 0.0), double(w - 1));
  py = std::min(std::max(py, 0.0), double(h - 1));
  const int ix = int(px), iy = int(py);
  auto weights = [](double t, double* k) {
    k[0] = ((-t + 2) * t - 1) * t / 2;
    k[1] = ((3 * t - 5) * t * t + 2) / 2;
    k[2] = ((-3 * t + 4) * t + 1) * t / 2;
    k[3] = (t - 1) * t * t / 2;
  };
  double kx[4], ky[4];
  weights(px - ix, kx);
  weights(py - iy, ky);
  auto at = [&](int x, int y) {
    return double(p[size_t(std::min(std::max(y, 0), h - 1)) * w + std::min(std::max(x, 0), w - 1)]);
  };
  double sum = 0;
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) sum += ky[j] * kx[i] * at(ix - 1 + i, iy - 1 + j);
  const double a = at(ix, iy), b = at(ix + 1, iy), c = at(ix, iy + 1), d = at(ix + 1, iy + 1);
  return std::min(std::max(sum, std::min(std::min(a, b), std::min(c, d))),
                  std::max(std::max(a, b), std::max(c, d)));
}

TEST(DeblurScale, SharpeningAndResizingAreOneResample) {
  // With nothing to deconvolve, result pixel (X, Y) is the input sampled
  // once at the map's point for input position ((X + 0.5) / s - 0.5, ...),
  // the map interpolated bilinearly there (and the input low-passed first
  // when reducing). Warping at the input's size and then resizing, as a
  // thumbnail made in two steps would be, comes out measurably softer.
  const Image in = sample_crop("camera.png", 200, 80, 64, 48);
  const int w = 64, h = 48;
  for (float scale : {2.0f, 0.5f}) {
    SharpenOptions o = deblurring(0.1f);
    o.scale = scale;
    korvane::Result<korvane::SharpeningMap> map = korvane::sharpening_map(in, o);
    ASSERT_TRUE(map.ok());
    const korvane::SharpeningMap& m = map.value();
    const Image out = sharpen_ok(in, o);
    const int ow = int(out.width()), oh = int(out.height());
    ASSERT_EQ(ow, int(w * scale));
    ThreadPool pool(2);
    std::vector<std::vector<float>> planes, warped;
    for (int c = 0; c < 3; ++c) {
      std::vector<float> p = plane(in, c);
      std::vector<float> q(p.size());
      for (int i = 0; i < w * h; ++i)
        q[size_t(i)] = float(cubic_at(p, w, h, m.x[size_t(i)], m.y[size_t(i)]));
      if (scale < 1) {
        const float low = 0.5f * std::sqrt(1 / (scale * scale) - 1);
        korvane::detail::gaussian_blur(p.data(), p.data(), w, h, low, pool);
        korvane::detail::gaussian_blur(q.data(), q.data(), w, h, low, pool);
      }
      planes.push_back(p);
      warped.push_back(q);
    }
    double once = 0, twice = 0;
    int worst = 0;
    for (int Y = 0; Y < oh; ++Y)
      for (int X = 0; X < ow; ++X) {
        const double px = std::min(std::max((X + 0.5) / scale - 0.5, 0.0), double(w - 1));
        const double py = std::min(std::max((Y + 0.5) / scale - 0.5, 0.0), double(h - 1));
        const int ix = std::min(int(px), w - 2), iy = std::min(int(py), h - 2);
        const double fx = px - ix, fy = py - iy;
        auto lerp = [&](const std::vector<float>& v) {
          const size_t i = size_t(iy) * w + ix;
          const double top = v[i] + fx * (v[i + 1] - v[i]);
          const double bottom = v[i + w] + fx * (v[i + w + 1] - v[i + w]);
          return top + fy * (bottom - top);
        };
        const double qx = lerp(m.x), qy = lerp(m.y);
        for (int c = 0; c < 3; ++c) {
          const int got = out.data()[(size_t(Y) * ow + X) * 3 + c];
          const double ref = cubic_at(planes[size_t(c)], w, h, qx, qy);
          const double two = cubic_at(warped[size_t(c)], w, h, px, py);
          worst = std::max(worst,
                           std::abs(got - int(std::lround(std::min(255.0, std::max(0.0, ref))))));
          once += std::fabs(got - ref);
          twice += std::fabs(got - two);
        }
      }
    const double samples = 3.0 * ow * oh;
    EXPECT_LE(worst, 1) << "scale " << scale;
    EXPECT_LT(once / samples, 0.3) << "scale " << scale;
    EXPECT_GT(twice / samples, 2 * (once / samples) + 0.2) << "scale " << scale;
  }
}

TEST(DeblurScale, ReducingFiltersFirst) {
  // A zone plate reduced to half: where its frequency is beyond the
  // result's Nyquist limit the plain warp shows full-contrast moire; the
  // deblurring path filters first and leaves little of it.
  const uint32_t n = 256;
  Image in = make(n, n, 1, 8);
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      const double r2 = double(x) * x + double(y) * y;
      in.data()[y * n + x] = uint8_t(std::lround(127.5 + 127.0 * std::cos(M_PI * r2 / (2.0 * n))));
    }
  auto aliasing = [&](const Image& out) {
    // Local frequency r / (2n) cycles per input pixel: beyond 0.35 there.
    double s = 0;
    size_t k = 0;
    for (uint32_t y = 0; y < out.height(); ++y)
      for (uint32_t x = 0; x < out.width(); ++x) {
        const double r = 2.0 * std::hypot(double(x), double(y));
        if (r / (2.0 * n) < 0.35 || r > n - 8) continue;
        const double d = out.data()[y * out.width() + x] - 127.5;
        s += d * d;
        ++k;
      }
    return std::sqrt(s / double(k));
  };
  SharpenOptions plain;
  plain.exact = true;
  plain.scale = 0.5f;
  SharpenOptions o = deblurring(0.1f);
  o.scale = 0.5f;
  const double before = aliasing(sharpen_ok(in, plain)), after = aliasing(sharpen_ok(in, o));
  EXPECT_GT(before, 50.0);
  EXPECT_LT(after, 0.3 * before);
}

TEST(DeblurSettings, SigmaAndScaleRefused) {
  Image in = make(8, 8, 3, 8);
  for (float sigma : {0.0f, -1.0f, NAN, INFINITY}) {
    SharpenOptions o = deblurring();
    o.deblur = DeblurMode::kSigma;
    o.deblurSigma = sigma;
    korvane::Result<Image> r = korvane::sharpen(in, o);
    EXPECT_FALSE(r.ok());
    EXPECT_EQ(r.status().code(), korvane::ErrorCode::kInvalidArgument);
  }
  SharpenOptions o = deblurring(1.0f);
  o.scale = 4.0f;
  o.maxPixels = 8 * 8 * 4;  // the input fits, the enlarged result does not
  korvane::Result<Image> r = korvane::sharpen(in, o);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.status().code(), korvane::ErrorCode::kTooLarge);
}

}  // namespace

namespace {

std::vector<float> luminance(const Image& im) {
  std::vector<float> lum(im.pixelCount());
  for (size_t i = 0; i < lum.size(); ++i) {
    const uint8_t* p = im.data() + im.channels() * i;
    lum[i] = im.channels() >= 3 ? 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2] : p[0];
  }
  return lum;
}

}  // namespace

// A photograph's sharpest part tells its blur: one sharp tile in a picture
// blurred everywhere else (a subject in front of a soft background) reads
// as sharp, the picture blurred everywhere as blurred.
TEST(DeblurEstimates, SharpSubjectOnASoftBackground) {
  ThreadPool pool(3);
  const Image scene = sample_crop("coffee.png", 0, 0, 600, 400);
  const Image soft = degrade(scene, 2.0f, 0, 1);
  Image mixed = soft;
  for (uint32_t y = 150; y < 330; ++y)  // covers several tiles
    std::memcpy(mixed.data() + (size_t(y) * 600 + 150) * 3,
                scene.data() + (size_t(y) * 600 + 150) * 3, 180 * 3);
  const std::vector<float> a = luminance(soft), b = luminance(mixed);
  const float everywhere = korvane::detail::estimate_blur(a.data(), 600, 400, pool);
  EXPECT_GE(everywhere, 1.5f);
  EXPECT_LE(everywhere, 2.3f);
  EXPECT_LT(korvane::detail::estimate_blur(b.data(), 600, 400, pool),
            1.2f);  // coffee.png reads 1.05
}

// JPEG's 8 x 8 blocks show as larger steps across the grid's lines; a
// photograph's steps are the same everywhere.
TEST(DeblurEstimates, BlockingOfJpegs) {
  const Image photo = sample_crop("chelsea.png", 100, 40, 160, 120);
  const std::vector<float> lum = luminance(degrade(photo, 1.5f, 0, 1));
  EXPECT_NEAR(korvane::detail::estimate_blocking(lum.data(), 160, 120), 1.0f, 0.1f);
  std::vector<float> blocky = lum;  // each 8 x 8 block's mean: the worst JPEG
  for (uint32_t by = 0; by < 120; by += 8)
    for (uint32_t bx = 0; bx < 160; bx += 8) {
      float sum = 0;
      for (uint32_t y = by; y < by + 8; ++y)
        for (uint32_t x = bx; x < bx + 8; ++x) sum += lum[size_t(y) * 160 + x];
      for (uint32_t y = by; y < by + 8; ++y)
        for (uint32_t x = bx; x < bx + 8; ++x) blocky[size_t(y) * 160 + x] = sum / 64;
    }
  EXPECT_GT(korvane::detail::estimate_blocking(blocky.data(), 160, 120), 2.0f);
  std::vector<float> tiny(16 * 16, 3.0f);
  EXPECT_EQ(korvane::detail::estimate_blocking(tiny.data(), 16, 16), 1.0f);
}

// A plane of w x h enlarged twice over, each pixel interpolated a quarter
// of a source pixel either side of a sample, edges repeated.
std::vector<float> doubled(const std::vector<float>& small, int w, int h) {
  auto at = [&](const std::vector<float>& p, int pw, int x, int y) {
    return p[size_t(y) * size_t(pw) + size_t(std::min(std::max(x, 0), pw - 1))];
  };
  std::vector<float> rows(size_t(2 * w) * size_t(h)), big(size_t(2 * w) * size_t(2 * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < 2 * w; ++x) {
      const int k = x / 2, side = x % 2 ? 1 : -1;
      rows[size_t(y) * size_t(2 * w) + size_t(x)] =
          0.75f * at(small, w, k, y) + 0.25f * at(small, w, k + side, y);
    }
  for (int y = 0; y < 2 * h; ++y) {
    const int k = y / 2, k2 = std::min(std::max(k + (y % 2 ? 1 : -1), 0), h - 1);
    for (int x = 0; x < 2 * w; ++x)
      big[size_t(y) * size_t(2 * w) + size_t(x)] =
          0.75f * at(rows, 2 * w, x, k) + 0.25f * at(rows, 2 * w, x, k2);
  }
  return big;
}

// The plane with a step of `levels` between neighbouring 8 x 8 blocks.
std::vector<float> with_blocks(std::vector<float> p, uint32_t w, float levels) {
  for (size_t i = 0; i < p.size(); ++i) p[i] += ((i % w) / 8 + (i / w) / 8) % 2 ? levels : 0.0f;
  return p;
}

// A photograph enlarged twice over steps differently from even and from
// odd pixels; a blurred one steps alike. Neither that pattern nor JPEG's
// blocks read as the other, and both are found in large images too, whose
// rows are sampled.
TEST(DeblurEstimates, UpscalingOfEnlargements) {
  const std::vector<float> small = luminance(sample_crop("coffee.png", 200, 100, 80, 60));
  const std::vector<float> blurred =
      luminance(degrade(sample_crop("coffee.png", 200, 100, 160, 120), 1.0f, 0, 1));
  EXPECT_LT(korvane::detail::estimate_upscaling(blurred.data(), 160, 120), 1.04f);
  const std::vector<float> big = doubled(small, 80, 60);
  EXPECT_GT(korvane::detail::estimate_upscaling(big.data(), 160, 120), 1.08f);
  EXPECT_LT(korvane::detail::estimate_blocking(big.data(), 160, 120), 1.05f);
  const std::vector<float> blocky = with_blocks(blurred, 160, 6.0f);
  EXPECT_GT(korvane::detail::estimate_blocking(blocky.data(), 160, 120), 1.5f);
  EXPECT_LT(korvane::detail::estimate_upscaling(blocky.data(), 160, 120), 1.04f);
  // 1200 x 1040 (every other group of 8 rows measured), from the whole
  // photograph with its rows mirrored past the bottom.
  const std::vector<float> photo = luminance(sample_crop("coffee.png", 0, 0, 600, 400));
  std::vector<float> tall(600 * 520);
  for (size_t y = 0; y < 520; ++y)
    std::copy_n(photo.data() + (y < 400 ? y : 799 - y) * 600, 600, tall.data() + y * 600);
  const std::vector<float> large = doubled(tall, 600, 520);
  EXPECT_GT(korvane::detail::estimate_upscaling(large.data(), 1200, 1040), 1.08f);
  EXPECT_LT(korvane::detail::estimate_blocking(large.data(), 1200, 1040), 1.05f);
  const std::vector<float> largeBlocky = with_blocks(large, 1200, 20.0f);
  EXPECT_GT(korvane::detail::estimate_blocking(largeBlocky.data(), 1200, 1040), 1.5f);
  std::vector<float> tiny(7 * 7, 3.0f);
  EXPECT_EQ(korvane::detail::estimate_upscaling(tiny.data(), 7, 7), 1.0f);
}

// The cubic warp's eight-pixel build gives the plain build's bytes through
// an awkward map (points far outside, on the last column and row, NaN and
// infinities, fractions on every side of the taps) on grey and RGB images
// whose widths leave pixels to the plain loop, with the map's displacement
// kept whole and in part (through the default on an enlargement).
TEST(DeblurResult, VectorWarpGivesThePlainBytesOnAwkwardMaps) {
  const Image rgb = sample_crop("chelsea.png", 100, 40, 53, 29);
  Image grey = make(rgb.width(), rgb.height(), 1, 8);
  for (size_t i = 0; i < grey.pixelCount(); ++i) grey.data()[i] = rgb.data()[3 * i + 1];
  const float kInf = std::numeric_limits<float>::infinity();
  const float awkward[] = {-7.0f, -0.0f, 0.49f, 51.999f, 52.0f,
                           60.5f, 1e9f,  -kInf, kInf,    std::numeric_limits<float>::quiet_NaN()};
  for (const Image* in : std::vector<const Image*>{&rgb, &grey}) {
    korvane::SharpeningMap map;
    map.width = in->width();
    map.height = in->height();
    for (uint32_t y = 0; y < map.height; ++y)
      for (uint32_t x = 0; x < map.width; ++x) {
        const size_t k = size_t(y) * map.width + x;
        const bool odd = (x * 7 + y * 3) % 11 == 0;
        map.x.push_back(odd ? awkward[k % 10] : float(x) + 0.37f * float(int(k % 9) - 4));
        map.y.push_back(odd ? awkward[(k / 3) % 10] : float(y) - 0.29f * float(int(k % 7) - 3));
      }
    korvane::detail::use_exact_avx2(true);
    auto vector = korvane::warp(*in, map, 1.0f, 3);
    korvane::detail::use_exact_avx2(false);
    auto plain = korvane::warp(*in, map, 1.0f, 3);
    korvane::detail::use_exact_avx2(true);
    ASSERT_TRUE(vector.ok() && plain.ok());
    EXPECT_EQ(0, memcmp(vector->data(), plain->data(), plain->sizeBytes())) << in->channels();
  }
  // An enlargement keeps part of the map's displacement.
  const Image small = sample_crop("coffee.png", 200, 100, 60, 40);
  Image big = make(120, 80, 3, 8);
  for (uint32_t y = 0; y < 80; ++y)
    for (uint32_t x = 0; x < 120; ++x)
      for (int c = 0; c < 3; ++c)
        big.data()[(size_t(y) * 120 + x) * 3 + c] =
            small.data()[(size_t(y / 2) * 60 + x / 2) * 3 + c];
  korvane::detail::use_exact_avx2(true);
  const Image a = sharpen_ok(big, SharpenOptions());
  korvane::detail::use_exact_avx2(false);
  const Image b = sharpen_ok(big, SharpenOptions());
  korvane::detail::use_exact_avx2(true);
  EXPECT_EQ(0, memcmp(a.data(), b.data(), a.sizeBytes()));
}

// The default (SharpenOptions{}) restores: on a sharp photograph it
// changes the resampled image, steepens its edges and leaves the
// luminance within three levels of the input's 5 x 5 range almost
// everywhere (the channels clamped one by one could each stay in range
// and still leave it together); in every layout it gives the same bytes at
// any thread count.
TEST(DeblurDefault, SharpensWithoutHalosAtAnyThreads) {
  const Image photo = sample_crop("chelsea.png", 120, 30, 200, 150);
  SharpenOptions off;
  off.deblur = DeblurMode::kOff;
  const Image a = sharpen_ok(photo, SharpenOptions()), b = sharpen_ok(photo, off);
  ASSERT_EQ(a.sizeBytes(), photo.sizeBytes());
  EXPECT_NE(0, memcmp(a.data(), b.data(), a.sizeBytes()));
  const std::vector<float> in = luminance(photo), out = luminance(a), plain = luminance(b);
  const int w = 200, h = 150;
  size_t halo = 0, n = 0;
  double gradOut = 0, gradPlain = 0;
  for (int y = 3; y < h - 3; ++y)
    for (int x = 3; x < w - 3; ++x) {
      float lo = 1e9f, hi = -1e9f;
      for (int dy = -2; dy <= 2; ++dy)
        for (int dx = -2; dx <= 2; ++dx) {
          lo = std::min(lo, in[size_t(y + dy) * w + x + dx]);
          hi = std::max(hi, in[size_t(y + dy) * w + x + dx]);
        }
      const size_t i = size_t(y) * w + x;
      halo += out[i] > hi + 3 || out[i] < lo - 3;
      ++n;
      gradOut += std::fabs(out[i + 1] - out[i]) + std::fabs(out[i + w] - out[i]);
      gradPlain += std::fabs(plain[i + 1] - plain[i]) + std::fabs(plain[i + w] - plain[i]);
    }
  EXPECT_LT(double(halo) / double(n), 0.01);
  EXPECT_GT(gradOut, 1.05 * gradPlain);

  Image grey = make(200, 150, 1, 8), rgba = make(200, 150, 4, 8), deep = make(200, 150, 3, 16);
  for (size_t i = 0; i < photo.pixelCount(); ++i) {
    grey.data()[i] = uint8_t(std::lround(in[i]));
    for (int c = 0; c < 3; ++c) {
      rgba.data()[4 * i + c] = photo.data()[3 * i + c];
      deep.data16()[3 * i + c] = uint16_t(photo.data()[3 * i + c] * 257 + (i % 200));
    }
    rgba.data()[4 * i + 3] = uint8_t(i % 200 < 20 ? 0 : 255 - (i % 37));
  }
  for (const Image* im : std::vector<const Image*>{&photo, &grey, &rgba, &deep}) {
    SharpenOptions one, many;
    one.threads = 1;
    many.threads = 7;
    const Image x = sharpen_ok(*im, one), y = sharpen_ok(*im, many);
    ASSERT_EQ(x.sizeBytes(), y.sizeBytes());
    EXPECT_EQ(0, memcmp(x.data(), y.data(), x.sizeBytes())) << im->channels() << " channels";
  }
}
