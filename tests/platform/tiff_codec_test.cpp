// TIFF codec: decoding checked against ImageMagick's own decode, encoding
// read back by ImageMagick, and hostile input.
#include "codec_test_util.h"

#include <cstring>
#include <random>
#include <thread>

using namespace codec_test;

namespace {

class TIFFCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_CONVERT();
    fCodec.reset(static_cast<ImageTranslator*>(korvane_internal::make_tiff_translator()));
  }

  // Writes a TIFF with ImageMagick and returns its bytes.
  Bytes Write(const std::string& input, const std::string& options, const char* name) {
    return magick_write(fDir, input, options, "tiff", name);
  }

  std::unique_ptr<ImageTranslator> fCodec;
  TempDir fDir;
};

struct DecodeCase {
  const char* name;
  const char* input;  // a sample file, or "card8" / "card16" for the synthetic card
  const char* options;
  bool alpha;
  int tolerance;  // largest channel difference allowed against ImageMagick
};

const DecodeCase kDecodeCases[] = {
    {"rgb_none", "chelsea.png", "-compress None", false, 0},
    {"rgb_lzw", "chelsea.png", "-compress LZW", false, 0},
    {"rgb_deflate", "chelsea.png", "-compress Zip", false, 0},
    {"rgb_packbits", "card8", "-alpha off -compress RLE", false, 0},
    {"rgb_big_endian", "card16", "-alpha off -endian MSB -compress None", false, 0},
    {"grey8", "camera.png", "-type Grayscale -compress LZW", false, 0},
    {"grey16", "card16", "-alpha off -type Grayscale -compress Zip", false, 0},
    {"grey_alpha8", "card8", "-type GrayscaleAlpha -compress Zip", true, 0},
    {"grey_alpha16_tiled", "card16",
     "-type GrayscaleAlpha -define tiff:tile-geometry=16x16 -compress LZW", true, 0},
    {"palette", "card8", "-alpha off -type Palette -compress LZW", false, 0},
    {"palette_few_bits", "card8", "-alpha off -colors 12 -type Palette -compress None", false, 0},
    {"rgba8_unassociated", "card8", "-compress Zip", true, 0},
    {"rgba16", "card16", "-compress LZW", true, 0},
    {"rgba8_tiled", "card8", "-define tiff:tile-geometry=16x16 -compress Zip", true, 0},
    {"rgb16_tiled", "card16", "-alpha off -define tiff:tile-geometry=16x16 -compress None", false,
     0},
    {"rgba8_planar", "card8", "-interlace Plane -compress LZW", true, 0},
    {"rgb16_planar_tiled", "card16",
     "-alpha off -interlace Plane -define tiff:tile-geometry=16x16 -compress Zip", false, 0},
    // Associated alpha is stored premultiplied; straightening it again loses
    // precision where alpha is small, so only opaque-ish pixels are exact.
    {"rgba8_associated", "card8", "-define tiff:alpha=associated -compress Zip", true, -1},
    // ImageMagick and this codec both go through libtiff's JPEG decoder and
    // YCbCr conversion; a little slack covers differing upsampling.
    {"jpeg", "chelsea.png", "-compress JPEG -quality 90", false, 2},
};

class TIFFDecode : public TIFFCodec, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(TIFFDecode, MatchesImageMagick) {
  const DecodeCase& c = GetParam();
  std::string input;
  if (std::strcmp(c.input, "card8") == 0)
    input = raw_input(fDir, synthetic(), "card.raw");
  else if (std::strcmp(c.input, "card16") == 0)
    input = raw_input16(fDir, synthetic(), "card16.raw");
  else
    input = "'" + sample(c.input) + "'";
  const Bytes file = Write(input, c.options, "in.tif");
  ASSERT_FALSE(file.empty());
  const Rgba ref = im_decode(fDir / "in.tif");
  ASSERT_GT(ref.width, 0);

  Decoded d;
  ASSERT_NO_FATAL_FAILURE(expect_decodes_to_size(fCodec.get(), file, ref, c.alpha, &d));

  if (c.tolerance >= 0) {
    const Diff diff = compare(*d.bitmap, ref);
    EXPECT_LE(diff.maxColour, c.tolerance);
    EXPECT_EQ(diff.maxAlpha, 0);
    return;
  }
  // Premultiplied input: alpha exact, colour within what one step of
  // premultiplied precision can become after dividing by alpha.
  const uint8* bits = static_cast<const uint8*>(d.bitmap->Bits());
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      const uint8* b = bits + size_t(y) * d.bitmap->BytesPerRow() + x * 4;
      const uint8* r = &ref.pixels[(size_t(y) * ref.width + x) * 4];
      ASSERT_EQ(b[3], r[3]) << x << "," << y;
      if (r[3] == 0) continue;
      const int slack = 255 / r[3] + 1;
      EXPECT_NEAR(b[2], r[0], slack) << x << "," << y;
      EXPECT_NEAR(b[1], r[1], slack) << x << "," << y;
      EXPECT_NEAR(b[0], r[2], slack) << x << "," << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, TIFFDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows stored bottom-up must come out top row first.
TEST_F(TIFFCodec, AppliesOrientation) {
  const Bytes file =
      Write(raw_input(fDir, synthetic(), "card.raw"), "-alpha off -orient BottomRight", "o.tif");
  const Rgba ref = im_decode(fDir / "o.tif", "-auto-orient");
  ASSERT_GT(ref.width, 0);
  Decoded d = decode(fCodec.get(), file, Contract::kFull);
  ASSERT_EQ(d.status, B_OK);
  EXPECT_EQ(compare(*d.bitmap, ref).maxColour, 0);
}

TEST_F(TIFFCodec, SniffsItsSignatures) {
  const struct {
    const char* bytes;
    size_t length;
    bool expected;
  } cases[] = {
      {"II*\0", 4, true},
      {"MM\0*", 4, true},
      {"II+\0", 4, true},
      {"MM\0+", 4, true},
      {"II\0*", 4, false},
      {"MM*\0", 4, false},
      {"\x89PNG\r\n\x1a\n", 8, false},
      {"II*", 3, false},
      {"", 0, false},
  };
  for (const auto& c : cases) {
    Bytes data(c.bytes, c.bytes + c.length);
    EXPECT_EQ(sniff(fCodec.get(), data), c.expected) << c.length << " bytes";
  }
}

// Encoding then decoding with ImageMagick gives back every byte; the
// padded rows and the junk in B_RGB32's unused byte must not leak in.
TEST_F(TIFFCodec, EncodesLosslesslyForImageMagick) {
  const Rgba card = synthetic();
  for (color_space space : {B_RGB32, B_RGBA32}) {
    SCOPED_TRACE(space == B_RGBA32 ? "B_RGBA32" : "B_RGB32");
    expect_lossless_round_trip(fCodec.get(), card, space, fDir / "out.tif");
  }
  // A photograph, to exercise several strips and the compressor.
  const Rgba photo = im_decode(sample("coffee.png"));
  ASSERT_GT(photo.width, 0);
  auto bitmap = to_bitmap(photo, B_RGB32);
  Bytes file;
  ASSERT_EQ(encode(fCodec.get(), *bitmap, &file), B_OK);
  EXPECT_LT(file.size(), photo.pixels.size() * 3 / 4) << "no compression";
  write_file(fDir / "photo.tif", file);
  EXPECT_EQ(compare(*bitmap, im_decode(fDir / "photo.tif")).maxColour, 0);
}

// The file starts where the stream stands, and offsets inside it are
// relative to that start, both ways.
TEST_F(TIFFCodec, WorksAtAnOffsetInTheStream) {
  auto bitmap = to_bitmap(synthetic(), B_RGBA32);
  BMallocIO io;
  const char prefix[] = "seven b";
  ASSERT_EQ(io.WriteExactly(prefix, 7), B_OK);
  ASSERT_EQ(fCodec->Encode(bitmap.get(), &io, nullptr), B_OK);
  const uint8* all = static_cast<const uint8*>(io.Buffer());
  Bytes tiff(all + 7, all + io.BufferLength());
  write_file(fDir / "cut.tif", tiff);
  EXPECT_EQ(compare(*bitmap, im_decode(fDir / "cut.tif")).maxAlpha, 0);

  BMemoryIO in(static_cast<const void*>(all), io.BufferLength());
  ASSERT_EQ(in.Seek(7, SEEK_SET), 7);
  BBitmap* out = nullptr;
  ASSERT_EQ(fCodec->Decode(&in, &out), B_OK);
  std::unique_ptr<BBitmap> owned(out);
  const Diff diff = compare(*out, synthetic());
  EXPECT_EQ(diff.maxColour, 0);
  EXPECT_EQ(diff.maxAlpha, 0);
}

TEST_F(TIFFCodec, RefusesBadArguments) {
  expect_encode_refusals(fCodec.get());
  expect_decode_argument_refusals(fCodec.get());
}

// --- Hostile input -------------------------------------------------------------

// A minimal little-endian RGB TIFF with one strip, built by hand so its
// header can claim anything.
Bytes handmade_tiff(uint32 width, uint32 height, uint32 stripBytes) {
  Bytes f = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto u16 = [&](uint32 v) {
    f.push_back(uint8(v));
    f.push_back(uint8(v >> 8));
  };
  auto u32 = [&](uint32 v) {
    u16(v & 0xFFFF);
    u16(v >> 16);
  };
  const struct {
    uint16 tag, type;
    uint32 value;
  } entries[] = {
      {256, 4, width}, {257, 4, height}, {258, 3, 8},
      {259, 3, 1},     {262, 3, 2},      {273, 4, 8 + 2 + 9 * 12 + 4},
      {277, 3, 3},     {278, 4, height}, {279, 4, stripBytes},
  };
  u16(9);
  for (const auto& e : entries) {
    u16(e.tag);
    u16(e.type);
    u32(1);
    if (e.type == 3) {
      u16(e.value);
      u16(0);
    } else {
      u32(e.value);
    }
  }
  u32(0);
  f.resize(f.size() + 64, 0x80);  // a little pixel data
  return f;
}

TEST_F(TIFFCodec, RefusesImpossibleHeaders) {
  const struct {
    const char* what;
    uint32 width, height, stripBytes;
    status_t expected;
  } cases[] = {
      {"more pixels than a bitmap holds", 100000, 100000, 64, B_TOO_LARGE},
      {"a product that wraps to 65536 in 32 bits", 0x10000, 0x10001, 64, B_TOO_LARGE},
      {"just past the pixel limit", 1u << 14, (1u << 14) + 1, 64, B_TOO_LARGE},
      {"zero width", 0, 10, 64, B_ILLEGAL_DATA},
  };
  for (const auto& c : cases) {
    Decoded d =
        decode(fCodec.get(), handmade_tiff(c.width, c.height, c.stripBytes), Contract::kFull);
    EXPECT_EQ(d.status, c.expected) << c.what;
  }
  // libtiff itself refuses sizes whose strip size cannot be computed.
  EXPECT_NE(decode(fCodec.get(), handmade_tiff(0xFFFFFFFF, 0xFFFFFFFF, 64), Contract::kFull).status,
            B_OK);
  // The hand-made file itself is sound: a 4x4 image fits its 64 bytes.
  Decoded ok = decode(fCodec.get(), handmade_tiff(4, 4, 48), Contract::kFull);
  EXPECT_EQ(ok.status, B_OK);
  // A strip claiming more bytes than the file has is cut short.
  EXPECT_NE(decode(fCodec.get(), handmade_tiff(40, 40, 4800), Contract::kFull).status, B_OK);
}

TEST_F(TIFFCodec, RefusesNonImages) {
  const Bytes inputs[] = {
      Bytes(),
      Bytes{'I', 'I', 42, 0},
      Bytes{'I', 'I', 42, 0, 0xFF, 0xFF, 0xFF, 0x7F},  // directory far past the end
      Bytes(1000, 'x'),
  };
  for (const Bytes& in : inputs)
    EXPECT_NE(decode(fCodec.get(), in, Contract::kFull).status, B_OK) << in.size();
}

// Every prefix of a small file either fails cleanly or, if the cut only
// dropped bytes the image does not need, decodes to the same pixels.
TEST_F(TIFFCodec, SurvivesEveryTruncation) {
  for (const char* options : {"-compress LZW", "-compress None -define tiff:tile-geometry=16x16"}) {
    const Bytes file = Write(raw_input(fDir, synthetic(), "card.raw"), options, "t.tif");
    ASSERT_FALSE(file.empty());
    Decoded full = decode(fCodec.get(), file, Contract::kFull);
    ASSERT_EQ(full.status, B_OK);
    const Rgba ref = im_decode(fDir / "t.tif");
    int failures = 0;
    for (size_t n = 0; n < file.size(); ++n) {
      Decoded d = decode(fCodec.get(), Bytes(file.begin(), file.begin() + n), Contract::kFull);
      if (d.status != B_OK) {
        ++failures;
        continue;
      }
      EXPECT_EQ(compare(*d.bitmap, ref).maxColour, 0) << options << ", " << n << " bytes";
    }
    EXPECT_GT(failures, int(file.size()) * 9 / 10) << options;
  }
}

TEST_F(TIFFCodec, SurvivesRandomCorruptionQuietly) {
  const Bytes file = Write(raw_input(fDir, synthetic(), "card.raw"), "-compress Zip", "c.tif");
  ASSERT_FALSE(file.empty());
  std::mt19937 random(20240611);
  testing::internal::CaptureStderr();
  for (int round = 0; round < 400; ++round) {
    Bytes bad = file;
    const int flips = 1 + round % 8;
    for (int i = 0; i < flips; ++i) bad[random() % bad.size()] = uint8(random());
    Decoded d = decode(fCodec.get(), bad, Contract::kFull);
    if (d.status == B_OK) {
      const int64 pixels =
          int64(d.bitmap->Bounds().IntegerWidth()) * d.bitmap->Bounds().IntegerHeight();
      EXPECT_LE(uint64(pixels), kMaxBitmapPixels);
    }
  }
  // libtiff's complaints go to per-handle handlers, never to stderr.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// A stream that moves at most 64 KB a read, as a pipe would. The codec
// cannot take the file in one piece and streams it through libtiff's read
// procedure instead, as it does for files too large to hold in memory.
class SmallReadsIO : public BMemoryIO {
 public:
  SmallReadsIO(const Bytes& data) : BMemoryIO(static_cast<const void*>(data.data()), data.size()) {}
  ssize_t ReadAt(off_t position, void* buffer, size_t size) override {
    return BMemoryIO::ReadAt(position, buffer, size < 65536 ? size : 65536);
  }
};

TEST_F(TIFFCodec, DecodesWhenStreamedInSmallReads) {
  const std::string card = raw_input16(fDir, synthetic(301, 247), "card16.raw");
  const struct {
    std::string input;
    const char* options;
  } cases[] = {
      {"'" + sample("coffee.png") + "'", "-compress LZW"},
      {card, "-define tiff:tile-geometry=16x16 -compress Zip"},
      {card, "-interlace Plane -compress None"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const Bytes file = Write(c.input, c.options, "s.tif");
    ASSERT_GT(file.size(), 65536u) << "too small to force streaming";
    const Rgba ref = im_decode(fDir / "s.tif");
    SmallReadsIO io(file);
    BBitmap* out = nullptr;
    ASSERT_EQ(fCodec->Decode(&io, &out), B_OK);
    std::unique_ptr<BBitmap> owned(out);
    const Diff diff = compare(*out, ref);
    EXPECT_EQ(diff.maxColour, 0);
    EXPECT_EQ(diff.maxAlpha, 0);

    // Cut short, the streamed file fails.
    Bytes cut(file.begin(), file.begin() + file.size() * 2 / 3);
    SmallReadsIO shortIO(cut);
    out = nullptr;
    EXPECT_NE(fCodec->Decode(&shortIO, &out), B_OK);
    EXPECT_EQ(out, nullptr);
  }
}

// Decoders share no state: several at once give the same pixels.
TEST_F(TIFFCodec, DecodesInParallel) {
  const Bytes file = Write("'" + sample("chelsea.png") + "'", "-compress LZW", "p.tif");
  Decoded one = decode(fCodec.get(), file, Contract::kFull);
  ASSERT_EQ(one.status, B_OK);
  const size_t length = size_t(one.bitmap->BitsLength());
  const uint8* expected = static_cast<const uint8*>(one.bitmap->Bits());
  std::vector<int> same(6, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 4; ++i) {
        BMemoryIO io(static_cast<const void*>(file.data()), file.size());
        BBitmap* out = nullptr;
        if (fCodec->Decode(&io, &out) == B_OK && size_t(out->BitsLength()) == length &&
            std::memcmp(out->Bits(), expected, length) == 0)
          ++same[t];
        delete out;
      }
    });
  for (auto& t : threads) t.join();
  for (int t = 0; t < 6; ++t) EXPECT_EQ(same[t], 4) << "thread " << t;
}

}  // namespace
