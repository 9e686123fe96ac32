/*
 * Pins down how a bitmap is laid out for given bounds, colour space and row length, and how it
 * reports a construction that fails. The main table runs each case through one constructor and
 * branches on the expected status: good cases check the row length, the total length and zeroed
 * bits, failing ones check that there are no bits at all. The other tests cover pixel counts of
 * rectangles, the white fill, a second constructor and status texts.
 */
#include <korvane/platform/Bitmap.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// One constructor call and its outcome. expectRowBytes is read only when status is B_OK, so
// failing cases carry 0.
struct BitmapCase {
  const char* what;
  BRect bounds;
  color_space space;
  int32 bytesPerRow;
  status_t status;
  int32 expectRowBytes;
};

class BitmapConstruction : public ::testing::TestWithParam<BitmapCase> {};

TEST_P(BitmapConstruction, LayoutOrFailure) {
  const BitmapCase& c = GetParam();
  BBitmap bitmap(c.bounds, 0, c.space, c.bytesPerRow);
  EXPECT_EQ(bitmap.InitCheck(), c.status) << c.what;
  EXPECT_EQ(bitmap.IsValid(), c.status == B_OK) << c.what;
  if (c.status == B_OK) {
    ASSERT_NE(bitmap.Bits(), nullptr);
    EXPECT_EQ(bitmap.BytesPerRow(), c.expectRowBytes) << c.what;
    EXPECT_EQ(bitmap.BitsLength(), c.expectRowBytes * c.bounds.IntegerHeight()) << c.what;
    const uint8* bits = static_cast<const uint8*>(bitmap.Bits());
    // The loop runs over BitsLength, so padding at the row ends must be zero as well.
    for (int32 i = 0; i < bitmap.BitsLength(); ++i) ASSERT_EQ(bits[i], 0) << c.what;
  } else {
    EXPECT_EQ(bitmap.Bits(), nullptr) << c.what;
    EXPECT_EQ(bitmap.BitsLength(), 0) << c.what;
  }
}

const float kNaN = std::nanf("");

// Row lengths round up to 4 bytes: five 3-byte pixels take 15 and become 16, ten 1-bit pixels take
// 2 and become 4. The pixel limit case has 65537 * 4096 pixels, 4096 above 2^28. The last case has
// only 2^20 pixels, but its 2^20 rows of 4096 bytes make 2^32 bytes, which would wrap to 0 in 32
// bits.
INSTANTIATE_TEST_SUITE_P(
    Table, BitmapConstruction,
    ::testing::Values(
        BitmapCase{"rgb32 6x5", BRect(0, 0, 5, 4), B_RGB32, B_ANY_BYTES_PER_ROW, B_OK, 24},
        BitmapCase{"padded rows", BRect(0, 0, 5, 4), B_RGB32, 40, B_OK, 40},
        BitmapCase{"rgb24 rows to words", BRect(0, 0, 4, 0), B_RGB24, B_ANY_BYTES_PER_ROW, B_OK,
                   16},
        BitmapCase{"gray1 bits", BRect(0, 0, 9, 1), B_GRAY1, B_ANY_BYTES_PER_ROW, B_OK, 4},
        BitmapCase{"offset bounds", BRect(10, 20, 11, 21), B_RGBA32, B_ANY_BYTES_PER_ROW, B_OK, 8},
        BitmapCase{"stride too small", BRect(0, 0, 5, 4), B_RGB32, 20, B_BAD_VALUE, 0},
        BitmapCase{"negative stride", BRect(0, 0, 5, 4), B_RGB32, -8, B_BAD_VALUE, 0},
        BitmapCase{"empty bounds", BRect(0, 0, -1, 4), B_RGB32, B_ANY_BYTES_PER_ROW, B_BAD_VALUE,
                   0},
        BitmapCase{"NaN bounds", BRect(0, 0, kNaN, 4), B_RGB32, B_ANY_BYTES_PER_ROW, B_BAD_VALUE,
                   0},
        BitmapCase{"unknown space", BRect(0, 0, 5, 4), color_space(0x7777), B_ANY_BYTES_PER_ROW,
                   B_BAD_VALUE, 0},
        BitmapCase{"pixel limit", BRect(0, 0, 65536, 4095), B_GRAY8, B_ANY_BYTES_PER_ROW,
                   B_TOO_LARGE, 0},
        BitmapCase{"byte count past int32", BRect(0, 0, 0, 1048575), B_RGB32, 4096, B_TOO_LARGE,
                   0}));

TEST(Bitmap, RectPixelCounts) {
  EXPECT_EQ(BRect(0, 0, 5, 4).IntegerWidth(), 6);
  EXPECT_EQ(BRect(0, 0, 5, 4).IntegerHeight(), 5);
  // The span 2.4 is cut to 2, and one is added because both edges count.
  EXPECT_EQ(BRect(0.5f, 0, 2.9f, 0).IntegerWidth(), 3);  // span truncated
  EXPECT_EQ(BRect().IntegerWidth(), 0);
  EXPECT_FALSE(BRect().IsValid());
  EXPECT_EQ(BRect(0, 0, INFINITY, 0).IntegerWidth(), 0);
  // The span of 6e9 does not fit an int32, so the count is 0, as for an infinite edge.
  EXPECT_EQ(BRect(-3e9f, 0, 3e9f, 0).IntegerWidth(), 0);
}

TEST(Bitmap, ClearToWhiteAndViewsConstructor) {
  BBitmap white(BRect(0, 0, 2, 2), B_BITMAP_CLEAR_TO_WHITE, B_RGB32);
  ASSERT_TRUE(white.IsValid());
  const uint8* bits = static_cast<const uint8*>(white.Bits());
  for (int32 i = 0; i < white.BitsLength(); ++i) ASSERT_EQ(bits[i], 0xff);

  BBitmap plain(BRect(0, 0, 2, 1), B_RGB32, true, true);
  ASSERT_TRUE(plain.IsValid());
  // The two bools of this constructor end up as these two flags.
  EXPECT_EQ(plain.Flags(), uint32(B_BITMAP_ACCEPTS_VIEWS | B_BITMAP_IS_CONTIGUOUS));
  EXPECT_EQ(plain.ColorSpace(), B_RGB32);
  EXPECT_EQ(plain.Bounds(), BRect(0, 0, 2, 1));
}

TEST(Status, TextsForOwnAndErrnoCodes) {
  EXPECT_STREQ(status_text(B_NO_TRANSLATOR), "No translator found");
  EXPECT_STREQ(status_text(B_ENTRY_NOT_FOUND), std::strerror(ENOENT));
  EXPECT_STREQ(status_text(B_IS_A_DIRECTORY), std::strerror(EISDIR));
  // A code without a text gets the fallback, whether it is negative or positive.
  EXPECT_STREQ(status_text(B_GENERAL_ERROR_BASE - 999), "Unknown error");
  EXPECT_STREQ(status_text(12345), "Unknown error");
}

}  // namespace
