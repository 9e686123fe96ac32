/*
 * Checks a stream that presents a bitmap as one byte sequence, a 32-byte header followed by the
 * raw rows, and that builds a bitmap when such bytes are written to it. Expected bytes come from
 * the flat-form helpers, and DetachBitmap is how a test gets the bitmap out and takes over its
 * ownership. The header has to be written before the pixels, and detaching while pixel bytes are
 * still missing fails. A parameterised table covers headers that Write has to refuse.
 */
#include <korvane/platform/BitmapStream.h>

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "flat_form_util.h"

namespace {

std::string read_all(BPositionIO* io) {
  std::string out;
  char buf[7];  // odd size, so reads straddle the header's end
  off_t pos = 0;
  for (;;) {
    ssize_t n = io->ReadAt(pos, buf, sizeof(buf));
    // A negative error ends the loop just like the end of the data, so a failing read shows up as
    // a string that is too short.
    if (n <= 0) break;
    out.append(buf, size_t(n));
    pos += n;
  }
  return out;
}

TEST(BitmapStream, PresentsPaddedBitmapAsBigEndianFlatForm) {
  // 6 x 5, rows padded from 24 to 40 bytes: the padding travels too.
  BBitmap* bitmap = new BBitmap(BRect(0, 0, 5, 4), 0, B_RGBA32, 40);
  ASSERT_TRUE(bitmap->IsValid());
  fill_pattern(bitmap);
  std::string pixels = bits_of(*bitmap);

  BBitmapStream stream(bitmap);
  EXPECT_EQ(stream.Size(), 32 + 200);
  std::string flat = read_all(&stream);
  FlatHeader h = flat_header(6, 5, 40, B_RGBA32);
  EXPECT_EQ(flat, flat_header_bytes(h) + pixels);

  // Sequential reads over the position give the same bytes.
  ASSERT_EQ(stream.Seek(30, SEEK_SET), 30);
  char buf[4];
  // Bytes 30 to 33 are the last two of the header and the first two of the pixels, so one read has
  // to join both parts.
  ASSERT_EQ(stream.Read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), flat.substr(30, 4));
  EXPECT_EQ(stream.Position(), 34);

  BBitmap* out = nullptr;
  ASSERT_EQ(stream.DetachBitmap(&out), B_OK);
  EXPECT_EQ(out, bitmap);
  // The first detach passed ownership to the test, hence the delete below. The second has nothing
  // to give and must null the pointer, which still holds the first result.
  EXPECT_EQ(stream.DetachBitmap(&out), B_ERROR);
  EXPECT_EQ(out, nullptr);
  EXPECT_LT(stream.ReadAt(0, buf, 1), 0);  // the stream let go of it
  delete bitmap;
}

TEST(BitmapStream, BuildsBitmapFromFlatFormWrittenInPieces) {
  BBitmap source(BRect(0, 0, 6, 2), 0, B_RGB32, 36);  // 7 x 3, 8 bytes padding
  fill_pattern(&source);
  std::string flat = flat_header_bytes(flat_header(7, 3, 36)) + bits_of(source);

  // The flat form is 32 + 3 * 36 = 140 bytes. Pieces of 5 put one write across the header's end
  // (bytes 30 to 34), pieces of 32 end exactly there, and the last size sends header and pixels in
  // one call.
  for (size_t piece : {size_t(1), size_t(5), size_t(32), flat.size()}) {
    BBitmapStream stream;
    for (size_t at = 0; at < flat.size(); at += piece) {
      size_t n = std::min(piece, flat.size() - at);
      ASSERT_EQ(stream.Write(flat.data() + at, n), ssize_t(n)) << "piece " << piece;
    }
    BBitmap* built = nullptr;
    ASSERT_EQ(stream.DetachBitmap(&built), B_OK) << "piece " << piece;
    std::unique_ptr<BBitmap> owned(built);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(built->Bounds(), BRect(0, 0, 6, 2));
    EXPECT_EQ(built->ColorSpace(), B_RGB32);
    EXPECT_EQ(built->BytesPerRow(), 36);
    EXPECT_EQ(bits_of(*built), bits_of(source)) << "piece " << piece;
  }
}

TEST(BitmapStream, IncompleteOrMisusedWritesNeverYieldABitmap) {
  std::string header = flat_header_bytes(flat_header(2, 2, 8));
  std::string pixels(16, '\x55');

  BBitmapStream partial;
  ASSERT_EQ(partial.Write((header + pixels.substr(0, 10)).data(), 42), 42);
  // A non-null dummy that is not dereferenced: finding null afterwards proves that the failed call
  // wrote the pointer.
  BBitmap* out = reinterpret_cast<BBitmap*>(1);
  EXPECT_EQ(partial.DetachBitmap(&out), B_ERROR);  // six bytes missing
  EXPECT_EQ(out, nullptr);
  // The position is 42 and the data ends at 48, so seven bytes would reach 49. The write is
  // refused whole and the position stays, which lets the next six bytes complete the bitmap.
  EXPECT_EQ(partial.Write(pixels.data(), 7), B_BAD_VALUE);  // past the data
  ASSERT_EQ(partial.Write(pixels.data(), 6), 6);
  ASSERT_EQ(partial.DetachBitmap(&out), B_OK);
  delete out;

  BBitmapStream gap;
  EXPECT_EQ(gap.WriteAt(4, header.data() + 4, 28), B_BAD_VALUE);  // header must come first
  EXPECT_EQ(gap.Size(), 0);

  BBitmapStream rewrite;
  ASSERT_EQ(rewrite.Write((header + pixels).data(), 48), 48);
  EXPECT_EQ(rewrite.WriteAt(0, header.data(), 32), 32);  // the same header is fine
  // One row of 16 bytes needs as much pixel data as two rows of 8, so the total size agrees and
  // only the shape tells the headers apart.
  std::string other = flat_header_bytes(flat_header(4, 1, 16));
  EXPECT_EQ(rewrite.WriteAt(0, other.data(), 32), B_BAD_VALUE);
  // Offset 40 is pixel byte 8, the start of the second row.
  EXPECT_EQ(rewrite.WriteAt(40, "\x01\x02", 2), 2);  // pixels may be overwritten
  ASSERT_EQ(rewrite.DetachBitmap(&out), B_OK);
  EXPECT_EQ(static_cast<uint8*>(out->Bits())[8], 0x01);
  delete out;
  EXPECT_EQ(rewrite.Write("x", 1), B_ERROR);
}

struct HostileCase {
  const char* what;
  FlatHeader header;
  status_t status;
};

// The header is taken by value, so kGood stays as it is for the other cases. The function pointer
// accepts lambdas without captures.
FlatHeader with(FlatHeader h, void (*change)(FlatHeader*)) {
  change(&h);
  return h;
}

class HostileHeader : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileHeader, IsRefusedBeforeAllocating) {
  const HostileCase& c = GetParam();
  BBitmapStream stream;
  std::string bytes = flat_header_bytes(c.header);
  EXPECT_EQ(stream.Write(bytes.data(), bytes.size()), c.status) << c.what;
  BBitmap* out = nullptr;
  EXPECT_EQ(stream.DetachBitmap(&out), B_ERROR) << c.what;
  EXPECT_EQ(out, nullptr);
  // Nothing of the refused header stays behind to be built from later.
  EXPECT_EQ(stream.Size(), 0) << c.what;
}

const FlatHeader kGood = flat_header(4, 3, 16);

// Apart from the last two, each case spoils one property of kGood, whose data size is 16 * 3 = 48;
// 47 and 49 sit on either side of it. The pixel limit case is one row of 65536 above 2^28 pixels.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileHeader,
    ::testing::Values(
        HostileCase{"magic", with(kGood, [](FlatHeader* h) { h->magic = 0x62697474; }),
                    B_ILLEGAL_DATA},
        HostileCase{"empty bounds", with(kGood, [](FlatHeader* h) { h->right = -1; }),
                    B_ILLEGAL_DATA},
        HostileCase{"NaN bounds", with(kGood, [](FlatHeader* h) { h->bottom = std::nanf(""); }),
                    B_ILLEGAL_DATA},
        HostileCase{"infinite bounds", with(kGood, [](FlatHeader* h) { h->right = INFINITY; }),
                    B_ILLEGAL_DATA},
        HostileCase{"unknown colour space", with(kGood, [](FlatHeader* h) { h->colors = 0x4242; }),
                    B_ILLEGAL_DATA},
        HostileCase{"row shorter than width",
                    with(kGood,
                         [](FlatHeader* h) {
                           // Four pixels of 4 bytes need 16. The data size follows as 15 * 3 = 45,
                           // so the two fields agree and only the row length is wrong.
                           h->rowBytes = 15;
                           h->dataSize = 45;
                         }),
                    B_ILLEGAL_DATA},
        HostileCase{"data size too small", with(kGood, [](FlatHeader* h) { h->dataSize = 47; }),
                    B_ILLEGAL_DATA},
        HostileCase{"data size too large", with(kGood, [](FlatHeader* h) { h->dataSize = 49; }),
                    B_ILLEGAL_DATA},
        HostileCase{"pixel limit", flat_header(65536, 4097, 65536, B_GRAY8), B_TOO_LARGE},
        // rowBytes * height wraps to exactly 2^32 + 16 in 32 bits.
        HostileCase{"byte count wraps",
                    with(flat_header(1, 2, 0x80000008u), [](FlatHeader* h) { h->dataSize = 16; }),
                    B_TOO_LARGE}));

TEST(BitmapStream, InvalidBitmapGivesEmptyStream) {
  BBitmap* invalid = new BBitmap(BRect(0, 0, -1, -1), B_RGB32);
  BBitmapStream stream(invalid);
  EXPECT_EQ(stream.Size(), 0);
  char c;
  // Reading gives 0, an ordinary end of data, while a stream whose bitmap was detached gives a
  // negative error.
  EXPECT_EQ(stream.ReadAt(0, &c, 1), 0);
  EXPECT_LT(stream.WriteAt(0, "x", 1), 0);
  BBitmap* out = nullptr;
  ASSERT_EQ(stream.DetachBitmap(&out), B_OK);  // still handed back to its owner
  EXPECT_EQ(out, invalid);
  delete out;
  // Nothing is left to detach either, yet the missing argument decides the status.
  EXPECT_EQ(stream.DetachBitmap(nullptr), B_BAD_VALUE);
}

}  // namespace
