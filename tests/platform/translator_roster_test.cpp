/*
 * Exercises the translator roster: registration and ids, identifying a source, and translating
 * between codec files, flat bitmaps and bitmap streams. The default roster is checked against a
 * fixed table, while the other tests build private rosters from fake translators whose counters
 * show which one did the work. Most inputs are strings wrapped in a memory stream, so results can
 * be compared byte for byte. Registration order matters throughout, because it sets the ids and
 * decides which translator wins when several could handle the same data.
 */
#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/TranslatorRoster.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fake_translator.h"
#include "flat_form_util.h"

namespace {

// Built from pointer and length, so zero bytes in the binary output do not end the string early.
std::string contents(const BMallocIO& io) {
  return std::string(static_cast<const char*>(io.Buffer()), io.BufferLength());
}

TEST(DefaultRoster, ListsTheCodecsInOrderWithBitmapFormFirst) {
  BTranslatorRoster* roster = BTranslatorRoster::Default();
  ASSERT_NE(roster, nullptr);
  // Repeated calls must give the same object, so translators registered through one pointer are
  // visible through the other.
  EXPECT_EQ(roster, BTranslatorRoster::Default());

  // Rows stand in registration order: row i describes the translator with id i + 1. Adding,
  // removing or moving a default codec means changing this table to match.
  struct Expected {
    uint32 type;
    const char* mime;
    const char* name;
  } expected[] = {
      {0x54474120, "image/x-tga", "TGA image"},
      {0x504E4720, "image/png", "PNG image"},
      {0x4A504547, "image/jpeg", "JPEG image"},
      {0x424D5020, "image/bmp", "BMP image"},
      {0x50504D20, "image/x-portable-pixmap", "PPM image"},
      {0x54494646, "image/tiff", "TIFF image"},
      {0x57454250, "image/webp", "WebP image"},
      {0x48454946, "image/heif", "HEIF image"},
      {0x41564946, "image/avif", "AVIF image"},
      {0x4A584C20, "image/jxl", "JPEG XL image"},
      {0x47494666, "image/gif", "GIF image"},
  };

  translator_id* ids = nullptr;
  int32 count = 0;
  ASSERT_EQ(roster->GetAllTranslators(&ids, &count), B_OK);
  // The caller owns the id array. Taking it over here frees it even when a later ASSERT leaves the
  // test early.
  std::unique_ptr<translator_id[]> owned(ids);
  ASSERT_EQ(count, int32(sizeof expected / sizeof expected[0]));
  for (int32 i = 0; i < count; ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(ids[i], i + 1);
    // Both directions must list the bitmap form first and the codec's own format second, with GIF
    // input as the exception.
    for (bool input : {true, false}) {
      const translation_format* formats = nullptr;
      int32 n = 0;
      ASSERT_EQ(input ? roster->GetInputFormats(ids[i], &formats, &n)
                      : roster->GetOutputFormats(ids[i], &formats, &n),
                B_OK);
      // GIF reads only: it takes no bitmaps in.
      if (input && expected[i].type == 0x47494666) {
        ASSERT_EQ(n, 1);
        EXPECT_EQ(formats[0].type, expected[i].type);
        EXPECT_STREQ(formats[0].name, expected[i].name);
        continue;
      }
      ASSERT_EQ(n, 2);
      EXPECT_EQ(formats[0].type, B_TRANSLATOR_BITMAP);
      EXPECT_EQ(formats[0].group, B_TRANSLATOR_BITMAP);
      EXPECT_STREQ(formats[0].MIME, "image/x-be-bitmap");
      EXPECT_GT(std::strlen(formats[0].name), 0u);
      EXPECT_EQ(formats[1].type, expected[i].type);
      EXPECT_EQ(formats[1].group, B_TRANSLATOR_BITMAP);
      EXPECT_STREQ(formats[1].MIME, expected[i].mime);
      EXPECT_STREQ(formats[1].name, expected[i].name);
    }
  }
}

TEST(Roster, AddRemoveAndLookupById) {
  BTranslatorRoster roster;
  translator_id* ids = nullptr;
  // Starts at -1 so that the 0 expected below must have been written by the call.
  int32 count = -1;
  ASSERT_EQ(roster.GetAllTranslators(&ids, &count), B_OK);
  EXPECT_EQ(count, 0);
  delete[] ids;

  // AddTranslator returns either an id or an error through the same value. Ids start at 1 and
  // errors are negative, so the sign tells them apart.
  EXPECT_LT(roster.AddTranslator(nullptr), 0);
  translator_id a = roster.AddTranslator(new FakeTranslator("FAKE", "Fake image"));
  translator_id b = roster.AddTranslator(new FakeTranslator("OTHR", "Other image"));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);

  const char* name = nullptr;
  const char* info = nullptr;
  int32 version = 0;
  ASSERT_EQ(roster.GetTranslatorInfo(b, &name, &info, &version), B_OK);
  EXPECT_STREQ(name, "Fake images");
  EXPECT_EQ(version, 7);

  ASSERT_EQ(roster.RemoveTranslator(a), B_OK);
  // A removed id is refused just like one that was never given out, such as 99 below.
  EXPECT_EQ(roster.RemoveTranslator(a), B_BAD_INDEX);
  const translation_format* formats = nullptr;
  EXPECT_EQ(roster.GetOutputFormats(a, &formats, &count), B_BAD_INDEX);
  EXPECT_EQ(roster.GetTranslatorInfo(99, &name, &info, &version), B_BAD_INDEX);
  // Ids are never reused.
  EXPECT_EQ(roster.AddTranslator(new FakeTranslator("FAKE", "Fake image")), 3);
  ASSERT_EQ(roster.GetAllTranslators(&ids, &count), B_OK);
  ASSERT_EQ(count, 2);
  // The list closes up after a removal and keeps its order, so the position in the array no longer
  // matches the id: ids 2 and 3 now sit at 0 and 1.
  EXPECT_EQ(ids[0], b);
  EXPECT_EQ(ids[1], 3);
  delete[] ids;
  EXPECT_EQ(roster.GetAllTranslators(nullptr, &count), B_BAD_VALUE);
}

// A roster of three fakes with ids 1, 2 and 3. The one that fits FAKE data is in the middle, so a
// test notices both a search that stops at the first entry and one that runs on to the last match.
class RosterWithFakes : public ::testing::Test {
 protected:
  void SetUp() override {
    other = new FakeTranslator("OTHR", "Other image");
    fake = new FakeTranslator("FAKE", "Fake image");
    otherId = roster.AddTranslator(other);
    fakeId = roster.AddTranslator(fake);
    // A second codec for the same bytes, later in order: never chosen.
    shadowId = roster.AddTranslator(new FakeTranslator("FAKE", "Shadow image"));
  }

  BTranslatorRoster roster;
  // Kept so that tests can read the fakes' counters. They are not deleted here and must not be
  // used after the translator leaves the roster.
  FakeTranslator* other = nullptr;
  FakeTranslator* fake = nullptr;
  translator_id otherId = 0, fakeId = 0, shadowId = 0;
  const uint32 kFake = FakeTranslator::TypeOf("FAKE");
};

TEST_F(RosterWithFakes, IdentifyFollowsOrderAndKeepsThePosition) {
  // Three bytes of filler put the signature at offset 3, so identification succeeds only if it
  // reads from the current position and not from the start.
  std::string bytes = "xyz" + fake->MakeFile(3, 2);
  BMemoryIO source(static_cast<const void*>(bytes.data()), bytes.size());
  ASSERT_EQ(source.Seek(3, SEEK_SET), 3);

  translator_info info;
  ASSERT_EQ(roster.Identify(&source, nullptr, &info), B_OK);
  EXPECT_EQ(info.translator, fakeId);
  EXPECT_EQ(info.type, kFake);
  EXPECT_EQ(info.group, B_TRANSLATOR_BITMAP);
  EXPECT_STREQ(info.name, "Fake image");
  EXPECT_STREQ(info.MIME, "image/x-fake");
  EXPECT_EQ(source.Position(), 3);

  // The wanted type may be 0 for anything, the bitmap form the fake decodes to, or the fake's own
  // type. The source is not rewound between calls, so each pass also relies on the position being
  // restored.
  for (uint32 want : {uint32(0), uint32(B_TRANSLATOR_BITMAP), kFake}) {
    EXPECT_EQ(roster.Identify(&source, nullptr, &info, 0, nullptr, want), B_OK) << want;
    EXPECT_EQ(info.translator, fakeId);
  }
  // No translator in this roster handles this type, so recognising the source is not enough.
  EXPECT_EQ(roster.Identify(&source, nullptr, &info, 0, nullptr, 0x4A504547), B_NO_TRANSLATOR);
  EXPECT_EQ(source.Position(), 3);

  // A flat bitmap is claimed by the first translator, as bitmap form.
  std::string flat = flat_header_bytes(flat_header(1, 1, 4)) + "abcd";
  BMemoryIO flatSource(static_cast<const void*>(flat.data()), flat.size());
  ASSERT_EQ(roster.Identify(&flatSource, nullptr, &info), B_OK);
  EXPECT_EQ(info.type, B_TRANSLATOR_BITMAP);
  EXPECT_EQ(info.translator, otherId);
  EXPECT_STREQ(info.MIME, "image/x-be-bitmap");

  // Nothing at all, three bytes of a four-byte signature, and a longer run that matches no
  // signature. A failed attempt must restore the position too.
  for (const std::string& junk : {std::string(), std::string("FAK"), std::string(40, '\0')}) {
    BMemoryIO io(static_cast<const void*>(junk.data()), junk.size());
    EXPECT_EQ(roster.Identify(&io, nullptr, &info), B_NO_TRANSLATOR) << junk.size();
    EXPECT_EQ(io.Position(), 0);
  }
  EXPECT_EQ(roster.Identify(nullptr, nullptr, &info), B_BAD_VALUE);
}

TEST_F(RosterWithFakes, DecodesToBitmapStreamOrFlatForm) {
  std::string file = fake->MakeFile(3, 2);
  std::string pixels = file.substr(6);

  BMemoryIO source(static_cast<const void*>(file.data()), file.size());
  BBitmapStream stream;
  ASSERT_EQ(roster.Translate(&source, nullptr, nullptr, &stream, B_TRANSLATOR_BITMAP), B_OK);
  BBitmap* bitmap = nullptr;
  // Detaching passes the bitmap to the caller, which is why it goes into a unique_ptr.
  ASSERT_EQ(stream.DetachBitmap(&bitmap), B_OK);
  std::unique_ptr<BBitmap> owned(bitmap);
  EXPECT_EQ(bitmap->Bounds(), BRect(0, 0, 2, 1));
  EXPECT_EQ(bitmap->ColorSpace(), B_RGB32);
  EXPECT_EQ(bits_of(*bitmap), pixels);
  // One decode for the whole translation: identifying the source must not decode it as well.
  EXPECT_EQ(fake->decodes.load(), 1);

  // Into any other stream the flat form is written out in full.
  BMemoryIO again(static_cast<const void*>(file.data()), file.size());
  BMallocIO flat;
  ASSERT_EQ(roster.Translate(&again, nullptr, nullptr, &flat, B_TRANSLATOR_BITMAP), B_OK);
  // The decoded rows have no padding: 3 pixels * 4 bytes = 12 per row, 24 bytes of pixels in all.
  EXPECT_EQ(contents(flat), flat_header_bytes(flat_header(3, 2, 12)) + pixels);

  // The same through the translator named by id, and with 0 as "any".
  BMemoryIO third(static_cast<const void*>(file.data()), file.size());
  BMallocIO flat2;
  ASSERT_EQ(roster.Translate(fakeId, &third, nullptr, &flat2, 0), B_OK);
  EXPECT_EQ(contents(flat2), contents(flat));
  // The id is looked up first, so an unknown one gives B_BAD_INDEX. An unknown id inside a
  // translator_info gives B_NO_TRANSLATOR instead, as a later test shows.
  EXPECT_EQ(roster.Translate(77, &third, nullptr, &flat2, 0), B_BAD_INDEX);
}

TEST_F(RosterWithFakes, EncodesPaddedBitmapsFromEitherKindOfSource) {
  BBitmap* bitmap = new BBitmap(BRect(0, 0, 2, 1), 0, B_RGBA32, 20);  // 8 bytes of padding
  fill_pattern(bitmap);
  // The encoded file has no padding. From each 20-byte row the first 12 bytes are kept, giving 6 +
  // 2 * 12 = 30 bytes. An encoder that ran through the buffer without stepping by row would put
  // padding into the second row.
  std::string expected = std::string("FAKE") + char(3) + char(2);
  for (int y = 0; y < 2; ++y)
    expected += std::string(static_cast<const char*>(bitmap->Bits()) + 20 * y, 12);
  // The flat form keeps the padding, so its header says 20 bytes per row and 40 bytes of pixels
  // follow.
  std::string flat = flat_header_bytes(flat_header(3, 2, 20, B_RGBA32)) + bits_of(*bitmap);

  BBitmapStream fromBitmap(bitmap);
  BMessage settings;
  settings.AddInt32("quality", 55);
  BMallocIO out1;
  ASSERT_EQ(roster.Translate(&fromBitmap, nullptr, &settings, &out1, kFake), B_OK);
  EXPECT_EQ(contents(out1), expected);
  // The first translator that writes the wanted type, with the settings.
  EXPECT_EQ(fake->lastQuality, 55);
  // Still at its starting value, so the first translator was passed over without being asked to
  // encode.
  EXPECT_EQ(other->lastQuality, -1);

  BMemoryIO fromBytes(static_cast<const void*>(flat.data()), flat.size());
  BMallocIO out2;
  ASSERT_EQ(roster.Translate(fakeId, &fromBytes, nullptr, &out2, kFake), B_OK);
  EXPECT_EQ(contents(out2), expected);

  // The stream still holds its bitmap untouched.
  BBitmap* back = nullptr;
  // The stream owns the bitmap until this call. Afterwards the test does, hence the delete.
  ASSERT_EQ(fromBitmap.DetachBitmap(&back), B_OK);
  EXPECT_EQ(back, bitmap);
  delete back;
}

TEST_F(RosterWithFakes, SameFormatInAndOutIsCopied) {
  std::string file = fake->MakeFile(2, 2);
  BMemoryIO source(static_cast<const void*>(file.data()), file.size());
  BMallocIO out;
  ASSERT_EQ(roster.Translate(&source, nullptr, nullptr, &out, kFake), B_OK);
  EXPECT_EQ(contents(out), file);
  // Without a decode, the equal bytes must come from a straight copy, not from decoding and
  // encoding again.
  EXPECT_EQ(fake->decodes.load(), 0);

  std::string flat = flat_header_bytes(flat_header(2, 1, 8)) + "12345678";
  BMemoryIO flatSource(static_cast<const void*>(flat.data()), flat.size());
  BMallocIO flatOut;
  ASSERT_EQ(roster.Translate(&flatSource, nullptr, nullptr, &flatOut, B_TRANSLATOR_BITMAP), B_OK);
  EXPECT_EQ(contents(flatOut), flat);
}

TEST_F(RosterWithFakes, BadInputFailsWithAStatusAndBuildsNothing) {
  std::string file = fake->MakeFile(3, 2);
  std::string flatGood = flat_header_bytes(flat_header(2, 1, 8)) + "12345678";
  // Each truncated input is one byte short: 29 of 30 for the codec file, 39 of 40 for the flat
  // form. Recognised but unusable data gives B_ILLEGAL_DATA, whereas B_NO_TRANSLATOR means that no
  // translator matches the source or the wanted type.
  struct Case {
    const char* what;
    std::string bytes;
    uint32 want;
    status_t status;
  } cases[] = {
      {"truncated codec file", file.substr(0, file.size() - 1), B_TRANSLATOR_BITMAP,
       B_ILLEGAL_DATA},
      {"zero-sized codec file", std::string("FAKE") + '\0' + '\x02', B_TRANSLATOR_BITMAP,
       B_ILLEGAL_DATA},
      {"truncated flat form to bitmap", flatGood.substr(0, 39), B_TRANSLATOR_BITMAP,
       B_ILLEGAL_DATA},
      {"truncated flat form to codec", flatGood.substr(0, 39), kFake, B_ILLEGAL_DATA},
      {"grey flat form to codec",
       flat_header_bytes(flat_header(2, 1, 2, B_GRAY8)) + std::string(2, 'g'), kFake,
       B_ILLEGAL_DATA},
      {"unknown output type", file, 0x12345678, B_NO_TRANSLATOR},
      {"nothing recognisable", "hello world", B_TRANSLATOR_BITMAP, B_NO_TRANSLATOR},
  };
  for (const Case& c : cases) {
    BMemoryIO source(static_cast<const void*>(c.bytes.data()), c.bytes.size());
    BBitmapStream stream;
    EXPECT_EQ(roster.Translate(&source, nullptr, nullptr, &stream, c.want), c.status) << c.what;
    BBitmap* bitmap = nullptr;
    // B_ERROR here means the stream holds no bitmap, so a failed translation has left nothing
    // half-built behind.
    EXPECT_EQ(stream.DetachBitmap(&bitmap), B_ERROR) << c.what;
    EXPECT_EQ(bitmap, nullptr);
  }
  // A header announcing a gigabyte over a few bytes is refused before any
  // output is written (or a bitmap of that size allocated for it).
  std::string huge = flat_header_bytes(flat_header(16384, 16384, 65536)) + "12345678";
  for (uint32 want : {uint32(B_TRANSLATOR_BITMAP), kFake}) {
    BMemoryIO source(static_cast<const void*>(huge.data()), huge.size());
    BMallocIO sink;
    EXPECT_EQ(roster.Translate(&source, nullptr, nullptr, &sink, want), B_ILLEGAL_DATA);
    EXPECT_EQ(sink.BufferLength(), 0u);
  }
  BMallocIO out;
  EXPECT_EQ(roster.Translate(nullptr, nullptr, nullptr, &out, 0), B_BAD_VALUE);
  // An info from the caller takes the place of identification, so a translator it names that is
  // not in the roster fails even though the data is good.
  translator_info bogus{};
  bogus.translator = 99;
  BMemoryIO source(static_cast<const void*>(file.data()), file.size());
  EXPECT_EQ(roster.Translate(&source, &bogus, nullptr, &out, 0), B_NO_TRANSLATOR);
}

TEST_F(RosterWithFakes, DecodesFromManyThreadsAtOnce) {
  std::string file = fake->MakeFile(16, 9);
  // One counter per thread. Each thread writes its own element and the vector is never resized, so
  // no lock is needed.
  std::vector<int> ok(8, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // The thread number is captured by value because the loop variable changes while threads run.
    // The roster and the file bytes are shared, but every pass has its own source and stream,
    // since those carry a position or a bitmap.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        BMemoryIO source(static_cast<const void*>(file.data()), file.size());
        BBitmapStream stream;
        BBitmap* bitmap = nullptr;
        if (roster.Translate(&source, nullptr, nullptr, &stream, B_TRANSLATOR_BITMAP) == B_OK &&
            stream.DetachBitmap(&bitmap) == B_OK && bits_of(*bitmap) == file.substr(6))
          ++ok[t];
        // Still null if the translation failed, and deleting null does nothing.
        delete bitmap;
      }
    });
  }
  // Joining first makes the counters final before they are read, and keeps the expectations on the
  // main thread.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 50) << "thread " << t;
  // 8 threads * 50 passes = 400, so no decode was skipped, repeated or lost from the count.
  EXPECT_EQ(fake->decodes.load(), 400);
}

}  // namespace
