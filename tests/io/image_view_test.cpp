// Image::View: an image that reads samples it does not own, in place, and
// never writes to them.
#include <korvane/io/Image.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

using korvane::ErrorCode;
using korvane::Image;

// The fixed seed makes the bytes repeat from run to run; each is the low 8 bits of one generator
// output.
std::vector<uint8_t> Noise(size_t n, unsigned seed) {
  std::vector<uint8_t> v(n);
  std::mt19937 rng(seed);
  for (uint8_t& b : v) b = uint8_t(rng());
  return v;
}

TEST(ImageView, ReadsInPlaceAndCopiesBeforeAnyWrite) {
  const std::vector<uint8_t> samples = Noise(7 * 5 * 3, 1);
  // The view borrows this second buffer, so comparing it with samples at the end exposes any write
  // that reached the caller.
  std::vector<uint8_t> caller = samples;
  auto made = Image::View(caller.data(), 7, 5, 3, 8);
  ASSERT_TRUE(made.ok()) << made.status().message();
  Image view = std::move(made).value();
  EXPECT_TRUE(view.isView());
  EXPECT_EQ(view.sizeBytes(), caller.size());
  // Reads go through a const reference, since the non-const row() used for writing further down
  // ends the view.
  const Image& constView = view;
  EXPECT_EQ(constView.data(), caller.data());
  // Rows are packed: 7 pixels of 3 bytes make 21, so row 2 starts at byte 42.
  EXPECT_EQ(constView.row(2), caller.data() + 2 * 21);

  // A copy owns its samples.
  Image copy = view;
  EXPECT_FALSE(copy.isView());
  EXPECT_NE(copy.data(), caller.data());
  EXPECT_EQ(std::memcmp(copy.data(), caller.data(), caller.size()), 0);
  Image assigned;
  assigned = view;
  EXPECT_FALSE(assigned.isView());

  // A move keeps the reference.
  Image moved = std::move(view);
  EXPECT_TRUE(moved.isView());
  EXPECT_EQ(static_cast<const Image&>(moved).data(), caller.data());

  // Writing goes to samples of the image's own, never to the caller's.
  moved.row(1)[0] = uint8_t(moved.row(1)[0] + 1);
  EXPECT_FALSE(moved.isView());
  EXPECT_EQ(caller, samples);
  EXPECT_NE(static_cast<const Image&>(moved).data(), caller.data());
  EXPECT_EQ(moved.row(1)[0], uint8_t(samples[21] + 1));
  // Rows 2 to 4, the last 63 of 105 bytes, must have come across unchanged when the image took its
  // own samples.
  EXPECT_EQ(std::memcmp(moved.row(2), samples.data() + 42, samples.size() - 42), 0);
}

TEST(ImageView, RefusesWhatCreateRefusesAndBadPointers) {
  // The alignment makes buffer + 1 surely odd: refused for 16-bit samples, accepted for 8-bit
  // ones.
  alignas(2) uint8_t buffer[16] = {};
  EXPECT_EQ(Image::View(nullptr, 2, 2, 1, 8).status().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(Image::View(buffer + 1, 2, 2, 1, 16).status().code(), ErrorCode::kInvalidArgument);
  EXPECT_TRUE(Image::View(buffer + 1, 2, 2, 1, 8).ok());
  EXPECT_EQ(Image::View(buffer, 0, 2, 1, 8).status().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(Image::View(buffer, 2, 2, 5, 8).status().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(Image::View(buffer, 2, 2, 3, 12).status().code(), ErrorCode::kInvalidArgument);
  // These sides need 2^31 * 2^31 * 4 * 2 = 2^65 bytes, which would wrap to 0 in 64-bit arithmetic.
  EXPECT_EQ(Image::View(buffer, 1u << 31, 1u << 31, 4, 16).status().code(), ErrorCode::kTooLarge);
}

}  // namespace
