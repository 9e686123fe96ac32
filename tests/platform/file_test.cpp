/*
 * Exercises path-opened files, their attributes and the MIME type kept in one of them, using real
 * files in a temporary directory. Contents are prepared through the directory helper, changed
 * through the classes under test, then mostly read back by path to confirm what reached the file.
 * Failures are expected as negative status values. Tests that rely on user attributes or on
 * /dev/full skip themselves where the system lacks them.
 */
#include <korvane/platform/File.h>
#include <korvane/platform/NodeInfo.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "temp_dir.h"

namespace {

// GoogleTest constructs a new fixture for each test, so no test sees another's files. A fatal
// failure in SetUp keeps the test body from running without a usable directory.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(dir.ok()); }
  TempDir dir;
};

TEST_F(FileTest, CreateEraseModeTruncatesAndWrites) {
  std::string path = dir.write("out.bin", "old contents that are long");
  BFile file(path.c_str(), B_READ_WRITE | B_CREATE_FILE | B_ERASE_FILE);
  ASSERT_EQ(file.InitCheck(), B_OK);
  EXPECT_TRUE(file.IsReadable());
  EXPECT_TRUE(file.IsWritable());
  off_t size = -1;
  // A size of 0 right after opening shows that the old text went at open time, not at the first
  // write.
  ASSERT_EQ(file.GetSize(&size), B_OK);
  EXPECT_EQ(size, 0);
  ASSERT_EQ(file.WriteExactly("new", 3), B_OK);
  EXPECT_EQ(file.Position(), 3);
  ASSERT_EQ(file.Seek(0, SEEK_SET), 0);
  char buf[8] = {};
  EXPECT_EQ(file.Read(buf, sizeof(buf)), 3);
  // After Unset the object must report an error and refuse writes, while the data already written
  // stays readable by path.
  file.Unset();
  EXPECT_NE(file.InitCheck(), B_OK);
  EXPECT_LT(file.Write("x", 1), 0);
  EXPECT_EQ(read_text(path), "new");

  // The same mode makes a file that is not there yet.
  std::string fresh = dir.file("fresh.bin");
  BFile created(fresh.c_str(), 0x602);
  ASSERT_EQ(created.InitCheck(), B_OK);
  // Writing at offset 2 of an empty file leaves bytes 0 and 1 as zeros, giving a length of 3.
  EXPECT_EQ(created.WriteAt(2, "z", 1), 1);
  created.Unset();
  EXPECT_EQ(read_text(fresh), std::string("\0\0z", 3));
}

TEST_F(FileTest, OpenFailuresAreNegatedErrno) {
  std::string existing = dir.write("a.txt", "abc");
  // Paths are held as std::string, so the temporaries returned by the directory helper are stored
  // in the table and c_str() stays valid throughout the loop.
  struct Case {
    std::string path;
    uint32 mode;
    status_t status;
  } cases[] = {
      {dir.file("missing"), B_READ_ONLY, B_ENTRY_NOT_FOUND},
      {dir.file("no/such/dir"), B_READ_WRITE | B_CREATE_FILE, B_ENTRY_NOT_FOUND},
      {dir.path(), B_READ_ONLY, B_IS_A_DIRECTORY},
      {dir.path(), B_READ_WRITE, B_IS_A_DIRECTORY},
      {dir.path(), 0x602, B_IS_A_DIRECTORY},
      {existing, B_READ_WRITE | B_CREATE_FILE | B_FAIL_IF_EXISTS, B_FILE_EXISTS},
      {existing, 0x3, B_BAD_VALUE},
      {existing, B_READ_ONLY | B_ERASE_FILE, B_BAD_VALUE},
      {"", B_READ_ONLY, B_BAD_VALUE},
  };
  // A failed open must also leave a negative descriptor. The path and mode are printed because all
  // rows share the same assertions.
  for (const Case& c : cases) {
    BFile file(c.path.c_str(), c.mode);
    EXPECT_EQ(file.InitCheck(), c.status) << c.path << " mode " << c.mode;
    EXPECT_LT(file.FileDescriptor(), 0);
  }
  // Null is tested apart from the table because a std::string cannot be built from a null pointer.
  BFile null(nullptr, B_READ_ONLY);
  EXPECT_EQ(null.InitCheck(), B_BAD_VALUE);
  // None of the refused modes, including the one asking to erase, may have altered the file.
  EXPECT_EQ(read_text(existing), "abc");
}

TEST_F(FileTest, AccessModeIsEnforced) {
  std::string path = dir.write("ro.txt", "hello");
  BFile ro(path.c_str(), B_READ_ONLY);
  ASSERT_EQ(ro.InitCheck(), B_OK);
  EXPECT_FALSE(ro.IsWritable());
  EXPECT_EQ(ro.Write("J", 1), B_PERMISSION_DENIED);
  EXPECT_EQ(ro.SetSize(0), B_PERMISSION_DENIED);
  EXPECT_EQ(ro.Position(), 0);

  // The position starts at 5, the length of "hello", so "!" lands at the end. On Linux a
  // descriptor opened with O_APPEND makes pwrite append whatever its offset, which would give
  // "hello!J" instead of "Jello!".
  BFile wo(path.c_str(), B_WRITE_ONLY | B_OPEN_AT_END);
  ASSERT_EQ(wo.InitCheck(), B_OK);
  char c;
  EXPECT_EQ(wo.Read(&c, 1), B_PERMISSION_DENIED);
  EXPECT_EQ(wo.Position(), 5);
  ASSERT_EQ(wo.WriteExactly("!", 1), B_OK);
  ASSERT_EQ(wo.WriteAt(0, "J", 1), 1);  // positioned writes go where asked
  wo.Unset();
  EXPECT_EQ(read_text(path), "Jello!");
}

TEST_F(FileTest, FullDeviceIsAnErrorNotSuccess) {
  // On Linux this device fails writes with ENOSPC, so a full disk can be tested without filling
  // one. The position must stay at 0 since nothing was stored.
  BFile full("/dev/full", B_WRITE_ONLY);
  if (full.InitCheck() != B_OK) GTEST_SKIP() << "/dev/full not available";
  char block[4096] = {};
  EXPECT_EQ(full.Write(block, sizeof(block)), B_DEVICE_FULL);
  EXPECT_EQ(full.WriteExactly(block, sizeof(block)), B_DEVICE_FULL);
  EXPECT_EQ(full.Position(), 0);
}

TEST_F(FileTest, AttributesRoundTripWithNamespacesAndOffsets) {
  std::string path = dir.write("attr.bin", "x");
  BFile file(path.c_str(), B_READ_ONLY);  // attributes need no write access to the data
  ASSERT_EQ(file.InitCheck(), B_OK);
  // This first write doubles as the probe for attribute support; the fourth argument is the data
  // and the third its byte offset.
  ssize_t written = file.WriteAttr("comment", 0, 0, "hello", 5);
  if (written == B_NOT_SUPPORTED) GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_EQ(written, 5);

  char buf[16] = {};
  // A plain name and its "user." form are the same attribute.
  EXPECT_EQ(file.ReadAttr("user.comment", 0, 0, buf, sizeof(buf)), 5);
  EXPECT_STREQ(buf, "hello");
  // Without clearing, the two bytes "lo" read next would overwrite only the start of "hello" and
  // the string compare would see "lollo".
  std::memset(buf, 0, sizeof(buf));
  EXPECT_EQ(file.ReadAttr("comment", 0, 3, buf, sizeof(buf)), 2);
  EXPECT_STREQ(buf, "lo");

  // A write at an offset splices; one at 0 replaces the whole value.
  EXPECT_EQ(file.WriteAttr("comment", 0, 7, "!!", 2), 2);
  std::memset(buf, 0, sizeof(buf));
  EXPECT_EQ(file.ReadAttr("comment", 0, 0, buf, sizeof(buf)), 9);
  EXPECT_EQ(std::string(buf, 9), std::string("hello\0\0!!", 9));
  EXPECT_EQ(file.WriteAttr("comment", 0, 0, "ab", 2), 2);
  EXPECT_EQ(file.ReadAttr("comment", 0, 0, buf, sizeof(buf)), 2);
  EXPECT_EQ(file.ReadAttr("comment", 0, 0, buf, 1), 1);  // a short buffer gets a prefix

  EXPECT_EQ(file.RemoveAttr("comment"), B_OK);
  EXPECT_EQ(file.ReadAttr("comment", 0, 0, buf, sizeof(buf)), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(file.RemoveAttr("comment"), B_ENTRY_NOT_FOUND);
  EXPECT_EQ(file.WriteAttr("", 0, 0, "a", 1), B_BAD_VALUE);
  EXPECT_EQ(file.WriteAttr(nullptr, 0, 0, "a", 1), B_BAD_VALUE);

  // A default-constructed node refers to no file, so any negative status is accepted.
  BNode unset;
  EXPECT_LT(unset.WriteAttr("comment", 0, 0, "a", 1), 0);
}

TEST_F(FileTest, NodeInfoKeepsMimeTypeInSharedAttribute) {
  std::string path = dir.write("typed.png", "x");
  BFile file(path.c_str(), B_READ_WRITE);
  ASSERT_EQ(file.InitCheck(), B_OK);
  // The info object works through a pointer to file, which is declared first and so is destroyed
  // after it.
  BNodeInfo info(&file);
  ASSERT_EQ(info.InitCheck(), B_OK);
  status_t set = info.SetType("image/png");
  if (set == B_NOT_SUPPORTED) GTEST_SKIP() << "no user attributes on this file system";
  ASSERT_EQ(set, B_OK);

  // Stored under the name other tools read, without a NUL.
  char raw[32] = {};
  EXPECT_EQ(file.ReadAttr("user.mime_type", 0, 0, raw, sizeof(raw)), 9);
  EXPECT_EQ(std::string(raw, 9), "image/png");

  char type[B_MIME_TYPE_LENGTH];
  ASSERT_EQ(info.GetType(type), B_OK);
  EXPECT_STREQ(type, "image/png");

  // A value written by another tool with its NUL reads the same.
  ASSERT_EQ(file.WriteAttr("user.mime_type", 0, 0, "image/jpeg", 11), 11);
  ASSERT_EQ(info.GetType(type), B_OK);
  EXPECT_STREQ(type, "image/jpeg");

  // This many characters would leave no room for the NUL in a buffer of B_MIME_TYPE_LENGTH.
  std::string tooLong(B_MIME_TYPE_LENGTH, 'a');
  EXPECT_EQ(info.SetType(tooLong.c_str()), B_BAD_VALUE);
  EXPECT_EQ(info.SetType(""), B_BAD_VALUE);
  EXPECT_EQ(info.SetType(nullptr), B_BAD_VALUE);
  // Writing the attribute directly bypasses the length check in SetType, so GetType meets an
  // overlong value and must report it without overrunning type.
  ASSERT_EQ(file.WriteAttr("user.mime_type", 0, 0, tooLong.data(), tooLong.size()),
            ssize_t(tooLong.size()));
  EXPECT_EQ(info.GetType(type), B_BUFFER_OVERFLOW);

  BNodeInfo none(nullptr);
  EXPECT_EQ(none.InitCheck(), B_BAD_VALUE);
  EXPECT_NE(none.SetType("image/png"), B_OK);
  // A non-null pointer is not enough: a file that was never opened must fail InitCheck too.
  BFile closed;
  BNodeInfo unopened(&closed);
  EXPECT_NE(unopened.InitCheck(), B_OK);
}

}  // namespace
