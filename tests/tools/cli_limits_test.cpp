// The tool against files that would need more than it may take: a file is
// judged by its header before any pixel is decoded, so a small file that
// claims (or really holds) a huge image fails at once with what it needs,
// exit status 1 and no output, while the other inputs go on. Also inputs
// that are pipes, the longest output names, and interrupts while existing
// files are being replaced.
#include "sanitizer.h"
#include "tool_harness.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <csignal>
#include <cstdint>
#include <fstream>
#include <string>
#include <thread>

namespace {

#define REQUIRE_IMAGEMAGICK()                                     \
  if (!have_imagemagick())                                        \
  GTEST_SKIP() << "ImageMagick (convert, identify, compare) not " \
                  "installed"

void put_be32(std::string* s, uint32_t v) {
  for (int i = 3; i >= 0; --i) s->push_back(char(v >> (8 * i)));
}

std::string png_chunk(const std::string& type, const std::string& data) {
  std::string chunk;
  put_be32(&chunk, uint32_t(data.size()));
  chunk += type + data;
  const std::string crcOver = type + data;
  put_be32(&chunk, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(crcOver.data()),
                                  uInt(crcOver.size()))));
  return chunk;
}

// A valid, flat, 1-bit grey PNG of side x side pixels: a few tens of
// kilobytes for 16384 x 16384.
std::string flat_png(uint32_t side) {
  std::string ihdr;
  put_be32(&ihdr, side);
  put_be32(&ihdr, side);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);
  const std::string row(1 + (side + 7) / 8, '\0');
  z_stream z = {};
  deflateInit(&z, 9);
  std::string compressed;
  char buffer[1 << 16];
  for (uint32_t y = 0; y < side; ++y) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = uInt(row.size());
    const int flush = y + 1 == side ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      compressed.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  return std::string("\x89PNG\r\n\x1a\n", 8) + png_chunk("IHDR", ihdr) +
         png_chunk("IDAT", compressed) + png_chunk("IEND", "");
}

// The photo's JPEG with its frame header claiming width x height pixels.
std::string jpeg_claiming_huge(unsigned width = 8201, unsigned height = 26374) {
  std::string jpeg = read_file(fixture("photo.jpg"));
  for (size_t i = 0; i + 9 < jpeg.size(); ++i) {
    const unsigned char m = static_cast<unsigned char>(jpeg[i + 1]);
    if (static_cast<unsigned char>(jpeg[i]) == 0xFF && (m == 0xC0 || m == 0xC1 || m == 0xC2)) {
      jpeg[i + 5] = char(height >> 8);
      jpeg[i + 6] = char(height & 0xFF);
      jpeg[i + 7] = char(width >> 8);
      jpeg[i + 8] = char(width & 0xFF);
      break;
    }
  }
  return jpeg;
}

// AddressSanitizer reserves terabytes of address space for its shadow
// memory when a program starts, so a tool built with it cannot run under an
// address-space limit at all (KORVANE_TEST_ASAN below).

// The tool under an address-space limit (in KiB), as a shell runs it.
RunResult korvane_limited(const std::string& args, unsigned long kib, const std::string& cwd) {
  return run_program(
      {"sh", "-c", "ulimit -v " + std::to_string(kib) + " && exec " KORVANE_TOOL " " + args}, cwd);
}

TEST(ToolLimits, FilesThatCannotFitFailAtOnceAndTheOthersGoOn) {
#if KORVANE_TEST_ASAN
  GTEST_SKIP() << "runs the tool under ulimit -v, which AddressSanitizer cannot start under";
#endif
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
  write_file(dir / "in/flat.png", flat_png(16384));
  ASSERT_LT(read_file(dir / "in/flat.png").size(), 64u * 1024);
  write_file(dir / "in/huge.jpg", jpeg_claiming_huge());
  copy_file(fixture("photo.png"), dir / "in/photo.png");

  // 2 GB of address space is far less than either huge image needs and far
  // more than a refusal from the header takes.
  RunResult r = korvane_limited("sharpen in -o out/ --memory 1000 --quiet", 2000000, dir.path());
  EXPECT_EQ(r.status, 1) << r.err;
  const std::vector<std::string> errors = lines(r.err);
  ASSERT_EQ(errors.size(), 2u) << r.err;
  for (const char* name : {"flat.png", "huge.jpg"}) {
    bool found = false;
    for (const std::string& e : errors) {
      if (e.find(name) == std::string::npos) continue;
      found = true;
      EXPECT_NE(e.find("needs about"), std::string::npos) << e;
      EXPECT_NE(e.find("more than the 1000 MB allowed (--memory)"), std::string::npos) << e;
    }
    EXPECT_TRUE(found) << name << " not named in: " << r.err;
  }
  EXPECT_EQ(list_files(dir / "out"), std::vector<std::string>{"photo.png"});

  // Without --memory the address-space limit is the budget.
  r = korvane_limited("sharpen in/flat.png -o flat-out.png", 1500000, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("needs about"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(see --memory)"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(dir / "flat-out.png"));

  // edges and map judge the header the same way.
  for (const char* command : {"edges", "map"}) {
    r = korvane_limited(std::string(command) + " in/flat.png -o flat-out.png", 1500000, dir.path());
    EXPECT_EQ(r.status, 1) << command;
    EXPECT_NE(r.err.find("needs about"), std::string::npos) << command << ": " << r.err;
    EXPECT_FALSE(exists(dir / "flat-out.png")) << command;
  }
}

// A file whose header claims more pixels than its data can hold fails as
// fast and as small as before, with a budget that would allow the image:
// the memory sharpening needs is readied only for files that can hold it.
TEST(ToolLimits, HugeClaimsGetNoMemoryBeforeTheyDecode) {
  if (!have_program("/usr/bin/time")) GTEST_SKIP() << "/usr/bin/time is not installed";
  ScratchDir dir;
  write_file(dir / "huge.jpg", jpeg_claiming_huge());
  const RunResult r = run_program({"/usr/bin/time", "-f", "peak %M", KORVANE_TOOL, "sharpen",
                                   "huge.jpg", "out.jpg", "--memory", "20000"},
                                  dir.path());
  const size_t at = r.err.rfind("peak ");
  ASSERT_NE(at, std::string::npos) << r.err;
  EXPECT_NE(r.err.find("truncated"), std::string::npos) << r.err;
  EXPECT_LT(std::stol(r.err.substr(at + 5)), 300 * 1024) << "KiB at the peak";
}

// The memory counted is that of the path that runs: an exact result
// written to a JPEG, PNG or TIFF file is encoded band by band and never
// held whole, so it needs less than the same result written to standard
// output, and a --memory between the two admits the file only there.
TEST(ToolLimits, StreamedOutputsNeedOnlyWhatTheyHold) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  ASSERT_TRUE(magick({fixture("photo.png"), "-resize", "2048x1536!", "big.jpg"}, dir.path()));
  // What each path needs, as its refusal under 1 MB names it.
  auto need = [&](const std::string& output) {
    const RunResult r = korvane(
        {"sharpen", "big.jpg", output, "--exact", "--threads", "1", "--memory", "1"}, dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string head = "needs about ";
    const size_t at = r.err.find(head);
    EXPECT_NE(at, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" MB of memory for 2048 x 1536 pixels, more than the 1 MB allowed"),
              std::string::npos)
        << r.err;
    return at == std::string::npos ? 0l : std::stol(r.err.substr(at + head.size()));
  };
  const long whole = need("-");
  for (const char* name : {"out.jpg", "out.png", "out.tif"}) {
    const long streamed = need(name);
    ASSERT_GT(streamed, 0) << name;
    ASSERT_LT(streamed + 4, whole) << name;
    const std::string memory = std::to_string((streamed + whole) / 2);
    RunResult r =
        korvane({"sharpen", "big.jpg", name, "--exact", "--threads", "1", "--memory", memory, "-q"},
                dir.path());
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(identify(dir / name, "%wx%h"), "2048x1536") << name;
    // The whole result to standard output does not fit the same memory.
    r = korvane({"sharpen", "big.jpg", "-", "--exact", "--threads", "1", "--memory", memory},
                dir.path());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("needs about " + std::to_string(whole) + " MB"), std::string::npos)
        << r.err;
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(ToolLimits, MaxPixels) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  const std::string photo = fixture("photo.png");  // 150 x 100
  RunResult r = korvane({"sharpen", photo, "-o", "small.png", "--max-pixels", "14999"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("150 x 100 is 15000 pixels, more than the limit of 14999 (--max-pixels)"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(exists(dir / "small.png"));
  r = korvane({"sharpen", photo, "-o", "small.png", "--max-pixels", "15000", "-q"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identify(dir / "small.png", "%wx%h"), "150x100");
  r = korvane({"sharpen", photo, "-o", "x.png", "--max-pixels", "0"}, dir.path());
  EXPECT_EQ(r.status, 2) << r.err;

  // Over 2^28 pixels: the default refuses it, a raised limit leaves it to
  // the memory (here too little), with no pixel cap of the result's own.
  write_file(dir / "big.jpg", jpeg_claiming_huge(20000, 15000));
  r = korvane({"sharpen", "big.jpg", "-o", "big-out.jpg"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("more than the limit of 268435456 (--max-pixels)"), std::string::npos)
      << r.err;
  r = korvane(
      {"sharpen", "big.jpg", "-o", "big-out.jpg", "--max-pixels", "400000000", "--memory", "100"},
      dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("needs about "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("for 20000 x 15000 pixels, more than the 100 MB allowed"), std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("limit"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(dir / "big-out.jpg"));
}

TEST(ToolLimits, FifoInputIsReadAsAStream) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  const std::string fifo = dir / "in.png";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string data = read_file(fixture("photo.png"));
  std::thread writer([&] { std::ofstream(fifo, std::ios::binary) << data; });
  RunResult r = korvane({"sharpen", "in.png", "-o", "out.png", "-q"}, dir.path());
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(identify(dir / "out.png", "%wx%h"), "150x100");
}

// Outputs that are not regular files: a FIFO's reader and a device get the
// image in place (never replaced by a file, even with --overwrite), a link
// to a file is written through and stays a link, a dangling link is an
// error. The same for every command that writes.
TEST(ToolLimits, SpecialOutputs) {
  REQUIRE_IMAGEMAGICK();
  const std::string photo = fixture("photo.png");
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"sharpen", photo}, {"edges", photo}}) {
    SCOPED_TRACE(command[0]);
    ScratchDir dir;
    const auto run = [&](const std::string& out, bool overwrite) {
      std::vector<std::string> args = command;
      args.insert(args.end(), {"-o", out, "--format", "png"});
      if (overwrite) args.push_back("--overwrite");
      if (command[0] == "sharpen") args.push_back("-q");
      return korvane(args, dir.path());
    };

    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string received;
    std::thread reader([&] { received = read_file(fifo); });
    RunResult r = run("pipe", true);
    reader.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(received.compare(0, 8, "\x89PNG\r\n\x1a\n"), 0);
    struct stat info;
    ASSERT_EQ(lstat(fifo.c_str(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));

    const std::string device = dir / "null";
    if (mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0) {
      r = run("null", true);
      EXPECT_EQ(r.status, 0) << r.err;
      ASSERT_EQ(lstat(device.c_str(), &info), 0);
      EXPECT_TRUE(S_ISCHR(info.st_mode));
    }

    write_file(dir / "target.png", "old");
    ASSERT_EQ(symlink("target.png", (dir / "link.png").c_str()), 0);
    r = run("link.png", true);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(lstat((dir / "link.png").c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode));
    EXPECT_EQ(identify(dir / "target.png", "%w"), "150");

    ASSERT_EQ(symlink("nowhere.png", (dir / "dangling.png").c_str()), 0);
    r = run("dangling.png", true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("dangling symbolic link"), std::string::npos) << r.err;
    EXPECT_FALSE(exists(dir / "nowhere.png"));
  }
}

// A device that never ends (a zero device made here) is read only up to
// the memory allowed.
TEST(ToolLimits, EndlessDeviceInputIsRefused) {
  ScratchDir dir;
  const std::string zero = dir / "zero";
  if (mknod(zero.c_str(), S_IFCHR | 0666, makedev(1, 5)) != 0)
    GTEST_SKIP() << "cannot make a device node here";
  RunResult r = korvane({"sharpen", "zero", "-o", "out.png", "--memory", "64"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("zero: more than 64 MB"), std::string::npos) << r.err;
  EXPECT_FALSE(exists(dir / "out.png"));
}

TEST(ToolLimits, LongestOutputNamesAreWrittenAndReplaced) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  for (size_t length : {249u, 255u}) {
    const std::string name = std::string(length - 4, 'n') + ".png";
    for (int round = 0; round < 2; ++round) {
      RunResult r =
          korvane({"sharpen", fixture("photo.png"), "-o", name, "--overwrite", "-q"}, dir.path());
      EXPECT_EQ(r.status, 0) << length << ": " << r.err;
    }
    EXPECT_EQ(list_files(dir.path()), std::vector<std::string>{name});
    EXPECT_EQ(identify(dir / name, "%w"), "150");
    ASSERT_EQ(unlink((dir / name).c_str()), 0);
  }
}

// An interrupt while existing files are being replaced leaves each one
// either as it was or wholly replaced, and nothing else behind.
TEST(ToolLimits, InterruptWhileReplacingKeepsEachFileWhole) {
  REQUIRE_IMAGEMAGICK();
  ScratchDir dir;
  ASSERT_EQ(mkdir((dir / "in").c_str(), 0755), 0);
  ASSERT_TRUE(magick({std::string(KORVANE_SAMPLES) + "/coffee.png", "-resize", "200%", "big.tif"},
                     dir.path()));
  for (int i = 0; i < 4; i++)
    copy_file(dir / "big.tif", dir / ("in/p" + std::to_string(i) + ".tif"));
  int interrupted = 0;
  for (int delayMs : {200, 600, 1000}) {
    SCOPED_TRACE(delayMs);
    const std::string out = dir / ("out" + std::to_string(delayMs));
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    for (int i = 0; i < 4; i++) write_file(out + "/p" + std::to_string(i) + ".tif", "old");
    pid_t pid =
        start_korvane({"sharpen", "in", "-o", out, "--jobs", "2", "--overwrite"}, dir.path());
    ASSERT_GT(pid, 0);
    usleep(useconds_t(delayMs) * 1000);
    kill(pid, SIGINT);
    const int status = wait_status(pid);
    EXPECT_TRUE(status == 128 + SIGINT || status == 0) << status;
    interrupted += status != 0;
    std::vector<std::string> expected;
    for (int i = 0; i < 4; i++) expected.push_back("p" + std::to_string(i) + ".tif");
    EXPECT_EQ(list_files(out), expected);
    for (const std::string& f : expected) {
      if (read_file(out + "/" + f) == "old") continue;
      EXPECT_EQ(identify(out + "/" + f, "%w"), "1200") << f;
    }
  }
  EXPECT_GT(interrupted, 0) << "the batch always finished before the signal";
}

}  // namespace
