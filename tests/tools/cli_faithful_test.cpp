// What the tool keeps of a file: metadata by default (--strip drops it),
// the orientation tag or, with --auto-orient, upright pixels; grey stays
// grey, 16 bits stay 16; alpha into a format without it is flattened onto
// white with a warning. exiftool and ImageMagick read the results.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <string>

#include "tool_harness.h"

namespace {

const std::string kData = KORVANE_TEST_DATA;

#define REQUIRE_TOOLS()                                   \
  if (!have_imagemagick() || !have_program("exiftool")) { \
    GTEST_SKIP() << "needs ImageMagick and exiftool";     \
  }

std::string exiftool(const std::string& file, const std::string& tags) {
  RunResult r =
      run_program({"sh", "-c", "exiftool -m -s -s -s -f " + tags + " '" + file + "'"}, ".");
  return r.out;
}

TEST(ToolFaithful, MetadataKeptOrStripped) {
  REQUIRE_TOOLS();
  ScratchDir dir;
  for (const char* ext : {"jpg", "png", "tif", "webp"}) {
    SCOPED_TRACE(ext);
    const std::string in = kData + "/tagged." + ext;
    const std::string kept = dir / (std::string("kept.") + ext);
    const std::string bare = dir / (std::string("bare.") + ext);
    ASSERT_EQ(korvane({"sharpen", "-q", in, "-o", kept}, dir.path()).status, 0);
    ASSERT_EQ(korvane({"sharpen", "-q", "--strip", in, "-o", bare}, dir.path()).status, 0);
    EXPECT_EQ(exiftool(kept,
                       "-Make -LensModel -n -Orientation -XMP-dc:Creator "
                       "-ICC_Profile:ProfileDescription"),
              "Nikon\n50mm f/1.8\n6\nJane Doe\nkorvane test RGB (Adobe RGB primaries)\n");
    EXPECT_EQ(exiftool(bare,
                       "-Make -LensModel -Orientation -XMP-dc:Creator "
                       "-ICC_Profile:ProfileDescription"),
              "-\n-\n-\n-\n-\n");
    // The pixels keep their stored orientation either way.
    EXPECT_EQ(identify(kept, "%w %h"), "96 64");
    EXPECT_EQ(identify(bare, "%w %h"), "96 64");
  }
  // Across formats, at another size: the EXIF size follows the pixels.
  const std::string big = dir / "big.webp";
  ASSERT_EQ(korvane({"sharpen", "-q", kData + "/tagged.tif", "--scale", "2", "-o", big}, dir.path())
                .status,
            0);
  EXPECT_EQ(exiftool(big, "-Make -ExifImageWidth -ExifImageHeight"), "Nikon\n192\n128\n");
}

// A PNG with a text chunk over the 16 MiB a metadata block may hold: the
// image is written, the metadata left out is a warning line naming the
// file, and with --strip (nothing of it to be written) no warning is given.
TEST(ToolFaithful, OversizedMetadataIsAWarning) {
  REQUIRE_TOOLS();
  ScratchDir dir;
  RunResult png = run_program({"cat", kData + "/tagged.png"}, dir.path());
  ASSERT_EQ(png.status, 0);
  std::string file = png.out;
  ASSERT_EQ(file.compare(12, 4, "IHDR"), 0);
  std::string data = "XML:com.adobe.xmp" + std::string(5, '\0') + std::string(17 << 20, ' ');
  std::string chunk = "iTXt" + data;
  const uint32_t crc =
      uint32_t(crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), uInt(chunk.size())));
  const auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  file.insert(33, be32(uint32_t(data.size())) + chunk + be32(crc));
  write_file(dir / "big.png", file);
  RunResult r = korvane({"sharpen", "big.png", "-o", "out.png"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("korvane: big.png: warning: metadata left out: its iTXt chunk holds 18 MB, "
                       "more than the 16 MB a metadata block may hold"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(identify(dir / "out.png", "%w %h"), "96 64");
  r = korvane({"sharpen", "--strip", "big.png", "-o", "bare.png"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
}

// --auto-orient gives exactly what sharpening the upright photograph gives,
// with orientation 1 and the sides swapped.
TEST(ToolFaithful, AutoOrient) {
  REQUIRE_TOOLS();
  ScratchDir dir;
  // ImageMagick honours the tag of a TIFF (not the eXIf chunk of a PNG).
  ASSERT_TRUE(magick({kData + "/tagged.tif", "-auto-orient", "upright.png"}, dir.path()));
  ASSERT_EQ(identify(dir / "upright.png", "%w %h"), "64 96");
  ASSERT_EQ(korvane({"sharpen", "-q", "upright.png", "-o", "a.png"}, dir.path()).status, 0);
  ASSERT_EQ(
      korvane({"sharpen", "-q", "--auto-orient", kData + "/tagged.tif", "-o", "b.png"}, dir.path())
          .status,
      0);
  EXPECT_EQ(identify(dir / "b.png", "%w %h"), "64 96");
  EXPECT_EQ(differing_pixels(dir / "a.png", dir / "b.png"), 0);
  EXPECT_EQ(exiftool(dir / "b.png", "-n -IFD0:Orientation -XMP-tiff:Orientation -Make"),
            "1\n1\nNikon\n");
}

TEST(ToolFaithful, GreyStaysGreyAndSixteenBitsStaySixteen) {
  REQUIRE_TOOLS();
  ScratchDir dir;
  for (const char* ext : {"jpg", "png", "tif", "pgm"}) {
    SCOPED_TRACE(ext);
    const std::string in = std::string("grey_in.") + ext;
    ASSERT_TRUE(magick({fixture("grey.png"), "-colorspace", "Gray", in}, dir.path()));
    const std::string out = std::string("grey_out.") + ext;
    ASSERT_EQ(korvane({"sharpen", "-q", in, "-o", out}, dir.path()).status, 0);
    EXPECT_EQ(identify(dir / out, "%[channels]"), identify(dir / in, "%[channels]"));
    EXPECT_NE(identify(dir / out, "%[channels]").find("gray"), std::string::npos);
  }
  // A 16-bit copy of the photograph: 16 bits out, and within one 8-bit
  // level of the 8-bit result.
  ASSERT_EQ(
      korvane({"sharpen", "-q", fixture("photo.png"), "-o", "flat_out.png"}, dir.path()).status, 0);
  for (const char* ext : {"png", "tif", "ppm"}) {
    SCOPED_TRACE(ext);
    const std::string in = std::string("deep.") + ext;
    // PNG48: ImageMagick would otherwise store 16-bit samples that 8 bits
    // hold exactly as an 8-bit PNG.
    const std::string target = std::string(ext) == "png" ? "PNG48:" + in : in;
    ASSERT_TRUE(magick({fixture("photo.png"), "-depth", "16", target}, dir.path()));
    ASSERT_EQ(identify(dir / in, "%z"), "16");
    const std::string out = std::string("deep_out.") + ext;
    RunResult r = korvane({"sharpen", "-q", in, "-o", out}, dir.path());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(identify(dir / out, "%z"), "16");
    const double off = largest_difference(dir / out, dir / "flat_out.png");
    EXPECT_GE(off, 0);
    EXPECT_LE(off, 1.0 + 1e-6);
  }
}

TEST(ToolFaithful, AlphaIntoJpegIsFlattenedOntoWhiteWithAWarning) {
  REQUIRE_TOOLS();
  ScratchDir dir;
  RunResult r = korvane({"sharpen", "-q", fixture("alpha.png"), "-o", "out.jpg"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("flattened onto white"), std::string::npos) << r.err;
  // The fully transparent band at the left is white.
  ASSERT_TRUE(magick({"out.jpg", "-crop", "30x100+0+0", "band.png"}, dir.path()));
  EXPECT_GT(std::stod(identify(dir / "band.png", "%[fx:minima]")), 0.95);
  // Nothing said when alpha has a place.
  r = korvane({"sharpen", "-q", fixture("alpha.png"), "-o", "out.png"}, dir.path());
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
}

TEST(ToolFaithful, PngCompression) {
  REQUIRE_TOOLS();
  ScratchDir dir;
  ASSERT_EQ(korvane({"sharpen", "-q", fixture("photo.png"), "-o", "c0.png", "--compression", "0"},
                    dir.path())
                .status,
            0);
  ASSERT_EQ(korvane({"sharpen", "-q", fixture("photo.png"), "-o", "c9.png", "--compression", "9"},
                    dir.path())
                .status,
            0);
  EXPECT_GT(read_file(dir / "c0.png").size(), read_file(dir / "c9.png").size() * 3 / 2);
  EXPECT_EQ(differing_pixels(dir / "c0.png", dir / "c9.png"), 0);
  RunResult bad =
      korvane({"sharpen", fixture("photo.png"), "-o", "c.png", "--compression", "10"}, dir.path());
  EXPECT_NE(bad.status, 0);
  EXPECT_NE(bad.err.find("--compression"), std::string::npos) << bad.err;
  EXPECT_FALSE(exists(dir / "c.png"));
}

}  // namespace
