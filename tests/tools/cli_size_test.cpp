// korvane sharpen --size as a user runs it: the box fitted upright by the
// orientation tag (with and without --auto-orient), the metadata and the
// EXIF pixel size that follow, 16 bits kept, and bad boxes as usage errors.
#include <gtest/gtest.h>

#include <string>

#include "tool_harness.h"

namespace {

const std::string kData = KORVANE_TEST_DATA;

std::string exiftool(const std::string& file, const std::string& tags) {
  return run_program({"sh", "-c", "exiftool -m -s -s -s -f " + tags + " '" + file + "'"}, ".").out;
}

TEST(ToolSize, FitsTheBoxUprightAndKeepsMetadata) {
  if (!have_imagemagick() || !have_program("exiftool"))
    GTEST_SKIP() << "needs ImageMagick, exiftool";
  ScratchDir dir;
  // tagged.jpg is stored 96 x 64 with orientation 6: a 64 x 96 portrait.
  for (const char* ext : {"jpg", "tif"}) {
    const std::string in = kData + "/tagged." + ext, out = std::string("small.") + ext;
    RunResult r = korvane({"sharpen", "-q", in, "-o", out, "--size", "32x48"}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(identify(dir / out, "%w %h"), "48 32") << ext;  // stored sideways, tag kept
    EXPECT_EQ(exiftool(dir / out, "-Orientation# -Make -ExifImageWidth -ExifImageHeight"),
              "6\nNikon\n48\n32\n")
        << ext;
    r = korvane(
        {"sharpen", "-q", "--auto-orient", in, "-o", "up.png", "--size", "32x48", "--overwrite"},
        dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(identify(dir / "up.png", "%w %h"), "32 48");
  }
  // Enlarged into a larger box; W alone is a W x W box.
  ASSERT_EQ(korvane({"sharpen", "-q", kData + "/tagged.png", "-o", "big.png", "--size", "200"},
                    dir.path())
                .status,
            0);
  EXPECT_EQ(identify(dir / "big.png", "%w %h"), "200 133");
  // 16 bits stay 16.
  ASSERT_TRUE(magick({kData + "/tagged.png", "-depth", "16", "PNG48:deep.png"}, dir.path()));
  ASSERT_EQ(identify(dir / "deep.png", "%z"), "16");
  ASSERT_EQ(
      korvane({"sharpen", "-q", "deep.png", "-o", "deep-small.png", "--size", "40"}, dir.path())
          .status,
      0);
  EXPECT_EQ(identify(dir / "deep-small.png", "%w %h %z"), "40 27 16");
}

TEST(ToolSize, BadBoxesAreUsageErrors) {
  ScratchDir dir;
  const std::string photo = std::string(KORVANE_SAMPLES) + "/chelsea.png";
  for (const char* bad : {"0", "0x10", "10x0", "x10", "10x", "10x10x10", "-5", "abc", "1e3",
                          "99999999999", "2000000x10", ""}) {
    RunResult r = korvane({"sharpen", photo, "-o", "out.png", "--size", bad}, dir.path());
    EXPECT_EQ(r.status, 2) << "'" << bad << "': " << r.err;
    EXPECT_NE(r.err.find("--size must be"), std::string::npos) << bad << ": " << r.err;
  }
  RunResult both =
      korvane({"sharpen", photo, "-o", "out.png", "--size", "100", "--scale", "0.5"}, dir.path());
  EXPECT_EQ(both.status, 2);
  EXPECT_NE(both.err.find("--size and --scale exclude each other"), std::string::npos) << both.err;
  RunResult exact =
      korvane({"sharpen", photo, "-o", "out.png", "--size", "100", "--exact"}, dir.path());
  EXPECT_EQ(exact.status, 2);
  EXPECT_NE(exact.err.find("no --size"), std::string::npos) << exact.err;
  RunResult deblur =
      korvane({"sharpen", photo, "-o", "out.png", "--size", "100", "--deblur", "1"}, dir.path());
  EXPECT_EQ(deblur.status, 2);
  EXPECT_NE(deblur.err.find("--deblur does not apply"), std::string::npos) << deblur.err;
  EXPECT_FALSE(exists(dir / "out.png"));
}

}  // namespace
