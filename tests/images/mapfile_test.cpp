/*
 * Tests saving and loading MapImage files: a gzip stream holding a "width height" text line
 * followed by raw pairs of doubles. Good files are checked by round trip and with the external
 * gzip program, bad ones by writing crafted bytes and expecting an empty map. The fixture moves
 * each test into its own temporary directory, so relative names are safe to use and a listing
 * shows leftover files. The global mapdir prefix affects both loading and saving, so tests that
 * change it must mind which value is current.
 */
#include <korvane/images/MapImage.h>

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "images/permission_override.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// The mode string can also carry a compression level, as in "wb9". A failed ASSERT here returns
// from this helper only, and the calling test goes on.
void WriteGzip(const std::string& path, const std::string& content, const char* mode = "wb") {
  gzFile f = gzopen(path.c_str(), mode);
  ASSERT_NE(f, nullptr);
  if (!content.empty()) {
    ASSERT_EQ(gzwrite(f, content.data(), unsigned(content.size())), int(content.size()));
  }
  // Closing writes the last compressed data and the trailer, so its result must be checked too.
  ASSERT_EQ(gzclose(f), Z_OK);
}

// Unpacks with the gzip program and not through MapImage, so a layout mistake made alike in saving
// and loading would still show. If the command cannot be started the result is an empty string.
std::string Gunzip(const std::string& path) {
  std::string cmd = "gzip -dc '" + path + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return std::string();
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// Builds one pixel as it lies in the file: 8 bytes of real part, then 8 bytes of imaginary part,
// in the machine's byte order.
std::string Record(double re, double im) {
  std::string s(16, '\0');
  std::memcpy(&s[0], &re, 8);
  std::memcpy(&s[8], &im, 8);
  return s;
}

// The array is handed to the map and not freed here. The loop copies every given value, so there
// must be no more than w * h of them.
MapImage MakeMap(uint32_t w, uint32_t h, const std::vector<complex>& values) {
  complex* p = new complex[size_t(w) * h];
  for (size_t i = 0; i < values.size(); ++i) p[i] = values[i];
  return MapImage(w, h, p);
}

// Bytes are compared because == would call NaN different from itself and -0.0 equal to 0.0. Maps
// without pixels never match, so a failed load cannot pass as equal.
bool SameMap(const MapImage& a, const MapImage& b) {
  return a.width == b.width && a.height == b.height && a.pixels && b.pixels &&
         std::memcmp(a.pixels, b.pixels, size_t(a.width) * a.height * sizeof(complex)) == 0;
}

std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent* e = readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
      names.push_back(e->d_name);
  closedir(d);
  // readdir gives no fixed order; sorting lets the tests compare with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Each test runs in a fresh directory, which is also the current one, with
// mapdir back at "" afterwards.
class MapFile : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/korvane-mapfile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The old directory has to be recorded before chdir, since TearDown returns to it.
    oldCwd_ = cwd;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    mapdir = "";
  }
  void TearDown() override {
    // The prefix is reset first because a failing ASSERT below would leave the function early and
    // let the prefix leak into the next test. The working directory is then left before it is
    // deleted.
    mapdir = "";
    ASSERT_EQ(chdir(oldCwd_.c_str()), 0);
    std::string cmd = "rm -rf '" + dir_ + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  std::string dir_, oldCwd_;
};

TEST_F(MapFile, RoundTripIsBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Low bytes 0x20 and 0x0A first: white space right after the header.
  double spaceLow, newlineLow;
  // On a little-endian machine the low byte comes first in the file. A reader that skipped white
  // space after the header would swallow it and shift all the following data by one byte.
  uint64_t bits = 0x3FF0000000000020ull;
  std::memcpy(&spaceLow, &bits, 8);
  bits = 0x400000000000000Aull;
  std::memcpy(&newlineLow, &bits, 8);
  for (double first : {spaceLow, newlineLow}) {
    MapImage m = MakeMap(3, 2,
                         {complex(first, 1), complex(-0.0, nan), complex(inf, -inf),
                          complex(4.9e-324, 1e308), complex(1.0 / 3, -2.5), complex(12345.678, 0)});
    // Overwriting is needed because the second pass of the loop saves under the same name.
    ASSERT_TRUE(m.SaveAs("plain.map", true));
    MapImage back("plain.map");
    ASSERT_TRUE(back.IsValid());
    EXPECT_TRUE(SameMap(m, back));
  }

  // A larger map crosses the chunks the reader and writer work in.
  std::mt19937_64 rng(7);
  // 123 * 77 values of 16 bytes make 151,536 bytes, and the fixed seed keeps the data the same on
  // every run.
  const uint32_t w = 123, h = 77;
  std::vector<complex> v;
  for (uint32_t i = 0; i < w * h; ++i) v.push_back(complex(double(rng()) / 3.0, -double(rng())));
  MapImage big = MakeMap(w, h, v);
  ASSERT_TRUE(big.SaveAs("big.map", true));
  EXPECT_TRUE(SameMap(big, MapImage("big.map")));
}

TEST_F(MapFile, StreamIsPlainGzipWithTheDocumentedLayout) {
  MapImage m = MakeMap(2, 1, {complex(0, 0), complex(1, 0)});
  ASSERT_TRUE(m.SaveAs("two.map", false));
  const std::string content = Gunzip(dir_ + "/two.map");
  // The explicit lengths are needed because the strings contain zero bytes. The eight bytes ending
  // in F0 3F are 1.0 in little-endian order, and the total is 4 + 16 + 8 + 8 = 36.
  const std::string expected = std::string("2 1\n") + std::string(16, '\0') +
                               std::string("\0\0\0\0\0\0\xF0\x3F", 8) + std::string(8, '\0');
  ASSERT_EQ(expected.size(), 36u);
  EXPECT_EQ(content, expected);
  // Nothing else is left in the directory (no temporary file).
  EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"two.map"});
}

TEST_F(MapFile, ReadsWhatTheGzipProgramWrote) {
  const std::string content = "1 2\n" + Record(0.5, -1) + Record(7, 8);
  WriteFile(dir_ + "/raw", content);
  // The header "1 2" means one column and two rows, so the second record belongs to the second
  // row. The bare file names work because the fixture made dir_ the current directory.
  ASSERT_EQ(std::system("gzip -c raw > tool.map"), 0);
  MapImage m("tool.map");
  ASSERT_TRUE(m.IsValid());
  EXPECT_EQ(m.width, 1u);
  EXPECT_EQ(m.height, 2u);
  EXPECT_EQ(m.pixels[0], complex(0.5, -1));
  EXPECT_EQ(m.pixels[1], complex(7, 8));
}

TEST_F(MapFile, ExistingFileIsKeptUnlessOverwriting) {
  MapImage first = MakeMap(1, 1, {complex(1, 1)});
  MapImage second = MakeMap(1, 1, {complex(2, 2)});
  MapImage third = MakeMap(1, 1, {complex(3, 3)});
  ASSERT_TRUE(first.SaveAs("m", false));
  // With overwriting off, a taken name is no failure: the save succeeds under "mapdir" joined to
  // the name, here "mapdirm".
  ASSERT_TRUE(second.SaveAs("m", false));
  EXPECT_TRUE(SameMap(MapImage("m"), first));
  EXPECT_TRUE(SameMap(MapImage("mapdirm"), second));
  // The alternative name is replaced without asking.
  ASSERT_TRUE(third.SaveAs("m", false));
  EXPECT_TRUE(SameMap(MapImage("mapdirm"), third));
  EXPECT_TRUE(SameMap(MapImage("m"), first));

  ASSERT_TRUE(third.SaveAs("m", true));
  EXPECT_TRUE(SameMap(MapImage("m"), third));
}

TEST_F(MapFile, PrefixIsPutInFrontOfEveryName) {
  ASSERT_EQ(mkdir("maps", 0777), 0);
  const std::string prefix = dir_ + "/maps/";
  mapdir = prefix.c_str();
  MapImage first = MakeMap(1, 1, {complex(1, 1)});
  MapImage second = MakeMap(1, 1, {complex(2, 2)});
  ASSERT_TRUE(first.SaveAs("a.map", false));
  EXPECT_EQ(DirEntries(dir_ + "/maps"), std::vector<std::string>{"a.map"});
  EXPECT_TRUE(SameMap(MapImage("a.map"), first));

  // The alternative for an existing file is relative to the current
  // directory and ignores the prefix.
  ASSERT_TRUE(second.SaveAs("a.map", false));
  EXPECT_EQ(DirEntries(dir_ + "/maps"), std::vector<std::string>{"a.map"});
  // The prefix must be cleared before the alternative file is loaded, because loading applies it
  // as well. With it gone, plain "a.map" is no longer found, since that file lies in maps/.
  mapdir = "";
  EXPECT_TRUE(SameMap(MapImage("mapdira.map"), second));
  EXPECT_FALSE(MapImage("a.map").IsValid());

  // Plain concatenation: no separator is inserted.
  const std::string bare = dir_ + "/maps";
  mapdir = bare.c_str();
  // Prefix and name join to ".../maps-joined", a file beside the maps directory and not inside it.
  ASSERT_TRUE(first.SaveAs("-joined", true));
  mapdir = "";
  EXPECT_TRUE(SameMap(MapImage("maps-joined"), first));
}

TEST_F(MapFile, BadFilesGiveAnEmptyMap) {
  // These 32 bytes are the complete content of a 2 x 1 map. Cases with a bad header carry them so
  // that missing data is not the cause of the refusal.
  const std::string twoByOne = Record(1, 2) + Record(3, 4);
  struct Case {
    const char* what;
    std::string content;
  } cases[] = {
      {"empty stream", ""},
      {"no numbers", "width height\n" + twoByOne},
      {"one number", "2\n" + twoByOne},
      {"zero width", "0 1\n"},
      {"zero height", "2 0\n"},
      {"negative", "-2 1\n" + twoByOne},
      {"over the pixel limit", "65536 65536\n"},
      {"largest map in a few bytes", "16384 16384\n" + twoByOne},
      {"absurd number", "99999999999999999999 1\n" + twoByOne},
      {"no newline", "2 1" + twoByOne},
      {"space before newline", "2 1 \n" + twoByOne},
      {"short content", "2 1\n" + twoByOne.substr(0, 31)},
      {"header only", "2 1\n"},
  };
  // Each case is wrapped in a valid gzip stream, so only the content can be at fault. 65536 x
  // 65536 is 2^32 pixels, which wraps to 0 in 32 bits; 16384 x 16384 would need 4 GiB while only
  // 32 bytes follow; the short case lacks a single byte.
  for (const Case& c : cases) {
    WriteGzip(dir_ + "/bad.map", c.content);
    MapImage m("bad.map");
    EXPECT_FALSE(m.IsValid()) << c.what;
    EXPECT_EQ(m.width, 0u) << c.what;
    EXPECT_EQ(m.height, 0u) << c.what;
  }
  // The same file with the right length reads.
  WriteGzip(dir_ + "/good.map", "2 1\n" + twoByOne);
  EXPECT_TRUE(MapImage("good.map").IsValid());
}

// The reader refuses files too small to hold their map even compressed;
// the bound must leave room for the best compression zlib achieves.
TEST_F(MapFile, MapOfOneValueAtTheHighestCompressionReads) {
  const uint32_t w = 512, h = 1024;
  std::string content = std::to_string(w) + " " + std::to_string(h) + "\n";
  // 512 * 1024 * 16 bytes is 8 MiB of zeros. Deflate tops out a little above 1000 to 1, so the
  // file shrinks to roughly 8 KB.
  content.append(size_t(w) * h * 16, '\0');
  WriteGzip(dir_ + "/zeros.map", content, "wb9");
  struct stat st;
  ASSERT_EQ(stat("zeros.map", &st), 0);
  ASSERT_LT(uint64_t(st.st_size) * 1000, content.size());  // the ratio is really that high

  MapImage m("zeros.map");
  ASSERT_TRUE(m.IsValid());
  EXPECT_EQ(m.width, w);
  EXPECT_EQ(m.height, h);
  // Reading the last element shows that the data was filled in to the very end.
  EXPECT_EQ(m.pixels[size_t(w) * h - 1], complex(0, 0));
}

TEST_F(MapFile, DamagedOrForeignFilesGiveAnEmptyMap) {
  MapImage m = MakeMap(4, 4, std::vector<complex>(16, complex(0.25, 4)));
  ASSERT_TRUE(m.SaveAs("good.map", true));
  const std::string gz = ReadFile("good.map");
  // The cases below cut the 8-byte gzip trailer, a checksum and a length, off the end, so the
  // stream has to be longer than that.
  ASSERT_GT(gz.size(), 20u);

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"plain text", "4 4\nnot compressed at all\n"},
      {"uncompressed map", "1 1\n" + Record(1, 2)},
      {"empty file", ""},
      {"truncated stream", gz.substr(0, gz.size() / 2)},
      {"stream without its trailer", gz.substr(0, gz.size() - 8)},
      {"wrong checksum", gz.substr(0, gz.size() - 8) + std::string(8, '\x55')},
      {"garbage", std::string("\x1f\x8b\x08\0garbage that is no deflate data", 36)},
  };
  // zlib's gzread passes a file without a gzip header through unchanged, so the uncompressed map
  // would parse if nothing else refused it. In the two trailer cases the pixel data is complete,
  // and the damage shows only when the stream is read to its end.
  for (const Case& c : cases) {
    WriteFile(dir_ + "/bad.map", c.bytes);
    EXPECT_FALSE(MapImage("bad.map").IsValid()) << c.what;
  }
  EXPECT_FALSE(MapImage("missing.map").IsValid());
  EXPECT_FALSE(MapImage(static_cast<const char*>(nullptr)).IsValid());
  ASSERT_EQ(mkdir("a-directory", 0777), 0);
  EXPECT_FALSE(MapImage("a-directory").IsValid());
}

TEST_F(MapFile, RefusedSavesReturnFalseAndLeaveNothing) {
  MapImage valid = MakeMap(1, 1, {complex(1, 2)});
  MapImage empty;
  EXPECT_FALSE(empty.SaveAs("empty.map", true));
  EXPECT_FALSE(valid.SaveAs(nullptr, true));
  EXPECT_FALSE(valid.SaveAs("no-such-dir/x.map", true));
  ASSERT_EQ(mkdir("taken", 0777), 0);
  EXPECT_FALSE(valid.SaveAs("taken", true));

  const std::string longName(1024, 'n');
  EXPECT_FALSE(valid.SaveAs(longName.c_str(), true));
  EXPECT_FALSE(MapImage(longName.c_str()).IsValid());
  // The limit counts the prefix too.
  mapdir = "./";
  // 1022 characters plus the two of "./" make 1024 again, the same length that was refused above
  // without a prefix.
  const std::string nearly(1022, 'n');
  EXPECT_FALSE(valid.SaveAs(nearly.c_str(), true));
  mapdir = "";

  // The refused saves left neither a target nor a temporary file, and the directory in the way is
  // still empty.
  EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"taken"});
  EXPECT_TRUE(DirEntries(dir_ + "/taken").empty());
}

TEST_F(MapFile, WriteErrorIsReportedAndKeepsTheOldFile) {
  MapImage old = MakeMap(1, 1, {complex(5, 6)});
  ASSERT_TRUE(old.SaveAs("kept.map", true));

  // Random vectors do not compress, so the file outgrows a small size limit.
  std::mt19937_64 rng(1);
  std::vector<complex> v;
  // 64 * 64 values of 16 bytes are 64 KiB, far above the 4096-byte limit set below.
  for (int i = 0; i < 64 * 64; ++i) v.push_back(complex(double(rng()), double(rng())));
  MapImage big = MakeMap(64, 64, v);

  rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that SaveAs
  // can report.
  void (*oldHandler)(int) = signal(SIGXFSZ, SIG_IGN);
  rlimit small = saved;
  // Only the soft limit is lowered, so the process may raise it again afterwards.
  small.rlim_cur = 4096;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  // The result is kept and checked later, because the limit and the handler apply to the whole
  // process and must be restored before an assertion can end the test.
  bool saved_ok = big.SaveAs("kept.map", true);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
  signal(SIGXFSZ, oldHandler);

  EXPECT_FALSE(saved_ok);
  EXPECT_TRUE(SameMap(MapImage("kept.map"), old));
  EXPECT_EQ(DirEntries(dir_), std::vector<std::string>{"kept.map"});
}

// Overwriting a map changes its contents only: the file keeps its
// permissions, a read-only file is not replaced, and a symbolic link is
// written through.
TEST_F(MapFile, OverwritingKeepsTheFileAndHonoursItsPermissions) {
  MapImage first = MakeMap(1, 1, {complex(1, 2)});
  MapImage second = MakeMap(2, 1, {complex(3, 4), complex(5, 6)});

  ASSERT_TRUE(first.SaveAs("private.map", true));
  ASSERT_EQ(chmod("private.map", 0640), 0);
  ASSERT_TRUE(second.SaveAs("private.map", true));
  struct stat info;
  ASSERT_EQ(stat("private.map", &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0640u);
  EXPECT_TRUE(SameMap(MapImage("private.map"), second));

  ASSERT_TRUE(first.SaveAs("real.map", true));
  ASSERT_EQ(symlink("real.map", "link.map"), 0);
  ASSERT_TRUE(second.SaveAs("link.map", true));
  // lstat looks at the link itself; stat would follow it and could not tell whether the link had
  // been replaced by a regular file.
  ASSERT_EQ(lstat("link.map", &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
  EXPECT_TRUE(SameMap(MapImage("real.map"), second));

  ASSERT_TRUE(first.SaveAs("locked.map", true));
  ASSERT_EQ(chmod("locked.map", 0444), 0);
  // A privileged user may write to a 0444 file, so the save runs without that override. The
  // callback returns 1 or 0, which leaves negative values to mean that the privilege could not be
  // dropped.
  int saved =
      without_permission_override([&] { return second.SaveAs("locked.map", true) ? 1 : 0; });
  if (saved < 0) GTEST_SKIP() << "cannot drop the capabilities that bypass permissions";
  EXPECT_EQ(saved, 0);
  EXPECT_TRUE(SameMap(MapImage("locked.map"), first));
  EXPECT_EQ(DirEntries(dir_),
            (std::vector<std::string>{"link.map", "locked.map", "private.map", "real.map"}));
}

}  // namespace
