// Metadata through read_image and write_image: tagged photographs (camera
// EXIF, orientation 6, 300 dpi, an XMP creator, IPTC keywords, an RGB
// profile) written into every metadata format and read back, by the library
// and by exiftool; fields that describe the pixels updated; profiles that do
// not fit left out; --strip; turning images upright.
#include <korvane/io/ImageIO.h>
#include <korvane/io/Orientation.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../platform/temp_dir.h"

namespace {

using korvane::Image;

const char* const kFormats[] = {"jpg", "png", "tif", "webp"};

std::vector<uint8_t> Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Fixture(const std::string& name) { return std::string(KORVANE_TEST_DATA) + "/" + name; }

Image Read(const std::string& path) {
  auto r = korvane::read_image(path);
  EXPECT_TRUE(r.ok()) << path << ": " << r.status().message();
  return r.ok() ? std::move(r).value() : Image();
}

bool HaveExiftool() { return std::system("exiftool -ver > /dev/null 2>&1") == 0; }

// exiftool's value of each tag, one per line ("-" where the tag is absent).
std::string Exiftool(const std::string& path, const std::string& tags) {
  const std::string command = "exiftool -m -s -s -s -f " + tags + " '" + path + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buffer[512];
    while (fgets(buffer, sizeof buffer, p)) out += buffer;
    pclose(p);
  }
  return out;
}

// The XMP packet exiftool finds in the file.
std::vector<uint8_t> ExiftoolBlock(const std::string& path, const char* tag) {
  const std::string command = std::string("exiftool -b -") + tag + " '" + path + "' 2>/dev/null";
  std::vector<uint8_t> out;
  if (FILE* p = popen(command.c_str(), "r")) {
    int c;
    while ((c = fgetc(p)) != EOF) out.push_back(uint8_t(c));
    pclose(p);
  }
  return out;
}

// exiftool's table of tags over many files at once (one process): a line
// per file, tab-separated values, "-" where a tag is absent.
std::vector<std::string> ExiftoolTable(const std::vector<std::string>& paths,
                                       const std::string& tags) {
  std::string command = "exiftool -m -T -f " + tags;
  for (const std::string& p : paths) command += " '" + p + "'";
  std::vector<std::string> lines;
  if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
    std::string line;
    int c;
    while ((c = fgetc(p)) != EOF) {
      if (c != '\n') {
        line += char(c);
      } else {
        lines.push_back(line);
        line.clear();
      }
    }
    pclose(p);
  }
  return lines;
}

TEST(Metadata, EveryFormatIntoEveryFormat) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const bool exiftool = HaveExiftool();
  const std::vector<uint8_t> profile = Bytes(Fixture("wide_rgb.icc"));
  ASSERT_GT(profile.size(), 128u);
  std::vector<std::string> outputs;
  std::vector<bool> withIptc;
  std::vector<std::string> byteOrders;
  for (const char* from : kFormats) {
    const Image src = Read(Fixture(std::string("tagged.") + from));
    ASSERT_FALSE(src.empty());
    const korvane::Metadata& m = src.metadata;
    EXPECT_EQ(m.orientation, 6) << from;
    EXPECT_NEAR(m.xDpi, 300, 1e-6) << from;
    EXPECT_EQ(m.icc, profile) << from;
    EXPECT_FALSE(m.exif.empty()) << from;
    const std::string packet(m.xmp.begin(), m.xmp.end());
    EXPECT_NE(packet.find("Jane Doe"), std::string::npos) << from;
    EXPECT_EQ(m.iptc.empty(), std::string(from) == "png" || std::string(from) == "webp") << from;
    if (exiftool) {
      EXPECT_EQ(m.xmp, ExiftoolBlock(Fixture(std::string("tagged.") + from), "XMP")) << from;
    }
    for (const char* to : kFormats) {
      SCOPED_TRACE(std::string(from) + " -> " + to);
      const std::string out = dir / (std::string(from) + "." + to);
      ASSERT_TRUE(korvane::write_image(out, src).ok());
      outputs.push_back(out);
      withIptc.push_back(!m.iptc.empty() && std::string(to) != "webp");  // WebP has no IPTC
      // The EXIF keeps its byte order, except in a TIFF, whose own it is.
      const bool big = std::string(to) == "tif" ? false : m.exif[0] == 'M';
      byteOrders.push_back(big ? "Big-endian (Motorola, MM)" : "Little-endian (Intel, II)");
      const Image back = Read(out);
      EXPECT_EQ(back.metadata.orientation, 6);
      EXPECT_NEAR(back.metadata.xDpi, 300, 1e-6);
      EXPECT_NEAR(back.metadata.yDpi, 300, 1e-6);
      EXPECT_EQ(back.metadata.icc, profile);
      EXPECT_EQ(back.metadata.xmp, m.xmp);
      if (std::string(to) != "webp") {
        EXPECT_EQ(back.metadata.iptc, m.iptc);
      }
      if (exiftool && std::string(from) == to) {
        // Byte for byte as an independent reader finds them.
        EXPECT_EQ(ExiftoolBlock(out, "ICC_Profile"), profile);
        EXPECT_EQ(ExiftoolBlock(out, "XMP"), m.xmp);
      }
    }
  }
  if (!exiftool) return;
  const std::vector<std::string> table =
      ExiftoolTable(outputs,
                    "-Make -Model -LensModel -ExposureTime -FNumber -ISO -DateTimeOriginal -Artist "
                    "-GPSLatitude -GPSLongitude -XMP-dc:Creator -XMP-dc:Title -XMP-xmp:Rating "
                    "-IFD0:Orientation# -ExifImageWidth -ExifImageHeight -XResolution "
                    "-ICC_Profile:ProfileDescription -IPTC:Keywords -IPTC:By-line -ExifByteOrder");
  ASSERT_EQ(table.size(), outputs.size());
  const std::string camera =
      "Nikon\tD750 test\t50mm f/1.8\t1/250\t5.6\t400\t2024:05:17 10:42:13\tA. Photographer\t"
      "48 deg 51' 30.24\" N\t2 deg 17' 40.20\" E\tJane Doe\tCup and spoon\t4\t6\t96\t64\t300\t"
      "korvane test RGB (Adobe RGB primaries)\t";
  for (size_t i = 0; i < outputs.size(); ++i)
    EXPECT_EQ(table[i], camera + (withIptc[i] ? "coffee\tJane Doe\t" : "-\t-\t") + byteOrders[i])
        << outputs[i];
}

// The fields that say how the pixels are laid out follow the pixels: a
// larger image gets its new size, an upright one orientation 1 (in EXIF and
// XMP) and swapped sides and resolution.
TEST(Metadata, SizeAndOrientationFieldsFollowThePixels) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const bool exiftool = HaveExiftool();
  for (const char* format : kFormats) {
    SCOPED_TRACE(format);
    Image src = Read(Fixture(std::string("tagged.") + format));
    ASSERT_FALSE(src.empty());
    src.metadata.xDpi = 300;
    src.metadata.yDpi = 150;
    auto upright = korvane::auto_orient(src);
    ASSERT_TRUE(upright.ok());
    EXPECT_EQ(upright->width(), src.height());
    EXPECT_EQ(upright->height(), src.width());
    EXPECT_EQ(upright->metadata.orientation, 1);
    EXPECT_EQ(upright->metadata.xDpi, 150);
    EXPECT_EQ(upright->metadata.yDpi, 300);
    const std::string out = dir / (std::string("upright.") + format);
    ASSERT_TRUE(korvane::write_image(out, upright.value()).ok());
    const Image back = Read(out);
    EXPECT_EQ(back.width(), src.height());
    EXPECT_EQ(back.metadata.orientation, 1);
    EXPECT_NEAR(back.metadata.xDpi, 150, 1e-6);
    EXPECT_NEAR(back.metadata.yDpi, 300, 1e-6);
    if (exiftool) {
      EXPECT_EQ(Exiftool(out,
                         "-n -IFD0:Orientation -XMP-tiff:Orientation -ExifImageWidth "
                         "-ExifImageHeight -ImageWidth -ImageHeight"),
                "1\n1\n64\n96\n64\n96\n");
      EXPECT_EQ(Exiftool(out, "-Make -XMP-dc:Creator"), "Nikon\nJane Doe\n");
    }
  }
}

TEST(Metadata, WritingWithoutMetadataDropsItAll) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const bool exiftool = HaveExiftool();
  for (const char* from : kFormats)
    for (const char* to : kFormats) {
      SCOPED_TRACE(std::string(from) + " -> " + to);
      const Image src = Read(Fixture(std::string("tagged.") + from));
      korvane::WriteOptions options;
      options.metadata = false;
      const std::string out = dir / (std::string(from) + "." + to);
      ASSERT_TRUE(korvane::write_image(out, src, options).ok());
      EXPECT_TRUE(Read(out).metadata.empty());
      if (exiftool) {
        EXPECT_EQ(Exiftool(out,
                           "-Make -XMP-dc:Creator -ICC_Profile:ProfileDescription "
                           "-IPTC:Keywords -Orientation"),
                  "-\n-\n-\n-\n-\n");
      }
    }
  korvane::ReadOptions noMetadata;
  noMetadata.metadata = false;
  auto bare = korvane::read_image(Fixture("tagged.jpg"), noMetadata);
  ASSERT_TRUE(bare.ok());
  EXPECT_TRUE(bare->metadata.empty());
}

// A profile for other samples than those written (a CMYK profile on RGB,
// an RGB profile on grey) would make every colour wrong: it is left out,
// while the rest of the metadata stays.
TEST(Metadata, ProfilesThatDoNotFitAreLeftOut) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image src = Read(Fixture("tagged.jpg"));
  ASSERT_FALSE(src.empty());
  Image cmyk = src;
  std::memcpy(cmyk.metadata.icc.data() + 16, "CMYK", 4);
  auto grey = Image::Create(src.width(), src.height(), 1, 8);
  ASSERT_TRUE(grey.ok());
  grey->metadata = src.metadata;
  for (const char* to : kFormats) {
    SCOPED_TRACE(to);
    for (const Image* image : {&cmyk, &grey.value()}) {
      const std::string out = dir / (std::string("out.") + to);
      ASSERT_TRUE(korvane::write_image(out, *image).ok());
      const Image back = Read(out);
      // Grey written as RGB (where the format has no grey) keeps an RGB profile.
      const bool greyKept = korvane::find_format(to)->grey;
      if (image == &cmyk || greyKept) {
        EXPECT_TRUE(back.metadata.icc.empty());
      } else {
        EXPECT_EQ(back.metadata.icc, src.metadata.icc);
      }
      EXPECT_EQ(back.metadata.xmp, src.metadata.xmp);
      EXPECT_EQ(back.metadata.orientation, 6);
    }
  }
}

// Metadata that a format cannot take (an XMP packet over a JPEG segment)
// is left out; the image and the other blocks are still written. A packet
// that cannot be parsed (cut in half) goes into every format as it is, as
// it would in HEIF or JPEG XL.
TEST(Metadata, BlocksThatCannotBeWrittenDoNotCostTheImage) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image src = Read(Fixture("tagged.png"));
  ASSERT_FALSE(src.empty());
  std::string packet(src.metadata.xmp.begin(), src.metadata.xmp.end());
  const size_t at = packet.find("Jane Doe");
  ASSERT_NE(at, std::string::npos);
  Image big = src;
  const std::string longName =
      packet.substr(0, at) + "Jane Doe" + std::string(70000, 'e') + packet.substr(at + 8);
  big.metadata.xmp.assign(longName.begin(), longName.end());
  Image damaged = src;
  damaged.metadata.xmp.resize(damaged.metadata.xmp.size() / 2);
  Image badExif = src;  // a TIFF header pointing nowhere
  badExif.metadata.exif = {'M', 'M', 0, 42, 0xFF, 0xFF, 0xFF, 0x00, 1, 2, 3};
  for (const char* to : kFormats) {
    SCOPED_TRACE(to);
    for (const Image* image : {&big, &damaged, &badExif}) {
      const std::string out = dir / (std::string("out.") + to);
      ASSERT_TRUE(korvane::write_image(out, *image).ok());
      const Image back = Read(out);
      EXPECT_EQ(back.width(), src.width());
      if (image == &badExif) {
        EXPECT_EQ(back.metadata.xmp, src.metadata.xmp);
        EXPECT_EQ(back.metadata.orientation, 6);  // from the image, not the damaged block
      } else {
        EXPECT_FALSE(back.metadata.exif.empty());
      }
      EXPECT_EQ(back.metadata.icc, src.metadata.icc);
      if (image == &big && std::string(to) != "jpg") {
        EXPECT_EQ(back.metadata.xmp, big.metadata.xmp);
      }
      if (image == &big && std::string(to) == "jpg") {
        EXPECT_TRUE(back.metadata.xmp.empty());
      }
      if (image == &damaged) {
        EXPECT_EQ(back.metadata.xmp, damaged.metadata.xmp);
      }
    }
  }
}

// A CMYK JPEG decodes to RGB; its CMYK profile describes nothing the image
// holds and goes nowhere, while its EXIF does.
TEST(Metadata, CmykJpegProfileStaysBehind) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image cmyk = Read(Fixture("cmyk.jpg"));
  ASSERT_EQ(cmyk.channels(), 3);
  EXPECT_TRUE(cmyk.metadata.icc.empty());
  EXPECT_FALSE(cmyk.metadata.exif.empty());
  for (const char* to : kFormats) {
    const std::string out = dir / (std::string("rgb.") + to);
    ASSERT_TRUE(korvane::write_image(out, cmyk).ok()) << to;
    EXPECT_TRUE(Read(out).metadata.icc.empty()) << to;
    if (HaveExiftool()) {
      EXPECT_EQ(Exiftool(out, "-Make -ICC_Profile:ColorSpaceData"), "Nikon\n-\n") << to;
    }
  }
}

// A TIFF that libtiff's general reader decodes (tiles here) comes back as
// stored, like the plain ones, whatever its orientation tag: the reader's
// own flips are undone, so the tag still describes the pixels.
TEST(Metadata, TiffPixelsAsStoredWhateverTheOrientation) {
  if (std::system("/usr/bin/convert -version > /dev/null 2>&1") != 0) GTEST_SKIP();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string png = dir / "src.png";
  const std::string samples = KORVANE_TEST_DATA "/../../samples/chelsea.png";
  ASSERT_EQ(std::system(("/usr/bin/convert '" + samples + "' -resize 40x30 " + png).c_str()), 0);
  const Image src = Read(png);
  const char* names[] = {"",        "TopLeft",  "TopRight",    "BottomRight", "BottomLeft",
                         "LeftTop", "RightTop", "RightBottom", "LeftBottom"};
  for (int o = 1; o <= 8; ++o) {
    const std::string tif = dir / ("tiled" + std::to_string(o) + ".tif");
    ASSERT_EQ(std::system(("/usr/bin/convert " + png +
                           " -define tiff:tile-geometry=16x16 -orient " + names[o] + " " + tif)
                              .c_str()),
              0);
    const Image back = Read(tif);
    EXPECT_EQ(back.metadata.orientation, o);
    ASSERT_EQ(back.width(), src.width()) << o;
    int differing = 0;
    for (size_t i = 0; i < src.pixelCount(); ++i)
      for (int c = 0; c < 3; ++c)
        differing += back.data()[i * back.channels() + c] != src.data()[i * src.channels() + c];
    EXPECT_EQ(differing, 0) << "orientation " << o;
  }
}

// Every orientation on a 3 x 2 image whose pixels are their own indices.
TEST(Metadata, AutoOrientTurnsEachOrientationUpright) {
  struct Case {
    int orientation;
    uint32_t width;
    std::vector<uint8_t> pixels;
  } cases[] = {
      {0, 3, {0, 1, 2, 3, 4, 5}}, {1, 3, {0, 1, 2, 3, 4, 5}}, {2, 3, {2, 1, 0, 5, 4, 3}},
      {3, 3, {5, 4, 3, 2, 1, 0}}, {4, 3, {3, 4, 5, 0, 1, 2}}, {5, 2, {0, 3, 1, 4, 2, 5}},
      {6, 2, {3, 0, 4, 1, 5, 2}}, {7, 2, {5, 2, 4, 1, 3, 0}}, {8, 2, {2, 5, 1, 4, 0, 3}},
      {9, 3, {0, 1, 2, 3, 4, 5}},
  };
  for (const Case& c : cases) {
    Image image = std::move(Image::Create(3, 2, 1, 8)).value();
    for (int i = 0; i < 6; ++i) image.data()[i] = uint8_t(i);
    image.metadata.orientation = c.orientation;
    auto upright = korvane::auto_orient(image);
    ASSERT_TRUE(upright.ok());
    EXPECT_EQ(upright->width(), c.width) << c.orientation;
    EXPECT_EQ(std::vector<uint8_t>(upright->data(), upright->data() + 6), c.pixels)
        << c.orientation;
    const int expected = c.orientation >= 1 && c.orientation <= 8 ? 1 : c.orientation;
    EXPECT_EQ(upright->metadata.orientation, expected);
  }
  // 16-bit RGBA pixels move whole.
  Image wide = std::move(Image::Create(2, 1, 4, 16)).value();
  for (int i = 0; i < 8; ++i) wide.data16()[i] = uint16_t(1000 * i + 7);
  wide.metadata.orientation = 8;
  auto turned = korvane::auto_orient(wide);
  ASSERT_TRUE(turned.ok());
  ASSERT_EQ(turned->height(), 2u);
  EXPECT_EQ(turned->data16()[0], 4007);  // the right pixel comes up top
  EXPECT_EQ(turned->data16()[7], 3007);
}

}  // namespace

namespace {

// The white point and primaries of a TIFF (tags the TIFF holds as its own,
// not in its EXIF directory) go into every output that keeps EXIF, a TIFF
// included.
TEST(Metadata, TiffColorimetryTagsAreKept) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string in = dir / "in.tif";
  ASSERT_TRUE(korvane::write_image(in, Read(Fixture("tagged.tif"))).ok());
  ASSERT_EQ(std::system(("exiftool -q -m -overwrite_original '-WhitePoint=0.3127 0.329' "
                         "'-PrimaryChromaticities=0.64 0.33 0.3 0.6 0.15 0.06' '" +
                         in + "'")
                            .c_str()),
            0);
  const Image src = Read(in);
  for (const char* to : {"tif", "jpg", "png"}) {
    SCOPED_TRACE(to);
    const std::string out = dir / (std::string("out.") + to);
    ASSERT_TRUE(korvane::write_image(out, src).ok());
    double v[8] = {0};
    ASSERT_EQ(std::sscanf(Exiftool(out, "-WhitePoint# -PrimaryChromaticities#").c_str(),
                          "%lf %lf %lf %lf %lf %lf %lf %lf", &v[0], &v[1], &v[2], &v[3], &v[4],
                          &v[5], &v[6], &v[7]),
              8);
    const double expected[8] = {0.3127, 0.329, 0.64, 0.33, 0.3, 0.6, 0.15, 0.06};
    for (int i = 0; i < 8; i++) EXPECT_NEAR(v[i], expected[i], 1e-6) << i;
  }
}

}  // namespace

namespace {

// HEIF, AVIF and JPEG XL store a turn in the file itself (rotation boxes,
// the codestream's orientation) and say 1 in the EXIF block: the XMP packet
// says 1 too, so that no reader turns the picture twice.
TEST(Metadata, FormatsThatTurnThePicturesSayOneInXmpToo) {
  if (!HaveExiftool()) GTEST_SKIP() << "exiftool is missing";
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image src = Read(Fixture("tagged.jpg"));
  ASSERT_EQ(src.metadata.orientation, 6);
  ASSERT_EQ(Exiftool(Fixture("tagged.jpg"), "-n -XMP-tiff:Orientation"), "6\n");
  for (const char* to : {"heic", "avif", "jxl"}) {
    SCOPED_TRACE(to);
    const std::string out = dir / (std::string("out.") + to);
    ASSERT_TRUE(korvane::write_image(out, src).ok());
    EXPECT_EQ(Exiftool(out, "-n -IFD0:Orientation -XMP-tiff:Orientation -XMP-dc:Creator"),
              "1\n1\nJane Doe\n");
    EXPECT_EQ(Read(out).metadata.orientation, 1);
  }
}

}  // namespace
