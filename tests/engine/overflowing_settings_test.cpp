// Settings that pass validation but overflow float in the solve (a mu near
// FLT_MAX) give an error, not a map of NaN warped to a black picture.
#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>

#include <gtest/gtest.h>

#include <cmath>

namespace {

korvane::Image SoftEdge() {
  korvane::Image image = std::move(korvane::Image::Create(32, 24, 3, 8)).value();
  for (uint32_t y = 0; y < 24; ++y)
    for (uint32_t x = 0; x < 32; ++x)
      for (int c = 0; c < 3; ++c)
        image.row(y)[3 * x + c] = uint8_t(40 + 160 / (1 + std::exp(-(double(x) - 16) / 2)) + c);
  return image;
}

TEST(OverflowingSettings, GiveNoMapAndNoImage) {
  const korvane::Image input = SoftEdge();
  for (float mu : {1e38f, 3.4e38f}) {
    korvane::SharpenOptions options;
    options.mu = mu;
    options.threads = 1;
    auto map = korvane::sharpening_map(input, options);
    ASSERT_FALSE(map.ok()) << mu;
    EXPECT_EQ(map.status().code(), korvane::ErrorCode::kInvalidArgument) << mu;
    auto image = korvane::sharpen(input, options);
    ASSERT_FALSE(image.ok()) << mu;
    EXPECT_NE(image.status().message().find("no finite sharpening map"), std::string::npos)
        << image.status().message();
  }
  // A large but sound mu still works.
  korvane::SharpenOptions options;
  options.mu = 1e6f;
  EXPECT_TRUE(korvane::sharpen(input, options).ok());
}

}  // namespace
