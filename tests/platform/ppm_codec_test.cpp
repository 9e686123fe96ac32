/*
 * Checks a translator that reads binary and plain PPM and PGM files and writes binary PPM. Some
 * tests have ImageMagick write or read the files and compare pixels with its result; the others
 * feed hand-made bytes whose decoded values are worked out in advance. Each test builds its own
 * Translator and passes its codec pointer to shared helpers that sniff, decode or encode. The
 * table-driven loops name the current case with SCOPED_TRACE, so a failure shows which row it came
 * from.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>

#include "codec_test_util.h"

using namespace codec_test;

namespace {

// The owner must stay declared before codec: members are initialised in declaration order, and
// codec is obtained from owner.get(). The raw pointer is usable only while this struct lives.
struct Translator {
  std::unique_ptr<BTranslator> owner{korvane_internal::make_ppm_translator()};
  korvane_internal::ImageTranslator* codec = as_codec(owner.get());
};

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Takes the first operand by value, so the appended bytes go into a copy and a header or raster
// shared between cases stays unchanged.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct PPMVariant {
  const char* name;
  const char* source;  // "photo.png", or "photo16.png" with 16-bit samples
  const char* args;
  const char* ext;
  const char* header;  // how the file must start
  int tolerance;       // maxvals other than 255 and 65535 are rounded twice on the way
};

// The name also becomes the output file's name, so it must be unique per extension. The extension
// selects colour or grey, and "-compress none" turns the binary form into the plain one, P6 into
// P3 and P5 into P2.
const PPMVariant kVariants[] = {
    {"p6", "photo.png", "", "ppm", "P6\n7 5\n255\n", 0},
    {"p3", "photo.png", "-compress none", "ppm", "P3\n7 5\n255\n", 0},
    {"p5", "photo.png", "", "pgm", "P5\n7 5\n255\n", 0},
    {"p2", "photo.png", "-compress none", "pgm", "P2\n7 5\n255\n", 0},
    {"p6_16", "photo16.png", "-depth 16", "ppm", "P6\n7 5\n65535\n", 0},
    {"p5_16", "photo16.png", "-depth 16", "pgm", "P5\n7 5\n65535\n", 0},
    {"p3_16", "photo16.png", "-depth 16 -compress none", "ppm", "P3\n7 5\n65535\n", 0},
    {"p6_10bit", "photo16.png", "-depth 10", "ppm", "P6\n7 5\n1023\n", 1},
    {"p2_16", "photo16.png", "-depth 16 -compress none", "pgm", "P2\n7 5\n65535\n", 0},
};

// The length is tested first so that memcmp cannot read past short data. The prefix ends at its
// first NUL, so it cannot contain one.
bool starts_with(const Bytes& data, const char* prefix) {
  size_t n = std::strlen(prefix);
  return data.size() >= n && std::memcmp(data.data(), prefix, n) == 0;
}

TEST(PPMCodec, DecodesWhatImageMagickWrites) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  // Resampling at 16 bits leaves low bytes that rounding to 8 bits must get right.
  ASSERT_TRUE(magick(quote(std::string(KORVANE_SAMPLES) + "/chelsea.png") +
                     " -depth 16 -resize '7x5!' -depth 16 " + quote(dir / "photo16.png")));
  Translator t;
  for (const PPMVariant& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::string file = dir / (std::string(v.name) + "." + v.ext);
    ASSERT_TRUE(magick(quote(dir / v.source) + " " + v.args + " " + quote(file)));
    Bytes data = read_file(file);
    EXPECT_TRUE(starts_with(data, v.header));
    EXPECT_TRUE(sniff(t.codec, data));
    Decoded d = decode(t.codec, data);
    ASSERT_EQ(d.status, B_OK);
    ASSERT_TRUE(d.bitmap);
    EXPECT_EQ(d.bitmap->ColorSpace(), B_RGB32);
    // The reference is ImageMagick's reading of the written file, not of the source, so anything
    // lost in writing is not blamed on the codec.
    Bytes expected = magick_rgba_rounded(file);
    ASSERT_FALSE(expected.empty());
    if (v.tolerance == 0) {
      EXPECT_EQ(bitmap_rgba(*d.bitmap), expected);
    } else {
      EXPECT_LE(max_difference(bitmap_rgba(*d.bitmap), expected), v.tolerance);
    }
  }
}

// Grey pixels of a one-row decode.
Bytes grey_row(korvane_internal::ImageTranslator* codec, const Bytes& file, status_t* status) {
  Decoded d = decode(codec, file);
  *status = d.status;
  Bytes grey;
  // A decode without a bitmap gives an empty row, which the caller sees as a mismatch beside the
  // status.
  if (d.bitmap) {
    Bytes rgba = bitmap_rgba(*d.bitmap);
    for (size_t i = 0; i < rgba.size(); i += 4) grey.push_back(rgba[i]);
  }
  return grey;
}

// The expected value is min(sample, maxval) * 255 / maxval, rounded to nearest with halves up.
// With maxval 1000, 2 gives 0.51 and becomes 1, and 500 gives 127.5 and becomes 128.
TEST(PPMCodec, ScalesSamplesToEightBitsWithRounding) {
  Translator t;
  struct Case {
    const char* name;
    Bytes file;
    Bytes grey;
  } cases[] = {
      // Big-endian 16-bit: 128/257 rounds down, 129/257 up, likewise around 127.5.
      {"16-bit",
       text("P5 6 1 65535\n") + Bytes({0, 0, 0, 128, 0, 129, 127, 255, 128, 0, 255, 255}),
       {0, 0, 1, 127, 128, 255}},
      {"maxval 1", text("P2 3 1 1\n0 1 1\n"), {0, 255, 255}},
      {"maxval 1000", text("P2 4 1 1000\n0 2 500 1000\n"), {0, 1, 128, 255}},
      // Samples above maxval count as maxval.
      {"above maxval", text("P2 2 1 100\n50 200\n"), {128, 255}},
      {"above maxval, binary", text("P5 2 1 10\n") + Bytes({5, 200}), {128, 255}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Left unset here because grey_row fills it in, so the row must be compared before the status
    // is checked.
    status_t status;
    EXPECT_EQ(grey_row(t.codec, c.file, &status), c.grey);
    EXPECT_EQ(status, B_OK);
  }
}

TEST(PPMCodec, HeaderCommentsAndWhiteSpace) {
  Translator t;
  // The first sample is 10, the code of a newline. Exactly one white space byte separates maxval
  // from a binary raster, so a reader that skipped more would swallow this sample and come up one
  // byte short.
  const Bytes pixels = {10, 20, 30, 40, 50, 60};
  const Bytes expected = {10, 20, 30, 255, 40, 50, 60, 255};
  for (const char* header : {"P6 2 1 255\n", "P6\n# made by hand\n2 # width\n1\n#\n255\r",
                             "P6#x\n2\t1\r\n255 ", "P6\n\n\n2\f1\v255\n"}) {
    SCOPED_TRACE(header);
    Bytes file = text(header) + pixels;
    EXPECT_TRUE(sniff(t.codec, file));
    Decoded d = decode(t.codec, file);
    ASSERT_EQ(d.status, B_OK);
    EXPECT_EQ(bitmap_rgba(*d.bitmap), expected);
  }
  // Comments in a plain raster are skipped like white space.
  Decoded d = decode(t.codec, text("P3 2 1 255\n10 20 # a\n30 40 50\n# b\n60"));
  ASSERT_EQ(d.status, B_OK);
  EXPECT_EQ(bitmap_rgba(*d.bitmap), expected);
}

TEST(PPMCodec, EncodedFilesReadBackIdentically) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  Translator t;
  for (color_space space : {B_RGB32, B_RGBA32}) {
    SCOPED_TRACE(space == B_RGB32 ? "RGB32" : "RGBA32");
    auto bitmap = pattern_bitmap(7, 5, space);
    Bytes data;
    // The format has no alpha: it is dropped.
    ASSERT_NO_FATAL_FAILURE(expect_reads_back(t.codec, *bitmap, dir / "out.ppm",
                                              pattern_rgba(*bitmap, false), B_RGB32, &data));
    EXPECT_TRUE(starts_with(data, "P6\n7 5\n255\n"));
    // 11 header bytes and 105 sample bytes make 116, so row padding or a fourth channel byte would
    // show here.
    EXPECT_EQ(data.size(), std::strlen("P6\n7 5\n255\n") + 7 * 5 * 3);
  }
}

TEST(PPMCodec, SniffRejectsOtherFormats) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  Translator t;
  // PBM (P1, P4) and PAM (P7) share the magic letter but are not read.
  expect_other_formats_rejected(t.codec, dir,
                                {"png", "jpg", "tga", "bmp", "tif", "webp", "pbm", "pam"});
  EXPECT_FALSE(sniff(t.codec, text("P1\n2 1\n0 1\n")));
  EXPECT_FALSE(sniff(t.codec, Bytes()));
  EXPECT_FALSE(sniff(t.codec, text("P6")));
}

TEST(PPMCodec, RejectsBadHeadersAndRasters) {
  Translator t;
  // Six bytes are exactly the raster of a 2 x 1 P6 image, so in the 2 x 1 header cases only the
  // header can be at fault.
  const Bytes six(6, 7);
  struct Case {
    const char* name;
    Bytes file;
    // True where the header is well formed, even if the size is too large or the raster is bad:
    // sniffing accepts those and decoding must refuse them. The sizes include traps for narrow
    // arithmetic, as 2^32 and 65536 * 65536 both wrap to 0 in 32 bits.
    bool sniffs;
    status_t status;
  } cases[] = {
      {"maxval 0", text("P6 2 1 0\n") + six, false, B_ILLEGAL_DATA},
      {"maxval 65536", text("P6 2 1 65536\n") + six, false, B_ILLEGAL_DATA},
      {"zero width", text("P6 0 1 255\n") + six, false, B_ILLEGAL_DATA},
      {"no white space after maxval", text("P6 2 1 255x") + six, false, B_ILLEGAL_DATA},
      {"letter in the size", text("P6 2a 1 255\n") + six, false, B_ILLEGAL_DATA},
      {"negative size", text("P6 -2 1 255\n") + six, false, B_ILLEGAL_DATA},
      {"header cut short", text("P6 2 1"), false, B_ILLEGAL_DATA},
      {"2^32 x 1", text("P6 4294967296 1 255\n") + six, true, B_TOO_LARGE},
      {"size past 64 bits", text("P6 99999999999999999999999 99999999999 255\n") + six, true,
       B_TOO_LARGE},
      {"65536 x 65536", text("P6 65536 65536 255\n") + six, true, B_TOO_LARGE},
      {"2^28 pixels, data missing", text("P5 16384 16384 255\n") + six, true, B_ILLEGAL_DATA},
      {"plain raster, letter", text("P3 2 1 255\n1 2 3 4 x 6"), true, B_ILLEGAL_DATA},
      {"plain raster, sample missing", text("P3 2 1 255\n1 2 3 4 5    "), true, B_ILLEGAL_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(t.codec, c.file, c.sniffs, c.status);
  }
}

TEST(PPMCodec, EveryTruncationFails) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(make_sources(dir));
  Translator t;
  for (const char* args : {"-depth 8", "-depth 16", "-compress none"}) {
    SCOPED_TRACE(args);
    std::string file = dir / "t.ppm";
    ASSERT_TRUE(magick(quote(dir / "photo.png") + " " + args + " " + quote(file)));
    Bytes data = read_file(file);
    // The whole file must decode first, or the refusal of its prefixes would prove nothing.
    ASSERT_EQ(decode(t.codec, data).status, B_OK);
    // A plain file cut inside its last number is a valid file with a
    // smaller last sample, so only cuts before that number must fail.
    size_t needed = data.size();
    if (data[1] == '3') {
      while (needed > 0 && !std::isdigit(data[needed - 1])) needed--;
      while (needed > 0 && std::isdigit(data[needed - 1])) needed--;
      // Counts the last number's first digit back in, giving the shortest length that still holds
      // every sample. For a tail of "12 255\n", the loops step back from 7 to 6 and then to 3, and
      // this makes it 4, which ends in "12 2".
      needed++;
    }
    expect_prefixes_refused(t.codec, data, needed);
  }
}

TEST(PPMCodec, EncodeRefusesWhatItCannotWrite) {
  Translator t;
  expect_encode_refusals(t.codec);
}

}  // namespace
