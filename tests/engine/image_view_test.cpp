// The stages on an Image::View: the bytes they give for the image that
// owns the same samples, and the samples left as they were.
#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using korvane::Image;

// Seeded noise is copied twice, into an image's own storage and into a plain vector that a view
// wraps. Both then go through sharpen and edges, and the results are compared byte by byte. The
// noise itself is never handed to either, so it stays the reference for spotting writes to the
// vector.
std::vector<uint8_t> Noise(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (uint8_t& b : v) b = uint8_t(rng());
  return v;
}

TEST(ImageView, SharpensAsTheImageItViews) {
  for (int bitDepth : {8, 16}) {
    for (int channels : {1, 3, 4}) {
      const uint32_t w = 37, h = 29;
      auto owned = Image::Create(w, h, channels, bitDepth);
      ASSERT_TRUE(owned.ok());
      Image image = std::move(owned).value();
      // The seed depends only on the format, so a failure repeats: 3 channels at 16 bits always
      // use seed 48.
      const std::vector<uint8_t> noise = Noise(image.sizeBytes(), unsigned(channels * bitDepth));
      std::memcpy(image.data(), noise.data(), noise.size());
      std::vector<uint8_t> caller = noise;
      Image view = std::move(Image::View(caller.data(), w, h, channels, bitDepth)).value();
      for (bool exact : {true, false}) {
        korvane::SharpenOptions o;
        o.exact = exact;
        auto a = korvane::sharpen(image, o), b = korvane::sharpen(view, o);
        ASSERT_TRUE(a.ok() && b.ok()) << b.status().message();
        // Must come before memcmp, which reads a's size from both buffers.
        ASSERT_EQ(a->sizeBytes(), b->sizeBytes());
        EXPECT_EQ(std::memcmp(a->data(), b->data(), a->sizeBytes()), 0)
            << channels << " channels, " << bitDepth << " bits, exact " << exact;
        EXPECT_FALSE(b->isView());
      }
      auto e1 = korvane::edges(image), e2 = korvane::edges(view);
      ASSERT_TRUE(e1.ok() && e2.ok());
      EXPECT_EQ(std::memcmp(e1->data(), e2->data(), e1->sizeBytes()), 0);
      // Checked after the last call, so it covers both sharpen passes and edges.
      EXPECT_EQ(caller, noise);
      EXPECT_TRUE(view.isView());
    }
  }
}

}  // namespace
