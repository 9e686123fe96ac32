// The engine's warp of korvane::Image against the library's backward warp:
// 8-bit RGB byte for byte (real photographs with their sharpening map, and
// maps full of awkward positions, at several scales and thread counts), grey
// as three equal planes, 16-bit through the same cells, and alpha resampled
// premultiplied.
#include <korvane/engine/Sharpen.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/io/Image.h>
#include <korvane/manager/WarpManager.h>
#include <korvane/warp/warp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>

#include "engine/ThreadPool.h"
#include "engine/warp.h"

namespace {

using korvane::Image;
using korvane::SharpeningMap;

// A failed creation is reported with EXPECT because gtest's ASSERT macros can only be used in
// functions that return void.
Image MakeImage(uint32_t w, uint32_t h, int channels, int depth) {
  auto made = Image::Create(w, h, channels, depth);
  EXPECT_TRUE(made.ok()) << made.status().message();
  return std::move(made).value();
}

// The RGB8Image of the first three channels of an 8-bit image (grey: one
// plane copied to all three).
std::unique_ptr<RGB8Image> ToPlanes(const Image& image) {
  std::unique_ptr<RGB8Image> out(new RGB8Image(image.width(), image.height(), true));
  const int c = image.channels();
  for (size_t i = 0; i < image.pixelCount(); ++i) {
    // Samples are interleaved, so pixel i starts at i * c.
    const uint8_t* p = image.data() + i * c;
    out->red[i] = p[0];
    // The test is c >= 3 because p[1] of a two-channel pixel is its alpha. Grey therefore goes to
    // all three planes, with or without alpha.
    out->green[i] = c >= 3 ? p[1] : p[0];
    out->blue[i] = c >= 3 ? p[2] : p[0];
  }
  return out;
}

// The result has three channels even when the planes came from a grey image, so a caller comparing
// with grey reads every third byte.
Image FromPlanes(const RGB8Image& planes) {
  Image image = MakeImage(planes.width, planes.height, 3, 8);
  for (size_t i = 0; i < image.pixelCount(); ++i) {
    image.data()[3 * i] = planes.red[i];
    image.data()[3 * i + 1] = planes.green[i];
    image.data()[3 * i + 2] = planes.blue[i];
  }
  return image;
}

// The real part of a map pixel is the x position and the imaginary part the y position, both
// converted to the float that the engine's map stores.
SharpeningMap ToSharpeningMap(const MapImage& map) {
  SharpeningMap m;
  m.width = map.width;
  m.height = map.height;
  const size_t n = size_t(map.width) * map.height;
  m.x.resize(n);
  m.y.resize(n);
  for (size_t i = 0; i < n; ++i) {
    m.x[i] = float(map.pixels[i].real());
    m.y[i] = float(map.pixels[i].imag());
  }
  return m;
}

MapImage ToMapImage(const SharpeningMap& m) {
  // Copies are made because data() of a const vector gives only const pointers. They end with this
  // function.
  std::vector<float> x = m.x, y = m.y;
  return MapImage(m.width, m.height, x.data(), y.data());
}

// Positions mostly near the identity with fractions of every kind, some far
// outside, and NaN, infinities and huge values here and there.
SharpeningMap AwkwardMap(uint32_t w, uint32_t h, unsigned seed) {
  // The finite values sit around the borders: -1 and -0.999 on either side of a whole pixel left
  // of the image, w and just under w at the right. The same list serves y, so in an image that is
  // not square w is no special row there.
  const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                            std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            1e30f,
                            -1e30f,
                            -1.0f,
                            -0.999f,
                            float(w),
                            float(w) - 0.001f,
                            -0.0f};
  // A fixed seed makes a failure repeatable with the same standard library. Both warps under
  // comparison get the same map, so its exact values need not agree between libraries.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> jitter(-1.5f, 1.5f);
  // Both bounds are included, so one draw in twenty is a zero. x and y draw separately, which
  // gives about one pixel in ten at least one special coordinate (1 - 0.95 * 0.95).
  std::uniform_int_distribution<int> pick(0, 19);
  std::uniform_int_distribution<size_t> special(0, sizeof(specials) / sizeof(specials[0]) - 1);
  SharpeningMap m;
  m.width = w;
  m.height = h;
  m.x.resize(size_t(w) * h);
  m.y.resize(size_t(w) * h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      const size_t i = size_t(w) * y + x;
      m.x[i] = pick(rng) == 0 ? specials[special(rng)] : x + jitter(rng);
      m.y[i] = pick(rng) == 0 ? specials[special(rng)] : y + jitter(rng);
    }
  return m;
}

Image Noise(uint32_t w, uint32_t h, int channels, int depth, unsigned seed) {
  Image image = MakeImage(w, h, channels, depth);
  std::mt19937 rng(seed);
  // n counts samples, not pixels, so an alpha channel is filled with noise too. Tests that need a
  // certain alpha overwrite it afterwards.
  const size_t n = image.pixelCount() * channels;
  for (size_t i = 0; i < n; ++i) {
    if (depth == 8)
      image.data()[i] = uint8_t(rng());
    else
      image.data16()[i] = uint16_t(rng());
  }
  return image;
}

::testing::AssertionResult SameBytes(const Image& a, const Image& b) {
  // The layouts are compared first, so that the loop below can use the size of a for both images
  // and a byte index means the same sample in each.
  if (a.width() != b.width() || a.height() != b.height() || a.channels() != b.channels() ||
      a.bitDepth() != b.bitDepth())
    return ::testing::AssertionFailure()
           << "layout " << a.width() << "x" << a.height() << "x" << a.channels() << " vs "
           << b.width() << "x" << b.height() << "x" << b.channels();
  for (size_t i = 0; i < a.sizeBytes(); ++i)
    if (a.data()[i] != b.data()[i])
      return ::testing::AssertionFailure()
             << "byte " << i << ": " << int(a.data()[i]) << " vs " << int(b.data()[i]);
  return ::testing::AssertionSuccess();
}

// A refused warp is recorded as a failure and gives an empty image, so the calling test carries
// on. Each call has a pool of its own, which lets one test compare thread counts.
Image Warp(const Image& src, const SharpeningMap& map, float scale, unsigned threads = 1) {
  korvane::detail::ThreadPool pool(threads);
  auto r = korvane::detail::warp_image(src, map, scale, pool);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : Image();
}

Image Reference(const Image& src, const SharpeningMap& map, float scale) {
  auto planes = ToPlanes(src);
  MapImage m = ToMapImage(map);
  // The library returns a raw pointer that the caller owns. The planes and the map are locals that
  // stay alive until the call is done.
  std::unique_ptr<RGB8Image> out(canonical_warp_b(planes.get(), m, scale, false));
  EXPECT_NE(out, nullptr);
  return out ? FromPlanes(*out) : Image();
}

// The identity, two reductions and three enlargements. 0.37 and 3.3 have no exact float and rarely
// give whole output sizes: 13 * 0.37 is 4.81.
const float kScales[] = {1.0f, 0.5f, 0.37f, 1.5f, 2.0f, 3.3f};

TEST(WarpImage, MatchesBackwardWarpOnAwkwardMaps) {
  // Single pixels, rows and columns have no neighbour in one or both directions, which is where
  // interpolation has its edge cases.
  struct Case {
    uint32_t w, h;
  } cases[] = {{1, 1}, {1, 7}, {7, 1}, {2, 2}, {13, 9}, {64, 33}, {300, 200}};
  for (const Case& c : cases)
    for (float scale : kScales) {
      // Sizes are truncated: 1 x 7 at 0.5 would be 0 pixels wide. The engine refuses such a scale,
      // as the bad-argument test below checks, so there is nothing to compare.
      if (uint32_t(c.w * scale) == 0 || uint32_t(c.h * scale) == 0) continue;
      // The seeds depend on the size alone, so every scale of a case warps the same image with the
      // same map.
      const Image src = Noise(c.w, c.h, 3, 8, c.w * 31 + c.h);
      const SharpeningMap map = AwkwardMap(c.w, c.h, c.w + 7 * c.h);
      EXPECT_TRUE(SameBytes(Warp(src, map, scale, 4), Reference(src, map, scale)))
          << c.w << "x" << c.h << " at scale " << scale;
    }
}

// A real photograph with the map the library computes for it: what sharpen
// produces, checked against WarpManager::GetWarpedImage itself.
TEST(WarpImage, MatchesWarpManagerOnPhotograph) {
  RGB8Image whole(KORVANE_SAMPLES "/coffee.png");
  ASSERT_TRUE(whole.IsValid());
  const uint32_t w = 150, h = 110, x0 = 180, y0 = 90;  // the cup's rim and the spoon
  // The crop is read without further checks, so the photograph must be at least 330 x 200.
  ASSERT_GE(whole.width, x0 + w);
  ASSERT_GE(whole.height, y0 + h);
  RGB8Image crop(w, h, false);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // s is the crop's pixel in the whole photograph and d its place in the crop; pixel (0, 0)
      // comes from column 180 of row 90.
      const size_t s = size_t(whole.width) * (y + y0) + x + x0, d = size_t(w) * y + x;
      crop.red[d] = whole.red[s];
      crop.green[d] = whole.green[s];
      crop.blue[d] = whole.blue[s];
    }
  for (float scale : {1.0f, 2.0f, 0.6f}) {
    WarpManager manager;
    manager.SetScale(scale);
    ASSERT_TRUE(manager.SetInputImage(&crop));
    std::unique_ptr<RGB8Image> expected(manager.GetWarpedImage());
    ASSERT_NE(expected, nullptr);
    ASSERT_NE(manager.SharpMap(), nullptr);
    // The map is copied after the manager has warped and before its input is unset, so the engine
    // works from the very positions behind the expected image.
    const SharpeningMap map = ToSharpeningMap(*manager.SharpMap());
    const Image src = FromPlanes(crop);
    // One expected image serves both thread counts, so dividing the work must not change a single
    // byte.
    for (unsigned threads : {1u, 4u})
      EXPECT_TRUE(SameBytes(Warp(src, map, scale, threads), FromPlanes(*expected)))
          << "scale " << scale << ", " << threads << " threads";
    manager.UnsetInputImage();
  }
}

TEST(WarpImage, GreyIsOnePlaneOfTheColourResult) {
  const Image grey = Noise(19, 11, 1, 8, 5);
  const SharpeningMap map = AwkwardMap(19, 11, 9);
  for (float scale : kScales) {
    const Image out = Warp(grey, map, scale, 2);
    const Image colour = Reference(grey, map, scale);
    ASSERT_EQ(out.channels(), 1);
    ASSERT_EQ(out.width(), colour.width());
    // The reference had the grey plane copied to red, green and blue, so its red byte at 3 * i
    // stands for all three.
    for (size_t i = 0; i < out.pixelCount(); ++i)
      ASSERT_EQ(out.data()[i], colour.data()[3 * i]) << "pixel " << i << " at scale " << scale;
  }
}

// 16-bit samples that are 257 times 8-bit ones give 257 times the 8-bit
// result within one 8-bit level (the 8-bit warp truncates, the 16-bit rounds).
TEST(WarpImage, SixteenBitFollowsTheEightBitResult) {
  for (int channels : {1, 3}) {
    const Image eight = Noise(23, 17, channels, 8, 3);
    Image sixteen = MakeImage(23, 17, channels, 16);
    // 257 maps the 8-bit range exactly onto the 16-bit one: 255 * 257 is 65535. In an 8-bit image
    // the byte count is also the sample count.
    for (size_t i = 0; i < eight.sizeBytes(); ++i) sixteen.data16()[i] = eight.data()[i] * 257;
    const SharpeningMap map = AwkwardMap(23, 17, 4);
    for (float scale : kScales) {
      const Image a = Warp(eight, map, scale);
      const Image b = Warp(sixteen, map, scale, 3);
      ASSERT_EQ(b.bitDepth(), 16);
      ASSERT_EQ(a.sizeBytes() * 2, b.sizeBytes());
      for (size_t i = 0; i < a.sizeBytes(); ++i) {
        // Dividing by 257 returns to 8-bit levels. A blend of 100.9 truncates to 100 in 8 bits; in
        // 16 bits it rounds to 25931, which is 100.899 here, and the difference of 0.9 is within
        // the limit.
        const double level = b.data16()[i] / 257.0;
        ASSERT_LE(std::fabs(level - a.data()[i]), 1.0)
            << "sample " << i << " at scale " << scale << ", " << channels << " channels";
      }
    }
  }
}

TEST(WarpImage, SixteenBitKeepsFullPrecision) {
  // Two columns 1000 and 1003 apart, sampled halfway: 1001.5 rounds to 1002,
  // which no 8-bit path can give.
  Image src = MakeImage(2, 1, 1, 16);
  src.data16()[0] = 1000;
  src.data16()[1] = 1003;
  // Output pixel 0 reads halfway between the columns. Pixel 1 reads exactly the last column, so
  // its 1003 must come back unchanged, with nothing blended in from past the edge.
  SharpeningMap map{2, 1, {0.5f, 1.0f}, {0.0f, 0.0f}};
  const Image out = Warp(src, map, 1.0f);
  EXPECT_EQ(out.data16()[0], 1002);
  EXPECT_EQ(out.data16()[1], 1003);
}

// Colour under fully transparent pixels must not reach visible ones: at any
// scale every pixel with some alpha has exactly the colour of the visible
// source pixels, here all pure green.
TEST(WarpImage, TransparentPixelsLendNoColour) {
  for (int channels : {2, 4})
    for (int depth : {8, 16}) {
      const uint32_t w = 8, h = 6;
      Image src = MakeImage(w, h, channels, depth);
      const double top = depth == 8 ? 255 : 65535;
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          const bool visible = x < 4;
          // Hidden pixels are full red and blue without green, the opposite of the visible ones,
          // so a leak would show in every colour channel. The fourth entry is not read, since
          // alpha is chosen first below.
          const double colour[4] = {visible ? 0 : top, visible ? top : 0, visible ? 0 : top, 0};
          // Column 3, next to the hidden half, is partly transparent (85 of 255), so blends also
          // mix two different non-zero alphas.
          const double alpha = visible ? (x == 3 ? top / 3 : top) : 0;
          for (int c = 0; c < channels; ++c) {
            const double v =
                c == channels - 1 ? alpha : (channels == 2 ? (visible ? top : 0) : colour[c]);
            const size_t i = (size_t(w) * y + x) * channels + c;
            if (depth == 8)
              src.data()[i] = uint8_t(v);
            else
              src.data16()[i] = uint16_t(v);
          }
        }
      SharpeningMap map = AwkwardMap(w, h, 11);
      // The negated comparison also catches NaN, for which a plain >= 100 would be false. Both
      // coordinates are then replaced by 2, a visible column.
      for (size_t i = 0; i < map.x.size(); ++i)  // positions inside only
        if (!(std::fabs(map.x[i]) < 100) || !(std::fabs(map.y[i]) < 100)) map.x[i] = map.y[i] = 2;
      for (float scale : kScales) {
        const Image out = Warp(src, map, scale, 2);
        for (size_t p = 0; p < out.pixelCount(); ++p) {
          const auto at = [&](int c) {
            const size_t i = p * channels + c;
            return depth == 8 ? double(out.data()[i]) : double(out.data16()[i]);
          };
          // With zero alpha the colour cannot be seen, so nothing is demanded of it.
          if (at(channels - 1) == 0) continue;
          // Within one level: opaque cells take the plain warp, which
          // truncates weights that sum to a hair under one.
          const double expected[3] = {channels == 2 ? top : 0, top, 0};
          for (int c = 0; c < channels - 1; ++c)
            ASSERT_LE(std::fabs(at(c) - expected[c]), 1.0)
                << "pixel " << p << " channel " << c << " at scale " << scale << ", depth "
                << depth;
        }
      }
    }
}

TEST(WarpImage, OpaqueAlphaImageMatchesTheColourWarp) {
  Image rgba = Noise(21, 14, 4, 8, 8);
  Image rgb = MakeImage(21, 14, 3, 8);
  for (size_t i = 0; i < rgba.pixelCount(); ++i) {
    // The noise in alpha is replaced by full opacity, and the same three colour bytes go to the
    // image without alpha, so both warps start from equal colours.
    rgba.data()[4 * i + 3] = 255;
    std::memcpy(rgb.data() + 3 * i, rgba.data() + 4 * i, 3);
  }
  const SharpeningMap map = AwkwardMap(21, 14, 2);
  for (float scale : kScales) {
    const Image a = Warp(rgba, map, scale, 2);
    const Image b = Reference(rgb, map, scale);
    for (size_t i = 0; i < b.pixelCount(); ++i) {
      ASSERT_EQ(0, std::memcmp(a.data() + 4 * i, b.data() + 3 * i, 3)) << "pixel " << i;
      // Outside the source is transparent black; inside stays opaque.
      const bool black =
          b.data()[3 * i] == 0 && b.data()[3 * i + 1] == 0 && b.data()[3 * i + 2] == 0;
      if (!black) {
        ASSERT_EQ(a.data()[4 * i + 3], 255) << "pixel " << i;
      }
    }
  }
}

TEST(WarpImage, KeepsMetadataAndRefusesBadArguments) {
  Image src = Noise(5, 4, 3, 8, 1);
  src.metadata.icc = {1, 2, 3};
  src.metadata.orientation = 6;
  SharpeningMap map = AwkwardMap(5, 4, 1);
  const Image out = Warp(src, map, 1.0f);
  EXPECT_EQ(out.metadata.icc, src.metadata.icc);
  EXPECT_EQ(out.metadata.orientation, 6);

  korvane::detail::ThreadPool pool(1);
  using korvane::ErrorCode;
  struct Bad {
    const char* what;
    Image image;
    SharpeningMap map;
    float scale;
    ErrorCode code;
  } bad[] = {
      {"empty image", Image(), map, 1.0f, ErrorCode::kInvalidArgument},
      {"map of another size", src, AwkwardMap(4, 5, 1), 1.0f, ErrorCode::kInvalidArgument},
      {"short map", src, SharpeningMap{5, 4, {1.0f}, {1.0f}}, 1.0f, ErrorCode::kInvalidArgument},
      {"zero scale", src, map, 0.0f, ErrorCode::kInvalidArgument},
      {"NaN scale", src, map, std::nanf(""), ErrorCode::kInvalidArgument},
      {"infinite scale", src, map, std::numeric_limits<float>::infinity(),
       ErrorCode::kInvalidArgument},
      {"scale leaving no pixel", src, map, 0.1f, ErrorCode::kInvalidArgument},
      {"scale over the pixel limit", src, map, 1e6f, ErrorCode::kTooLarge},
  };
  for (const Bad& b : bad) {
    auto r = korvane::detail::warp_image(b.image, b.map, b.scale, pool);
    ASSERT_FALSE(r.ok()) << b.what;
    EXPECT_EQ(r.status().code(), b.code) << b.what << ": " << r.status().message();
    EXPECT_FALSE(r.status().message().empty()) << b.what;
  }
  // The public entry point's bilinear warp is the same warp.
  auto pub = korvane::warp(src, map, 1.5f, 2, korvane::Resampler::kBilinear);
  ASSERT_TRUE(pub.ok());
  EXPECT_TRUE(SameBytes(pub.value(), Warp(src, map, 1.5f)));
}

}  // namespace

// The cubic resampler, in every layout: integer positions give the samples
// themselves (so the identity map gives the image back), no result leaves
// the range of the 2 x 2 samples its position falls between (no
// overshoot, even on noise), awkward positions (NaN, infinities, far
// outside) are taken at the nearest edge, transparent pixels lend no
// colour, and the bytes do not depend on the threads.
TEST(CubicWarp, ExactAtIntegersNoOvershootSameAtAnyThreads) {
  const uint32_t w = 37, h = 23;
  for (int channels : {1, 2, 3, 4})
    for (int depth : {8, 16}) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(depth) + " bits");
      const Image src = Noise(w, h, channels, depth, 5 + unsigned(channels));
      const bool alpha = channels == 2 || channels == 4;
      const auto at = [](const Image& im, size_t i) {
        return im.bitDepth() == 8 ? double(im.data()[i]) : double(im.data16()[i]);
      };
      SharpeningMap identity{w, h, {}, {}};
      for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          identity.x.push_back(float(x));
          identity.y.push_back(float(y));
        }
      auto same = korvane::warp(src, identity, 1.0f, 3);
      ASSERT_TRUE(same.ok()) << same.status().message();
      if (!alpha) {
        EXPECT_TRUE(SameBytes(same.value(), src));
      } else {
        // Premultiplied and back: the colour of a pixel with alpha a comes
        // back within half a step of 255 / a.
        for (size_t p = 0; p < src.pixelCount(); ++p) {
          const size_t a = p * channels + channels - 1;
          ASSERT_EQ(at(same.value(), a), at(src, a));
          const double top = depth == 8 ? 255 : 65535, tol = 0.5 * top / std::max(1.0, at(src, a));
          for (int c = 0; c + 1 < channels; ++c) {
            if (at(src, a) > 0) {
              ASSERT_LE(std::fabs(at(same.value(), p * channels + c) - at(src, p * channels + c)),
                        tol + 1)
                  << "pixel " << p;
            }
          }
        }
      }

      const SharpeningMap map = AwkwardMap(w, h, 3);
      auto one = korvane::warp(src, map, 1.0f, 1);
      ASSERT_TRUE(one.ok()) << one.status().message();
      for (unsigned threads : {2u, 7u}) {
        auto many = korvane::warp(src, map, 1.0f, threads);
        ASSERT_TRUE(many.ok());
        EXPECT_TRUE(SameBytes(many.value(), one.value())) << threads << " threads";
      }
      for (size_t p = 0; p < src.pixelCount() && !alpha; ++p) {
        float px = map.x[p], py = map.y[p];
        if (!(px >= 0)) px = 0;
        if (!(py >= 0)) py = 0;
        px = std::min(px, float(w - 1));
        py = std::min(py, float(h - 1));
        const uint32_t x0 = uint32_t(px), y0 = uint32_t(py);
        const uint32_t x1 = std::min(x0 + 1, w - 1), y1 = std::min(y0 + 1, h - 1);
        for (int c = 0; c < channels; ++c) {
          double lo = 1e9, hi = -1e9;
          for (uint32_t yy : {y0, y1})
            for (uint32_t xx : {x0, x1}) {
              const double v = at(src, (size_t(yy) * w + xx) * channels + c);
              lo = std::min(lo, v);
              hi = std::max(hi, v);
            }
          const double v = at(one.value(), p * channels + c);
          ASSERT_GE(v, lo) << "pixel " << p;
          ASSERT_LE(v, hi) << "pixel " << p;
        }
      }
      // Scaled: the size the bilinear warp gives, and no dependence on the
      // threads either.
      for (float scale : {0.37f, 1.5f}) {
        auto a = korvane::warp(src, map, scale, 1), b = korvane::warp(src, map, scale, 5);
        ASSERT_TRUE(a.ok() && b.ok());
        EXPECT_EQ(a->width(), Warp(src, map, scale).width());
        EXPECT_EQ(a->height(), Warp(src, map, scale).height());
        EXPECT_TRUE(SameBytes(a.value(), b.value())) << "scale " << scale;
      }
    }
}
