// Sharpening at a size: the box fitting (every shape, orientation and
// awkward size), bad boxes, the layouts and metadata kept, a grating above
// the new Nyquist frequency that comes out flat, results that do not depend
// on the threads, and JPEGs decoded smaller by DCT scaling.
#include <korvane/engine/Sharpen.h>
#include <korvane/engine/SizeBox.h>
#include <korvane/io/ImageIO.h>

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

using korvane::Image;
using korvane::SharpenOptions;
using korvane::SizeBox;

Image make(uint32_t w, uint32_t h, int channels, int depth) {
  korvane::Result<Image> r = Image::Create(w, h, channels, depth);
  EXPECT_TRUE(r.ok());
  return std::move(r.value());
}

Image photo() {
  korvane::Result<Image> r = korvane::read_image(std::string(KORVANE_SAMPLES) + "/coffee.png");
  EXPECT_TRUE(r.ok()) << r.status().message();
  return std::move(r.value());
}

korvane::Result<Image> at_size(const Image& im, uint32_t w, uint32_t h, unsigned threads = 0) {
  SharpenOptions o;
  o.size = {w, h};
  o.threads = threads;
  return korvane::sharpen(im, o);
}

TEST(SizeBox, FitsEveryShapeAndOrientation) {
  struct Case {
    uint32_t w, h;
    int orientation;
    SizeBox box;
    uint32_t ow, oh;
  };
  const Case cases[] = {
      {1600, 1200, 1, {800, 600}, 800, 600},    // exact
      {1600, 1200, 0, {800, 800}, 800, 600},    // landscape in a square
      {1200, 1600, 1, {800, 800}, 600, 800},    // portrait in a square
      {1000, 1000, 1, {300, 200}, 200, 200},    // square in a landscape box
      {400, 300, 1, {2048, 2048}, 2048, 1536},  // enlarged
      {1601, 1201, 1, {800, 600}, 800, 600},    // the other side rounded
      {3, 1000, 1, {100, 100}, 1, 100},         // 0.3 rounds up to 1
      {1, 1, 1, {5, 7}, 5, 5},                  // 1 x 1
      {1, 9, 1, {4, 4}, 1, 4},                  // 1 x N: never 0 wide
      {9, 1, 1, {4, 4}, 4, 1},
      {1600, 1200, 0, {0, 0}, 1600, 1200},  // no box
  };
  for (const Case& c : cases) {
    uint32_t ow = 0, oh = 0;
    ASSERT_TRUE(korvane::fit_size(c.w, c.h, c.orientation, c.box, &ow, &oh).ok());
    EXPECT_EQ(ow, c.ow) << c.w << "x" << c.h << " into " << c.box.width << "x" << c.box.height;
    EXPECT_EQ(oh, c.oh) << c.w << "x" << c.h << " into " << c.box.width << "x" << c.box.height;
  }
  // A landscape-stored photograph tagged 5 to 8 is a portrait: it fits a
  // portrait box upright, its stored sides swapped back.
  for (int orientation = 1; orientation <= 8; ++orientation) {
    uint32_t ow = 0, oh = 0;
    ASSERT_TRUE(korvane::fit_size(1600, 1200, orientation, {600, 800}, &ow, &oh).ok());
    if (orientation >= 5) {
      EXPECT_EQ(ow, 800u) << orientation;
      EXPECT_EQ(oh, 600u) << orientation;
    } else {
      EXPECT_EQ(ow, 600u) << orientation;
      EXPECT_EQ(oh, 450u) << orientation;
    }
  }
}

TEST(SizeBox, BadBoxesAndSettings) {
  uint32_t ow = 0, oh = 0;
  for (SizeBox box : {SizeBox{0, 5}, SizeBox{5, 0}, SizeBox{korvane::kMaxBoxSide + 1, 5}})
    EXPECT_EQ(korvane::fit_size(10, 10, 1, box, &ow, &oh).code(),
              korvane::ErrorCode::kInvalidArgument);
  EXPECT_FALSE(korvane::fit_size(0, 10, 1, {5, 5}, &ow, &oh).ok());
  SharpenOptions o;
  o.size = {100, 0};
  EXPECT_FALSE(korvane::validate(o).ok());
  o.size = {100, 100};
  EXPECT_TRUE(korvane::validate(o).ok());
  o.scale = 2;
  EXPECT_EQ(korvane::validate(o).code(), korvane::ErrorCode::kInvalidArgument);
  // A result over the pixel limit is refused, not allocated.
  o = SharpenOptions();
  o.size = {korvane::kMaxBoxSide, korvane::kMaxBoxSide};
  const Image tiny = make(4, 4, 3, 8);
  EXPECT_EQ(korvane::sharpen(tiny, o).status().code(), korvane::ErrorCode::kTooLarge);
}

TEST(SizeSharpen, EveryLayoutKeepsDepthChannelsAndMetadata) {
  const Image p = photo();
  for (int depth : {8, 16})
    for (int channels = 1; channels <= 4; ++channels) {
      Image im = make(p.width(), p.height(), channels, depth);
      for (size_t i = 0; i < im.pixelCount(); ++i)
        for (int c = 0; c < channels; ++c) {
          const bool alpha = im.hasAlpha() && c == channels - 1;
          const uint8_t v = alpha ? uint8_t(i % 255) : p.data()[i * 3 + (c % 3)];
          if (depth == 16)
            im.data16()[i * channels + c] = uint16_t(v * 257 + (i % 7));
          else
            im.data()[i * channels + c] = v;
        }
      im.metadata.exif = {'I', 'I', 42, 0};
      im.metadata.icc = {1, 2, 3};
      im.metadata.xDpi = im.metadata.yDpi = 300;
      for (SizeBox box : {SizeBox{300, 300}, SizeBox{900, 900}}) {
        korvane::Result<Image> r = at_size(im, box.width, box.height);
        ASSERT_TRUE(r.ok()) << r.status().message();
        const Image& out = r.value();
        EXPECT_EQ(out.width(), box.width);
        EXPECT_EQ(out.height(), box.width * 2 / 3);
        EXPECT_EQ(out.channels(), channels);
        EXPECT_EQ(out.bitDepth(), depth);
        EXPECT_EQ(out.metadata.exif, im.metadata.exif);
        EXPECT_EQ(out.metadata.icc, im.metadata.icc);
        if (depth == 16) {
          // The 16 bits are used, not 8-bit levels widened.
          size_t fine = 0;
          for (size_t i = 0; i < out.pixelCount() * channels; ++i)
            fine += out.data16()[i] % 257 != 0;
          EXPECT_GT(fine, out.pixelCount() / 2);
        }
      }
    }
}

TEST(SizeSharpen, AwkwardSizes) {
  for (auto [w, h, bw, bh] : std::vector<std::array<uint32_t, 4>>{{1, 1, 1, 1},
                                                                  {1, 1, 7, 7},
                                                                  {1, 40, 5, 5},
                                                                  {40, 1, 5, 5},
                                                                  {2, 3, 64, 64},
                                                                  {300, 2, 7, 7}}) {
    Image im = make(w, h, 3, 8);
    for (size_t i = 0; i < im.sizeBytes(); ++i) im.data()[i] = uint8_t(i * 37);
    korvane::Result<Image> r = at_size(im, bw, bh);
    ASSERT_TRUE(r.ok()) << w << "x" << h << ": " << r.status().message();
    uint32_t ow = 0, oh = 0;
    ASSERT_TRUE(korvane::fit_size(w, h, 0, {bw, bh}, &ow, &oh).ok());
    EXPECT_EQ(r.value().width(), ow);
    EXPECT_EQ(r.value().height(), oh);
  }
  // A flat image stays flat at any size.
  Image flat = make(50, 30, 3, 8);
  std::memset(flat.data(), 77, flat.sizeBytes());
  for (uint32_t side : {10u, 200u}) {
    korvane::Result<Image> r = at_size(flat, side, side);
    ASSERT_TRUE(r.ok());
    for (size_t i = 0; i < r.value().sizeBytes(); ++i) ASSERT_EQ(r.value().data()[i], 77);
  }
}

// A sinusoidal grating of period 3 pixels lies above the Nyquist frequency
// of a reduction by 4 (period 0.75 result pixels): it must come out flat,
// not as a coarser false pattern.
TEST(SizeSharpen, GratingAboveNyquistComesOutFlat) {
  Image im = make(1200, 900, 3, 8);
  for (uint32_t y = 0; y < 900; ++y)
    for (uint32_t x = 0; x < 1200; ++x) {
      const double v = 128 + 100 * std::sin(2 * M_PI * x / 3.0 + 0.3);
      for (int c = 0; c < 3; ++c)
        im.data()[(size_t(y) * 1200 + x) * 3 + c] = uint8_t(std::lround(v));
    }
  korvane::Result<Image> r = at_size(im, 300, 300);
  ASSERT_TRUE(r.ok());
  const Image& out = r.value();
  ASSERT_EQ(out.width(), 300u);
  double sum = 0, sq = 0;
  size_t n = 0;
  for (uint32_t y = 8; y + 8 < out.height(); ++y)
    for (uint32_t x = 8; x + 8 < out.width(); ++x) {
      const double v = out.data()[(size_t(y) * out.width() + x) * 3];
      sum += v;
      sq += v * v;
      ++n;
    }
  const double mean = sum / n, sd = std::sqrt(sq / n - mean * mean);
  EXPECT_LE(sd, 3.0);
  EXPECT_NEAR(mean, 128, 3);
}

TEST(SizeSharpen, SameBytesAtEveryThreadCount) {
  const Image p = photo();
  for (SizeBox box : {SizeBox{250, 250}, SizeBox{700, 700}}) {
    korvane::Result<Image> one = at_size(p, box.width, box.height, 1);
    ASSERT_TRUE(one.ok());
    for (unsigned threads : {3u, 8u}) {
      korvane::Result<Image> many = at_size(p, box.width, box.height, threads);
      ASSERT_TRUE(many.ok());
      ASSERT_EQ(one.value().sizeBytes(), many.value().sizeBytes());
      EXPECT_EQ(std::memcmp(one.value().data(), many.value().data(), one.value().sizeBytes()), 0)
          << threads << " threads, box " << box.width;
    }
  }
}

// The result of a photograph fitted by its orientation tag: portrait
// upright, its stored sides those of the landscape pixels.
TEST(SizeSharpen, OrientationTagTurnsTheBox) {
  Image p = photo();  // 600 x 400
  p.metadata.orientation = 6;
  korvane::Result<Image> r = at_size(p, 200, 300);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().width(), 300u);
  EXPECT_EQ(r.value().height(), 200u);
  EXPECT_EQ(r.value().metadata.orientation, 6);
}

// An image decoded at half size gets the size its file fits to, also when
// turned upright since; a file size that does not fit the image is not used.
TEST(SizeSharpen, FitsTheFileSizeOfAnImageDecodedSmaller) {
  struct Case {
    uint32_t w, h, fullW, fullH, ow, oh;
  };
  // 1000 x 701 fits 300 x 210; its half, 500 x 351, would fit 300 x 211.
  for (const Case& c : {Case{500, 351, 1000, 701, 300, 210}, Case{351, 500, 1000, 701, 210, 300},
                        Case{500, 351, 900, 900, 300, 211}, Case{500, 351, 0, 0, 300, 211}}) {
    Image im = make(c.w, c.h, 3, 8);
    SharpenOptions o;
    o.size = {300, 300};
    o.fullWidth = c.fullW;
    o.fullHeight = c.fullH;
    korvane::Result<Image> r = korvane::sharpen(im, o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r.value().width(), c.ow) << c.w << " x " << c.h << " of " << c.fullW;
    EXPECT_EQ(r.value().height(), c.oh) << c.w << " x " << c.h << " of " << c.fullW;
  }
}

TEST(SizeRead, JpegDecodedSmallerByDctScaling) {
  const Image p = photo();
  korvane::WriteOptions w;
  w.format = "jpeg";
  korvane::Result<std::vector<uint8_t>> jpeg = korvane::encode_image(p, w);
  ASSERT_TRUE(jpeg.ok());
  struct Case {
    uint32_t minW, minH, w, h;
  };
  for (const Case& c : {Case{0, 0, 600, 400}, Case{300, 200, 300, 200}, Case{250, 10, 300, 200},
                        Case{100, 100, 150, 100}, Case{1, 1, 75, 50}, Case{601, 0, 600, 400}}) {
    korvane::ReadOptions o;
    o.minWidth = c.minW;
    o.minHeight = c.minH;
    korvane::Result<Image> r = korvane::read_image_memory(jpeg->data(), jpeg->size(), o);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r.value().width(), c.w) << c.minW << " x " << c.minH;
    EXPECT_EQ(r.value().height(), c.h) << c.minW << " x " << c.minH;
  }
  uint32_t mw = 0, mh = 0;
  korvane::decode_minimum(6000, 4000, {2048, 2048}, &mw, &mh);
  EXPECT_EQ(mw, 4096u);
  EXPECT_EQ(mh, 2730u);
  korvane::decode_minimum(6000, 4000, {2048, 1024}, &mw, &mh);
  EXPECT_EQ(mw, 3072u);  // either way round: 1536 x 1024, or 1024 x 683 if turned
  EXPECT_EQ(mh, 2048u);
  korvane::decode_minimum(1600, 1200, {1200, 1200}, &mw, &mh);
  EXPECT_EQ(mw, 0u);  // not reduced by 2: full size
}

}  // namespace
