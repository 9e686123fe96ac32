/*
 * Checks the BMP translator against ImageMagick in both directions. Source pictures become BMP
 * files through convert, the codec decodes them, and the pixels are compared as RGBA bytes with
 * ImageMagick's own reading of the same file. Layouts that convert does not produce are made by
 * patching header fields and moving rows in its files, while damaged headers start from a tiny
 * file built in memory. Header fields are read and written by byte offset into the whole file, so
 * the offsets count the 14-byte file header. Tests that need ImageMagick skip without it, and
 * those that use the source pictures call make_sources before any conversion.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "codec_test_util.h"

using namespace codec_test;

namespace {

// The codec pointer borrows from owner, so owner must stay declared first: members are initialised
// in that order, and as_codec needs the finished translator. The pointer is valid only as long as
// this object lives.
struct Translator {
  std::unique_ptr<BTranslator> owner{korvane_internal::make_bmp_translator()};
  korvane_internal::ImageTranslator* codec = as_codec(owner.get());
};

// There is no bounds check: the caller must know that at + 4 bytes exist, which is why the tests
// assert a minimum size or compare a known field first.
uint32_t le32(const Bytes& d, size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 |
         uint32_t(d[at + 3]) << 24;
}
// Overwrites four existing bytes and never grows the buffer. A 16-bit field written this way also
// replaces the two bytes after it.
void put32(Bytes* d, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) (*d)[at + i] = uint8_t(v >> (8 * i));
}

// Bit depth of a file, wherever its header keeps it.
uint32_t file_bits(const Bytes& d) { return le32(d, 14) == 12 ? d[24] : d[28]; }

// How a decode is held against ImageMagick's.
enum Compare {
  kExact,
  kRgbOnly,   // ImageMagick reads a fourth byte this decoder treats as padding
  kRounding,  // 5- and 6-bit fields: ImageMagick's expansion is up to one step lower
  kNibbles,   // 4-bit fields: ImageMagick shifts (v << 4) where this decoder scales (v * 17)
};

// One conversion: source is turned into a BMP with args, and the remaining fields say what the
// file's header and the decoded bitmap must look like.
struct BMPVariant {
  const char* name;
  const char* source;
  const char* args;  // convert options, may prefix the output name (BMP2:)
  uint32_t headerSize;
  uint32_t bits;
  color_space space;
  Compare compare;
};

// The header size and depth are checked too, so a change in ImageMagick
// cannot quietly drop a case.
const BMPVariant kVariants[] = {
    {"v5_24", "photo.png", "-type truecolor", 124, 24, B_RGB32, kExact},
    {"info_24", "photo.png", "-type truecolor -define bmp:format=bmp3", 40, 24, B_RGB32, kExact},
    {"core_24", "photo.png", "-type truecolor BMP2:", 12, 24, B_RGB32, kExact},
    {"v4_24", "flat.png", "-type grayscale", 108, 24, B_RGB32, kExact},
    {"v5_32_alpha", "alpha.png", "", 124, 32, B_RGBA32, kExact},
    {"info_32_rgb", "alpha.png", "-define bmp3:alpha=true BMP3:", 40, 32, B_RGB32, kRgbOnly},
    {"v5_palette8", "photo.png", "-type palette -compress none", 124, 8, B_RGB32, kExact},
    {"info_palette8", "photo.png", "-type palette -compress none -define bmp:format=bmp3", 40, 8,
     B_RGB32, kExact},
    {"v5_palette4", "flat.png", "-type palette -compress none", 124, 4, B_RGB32, kExact},
    {"core_palette4", "flat.png", "-type palette -compress none BMP2:", 12, 4, B_RGB32, kExact},
    {"v4_mono", "flat.png", "-monochrome -compress none", 108, 1, B_RGB32, kExact},
    {"rgb565", "photo.png", "-type truecolor -define bmp:subtype=RGB565", 124, 16, B_RGB32,
     kRounding},
    {"rgb555", "photo.png", "-type truecolor -define bmp:subtype=RGB555", 124, 16, B_RGB32,
     kRounding},
    {"argb1555", "alpha.png", "-define bmp:subtype=ARGB1555", 124, 16, B_RGBA32, kRounding},
    {"argb4444", "alpha.png", "-define bmp:subtype=ARGB4444", 124, 16, B_RGBA32, kNibbles},
};

// Sets every fourth byte, so the input must be whole RGBA pixels starting at a red byte.
Bytes drop_alpha(Bytes rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return rgba;
}

// The fatal assertions here return from this helper only; the calling test carries on with its
// next case.
void expect_decodes_like_magick(korvane_internal::ImageTranslator* codec, const std::string& file,
                                color_space space, Compare compare) {
  Bytes data = read_file(file);
  EXPECT_TRUE(sniff(codec, data));
  Decoded d = decode(codec, data);
  ASSERT_EQ(d.status, B_OK);
  ASSERT_TRUE(d.bitmap);
  EXPECT_EQ(d.bitmap->ColorSpace(), space);
  Bytes expected = magick_rgba(file);
  ASSERT_FALSE(expected.empty());
  Bytes actual = bitmap_rgba(*d.bitmap);
  switch (compare) {
    case kExact:
      EXPECT_EQ(actual, expected);
      break;
    case kRgbOnly:
      // The decoder's side is left as it is, so this also demands that its alpha be 255
      // throughout.
      EXPECT_EQ(actual, drop_alpha(expected));
      break;
    case kRounding:
      EXPECT_LE(max_difference(actual, expected), 1);
      break;
    case kNibbles:
      // Both expansions keep the field in the high nibble, so it can be recovered and scaled
      // again: 0xA0 becomes 10 * 17 = 170, and 0xF0 or 0xFF becomes 255.
      for (uint8_t& b : expected) b = uint8_t((b >> 4) * 17);
      EXPECT_EQ(actual, expected);
      break;
  }
}

TEST(BMPCodec, DecodesWhatImageMagickWrites) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  Translator t;
  for (const BMPVariant& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::string file = dir / (std::string(v.name) + ".bmp");
    std::string args = v.args;
    // A trailing colon means args ends in a format prefix such as BMP2:, which must touch the
    // output name; with a space between them convert would see two arguments.
    bool prefixed = !args.empty() && args.back() == ':';
    ASSERT_TRUE(magick(quote(dir / v.source) + " " + args + (prefixed ? "" : " ") + quote(file)));
    Bytes data = read_file(file);
    // 30 bytes reach past the depth field at offset 28, the furthest one read below.
    ASSERT_GE(data.size(), 30u);
    EXPECT_EQ(le32(data, 14), v.headerSize);
    EXPECT_EQ(file_bits(data), v.bits);
    expect_decodes_like_magick(t.codec, file, v.space, v.compare);
  }
}

// Forms ImageMagick does not write, made by rewriting its files.
TEST(BMPCodec, DecodesTopDownRowsAndMasksAfterAnInfoHeader) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  Translator t;

  // Top-down: the rows of a bottom-up file reversed, the height negated.
  std::string bottomUp = dir / "bottom_up.bmp";
  ASSERT_TRUE(magick(quote(dir / "photo.png") + " -type truecolor -define bmp:format=bmp3 " +
                     quote(bottomUp)));
  Bytes data = read_file(bottomUp);
  // Rows are padded to a multiple of four bytes: 7 pixels of 3 bytes are 21, rounded up to 24.
  const size_t offset = le32(data, 10), stride = (7 * 3 + 3) / 4 * 4, h = 5;
  // Confirms the 7 x 5 size assumed above and that nothing follows the rows, so the copy below
  // rebuilds a file of equal length and the size field stays right.
  ASSERT_EQ(data.size(), offset + stride * h);
  Bytes topDown(data.begin(), data.begin() + long(offset));
  // The index is unsigned, so it is tested before the decrement: y runs from 4 down to 0 and stops
  // without wrapping into the body.
  for (size_t y = h; y-- > 0;)
    topDown.insert(topDown.end(), data.begin() + long(offset + y * stride),
                   data.begin() + long(offset + (y + 1) * stride));
  put32(&topDown, 22, uint32_t(-5));
  write_file(dir / "top_down.bmp", topDown);
  // Shows that the rewritten file is still the same picture to ImageMagick before it serves as the
  // reference for the decoder.
  EXPECT_EQ(magick_rgba(dir / "top_down.bmp"), magick_rgba(bottomUp));
  expect_decodes_like_magick(t.codec, dir / "top_down.bmp", B_RGB32, kExact);

  // Bit fields as three masks after a 40-byte header, from a V5 RGB565 file.
  std::string v5 = dir / "v5_565.bmp";
  ASSERT_TRUE(magick(quote(dir / "photo.png") + " -type truecolor -define bmp:subtype=RGB565 " +
                     quote(v5)));
  Bytes src = read_file(v5);
  // Compression 3 marks bit fields; without it the three masks copied below would mean nothing.
  ASSERT_EQ(le32(src, 30), 3u);
  // The V5 header begins with the same 40 bytes as the info header, so a cut there leaves a usable
  // one once its size field says 40.
  Bytes info(src.begin(), src.begin() + 14 + 40);
  put32(&info, 14, 40);
  info.insert(info.end(), src.begin() + 54, src.begin() + 66);  // masks
  // Must come before the pixels are appended: at this point the length is 14 + 40 + 12 = 66,
  // exactly where they will start. The file size at offset 2 is set last for the opposite reason.
  put32(&info, 10, uint32_t(info.size()));
  info.insert(info.end(), src.begin() + long(le32(src, 10)), src.end());
  put32(&info, 2, uint32_t(info.size()));
  write_file(dir / "info_565.bmp", info);
  expect_decodes_like_magick(t.codec, dir / "info_565.bmp", B_RGB32, kRounding);
}

TEST(BMPCodec, EncodedFilesReadBackIdentically) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  Translator t;
  for (color_space space : {B_RGB32, B_RGBA32}) {
    SCOPED_TRACE(space == B_RGB32 ? "RGB32" : "RGBA32");
    auto bitmap = pattern_bitmap(7, 5, space);
    Bytes data;
    // Stops the test if the helper gave up early, since data might then not hold an encoded file.
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(
        t.codec, *bitmap, dir / "out.bmp", pattern_rgba(*bitmap, space == B_RGBA32), space, &data));
    ASSERT_GE(data.size(), 54u);
    // Alpha needs the longer 108-byte header and 32 bits; an opaque bitmap gets the plain info
    // header and 24 bits.
    EXPECT_EQ(le32(data, 14), space == B_RGBA32 ? 108u : 40u);
    EXPECT_EQ(file_bits(data), space == B_RGBA32 ? 32u : 24u);
    EXPECT_EQ(le32(data, 2), data.size());
  }
}

TEST(BMPCodec, SniffRejectsOtherFormats) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  Translator t;
  expect_other_formats_rejected(t.codec, dir, {"png", "jpg", "tga", "ppm", "pgm", "tif", "webp"});
  EXPECT_FALSE(sniff(t.codec, Bytes()));
  // The two signature bytes alone are not enough to claim a file.
  EXPECT_FALSE(sniff(t.codec, Bytes({'B', 'M'})));
}

// A valid 2x2 24-bit file with an info header, to damage field by field.
Bytes small_bmp() {
  Bytes d(54, 0);
  d[0] = 'B';
  d[1] = 'M';
  put32(&d, 10, 54);
  put32(&d, 14, 40);
  put32(&d, 18, 2);
  put32(&d, 22, 2);
  d[26] = 1;
  d[28] = 24;
  // Two rows of 2 * 3 = 6 bytes, each padded to 8, make 16.
  for (int i = 0; i < 16; i++) d.push_back(uint8_t(i * 9));
  put32(&d, 2, uint32_t(d.size()));
  return d;
}

// An image a pixel wide has rows of four bytes: they are read through a
// buffer, not with a read of the file each.
TEST(BMPCodec, ReadsTheFileInLargePieces) {
  const uint32_t height = 100000;
  Bytes d = small_bmp();
  d.resize(54);
  put32(&d, 18, 1);
  put32(&d, 22, height);
  // The first two bytes carry the low 16 bits of the row number, so the check below can tell which
  // row came out on top.
  for (uint32_t y = 0; y < height; y++) d.insert(d.end(), {uint8_t(y), uint8_t(y >> 8), 7, 0});
  put32(&d, 2, uint32_t(d.size()));
  CountingIO source(d);
  Translator c;
  BBitmap* raw = nullptr;
  ASSERT_EQ(c.codec->Decode(&source, &raw), B_OK);
  std::unique_ptr<BBitmap> bitmap(raw);
  // Bottom-up: the last row of the file is the first of the image.
  const uint8_t* first = static_cast<const uint8_t*>(bitmap->Bits());
  EXPECT_EQ(first[0], uint8_t(height - 1));
  EXPECT_EQ(first[1], uint8_t((height - 1) >> 8));
  // The file is about 400,000 bytes, so fewer than 100 reads means over 4,000 bytes each on
  // average; a read per row would take 100,000.
  EXPECT_LT(source.reads, 100);
}

TEST(BMPCodec, RejectsBadHeaders) {
  Translator t;
  // The undamaged file must decode, or the refusals below would prove nothing about the patched
  // field.
  ASSERT_EQ(decode(t.codec, small_bmp()).status, B_OK);
  struct Case {
    const char* name;
    size_t offset;
    // Written as four bytes over whatever is there: the two planes case therefore puts 24 back in
    // its upper half to keep the depth valid.
    uint32_t value;
    // Whether the sniffer still accepts the file: it does where the header is well formed and only
    // the size limit or the missing data stops the decode.
    bool sniffs;
    status_t status;
  } cases[] = {
      {"header size 41", 14, 41, false, B_ILLEGAL_DATA},
      {"3 bits per pixel", 28, 3, false, B_ILLEGAL_DATA},
      {"64 bits per pixel", 28, 64, false, B_ILLEGAL_DATA},
      {"two planes", 26, 2 | (24 << 16), false, B_ILLEGAL_DATA},
      {"zero width", 18, 0, false, B_ILLEGAL_DATA},
      {"negative width", 18, uint32_t(-2), false, B_ILLEGAL_DATA},
      {"height INT32_MIN", 22, 0x80000000u, false, B_ILLEGAL_DATA},
      {"unknown compression", 30, 7, false, B_ILLEGAL_DATA},
      {"bit fields on 24 bits", 30, 3, false, B_ILLEGAL_DATA},
      {"pixel data inside the header", 10, 20, false, B_ILLEGAL_DATA},
      {"pixel data past the end", 10, 5000, true, B_ILLEGAL_DATA},
      {"width 2^31 - 1", 18, 0x7fffffff, true, B_TOO_LARGE},
      {"height -2^31 + 1", 22, 0x80000001u, true, B_TOO_LARGE},
      {"2^28 pixels, data missing", 18, 1u << 27, true, B_ILLEGAL_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes data = small_bmp();
    put32(&data, c.offset, c.value);
    expect_refused(t.codec, data, c.sniffs, c.status);
  }
}

TEST(BMPCodec, RefusesCompressedAndCorruptPixelData) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  Translator t;
  std::string rle = dir / "rle.bmp";
  ASSERT_TRUE(magick(quote(dir / "flat.png") + " -type palette -compress RLE " + quote(rle)));
  Bytes data = read_file(rle);
  ASSERT_EQ(le32(data, 30), 1u);
  EXPECT_TRUE(sniff(t.codec, data));
  // A compressed file is recognised as BMP yet reported as unsupported, not as corrupt.
  EXPECT_EQ(decode(t.codec, data).status, B_NOT_SUPPORTED);

  // 32-bit bit fields whose red mask has a gap.
  std::string v5 = dir / "v5.bmp";
  ASSERT_TRUE(magick(quote(dir / "alpha.png") + " " + quote(v5)));
  data = read_file(v5);
  ASSERT_EQ(le32(data, 54), 0x00ff0000u);
  put32(&data, 54, 0x00f0f000);
  EXPECT_EQ(decode(t.codec, data).status, B_ILLEGAL_DATA);

  // A 4-bit file whose palette has two colours but whose pixels use more.
  std::string four = dir / "four.bmp";
  ASSERT_TRUE(magick(quote(dir / "flat.png") +
                     " -type palette -compress none -define bmp:format=bmp3 " + quote(four)));
  data = read_file(four);
  ASSERT_EQ(file_bits(data), 4u);
  // Offset 46 holds the number of palette colours. The pixel offset is untouched, so the same
  // pixels are read but now index past the palette's end.
  put32(&data, 46, 2);
  Decoded d = decode(t.codec, data);
  EXPECT_EQ(d.status, B_ILLEGAL_DATA);
  EXPECT_FALSE(d.bitmap);
}

TEST(BMPCodec, EveryTruncationFails) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  Translator t;
  for (const char* args : {"-type truecolor -define bmp:format=bmp3", "-compress none",
                           "-type palette -compress none"}) {
    SCOPED_TRACE(args);
    std::string file = dir / "t.bmp";
    ASSERT_TRUE(magick(quote(dir / "alpha.png") + " " + args + " " + quote(file)));
    Bytes data = read_file(file);
    ASSERT_EQ(decode(t.codec, data).status, B_OK);
    // The last row's padding is optional; everything before it is needed.
    const uint32_t w = 7, bits = file_bits(data);
    // Padded row length less the bytes that hold pixels: at 24 bits, 24 - 21 = 3; at 32 bits, 28 -
    // 28 = 0.
    const size_t padding = (w * bits + 31) / 32 * 4 - (w * bits + 7) / 8;
    expect_prefixes_refused(t.codec, data, data.size() - padding);
    // Without padding this would only decode the complete file again.
    if (padding > 0) {
      EXPECT_EQ(decode(t.codec, Bytes(data.begin(), data.end() - long(padding))).status, B_OK);
    }
  }
}

TEST(BMPCodec, EncodeRefusesWhatItCannotWrite) {
  Translator t;
  expect_encode_refusals(t.codec);
}

}  // namespace
