#include <gtest/gtest.h>

#include <korvane/platform/BitmapStream.h>

#include <cstring>

#include "codec_test_util.h"

using namespace codec_test;

namespace {

struct Translator {
  std::unique_ptr<BTranslator> owner{korvane_internal::make_tga_translator()};
  korvane_internal::ImageTranslator* codec = as_codec(owner.get());
};

struct TGAVariant {
  const char* name;
  const char* source;  // one of make_sources' files
  const char* args;    // convert options before the output name
  uint8_t depth;       // pixel depth byte the file must have
  uint8_t imageType;
  color_space space;
  uint8_t origin;  // descriptor bits 4 and 5
  int tolerance = 0;
};

// Every kind of file ImageMagick writes: the depth and type bytes are
// checked too, so a change in ImageMagick cannot quietly drop a case.
// ImageMagick reads pixels in file order and only records the file's
// origin as the image orientation, so its reference decode is -auto-orient.
// (It also writes an image of undefined orientation top row first while
// declaring a bottom-left origin; those files are upside down to every
// reader that follows the header, this one included.) Five-bit channels are
// expanded as round(v * 255 / 31); ImageMagick's expansion is at most one
// step lower.
const TGAVariant kVariants[] = {
    {"truecolor", "photo.png", "-type truecolor", 24, 2, B_RGB32, 0},
    {"truecolor_rle", "photo.png", "-type truecolor -compress RLE", 24, 10, B_RGB32, 0},
    {"rgb555", "photo.png", "-type truecolor -depth 5", 16, 2, B_RGB32, 0, 1},
    {"rgb555_rle", "photo.png", "-type truecolor -depth 5 -compress RLE", 16, 10, B_RGB32, 0, 1},
    {"alpha", "alpha.png", "", 32, 2, B_RGBA32, 0},
    {"alpha_rle", "alpha.png", "-compress RLE", 32, 10, B_RGBA32, 0},
    {"palette", "flat.png", "-type palette", 8, 1, B_RGB32, 0},
    {"palette_rle", "flat.png", "-type palette -compress RLE", 8, 9, B_RGB32, 0},
    {"flat_truecolor_rle", "flat.png", "-type truecolor -compress RLE", 24, 10, B_RGB32, 0},
    {"grey", "photo.png", "-type grayscale", 8, 3, B_RGB32, 0},
    {"grey_rle", "flat.png", "-type grayscale -compress RLE", 8, 11, B_RGB32, 0},
    {"top_left", "photo.png", "-type truecolor -orient TopLeft", 24, 2, B_RGB32, 0x20},
    {"top_right", "photo.png", "-type truecolor -orient TopRight", 24, 2, B_RGB32, 0x30},
    {"bottom_right_rle", "flat.png", "-type truecolor -orient BottomRight -compress RLE", 24, 10,
     B_RGB32, 0x10},
};

TEST(TGACodec, DecodesWhatImageMagickWrites) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  Translator t;
  for (const TGAVariant& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::string file = dir / (std::string(v.name) + ".tga");
    ASSERT_TRUE(magick(quote(dir / v.source) + " " + v.args + " " + quote(file)));
    Bytes data = read_file(file);
    ASSERT_GE(data.size(), 18u);
    EXPECT_EQ(data[16], v.depth);
    EXPECT_EQ(data[2], v.imageType);

    EXPECT_TRUE(sniff(t.codec, data));
    Decoded d = decode(t.codec, data);
    ASSERT_EQ(d.status, B_OK);
    ASSERT_TRUE(d.bitmap);
    EXPECT_EQ(d.bitmap->ColorSpace(), v.space);
    EXPECT_EQ(data[17] & 0x30, v.origin);
    Bytes expected = magick_rgba(file, "-auto-orient");
    ASSERT_FALSE(expected.empty());
    if (v.tolerance == 0)
      EXPECT_EQ(bitmap_rgba(*d.bitmap), expected);
    else
      EXPECT_LE(max_difference(bitmap_rgba(*d.bitmap), expected), v.tolerance);
  }
}

TEST(TGACodec, EncodedFilesReadBackIdentically) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  Translator t;
  for (color_space space : {B_RGB32, B_RGBA32}) {
    SCOPED_TRACE(space == B_RGB32 ? "RGB32" : "RGBA32");
    auto bitmap = pattern_bitmap(7, 5, space);
    Bytes data;
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(t.codec, *bitmap, dir / "out.tga",
                                              pattern_rgba(*bitmap, space == B_RGBA32), space,
                                              &data, "-auto-orient"));
    ASSERT_GE(data.size(), 18u);
    EXPECT_EQ(data[16], space == B_RGBA32 ? 32 : 24);
  }
}

// A hand-made 3x2 grey RLE file: header, then the given packets.
Bytes grey_rle(std::initializer_list<uint8_t> packets) {
  Bytes data(18, 0);
  data[2] = 11;
  data[12] = 3;
  data[14] = 2;
  data[16] = 8;
  data[17] = 0x20;  // top row first
  data.insert(data.end(), packets);
  return data;
}

Bytes grey_pixels(const BBitmap& bitmap) {
  Bytes rgba = bitmap_rgba(bitmap), grey;
  for (size_t i = 0; i < rgba.size(); i += 4) grey.push_back(rgba[i]);
  return grey;
}

TEST(TGACodec, RunLengthPacketsSpanRowsAndStopAtTheImageEnd) {
  Translator t;
  struct Case {
    const char* name;
    Bytes file;
    Bytes pixels;
  } cases[] = {
      // A run of four crosses from the first row into the second.
      {"run across rows", grey_rle({0x83, 10, 0x01, 20, 30}), {10, 10, 10, 10, 20, 30}},
      // A raw packet crossing rows, then a run of 128 where 2 pixels remain.
      {"overlong run", grey_rle({0x03, 1, 2, 3, 4, 0xff, 99}), {1, 2, 3, 4, 99, 99}},
      // A raw packet announcing more pixels than remain and the file ends.
      {"overlong raw packet", grey_rle({0x7f, 5, 6, 7, 8, 9, 10}), {5, 6, 7, 8, 9, 10}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Decoded d = decode(t.codec, c.file);
    ASSERT_EQ(d.status, B_OK);
    EXPECT_EQ(grey_pixels(*d.bitmap), c.pixels);
  }
}

TEST(TGACodec, SniffRejectsOtherFormats) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  Translator t;
  expect_other_formats_rejected(t.codec, dir, {"png", "jpg", "bmp", "ppm", "pgm", "tif", "webp"});
  for (const char* sample : {"chelsea.png", "coffee.png", "rocket.jpg", "camera.png"}) {
    SCOPED_TRACE(sample);
    EXPECT_FALSE(sniff(t.codec, read_file(std::string(KORVANE_SAMPLES) + "/" + sample)));
  }
  // The flat bitmap form the roster also hands to translators.
  BBitmapStream flat(pattern_bitmap(7, 5, B_RGB32).release());
  Bytes flatBytes(size_t(flat.Size()));
  ASSERT_EQ(flat.ReadAt(0, flatBytes.data(), flatBytes.size()), ssize_t(flatBytes.size()));
  EXPECT_FALSE(sniff(t.codec, flatBytes));
  EXPECT_FALSE(sniff(t.codec, Bytes()));
  EXPECT_FALSE(sniff(t.codec, Bytes(100, 0)));
}

TEST(TGACodec, FiveBitChannelsSpanTheFullRange) {
  Translator t;
  // 3x1, 16-bit, top row first: white with the attribute bit, black, and
  // 16/31 in each channel.
  Bytes data = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 1, 0, 16, 0x20};
  data.insert(data.end(), {0xff, 0xff, 0x00, 0x00, 0x10, 0x42});
  Decoded d = decode(t.codec, data);
  ASSERT_EQ(d.status, B_OK);
  EXPECT_EQ(d.bitmap->ColorSpace(), B_RGB32);
  EXPECT_EQ(bitmap_rgba(*d.bitmap), Bytes({255, 255, 255, 255, 0, 0, 0, 255, 132, 132, 132, 255}));
}

// A valid uncompressed 2x2 24-bit file to damage field by field.
Bytes small_truecolor() {
  Bytes data(18, 0);
  data[2] = 2;
  data[12] = 2;
  data[14] = 2;
  data[16] = 24;
  for (int i = 0; i < 12; i++) data.push_back(uint8_t(i * 20));
  return data;
}

TEST(TGACodec, RejectsBadHeaders) {
  Translator t;
  ASSERT_EQ(decode(t.codec, small_truecolor()).status, B_OK);
  struct Case {
    const char* name;
    size_t offset;
    std::vector<uint8_t> bytes;
    bool sniffs;  // still a well-formed header
    status_t status;
  } cases[] = {
      {"colour-map type 2", 1, {2}, false, B_ILLEGAL_DATA},
      {"image type 4", 2, {4}, false, B_ILLEGAL_DATA},
      {"image type 0 (no image)", 2, {0}, false, B_ILLEGAL_DATA},
      {"depth 7", 16, {7}, false, B_ILLEGAL_DATA},
      {"depth 33", 16, {33}, false, B_ILLEGAL_DATA},
      {"zero width", 12, {0, 0}, false, B_ILLEGAL_DATA},
      {"interleaved", 17, {0x40}, false, B_ILLEGAL_DATA},
      {"map length without map", 5, {4, 0}, false, B_ILLEGAL_DATA},
      {"colour-mapped without map", 2, {1}, false, B_ILLEGAL_DATA},
      {"65535 x 65535", 12, {0xff, 0xff, 0xff, 0xff}, true, B_TOO_LARGE},
      {"16384 x 16384, data missing", 12, {0, 0x40, 0, 0x40}, true, B_ILLEGAL_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = small_truecolor();
    std::copy(c.bytes.begin(), c.bytes.end(), data.begin() + long(c.offset));
    expect_refused(t.codec, data, c.sniffs, c.status);
  }
}

TEST(TGACodec, RejectsIndexOutsideTheColourMap) {
  Translator t;
  // 2x1 colour-mapped, map of 2 entries starting at index 4.
  Bytes data = {0, 1, 1, 4, 0, 2, 0, 24, 0, 0, 0, 0, 2, 0, 1, 0, 8, 0x20};
  for (uint8_t b : {1, 2, 3, 4, 5, 6}) data.push_back(b);
  Bytes good = data;
  good.insert(good.end(), {5, 4});
  Decoded d = decode(t.codec, good);
  ASSERT_EQ(d.status, B_OK);
  EXPECT_EQ(bitmap_rgba(*d.bitmap), Bytes({6, 5, 4, 255, 3, 2, 1, 255}));
  for (uint8_t bad : {3, 6, 255}) {
    Bytes file = data;
    file.insert(file.end(), {4, bad});
    Decoded b = decode(t.codec, file);
    EXPECT_EQ(b.status, B_ILLEGAL_DATA) << int(bad);
    EXPECT_FALSE(b.bitmap);
  }
}

TEST(TGACodec, EveryTruncationFails) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  Translator t;
  for (const char* args : {"-type truecolor", "-compress RLE", "-type palette -compress RLE"}) {
    SCOPED_TRACE(args);
    std::string file = dir / "t.tga";
    ASSERT_TRUE(magick(quote(dir / "alpha.png") + " " + args + " " + quote(file)));
    Bytes data = read_file(file);
    ASSERT_EQ(decode(t.codec, data).status, B_OK);
    expect_prefixes_refused(t.codec, data);
  }
}

TEST(TGACodec, EncodeRefusesWhatItCannotWrite) {
  Translator t;
  // Wider than the 16-bit size field.
  expect_encode_refusals(t.codec, 65536);
}

}  // namespace
