/*
 * Saves a small bitmap through the platform's translators and checks the bytes, MIME type,
 * permissions and messages that result. set_translator chooses an output format by its display
 * name, and save_bitmap then uses that choice and prints any failure to standard output. The
 * choice is kept outside the fixture and outlasts a test, so the test of the unset state has to
 * run before any successful choice in the same process. Fake translators joined to the default
 * roster make the selection rules and a failing write visible.
 */
#include <korvane/output/save_bitmap.h>
#include <korvane/output/write_bitmap_file.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/File.h>
#include <korvane/platform/NodeInfo.h>
#include <korvane/platform/TranslationUtils.h>
#include <korvane/platform/TranslatorRoster.h>

#include <gtest/gtest.h>

#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <functional>

#include "images/permission_override.h"

namespace {

const uint32 kFakeType = 0x46414B45;  // 'FAKE'

// A translator that writes the text of its name for any bitmap.
class FakeTranslator : public BTranslator {
 public:
  // The name is kept as a pointer, so it must outlive the translator; the tests pass string
  // literals. With readsBitmaps false the only input format is text, which makes the translator
  // unfit for saving a bitmap.
  FakeTranslator(const char* name, std::initializer_list<translation_format> out,
                 bool readsBitmaps = true)
      : fName(name), fOut(out) {
    translation_format bits = {
        B_TRANSLATOR_BITMAP, B_TRANSLATOR_BITMAP, 0.5f, 0.5f, "image/x-be-bitmap", "Bitmap"};
    translation_format other = {0x54455854, 0, 0.5f, 0.5f, "text/plain", "Text"};
    fIn.push_back(readsBitmaps ? bits : other);
  }
  const char* TranslatorName() const override { return fName; }
  const char* TranslatorInfo() const override { return fName; }
  int32 TranslatorVersion() const override { return 1; }
  // The returned pointer refers to the vector's own storage. It stays valid because neither list
  // changes after construction.
  const translation_format* InputFormats(int32* count) const override {
    *count = int32(fIn.size());
    return fIn.data();
  }
  const translation_format* OutputFormats(int32* count) const override {
    *count = int32(fOut.size());
    return fOut.data();
  }
  // The stream is never looked at: the answer depends only on the requested output type. A match
  // is reported with the highest quality and capability, 1.0, although the format lists say 0.5.
  status_t Identify(BPositionIO*, const translation_format*, BMessage*, translator_info* info,
                    uint32 outType) override {
    for (const translation_format& f : fOut) {
      // Bitmap output is passed over even when it is listed. Otherwise this translator would claim
      // any stream that is being loaded as a bitmap.
      if (f.type != outType || f.type == B_TRANSLATOR_BITMAP) continue;
      info->type = B_TRANSLATOR_BITMAP;
      info->group = B_TRANSLATOR_BITMAP;
      info->quality = info->capability = 1.0f;
      strcpy(info->name, "Bitmap");
      strcpy(info->MIME, "image/x-be-bitmap");
      return B_OK;
    }
    return B_NO_TRANSLATOR;
  }
  status_t Translate(BPositionIO*, const translator_info*, BMessage*, uint32,
                     BPositionIO* out) override {
    // The terminating zero is left out, so the file contents compare equal to the name and show
    // which translator ran.
    return out->WriteExactly(fName, strlen(fName));
  }

 private:
  const char* fName;
  std::vector<translation_format> fIn;
  std::vector<translation_format> fOut;
};

// Both strings are copied without a length check and must fit the fixed arrays of
// translation_format.
translation_format format(uint32 type, const char* mime, const char* name) {
  translation_format f = {type, B_TRANSLATOR_BITMAP, 0.5f, 0.5f, "", ""};
  strcpy(f.MIME, mime);
  strcpy(f.name, name);
  return f;
}

// Gives each test its own directory and bitmap, and takes back the translators it registered.
class SaveBitmap : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array, and dir is
    // copied from it only afterwards.
    char pattern[] = "/tmp/korvane-save-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir = pattern;
    // BRect bounds are inclusive, so this is 7 by 5 pixels.
    bitmap.reset(new BBitmap(BRect(0, 0, 6, 4), B_RGB32));
    uint8* bits = static_cast<uint8*>(bitmap->Bits());
    // The product is cut to one byte, for example 7 * 37 = 259 becomes 3. As 37 is odd, the
    // pattern repeats only after 256 bytes.
    for (int32 i = 0; i < bitmap->BitsLength(); i++) bits[i] = uint8(i * 37);
  }
  void TearDown() override {
    // The default roster is shared by the whole process, so a fake left in it could be chosen by a
    // later test.
    for (translator_id id : added) BTranslatorRoster::Default()->RemoveTranslator(id);
    std::string cmd = "rm -rf '" + dir + "'";
    ASSERT_EQ(system(cmd.c_str()), 0);
  }
  // Register fakes through this method and not directly with the roster, since TearDown removes
  // only the ids recorded here.
  translator_id add(BTranslator* t) {
    translator_id id = BTranslatorRoster::Default()->AddTranslator(t);
    added.push_back(id);
    return id;
  }
  std::string path(const char* name) const { return dir + "/" + name; }
  // Returns what save_bitmap printed, so an empty string means that no error was reported. It must
  // not be called while another capture of standard output is active.
  std::string saved(const std::string& file) {
    testing::internal::CaptureStdout();
    save_bitmap(bitmap.get(), file.c_str());
    return testing::internal::GetCapturedStdout();
  }

  std::string dir;
  std::unique_ptr<BBitmap> bitmap;
  std::vector<translator_id> added;
};

// A file that cannot be opened also gives an empty string.
std::string contents(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Reads the type stored with the file, not one guessed from its name or contents. A file without a
// type gives an empty string.
std::string mime_of(const std::string& file) {
  BFile f(file.c_str(), B_READ_ONLY);
  BNodeInfo info(&f);
  char type[B_MIME_TYPE_LENGTH] = "";
  if (info.GetType(type) != B_OK) return "";
  return type;
}

bool exists(const std::string& file) {
  struct stat s;
  return stat(file.c_str(), &s) == 0;
}

// The -A option counts hidden files too, so a leftover temporary file is noticed even if its name
// starts with a dot. A failed command counts as 0.
size_t files_in(const std::string& dir) {
  std::string cmd = "ls -A '" + dir + "' | wc -l";
  FILE* p = popen(cmd.c_str(), "r");
  size_t n = 0;
  if (p != nullptr) {
    if (fscanf(p, "%zu", &n) != 1) n = 0;
    pclose(p);
  }
  return n;
}

// Keep this test ahead of those that call set_translator: once a format has been chosen in the
// process, the state it checks is gone.
TEST_F(SaveBitmap, RefusesToWriteBeforeAFormatIsChosen) {
  std::string out = saved(path("a.tga"));
  // Only the start of the message is compared, which leaves the reason text open.
  EXPECT_NE(out.find("error writing output file \"" + path("a.tga") + "\": "), std::string::npos)
      << out;
  EXPECT_FALSE(exists(path("a.tga")));
}

TEST_F(SaveBitmap, DefaultNameIsTgaAndFilesGetTheirMimeType) {
  // A null name selects the TGA format.
  ASSERT_TRUE(set_translator(nullptr));
  EXPECT_EQ(saved(path("a.tga")), "");
  std::unique_ptr<BBitmap> back(BTranslationUtils::GetBitmap(path("a.tga").c_str()));
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Bounds(), bitmap->Bounds());
  EXPECT_EQ(mime_of(path("a.tga")), "image/x-tga");

  struct Case {
    const char* name;
    const char* file;
    const char* mime;
  } cases[] = {
      {"PNG image", "b.png", "image/png"},   {"JPEG image", "c.jpg", "image/jpeg"},
      {"BMP image", "d.bmp", "image/bmp"},   {"PPM image", "e.ppm", "image/x-portable-pixmap"},
      {"TIFF image", "f.tif", "image/tiff"}, {"WebP image", "g.webp", "image/webp"}};
  // The images are only decoded again, not compared by pixel, because a format such as JPEG may
  // change the values.
  for (const Case& c : cases) {
    ASSERT_TRUE(set_translator(c.name)) << c.name;
    EXPECT_EQ(saved(path(c.file)), "") << c.name;
    std::unique_ptr<BBitmap> image(BTranslationUtils::GetBitmap(path(c.file).c_str()));
    EXPECT_NE(image, nullptr) << c.name;
    EXPECT_EQ(mime_of(path(c.file)), c.mime);
  }
}

TEST_F(SaveBitmap, NameMustMatchExactlyAndAFailureKeepsTheChoice) {
  ASSERT_TRUE(set_translator("PNG image"));
  EXPECT_FALSE(set_translator("png image"));
  EXPECT_FALSE(set_translator("PNG"));
  // Saved without choosing again: the two refused names must have left PNG in force.
  EXPECT_EQ(saved(path("x")), "");
  EXPECT_EQ(mime_of(path("x")), "image/png");
}

TEST_F(SaveBitmap, OnlyTheFirstNonBitmapOutputFormatIsCompared) {
  // The bitmap entry is skipped and "Other image" is the one compared. The third entry, though
  // named "TGA image", must not count, so that name still leads to the real TGA translator.
  add(new FakeTranslator("fake-one", {format(B_TRANSLATOR_BITMAP, "image/x-be-bitmap", "Bitmap"),
                                      format(kFakeType, "image/x-fake", "Other image"),
                                      format(kFakeType + 1, "image/x-fake2", "TGA image")}));
  ASSERT_TRUE(set_translator("TGA image"));
  EXPECT_EQ(saved(path("t")), "");
  EXPECT_EQ(mime_of(path("t")), "image/x-tga");
  EXPECT_NE(contents(path("t")), "fake-one");

  ASSERT_TRUE(set_translator("Other image"));
  EXPECT_EQ(saved(path("o")), "");
  EXPECT_EQ(contents(path("o")), "fake-one");
  EXPECT_EQ(mime_of(path("o")), "image/x-fake");
}

TEST_F(SaveBitmap, LastMatchWinsAndNonBitmapReadersAreSkipped) {
  add(new FakeTranslator("first", {format(kFakeType, "image/x-first", "Dup image")}));
  add(new FakeTranslator("second", {format(kFakeType, "image/x-second", "Dup image")}));
  // The false argument leaves this fake without a bitmap input, so its name must not be found
  // although its output format is listed.
  add(new FakeTranslator("text", {format(kFakeType + 2, "image/x-text", "Text image")}, false));
  EXPECT_FALSE(set_translator("Text image"));
  ASSERT_TRUE(set_translator("Dup image"));
  EXPECT_EQ(saved(path("d")), "");
  // The roster picks the first translator that writes the type; the MIME
  // type is that of the chosen (last matching) translator.
  EXPECT_EQ(mime_of(path("d")), "image/x-second");
}

TEST_F(SaveBitmap, MissingDirectoryGivesOnlyTheCreatingMessage) {
  ASSERT_TRUE(set_translator("PNG image"));
  std::string target = path("no/such/dir.png");
  std::string out = saved(target);
  // The comparison is for the whole output, so a second message about writing would fail it. The
  // missing directories are not created either.
  EXPECT_EQ(out, "error creating output file \"" + target + "\": No such file or directory\n");
  EXPECT_EQ(files_in(dir), 0u);
}

TEST_F(SaveBitmap, ReplacesAnExistingFileWhole) {
  ASSERT_TRUE(set_translator("PPM image"));
  { std::ofstream(path("p.ppm")) << std::string(100000, 'x'); }
  EXPECT_EQ(saved(path("p.ppm")), "");
  std::string data = contents(path("p.ppm"));
  // P6 is the signature of a binary PPM file.
  EXPECT_EQ(data.compare(0, 2, "P6"), 0);
  // The pixels take 7 * 5 * 3 = 105 bytes plus a short header, so a size under 1000 shows that
  // none of the 100000 old bytes remain at the end.
  EXPECT_LT(data.size(), 1000u);
  EXPECT_EQ(files_in(dir), 1u);  // no temporary file left
}

// Saving over a file changes its contents only: the file keeps its
// permissions, a read-only file is not replaced, and a symbolic link is
// written through.
TEST_F(SaveBitmap, ExistingFileKeepsItsModeAndIsReplacedOnlyWhenWritable) {
  ASSERT_TRUE(set_translator("PPM image"));
  { std::ofstream(path("private.ppm")) << "old"; }
  ASSERT_EQ(chmod(path("private.ppm").c_str(), 0640), 0);
  EXPECT_EQ(saved(path("private.ppm")), "");
  struct stat info;
  ASSERT_EQ(stat(path("private.ppm").c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permission and special bits.
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_EQ(contents(path("private.ppm")).compare(0, 2, "P6"), 0);

  { std::ofstream(path("locked.ppm")) << "locked"; }
  ASSERT_EQ(chmod(path("locked.ppm").c_str(), 0444), 0);
  testing::internal::CaptureStdout();
  // A privileged user could write to a 0444 file anyway, so the save runs with that ability
  // removed. A nonzero result means it could not be removed, and the test is skipped.
  int ran = without_permission_override([&] {
    save_bitmap(bitmap.get(), path("locked.ppm").c_str());
    return 0;
  });
  // The capture has to end before the possible skip below, or it would still be active when the
  // next test starts its own.
  std::string out = testing::internal::GetCapturedStdout();
  if (ran != 0) GTEST_SKIP() << "cannot drop the capabilities that bypass permissions";
  EXPECT_EQ(out, "error creating output file \"" + path("locked.ppm") + "\": Permission denied\n");
  EXPECT_EQ(contents(path("locked.ppm")), "locked");
  EXPECT_EQ(files_in(dir), 2u);
}

TEST_F(SaveBitmap, SavingThroughASymbolicLinkReplacesTheFileItNames) {
  ASSERT_TRUE(set_translator("PPM image"));
  { std::ofstream(path("real.ppm")) << "old"; }
  // The link target is relative and is resolved from the directory that holds the link.
  ASSERT_EQ(symlink("real.ppm", path("link.ppm").c_str()), 0);
  EXPECT_EQ(saved(path("link.ppm")), "");
  struct stat info;
  // lstat looks at the link itself, where stat would follow it and could not show whether it had
  // been replaced by a regular file.
  ASSERT_EQ(lstat(path("link.ppm").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_EQ(contents(path("real.ppm")).compare(0, 2, "P6"), 0);
  EXPECT_EQ(mime_of(path("real.ppm")), "image/x-portable-pixmap");
  // The two entries are the link and its target.
  EXPECT_EQ(files_in(dir), 2u);
}

TEST_F(SaveBitmap, FailedTranslationKeepsTheOldFileAndLeavesNoTemporary) {
  // Identify accepts, Translate then fails after writing a few bytes.
  class Failing : public FakeTranslator {
   public:
    Failing() : FakeTranslator("failing", {format(kFakeType + 3, "image/x-f", "Failing image")}) {}
    status_t Translate(BPositionIO*, const translator_info*, BMessage*, uint32,
                       BPositionIO* out) override {
      // These bytes go out before the failure, so a save that wrote straight into the target would
      // already have damaged the old file.
      out->WriteExactly("partial", 7);
      return B_DEVICE_FULL;
    }
  };
  add(new Failing);
  ASSERT_TRUE(set_translator("Failing image"));
  { std::ofstream(path("keep")) << "precious"; }
  std::string out = saved(path("keep"));
  EXPECT_EQ(out, "error writing output file \"" + path("keep") + "\": No space left on device\n");
  EXPECT_EQ(contents(path("keep")), "precious");
  // Only the old file may remain, so the partial output must have been removed.
  EXPECT_EQ(files_in(dir), 1u);
}

TEST_F(SaveBitmap, NullPathIsReportedAsACreatingFailure) {
  ASSERT_TRUE(set_translator("PNG image"));
  testing::internal::CaptureStdout();
  save_bitmap(bitmap.get(), nullptr);
  // The path is printed as the text "(null)", and the reason is taken from status_text so that it
  // follows the library's wording for B_BAD_VALUE.
  EXPECT_EQ(
      testing::internal::GetCapturedStdout(),
      std::string("error creating output file \"(null)\": ") + status_text(B_BAD_VALUE) + "\n");
}

TEST_F(SaveBitmap, DirectoryAsTargetIsRefused) {
  ASSERT_TRUE(set_translator("PNG image"));
  ASSERT_EQ(mkdir(path("d").c_str(), 0755), 0);
  // A directory is refused at the creating stage, before anything is written.
  EXPECT_EQ(saved(path("d")), "error creating output file \"" + path("d") + "\": Is a directory\n");
}

TEST_F(SaveBitmap, SetFileTypeWithAnUnknownTypeReturnsMinusOne) {
  std::string file = path("f");
  { std::ofstream(file) << "x"; }
  BFile f(file.c_str(), B_READ_WRITE);
  // Giving the file a type first makes it possible to see that the refused call below leaves it
  // unchanged.
  BNodeInfo(&f).SetType("text/plain");
  translator_id* ids = nullptr;
  int32 count = 0;
  ASSERT_EQ(BTranslatorRoster::Default()->GetAllTranslators(&ids, &count), B_OK);
  ASSERT_GT(count, 0);
  EXPECT_EQ(set_file_type(&f, ids[0], kFakeType), -1);
  EXPECT_EQ(mime_of(file), "text/plain");
  EXPECT_EQ(set_file_type(&f, ids[0], 0x54474120), 0);  // 'TGA '
  EXPECT_EQ(mime_of(file), "image/x-tga");
  // An id that is not in the roster gives a negative result, whose exact value is left open.
  EXPECT_LT(set_file_type(&f, 9999, 0x54474120), 0);
  // The roster allocates the id array and the caller has to release it.
  delete[] ids;
}

TEST_F(SaveBitmap, WriteBitmapFileKeepsExistingFilesUnlessReplacing) {
  std::string file = path("w.png");
  { std::ofstream(file) << "old"; }
  // Receives the step at which a call failed, which separates a failure to create the file from
  // one to write it.
  save_stage stage;
  // With the replace argument false an existing file is an error at the creating stage, and its
  // contents stay as they were. The same call with true succeeds.
  EXPECT_EQ(write_bitmap_file(bitmap.get(), file.c_str(), 0x504E4720, 0, nullptr, false, &stage),
            B_FILE_EXISTS);
  EXPECT_EQ(stage, kSaveCreate);
  EXPECT_EQ(contents(file), "old");
  EXPECT_EQ(write_bitmap_file(bitmap.get(), file.c_str(), 0x504E4720, 0, nullptr, true, &stage),
            B_OK);
  EXPECT_EQ(mime_of(file), "image/png");
  EXPECT_EQ(write_bitmap_file(nullptr, file.c_str(), 0x504E4720, 0, nullptr, true, &stage),
            B_BAD_VALUE);
  EXPECT_EQ(
      write_bitmap_file(bitmap.get(), path("n.png").c_str(), 0x504E4720, 0, nullptr, false, &stage),
      B_OK);
  // Only w.png and n.png remain, so neither the refused calls nor the successful ones left a
  // temporary file.
  EXPECT_EQ(files_in(dir), 2u);
}

}  // namespace
