// RowSource against read_image: the same rows, byte for byte, in reads of
// any size, and the same metadata, for the files read by rows (JPEG,
// non-interlaced PNG, TIFF in strips) and those decoded whole (interlaced
// PNG, tiled TIFF); a file cut short fails the read that reaches the damage
// and every later one.
#include <korvane/io/ImageIO.h>
#include <korvane/io/RowSource.h>

#include <gtest/gtest.h>
#include <png.h>
#include <tiffio.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../platform/temp_dir.h"

namespace {

using korvane::Image;

// Fills the pixel buffer byte by byte, whatever the depth, so both bytes of a 16-bit sample vary.
// The product alone repeats every 256 bytes. The shifted term changes every 512, so byte 0 is 0
// but byte 512 is 1, which lets rows read from the wrong place show up.
Image pattern(uint32_t w, uint32_t h, int channels, int depth) {
  Image image = std::move(Image::Create(w, h, channels, depth)).value();
  for (size_t i = 0; i < image.sizeBytes(); ++i) image.data()[i] = uint8_t((i * 7) ^ (i >> 9));
  return image;
}

// An Adam7-interlaced 8-bit RGB PNG of the image, through libpng.
bool write_interlaced(const std::string& path, const Image& image) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error callbacks given, libpng reports an error by jumping back here, so this must be
  // set before the calls below. The branch then releases both structs and the file.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    std::fclose(f);
    return false;
  }
  png_init_io(png, f);
  // Depth and colour type are fixed rather than taken from the image, so callers must pass 3
  // channels of 8 bits.
  png_set_IHDR(png, info, image.width(), image.height(), 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_ADAM7,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  std::vector<png_bytep> rows(image.height());
  // libpng wants an array of non-const row pointers but only reads through them when writing.
  for (uint32_t y = 0; y < image.height(); ++y) rows[y] = const_cast<png_bytep>(image.row(y));
  // Needs the whole image at once because it makes all the Adam7 passes itself, going over the
  // rows repeatedly.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  // Buffered bytes may reach the disk only at the close, so its result counts as part of the
  // write.
  return std::fclose(f) == 0;
}

// A TIFF of the image through libtiff: tiled (which libtiff's RGBA reader
// decodes whole), or in strips with its alpha marked associated
// (premultiplied, which the reader takes back to straight alpha).
bool write_tiff(const std::string& path, const Image& image, bool tiled) {
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (tif == nullptr) return false;
  const int channels = image.channels();
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, image.width());
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, image.height());
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(image.bitDepth()));
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(channels));
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
  TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  // Deflate is lossless, so the file holds the pattern's exact samples.
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_ADOBE_DEFLATE);
  // An even channel count, 2 or 4, means the last channel is alpha, which TIFF needs declared as
  // an extra sample. The samples are written unscaled, so a colour may exceed its alpha. That does
  // no harm here, as the test compares two readers of the same file and not the file with the
  // pattern.
  if (channels % 2 == 0) {
    const uint16_t kind = EXTRASAMPLE_ASSOCALPHA;
    TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, 1, &kind);
  }
  bool ok = true;
  if (tiled) {
    // TIFF requires tile sides to be multiples of 16.
    const uint32_t side = 16;
    TIFFSetField(tif, TIFFTAG_TILEWIDTH, side);
    TIFFSetField(tif, TIFFTAG_TILELENGTH, side);
    // Bytes per pixel: 3 channels of 8 bits give 3, 4 channels of 16 bits give 8.
    const size_t pixel = size_t(channels) * image.bitDepth() / 8;
    std::vector<uint8_t> tile(side * side * pixel);
    for (uint32_t ty = 0; ty < image.height(); ty += side)
      for (uint32_t tx = 0; tx < image.width(); tx += side) {
        // Tiles are always written at full size, so those over the right and bottom edges need
        // padding. At 35 pixels wide the third tile starts at 32 and holds 3 real columns.
        // Clearing keeps the previous tile's pixels out of the rest.
        std::fill(tile.begin(), tile.end(), 0);
        for (uint32_t y = ty; y < std::min(image.height(), ty + side); ++y)
          for (uint32_t x = tx; x < std::min(image.width(), tx + side); ++x)
            std::memcpy(&tile[((y - ty) * side + (x - tx)) * pixel], image.row(y) + x * pixel,
                        pixel);
        // After one failure the short circuit skips the remaining writes, though the loops run on.
        ok = ok && TIFFWriteTile(tif, tile.data(), tx, ty, 0, 0) >= 0;
      }
  } else {
    // Short strips make reads cross strip boundaries: 27 rows make five strips of 5 and one of 2,
    // and the third read in read_all takes rows 3 to 5, across the first boundary.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, 5u);
    for (uint32_t y = 0; y < image.height(); ++y)
      ok = ok && TIFFWriteScanline(tif, const_cast<uint8_t*>(image.row(y)), y, 0) == 1;
  }
  // Closing also writes out the directory, but it returns nothing, so ok covers only the pixel
  // writes.
  TIFFClose(tif);
  return ok;
}

// A minimal grey display profile: the header and an empty tag table.
std::vector<uint8_t> grey_profile() {
  // 128 bytes of header plus a 4-byte tag count, left at zero.
  std::vector<uint8_t> icc(132, 0);
  // The profile's size is a big-endian 32-bit field at offset 0, so 132 goes in its last byte.
  icc[3] = 132;
  icc[8] = 2, icc[9] = 0x10;  // version 2.1
  std::memcpy(&icc[12], "mntr", 4);
  std::memcpy(&icc[16], "GRAY", 4);
  std::memcpy(&icc[20], "XYZ ", 4);
  std::memcpy(&icc[36], "acsp", 4);
  // The D50 illuminant, s15.16.
  const uint8_t d50[12] = {0, 0, 0xF6, 0xD6, 0, 1, 0, 0, 0, 0, 0xD3, 0x2D};
  std::memcpy(&icc[68], d50, sizeof d50);
  return icc;
}

// Every row of the source, read in steps of 1, 2, 3 ... rows.
std::vector<uint8_t> read_all(korvane::RowSource& source) {
  std::vector<uint8_t> all(size_t(source.height()) * source.rowBytes());
  uint32_t step = 1;
  for (uint32_t y = 0; y < source.height(); step++) {
    // The last step is cut to what remains: for 29 rows, steps 1 to 7 cover 28 and the eighth
    // reads 1.
    const uint32_t n = std::min(step, source.height() - y);
    // ASSERT macros need a function returning void, so a failure is only recorded here. The row
    // count still advances, so the loop ends.
    EXPECT_TRUE(source.read(all.data() + y * source.rowBytes(), source.rowBytes(), n).ok());
    y += n;
  }
  return all;
}

TEST(RowSource, SameRowsAndMetadataAsReadImage) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string samples = KORVANE_SAMPLES, data = KORVANE_TEST_DATA;
  ASSERT_TRUE(korvane::write_image(dir / "rgba16.png", pattern(37, 29, 4, 16)).ok());
  ASSERT_TRUE(korvane::write_image(dir / "grey.jpg", pattern(45, 31, 1, 8)).ok());
  ASSERT_TRUE(write_interlaced(dir / "adam7.png", pattern(33, 21, 3, 8)));
  Image greyAlpha = pattern(30, 20, 2, 8);
  greyAlpha.metadata.icc = grey_profile();
  ASSERT_TRUE(korvane::write_image(dir / "grey-alpha.png", greyAlpha).ok());
  // Makes sure the profile survived the writing. Otherwise the comparison of profiles below could
  // pass with both sides empty.
  ASSERT_FALSE(korvane::read_image(dir / "grey-alpha.png").value().metadata.icc.empty());
  ASSERT_TRUE(korvane::write_image(dir / "rgb16.tif", pattern(41, 23, 3, 16)).ok());
  ASSERT_TRUE(korvane::write_image(dir / "grey.tif", pattern(19, 43, 1, 8)).ok());
  ASSERT_TRUE(write_tiff(dir / "premultiplied.tif", pattern(35, 27, 4, 8), false));
  ASSERT_TRUE(write_tiff(dir / "tiled.tif", pattern(35, 27, 3, 8), true));
  struct Case {
    std::string path;
    bool streams;
  };
  const Case cases[] = {
      {samples + "/rocket.jpg", true}, {samples + "/chelsea.png", true},
      {data + "/tagged.jpg", true},    {data + "/tagged.png", true},
      {data + "/cmyk.jpg", true},      {dir / "rgba16.png", true},
      {dir / "grey.jpg", true},        {dir / "adam7.png", false},
      {data + "/tagged.tif", true},    {dir / "rgb16.tif", true},
      {dir / "grey.tif", true},        {dir / "premultiplied.tif", true},
      {dir / "tiled.tif", false},      {dir / "grey-alpha.png", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto whole = korvane::read_image(c.path);
    ASSERT_TRUE(whole.ok()) << whole.status().message();
    const Image& want = whole.value();
    auto opened = korvane::RowSource::open(c.path);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    korvane::RowSource& source = *opened.value();
    EXPECT_EQ(source.streams(), c.streams);
    // Size and format mismatches stop the test, since the byte comparison below relies on both
    // buffers having the same length.
    ASSERT_EQ(source.width(), want.width());
    ASSERT_EQ(source.height(), want.height());
    ASSERT_EQ(source.channels(), want.channels());
    ASSERT_EQ(source.bitDepth(), want.bitDepth());
    const korvane::Metadata& m = source.metadata();
    EXPECT_EQ(m.exif, want.metadata.exif);
    EXPECT_EQ(m.xmp, want.metadata.xmp);
    EXPECT_EQ(m.iptc, want.metadata.iptc);
    EXPECT_EQ(m.icc, want.metadata.icc);
    EXPECT_EQ(m.orientation, want.metadata.orientation);
    EXPECT_EQ(m.xDpi, want.metadata.xDpi);
    EXPECT_EQ(m.yDpi, want.metadata.yDpi);
    EXPECT_EQ(source.format(), korvane::probe_image(c.path).value().format);
    const std::vector<uint8_t> rows = read_all(source);
    EXPECT_TRUE(std::memcmp(rows.data(), want.data(), rows.size()) == 0);
    EXPECT_EQ(source.rowsRead(), want.height());
    uint8_t extra[1 << 16];
    // With every row consumed, asking for one more must be refused as a bad argument.
    EXPECT_EQ(source.read(extra, source.rowBytes(), 1).code(),
              korvane::ErrorCode::kInvalidArgument);

    // Taken whole instead: the same image.
    auto again = korvane::RowSource::open(c.path);
    ASSERT_TRUE(again.ok());
    auto taken = again.value()->take_image();
    ASSERT_TRUE(taken.ok()) << taken.status().message();
    EXPECT_TRUE(std::memcmp(taken.value().data(), want.data(), want.sizeBytes()) == 0);
    EXPECT_EQ(taken.value().metadata.exif, want.metadata.exif);
  }
}

TEST(RowSource, CutFilesFailTheReadThatReachesTheDamage) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(korvane::write_image(dir / "whole.png", pattern(64, 300, 3, 8)).ok());
  const std::string png = read_text(dir / "whole.png");
  const std::string jpeg = read_text(std::string(KORVANE_SAMPLES) + "/rocket.jpg");
  for (const std::string& cut : {dir.write("cut.png", png.substr(0, png.size() * 2 / 3)),
                                 dir.write("cut.jpg", jpeg.substr(0, jpeg.size() * 2 / 3))}) {
    SCOPED_TRACE(cut);
    auto opened = korvane::RowSource::open(cut);
    ASSERT_TRUE(opened.ok()) << opened.status().message();
    korvane::RowSource& source = *opened.value();
    std::vector<uint8_t> row(source.rowBytes());
    korvane::Status failed;
    uint32_t y = 0;
    // The count also advances on the read that fails, so failing on the very first row leaves y at
    // 1. The check for more than 1 therefore demands at least one good row before the damage.
    for (; y < source.height() && failed.ok(); ++y) failed = source.read(row.data(), row.size(), 1);
    ASSERT_FALSE(failed.ok());
    EXPECT_GT(y, 1u);
    EXPECT_FALSE(failed.message().empty());
    // The failure must stick: a further read reports the same code, and taking the whole image
    // fails too.
    EXPECT_EQ(source.read(row.data(), row.size(), 1).code(), failed.code());
    EXPECT_FALSE(source.take_image().ok());
  }
  // A TIFF cut short is found out on opening, as read_image finds it.
  ASSERT_TRUE(write_tiff(dir / "strips.tif", pattern(300, 200, 3, 8), false));
  // libtiff writes the directory after the strips when the file is closed, so keeping only the
  // first half loses it, and opening has nothing to describe the image.
  const std::string tiff = read_text(dir / "strips.tif");
  const std::string cutTiff = dir.write("cut.tif", tiff.substr(0, tiff.size() / 2));
  const korvane::Status refused = korvane::RowSource::open(cutTiff).status();
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(refused.code(), korvane::read_image(cutTiff).status().code());
  EXPECT_EQ(korvane::RowSource::open(dir / "missing.png").status().code(),
            korvane::ErrorCode::kNotFound);
  EXPECT_EQ(korvane::RowSource::open(dir.write("junk.bin", "not an image")).status().code(),
            korvane::ErrorCode::kUnknownFormat);
}

}  // namespace
