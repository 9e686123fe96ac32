// PNG codec: decoding of every PNG form against ImageMagick's own decode,
// lossless encoding, and refusal of broken or oversized files.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <random>

#include "codec_test_util.h"

using namespace codec_test;

namespace {

// At 1 bit a pixel, a row of 37 fills 4 bytes and 5 bits of a fifth, so the decoder has to skip 3
// padding bits at the end of a row.
constexpr int kWidth = 37;  // odd sizes catch stride and interlace mistakes
constexpr int kHeight = 23;

// The caller owns the translator. The cast is not checked at run time, so it holds only while the
// factory returns an ImageTranslator.
std::unique_ptr<ImageTranslator> png_codec() {
  return std::unique_ptr<ImageTranslator>(
      static_cast<ImageTranslator*>(korvane_internal::make_png_translator()));
}

// Reads a big-endian number. The caller must make sure that four bytes exist at `at`. The bytes
// are widened before the shift because a top byte of 0x80 or more would not fit a signed int once
// shifted by 24.
uint32_t be32(const Bytes& data, size_t at) {
  return uint32_t(data[at]) << 24 | uint32_t(data[at + 1]) << 16 | uint32_t(data[at + 2]) << 8 |
         data[at + 3];
}

// Starts after the 8-byte signature and steps from chunk to chunk. A chunk is a 4-byte length, a
// 4-byte type, the data and a 4-byte CRC, so the step is 12 plus the length: from IHDR at 8 with
// 13 data bytes it goes to 33. CRCs are not checked, and the walk ends when fewer than 8 bytes
// remain.
bool has_chunk(const Bytes& png, const char* type) {
  for (size_t at = 8; at + 8 <= png.size();) {
    if (memcmp(&png[at + 4], type, 4) == 0) return true;
    at += 12 + size_t(be32(png, at));
  }
  return false;
}

// A minimal PNG: signature, IHDR of the given size (colour type 2, 8 bits)
// and a tiny IDAT and IEND, all with correct CRCs.
Bytes png_with_size(uint32_t width, uint32_t height) {
  Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  auto chunk = [&png](const char* type, const Bytes& data) {
    uint32_t n = uint32_t(data.size());
    png.insert(png.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    // Taken after the length is written, because a PNG chunk's CRC covers the type and the data
    // but not the length.
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    uint32_t crc = uint32_t(crc32(0, &png[start], uInt(png.size() - start)));
    png.insert(png.end(),
               {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  };
  Bytes ihdr = {uint8_t(width >> 24),
                uint8_t(width >> 16),
                uint8_t(width >> 8),
                uint8_t(width),
                uint8_t(height >> 24),
                uint8_t(height >> 16),
                uint8_t(height >> 8),
                uint8_t(height),
                8,
                2,
                0,
                0,
                0};
  chunk("IHDR", ihdr);
  chunk("IDAT", {0x78, 0x9C, 0x03, 0x00, 0x00, 0x00, 0x00, 0x01});
  chunk("IEND", {});
  return png;
}

// Gives each test its own directory, translator and source PNG of known pixels. Most tests derive
// their files from that source with ImageMagick, so the expected values come from a second
// implementation.
class PNGCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_CONVERT();
    fCodec = png_codec();
    fSource = fDir / "synthetic.png";
    ASSERT_TRUE(write_rgba_png(fSource, synthetic_rgba(kWidth, kHeight), kWidth, kHeight));
  }

  // Decodes the file with the codec and compares it with ImageMagick's
  // decode, byte for byte (16-bit files: with ImageMagick's 16-bit samples
  // rounded to 8 bits, since its own 8-bit output truncates).
  void ExpectSameAsMagick(const std::string& path, bool alpha, bool wide = false) {
    std::unique_ptr<BBitmap> bitmap;
    ASSERT_EQ(decode(fCodec.get(), read_file(path), &bitmap), B_OK);
    ASSERT_TRUE(bitmap && bitmap->IsValid());
    // The colour space has to follow the file: one without transparency must come back as B_RGB32,
    // not as B_RGBA32 with full alpha.
    EXPECT_EQ(bitmap->ColorSpace(), alpha ? B_RGBA32 : B_RGB32);
    Bytes expected = wide ? magick_rgba_rounded(path) : magick_rgba(path);
    ASSERT_FALSE(expected.empty());
    Bytes got = bitmap_rgba(*bitmap, UnusedByte::kAsStored);
    ASSERT_EQ(got.size(), expected.size());
    // Adds a number to the failure report that plain equality lacks: a difference of 1 points to
    // rounding, a large one to misplaced samples.
    EXPECT_EQ(max_difference(got, expected), 0);
    EXPECT_TRUE(got == expected);
  }

  TempDir fDir;
  std::string fSource;
  std::unique_ptr<ImageTranslator> fCodec;
};

// One row of the table. `depth`, `colorType` and `interlace` are the values the IHDR must hold,
// and `tRNS` says whether that chunk must be present. The test derives from them whether alpha is
// expected and which ImageMagick decode to compare with.
struct Variant {
  const char* name;
  const char* options;  // ImageMagick options that make the variant
  int depth, colorType, interlace;
  bool tRNS;
};

// The IHDR fields are checked as well, so a variant that ImageMagick
// quietly wrote in another form fails instead of testing the wrong thing.
const Variant kVariants[] = {
    {"grey1",
     "-colorspace Gray -alpha off -depth 1 -define png:bit-depth=1 -define png:color-type=0", 1, 0,
     0, false},
    {"grey2",
     "-colorspace Gray -alpha off -depth 2 -define png:bit-depth=2 -define png:color-type=0", 2, 0,
     0, false},
    {"grey4",
     "-colorspace Gray -alpha off -depth 4 -define png:bit-depth=4 -define png:color-type=0", 4, 0,
     0, false},
    {"grey8", "-colorspace Gray -alpha off -define png:bit-depth=8 -define png:color-type=0", 8, 0,
     0, false},
    {"grey16",
     "-colorspace Gray -alpha off -evaluate multiply 0.9973 -depth 16 -define png:bit-depth=16 "
     "-define png:color-type=0",
     16, 0, 0, false},
    {"grey_trns",
     "-colorspace Gray -channel A -threshold 99% +channel -define png:color-type=0 -define "
     "png:bit-depth=8",
     8, 0, 0, true},
    {"rgb8", "-alpha off -define png:color-type=2", 8, 2, 0, false},
    {"rgb16",
     "-alpha off -evaluate multiply 0.9973 -depth 16 -define png:bit-depth=16 -define "
     "png:color-type=2",
     16, 2, 0, false},
    {"rgb_trns", "-channel A -threshold 99% +channel -define png:color-type=2", 8, 2, 0, true},
    {"palette", "-alpha off -colors 50 -define png:color-type=3", 8, 3, 0, false},
    {"palette4", "-alpha off -colors 12 -define png:color-type=3 -define png:bit-depth=4", 4, 3, 0,
     false},
    {"palette_trns", "-channel A -threshold 50% +channel -define png:format=png8", 8, 3, 0, true},
    {"grey_alpha8", "-colorspace Gray -define png:color-type=4 -define png:bit-depth=8", 8, 4, 0,
     false},
    {"grey_alpha16",
     "-colorspace Gray -evaluate multiply 0.9973 -depth 16 -define png:color-type=4 -define "
     "png:bit-depth=16",
     16, 4, 0, false},
    {"rgba8", "-define png:color-type=6 -define png:bit-depth=8", 8, 6, 0, false},
    {"rgba16",
     "-evaluate multiply 0.9973 -depth 16 -define png:color-type=6 -define png:bit-depth=16", 16, 6,
     0, false},
    {"interlaced_rgba", "-interlace PNG -define png:color-type=6", 8, 6, 1, false},
    {"interlaced_rgb16",
     "-interlace PNG -alpha off -evaluate multiply 0.9973 -depth 16 -define png:bit-depth=16 "
     "-define png:color-type=2",
     16, 2, 1, false},
    {"interlaced_palette", "-interlace PNG -alpha off -colors 16 -define png:color-type=3", 8, 3, 1,
     false},
    {"interlaced_grey1",
     "-interlace PNG -colorspace Gray -alpha off -depth 1 -define png:bit-depth=1 -define "
     "png:color-type=0",
     1, 0, 1, false},
};

TEST_F(PNGCodecTest, DecodesEveryFormLikeImageMagick) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::string path = (fDir / std::string(v.name) + ".png");
    ASSERT_TRUE(magick(fSource + " " + v.options + " " + path));
    Bytes file = read_file(path);
    // The signature takes 8 bytes and the IHDR chunk 25, so above 33 the fixed offsets below
    // exist. IHDR data starts at 16 with width and height, which puts the depth at 24, the colour
    // type at 25 and the interlace method at 28.
    ASSERT_GT(file.size(), 33u);
    ASSERT_EQ(file[24], v.depth);
    ASSERT_EQ(file[25], v.colorType);
    ASSERT_EQ(file[28], v.interlace);
    ASSERT_EQ(has_chunk(file, "tRNS"), v.tRNS);
    // Bit 4 is set in colour types 4 and 6, the ones with an alpha channel. Type 3 has none, so
    // "palette_trns" counts as having alpha through its tRNS chunk alone. 16-bit files take the
    // rounded comparison.
    ExpectSameAsMagick(path, (v.colorType & 4) != 0 || v.tRNS, v.depth == 16);
  }
}

TEST_F(PNGCodecTest, DecodesSamplesLikeImageMagick) {
  for (const char* name : {"chelsea.png", "coffee.png", "camera.png"}) {
    SCOPED_TRACE(name);
    ExpectSameAsMagick(std::string(KORVANE_SAMPLES) + "/" + name, false);
  }
}

TEST_F(PNGCodecTest, SniffsOnlyPNG) {
  Bytes png = read_file(fSource);
  Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xE0, 0, 0x10, 'J', 'F', 'I', 'F'};
  // Seven correct bytes and a wrong eighth: Sniff must compare the whole signature. The "short"
  // case has five correct bytes and must be refused as well, while the eight alone are enough.
  Bytes almost(png.begin(), png.begin() + 8);
  almost[7] = 0;
  struct Case {
    const char* name;
    Bytes data;
    bool isPNG;
  } cases[] = {
      {"png", png, true},    {"signature only", Bytes(png.begin(), png.begin() + 8), true},
      {"jpeg", jpeg, false}, {"short", Bytes(png.begin(), png.begin() + 5), false},
      {"empty", {}, false},  {"bad last byte", almost, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BMemoryIO io(c.data.data(), c.data.size());
    EXPECT_EQ(fCodec->Sniff(&io), c.isPNG);
  }
}

// Encoding is lossless: ImageMagick reads back exactly the bitmap's pixels,
// from padded rows too, with an alpha channel only for B_RGBA32.
TEST_F(PNGCodecTest, EncodesLosslessly) {
  Bytes rgba = synthetic_rgba(kWidth, kHeight);
  for (color_space space : {B_RGB32, B_RGBA32}) {
    for (int padding : {0, 12}) {
      SCOPED_TRACE(testing::Message() << "space " << space << " padding " << padding);
      auto bitmap = make_bitmap(rgba, kWidth, kHeight, space, padding);
      Bytes png;
      ASSERT_EQ(encode(fCodec.get(), *bitmap, &png), B_OK);
      ASSERT_GT(png.size(), 33u);
      // Byte 25 is the IHDR colour type: 6 is RGB with alpha, 2 is RGB.
      EXPECT_EQ(png[25], space == B_RGBA32 ? 6 : 2);
      std::string path = fDir / "encoded.png";
      ASSERT_TRUE(write_file(path, png.data(), png.size()));
      // B_RGB32 has no alpha to save, so its pixels are expected back as opaque, whatever alpha
      // the source had.
      Bytes expected = space == B_RGBA32 ? rgba : opaque(rgba);
      EXPECT_TRUE(magick_rgba(path) == expected);

      // The codec must also read its own output. The colour space survives the trip because the
      // colour type written for it differs.
      std::unique_ptr<BBitmap> back;
      ASSERT_EQ(decode(fCodec.get(), png, &back), B_OK);
      EXPECT_EQ(back->ColorSpace(), space);
      EXPECT_TRUE(bitmap_rgba(*back, UnusedByte::kAsStored) == expected);
    }
  }
}

TEST_F(PNGCodecTest, EncodeRefusesWhatItCannotWrite) { expect_encode_refusals(fCodec.get()); }

TEST_F(PNGCodecTest, RefusesOversizedHeadersBeforeAllocating) {
  // The sizes aim at overflow as well as at plain excess. 0x7FFFFFFF is the largest side PNG
  // allows, and its square wraps to 1 in 32 bits, which would look tiny. 16385 x 16384 at 4 bytes
  // a pixel is just 64 KiB over 1 GiB, and 2^28 x 2 is huge in one direction only.
  struct Case {
    uint32_t width, height;
  } cases[] = {{100000, 100000}, {16385, 16384}, {0x7FFFFFFF, 0x7FFFFFFF}, {1u << 28, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    std::unique_ptr<BBitmap> bitmap;
    // The exact status matters: another error would mean that the file was refused for something
    // other than its size.
    EXPECT_EQ(decode(fCodec.get(), png_with_size(c.width, c.height), &bitmap), B_TOO_LARGE);
    EXPECT_EQ(bitmap, nullptr);
  }
  // The same file with a small size is well formed up to its (too short)
  // image data, so the size check above is what refused it.
  std::unique_ptr<BBitmap> bitmap;
  EXPECT_EQ(decode(fCodec.get(), png_with_size(4, 4), &bitmap), B_ILLEGAL_DATA);
}

TEST_F(PNGCodecTest, RefusesEveryTruncation) {
  std::string path = fDir / "small.png";
  // The "!" forces exactly 9x7, since keeping the shape of 37x23 would give 9x6. A small file
  // keeps the number of prefixes low, and interlacing spreads the image over several passes, so
  // cuts can fall between them.
  ASSERT_TRUE(magick(fSource + " -strip -interlace PNG -resize 9x7! " + path));
  Bytes file = read_file(path);
  std::unique_ptr<BBitmap> bitmap;
  // The whole file must decode first, or the refusals below could have a cause other than the cut.
  ASSERT_EQ(decode(fCodec.get(), file, &bitmap), B_OK);
  expect_prefixes_refused(fCodec.get(), file);
}

// Every byte of a PNG is covered by the signature or a chunk CRC, so any
// single damaged byte must be refused: here in a palette file with tRNS,
// whose ancillary chunk changes the pixels as much as the critical ones.
TEST_F(PNGCodecTest, RefusesEveryCorruptedByte) {
  std::string path = fDir / "small.png";
  // 9x7 is 63 pixels and so at most 63 colours, few enough for a palette, although no option asks
  // for one. The tRNS check below stops the test if the file came out without that chunk.
  ASSERT_TRUE(magick(fSource + " -strip -resize 9x7! " + path));
  Bytes file = read_file(path);
  ASSERT_TRUE(has_chunk(file, "tRNS"));
  // A fixed seed gives the same damage on each run, so a failing byte can be reproduced.
  std::mt19937 random(1234);
  for (size_t at = 0; at < file.size(); at++) {
    Bytes damaged = file;
    // The mask lies between 1 and 255. Zero would leave the byte unchanged and the file valid.
    damaged[at] ^= uint8_t(1 + random() % 255);
    std::unique_ptr<BBitmap> bitmap;
    // Which error comes back depends on the byte that was hit, so any status below B_OK will do.
    EXPECT_LT(decode(fCodec.get(), damaged, &bitmap), B_OK) << "byte " << at;
    EXPECT_EQ(bitmap, nullptr);
  }
}

TEST_F(PNGCodecTest, RefusesNonImagesAndBadArguments) {
  const char text[] = "This is not a picture at all, just a sentence.";
  Bytes signatureOnly = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::unique_ptr<BBitmap> bitmap;
  EXPECT_LT(decode(fCodec.get(), text, sizeof text, &bitmap), B_OK);
  EXPECT_LT(decode(fCodec.get(), nullptr, 0, &bitmap), B_OK);
  // Sniff accepts these eight bytes, so decoding must find out for itself that no chunks follow.
  EXPECT_LT(decode(fCodec.get(), signatureOnly, &bitmap), B_OK);
  // One pointer served all three calls, so this shows that none of them left a bitmap behind.
  EXPECT_EQ(bitmap, nullptr);
  expect_decode_argument_refusals(fCodec.get());
}

// libpng reads an eXIf chunk a byte a call: through the codec's buffer a
// megabyte of it costs a few dozen reads of the file, not a million, on
// both faces of the codec; the pixels are the same.
TEST_F(PNGCodecTest, ReadsTheFileInLargePieces) {
  Bytes file = read_file(fSource);
  ASSERT_GT(file.size(), 33u);
  Bytes exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  exif.resize(size_t(1) << 20);
  Bytes chunk = {uint8_t(exif.size() >> 24),
                 uint8_t(exif.size() >> 16),
                 uint8_t(exif.size() >> 8),
                 uint8_t(exif.size()),
                 'e',
                 'X',
                 'I',
                 'f'};
  chunk.insert(chunk.end(), exif.begin(), exif.end());
  const uint32_t crc = uint32_t(crc32(0, chunk.data() + 4, uInt(chunk.size() - 4)));
  chunk.insert(chunk.end(),
               {uint8_t(crc >> 24), uint8_t(crc >> 16), uint8_t(crc >> 8), uint8_t(crc)});
  file.insert(file.begin() + 33, chunk.begin(), chunk.end());  // after IHDR
  ASSERT_TRUE(has_chunk(file, "eXIf"));

  CountingIO bitmapSource(file);
  BBitmap* raw = nullptr;
  ASSERT_EQ(fCodec->Decode(&bitmapSource, &raw), B_OK);
  std::unique_ptr<BBitmap> bitmap(raw);
  EXPECT_EQ(bitmap_rgba(*bitmap, UnusedByte::kAsStored), synthetic_rgba(kWidth, kHeight));
  EXPECT_LT(bitmapSource.reads, 100);

  CountingIO imageSource(file);
  korvane::Image image;
  ASSERT_TRUE(fCodec->DecodeImage(&imageSource, korvane::ReadOptions(), &image).ok());
  EXPECT_EQ(image.width(), uint32_t(kWidth));
  EXPECT_LT(imageSource.reads, 100);
}

TEST_F(PNGCodecTest, DecodesAndEncodesFromManyThreads) {
  // A single translator is handed over for all the threads, so state that a call kept in the
  // object could show up as differing results.
  expect_same_results_from_threads(fCodec.get(), read_file(sample("chelsea.png")));
}

}  // namespace
