/*
 * Checks that GetBitmap turns a file or a stream into a bitmap the caller owns, and gives null for
 * input it cannot use. The fixture builds a roster with two fake translators, and the tests either
 * pass that roster in or leave it out to get the default one. Input bytes are built in memory, and
 * the resulting pixels are compared with the bytes they came from.
 */
#include <korvane/platform/TranslationUtils.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fake_translator.h"
#include "flat_form_util.h"
#include "temp_dir.h"

namespace {

class GetBitmapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir.ok());
    roster.AddTranslator(new FakeTranslator("FAKE", "Fake image"));
    roster.AddTranslator(new FakeTranslator("FAKA", "Fake image with alpha"));
  }
  TempDir dir;
  BTranslatorRoster roster;
};

TEST_F(GetBitmapTest, DecodesFilesThroughTheGivenRoster) {
  // Not registered with the roster; it just makes input bytes. A fake file is a four-byte
  // signature, one byte each of width and height, then pixels, so substr(6) is the pixel data.
  // BRect edges are inclusive, so 5 by 3 pixels gives (0, 0, 4, 2).
  FakeTranslator helper("FAKE", "");
  std::string file = helper.MakeFile(5, 3);
  std::unique_ptr<BBitmap> bitmap(
      BTranslationUtils::GetBitmap(dir.write("a.fake", file).c_str(), &roster));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->Bounds(), BRect(0, 0, 4, 2));
  EXPECT_EQ(bitmap->ColorSpace(), B_RGB32);
  EXPECT_EQ(bits_of(*bitmap), file.substr(6));

  FakeTranslator alpha("FAKA", "");
  std::unique_ptr<BBitmap> withAlpha(
      BTranslationUtils::GetBitmap(dir.write("b.fake", alpha.MakeFile(2, 2)).c_str(), &roster));
  ASSERT_NE(withAlpha, nullptr);
  EXPECT_EQ(withAlpha->ColorSpace(), B_RGBA32);

  // The stream form reads from the stream's position.
  std::string bytes = "junk" + file;
  BMemoryIO stream(static_cast<const void*>(bytes.data()), bytes.size());
  ASSERT_EQ(stream.Seek(4, SEEK_SET), 4);
  std::unique_ptr<BBitmap> fromStream(BTranslationUtils::GetBitmap(&stream, &roster));
  ASSERT_NE(fromStream, nullptr);
  EXPECT_EQ(bits_of(*fromStream), file.substr(6));
}

TEST_F(GetBitmapTest, FlatBitmapFileReadsThroughTheDefaultRoster) {
  // Three pixels need 12 bytes, so each 16-byte row ends in 4 bytes of padding.
  BBitmap source(BRect(0, 0, 2, 1), 0, B_RGB32, 16);  // padded rows survive
  fill_pattern(&source);
  std::string flat = flat_header_bytes(flat_header(3, 2, 16)) + bits_of(source);
  std::unique_ptr<BBitmap> bitmap(BTranslationUtils::GetBitmap(dir.write("f.bits", flat).c_str()));
  ASSERT_NE(bitmap, nullptr);
  EXPECT_EQ(bitmap->BytesPerRow(), 16);
  EXPECT_EQ(bits_of(*bitmap), bits_of(source));
}

TEST_F(GetBitmapTest, EveryFailureGivesNull) {
  FakeTranslator helper("FAKE", "");
  std::string file = helper.MakeFile(4, 4);
  // The 4 by 4 file is 6 + 64 = 70 bytes; cut to 20 it keeps its signature but lacks pixels. The
  // short flat form has 15 of its 2 * 8 = 16 bytes. The last header announces 60000 * 240000 =
  // 14.4 billion bytes, more than 32 bits can count.
  struct Case {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing file", dir.file("missing.png")},
      {"directory", dir.path()},
      {"empty file", dir.write("empty", "")},
      {"no translator", dir.write("text.txt", "just some text, no image here")},
      {"decode error", dir.write("cut.fake", file.substr(0, 20))},
      {"truncated flat form",
       dir.write("cut.bits", flat_header_bytes(flat_header(2, 2, 8)) + std::string(15, 'x'))},
      // Valid flat form, but not a layout callers can step through.
      {"grey flat form",
       dir.write("grey.bits", flat_header_bytes(flat_header(2, 2, 2, B_GRAY8)) + "abcd")},
      {"hostile flat header",
       dir.write("huge.bits", flat_header_bytes(flat_header(60000, 60000, 240000)))},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BTranslationUtils::GetBitmap(c.path.c_str(), &roster), nullptr) << c.what;
    EXPECT_EQ(BTranslationUtils::GetBitmap(c.path.c_str()), nullptr) << c.what;
  }
  // A bare nullptr would fit both the path and the stream overload, so the casts choose one.
  EXPECT_EQ(BTranslationUtils::GetBitmap(static_cast<const char*>(nullptr)), nullptr);
  EXPECT_EQ(BTranslationUtils::GetBitmap(static_cast<BPositionIO*>(nullptr)), nullptr);
}

}  // namespace
