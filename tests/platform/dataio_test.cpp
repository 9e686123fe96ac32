/*
 * Exercises the in-memory byte streams: one that grows on demand, one confined to a caller's
 * buffer, and the exact-transfer calls built over partial ones. Within a test the steps share a
 * stream, so each expected position, length or content follows from the calls before it. Refused
 * calls are checked for their status and, in places, for leaving the position or data untouched.
 */
#include <korvane/platform/DataIO.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Passing the length keeps the zero bytes of a gap; building from the pointer alone would stop at
// the first one.
std::string bytes_of(const BMallocIO& io) {
  return std::string(static_cast<const char*>(io.Buffer()), io.BufferLength());
}

TEST(MallocIO, SequentialWriteReadAndGapIsZeroFilled) {
  BMallocIO io;
  EXPECT_EQ(io.Write("abc", 3), 3);
  EXPECT_EQ(io.Position(), 3);
  EXPECT_EQ(io.WriteAt(6, "xy", 2), 2);  // leaves a gap of three bytes
  EXPECT_EQ(io.Position(), 3);           // WriteAt keeps the position
  EXPECT_EQ(bytes_of(io), std::string("abc\0\0\0xy", 8));

  ASSERT_EQ(io.Seek(1, SEEK_SET), 1);
  char buf[16] = {};
  // Eight bytes minus position 1 leaves 7, so asking for 16 gives a short count, not an error.
  EXPECT_EQ(io.Read(buf, sizeof(buf)), 7);
  EXPECT_EQ(std::string(buf, 7), std::string("bc\0\0\0xy", 7));
  EXPECT_EQ(io.Read(buf, sizeof(buf)), 0);  // at the end

  // Growing across many small writes keeps earlier bytes.
  BMallocIO big;
  for (int i = 0; i < 5000; ++i) ASSERT_EQ(big.Write(&i, sizeof(i)), ssize_t(sizeof(i)));
  int v = -1;
  // With four-byte ints, value n sits at byte offset 4 * n.
  ASSERT_EQ(big.ReadAt(4 * 4321, &v, sizeof(v)), ssize_t(sizeof(v)));
  EXPECT_EQ(v, 4321);
}

TEST(MallocIO, SeekSizeAndBadArguments) {
  BMallocIO io;
  ASSERT_EQ(io.WriteExactly("0123456789", 10), B_OK);
  // From the end at 10, -3 gives 7 and +2 gives 9; a further -10 would land on -1, so it is
  // refused.
  EXPECT_EQ(io.Seek(-3, SEEK_END), 7);
  EXPECT_EQ(io.Seek(2, SEEK_CUR), 9);
  EXPECT_EQ(io.Seek(-10, SEEK_CUR), B_BAD_VALUE);
  EXPECT_EQ(io.Position(), 9);  // a refused seek moves nothing
  EXPECT_EQ(io.Seek(0, 7), B_BAD_VALUE);

  off_t size = 0;
  ASSERT_EQ(io.GetSize(&size), B_OK);
  EXPECT_EQ(size, 10);
  EXPECT_EQ(io.Position(), 9);  // GetSize seeks but puts the position back
  EXPECT_EQ(io.GetSize(nullptr), B_BAD_VALUE);

  ASSERT_EQ(io.SetSize(4), B_OK);
  EXPECT_EQ(bytes_of(io), "0123");
  EXPECT_EQ(io.SetSize(-1), B_BAD_VALUE);
  EXPECT_EQ(io.ReadAt(-1, &size, 1), B_BAD_VALUE);
  EXPECT_EQ(io.WriteAt(-1, "x", 1), B_BAD_VALUE);
  EXPECT_EQ(io.WriteAt(0, nullptr, 1), B_BAD_VALUE);
}

TEST(MemoryIO, FixedWindowAndReadOnly) {
  char storage[8];
  std::memset(storage, '.', sizeof(storage));
  // The pointer's constness picks the constructor: void* gives a writable stream, const void* a
  // read-only one.
  BMemoryIO io(static_cast<void*>(storage), sizeof(storage));
  // Offsets 5 to 7 take "abc" and "def" is dropped; starting at the end, 8, writes 0 bytes without
  // an error.
  EXPECT_EQ(io.WriteAt(5, "abcdef", 6), 3);  // only what fits
  EXPECT_EQ(std::string(storage, 8), ".....abc");
  EXPECT_EQ(io.WriteAt(8, "z", 1), 0);
  ASSERT_EQ(io.Seek(6, SEEK_SET), 6);
  // The caller's buffer never grows: WriteExactly reports the overflow.
  EXPECT_LT(io.WriteExactly("12345", 5), 0);
  EXPECT_EQ(io.SetSize(9), B_BUFFER_OVERFLOW);

  const char text[] = "hello";
  BMemoryIO ro(static_cast<const void*>(text), 5);
  EXPECT_EQ(ro.WriteAt(0, "J", 1), B_PERMISSION_DENIED);
  EXPECT_EQ(ro.SetSize(2), B_PERMISSION_DENIED);
  EXPECT_STREQ(text, "hello");
  char buf[8] = {};
  ASSERT_EQ(ro.Seek(1, SEEK_SET), 1);
  EXPECT_EQ(ro.Read(buf, sizeof(buf)), 4);
  EXPECT_STREQ(buf, "ello");
  off_t size = 0;
  ASSERT_EQ(ro.GetSize(&size), B_OK);
  EXPECT_EQ(size, 5);

  // The claimed length of 100 must not lead to a read through the null pointer.
  BMemoryIO none(static_cast<const void*>(nullptr), 100);
  EXPECT_EQ(none.Read(buf, 1), 0);
}

// A stream that moves at most a few bytes per call, as pipes and sockets do.
class TrickleIO : public BMallocIO {
 public:
  // The qualified base call is needed, since an unqualified one would recurse into this override.
  ssize_t ReadAt(off_t position, void* buffer, size_t size) override {
    return BMallocIO::ReadAt(position, buffer, size < 3 ? size : 3);
  }
  ssize_t WriteAt(off_t position, const void* buffer, size_t size) override {
    return BMallocIO::WriteAt(position, buffer, size < 3 ? size : 3);
  }
};

TEST(DataIO, ExactTransfersLoopAndReportShortReads) {
  TrickleIO io;
  // At three bytes per call, ten bytes need at least four transfers: 3 + 3 + 3 + 1.
  ASSERT_EQ(io.WriteExactly("0123456789", 10), B_OK);
  EXPECT_EQ(io.BufferLength(), 10u);
  ASSERT_EQ(io.Seek(0, SEEK_SET), 0);
  char buf[11] = {};
  ASSERT_EQ(io.ReadExactly(buf, 10), B_OK);
  EXPECT_STREQ(buf, "0123456789");

  // Only two bytes remain after offset 8, so a five-byte exact read fails instead of returning a
  // count.
  ASSERT_EQ(io.Seek(8, SEEK_SET), 8);
  EXPECT_EQ(io.ReadExactly(buf, 5), B_ILLEGAL_DATA);
  EXPECT_EQ(io.ReadExactly(nullptr, 1), B_BAD_VALUE);
  EXPECT_EQ(io.ReadExactly(nullptr, 0), B_OK);
}

}  // namespace
