// WebP codec: decoding checked against ImageMagick's own decode, encoding
// read back by ImageMagick, settings, and hostile input.
#include "codec_test_util.h"

#include <cstring>
#include <random>

using namespace codec_test;

namespace {

// Each test gets its own translator and temporary directory. The tests need ImageMagick both to
// make input files and to judge output, so they are skipped where it can't handle WebP.
class WebPCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_CONVERT();
    // GTEST_SKIP returns from SetUp before fCodec is set, and GoogleTest then leaves out the test
    // body, so the null pointer is not used.
    if (!run(std::string(kConvert) + " -list format | grep -qi webp"))
      GTEST_SKIP() << "ImageMagick has no WebP support";
    fCodec.reset(static_cast<ImageTranslator*>(korvane_internal::make_webp_translator()));
  }

  // Has ImageMagick write input as a WebP file called name in fDir. The bytes come back for the
  // codec, while the file stays on disk for im_decode to read.
  Bytes Write(const std::string& input, const std::string& options, const char* name) {
    return magick_write(fDir, input, options, "webp", name);
  }

  std::unique_ptr<ImageTranslator> fCodec;
  TempDir fDir;
};

struct DecodeCase {
  const char* name;
  const char* input;  // a sample file, or "card" for the synthetic card
  const char* options;
  // Whether the decoded bitmap is expected to carry alpha; it is handed on to
  // expect_decodes_to_size.
  bool alpha;
};

// ImageMagick decodes WebP with libwebp too, with the same default
// (fancy) upsampling, so even lossy files must match to the byte.
const DecodeCase kDecodeCases[] = {
    {"lossy", "chelsea.png", "-quality 75", false},
    {"lossy_grey", "camera.png", "-quality 60", false},
    {"lossless", "coffee.png", "-define webp:lossless=true", false},
    {"lossy_alpha", "card", "-quality 80", true},
    {"lossless_alpha", "card", "-define webp:lossless=true -define webp:exact=true", true},
};

class WebPDecode : public WebPCodec, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(WebPDecode, MatchesImageMagick) {
  const DecodeCase& c = GetParam();
  const std::string input = std::strcmp(c.input, "card") == 0
                                ? raw_input(fDir, synthetic(), "card.raw")
                                : "'" + sample(c.input) + "'";
  const Bytes file = Write(input, c.options, "in.webp");
  ASSERT_FALSE(file.empty());
  const Rgba ref = im_decode(fDir / "in.webp");
  // Without a usable reference there is nothing to compare with, so the test stops here.
  ASSERT_GT(ref.width, 0);

  Decoded d;
  // A fatal assertion inside the helper only leaves the helper. The wrapper makes it end the test
  // too, before d.bitmap is dereferenced below.
  ASSERT_NO_FATAL_FAILURE(expect_decodes_to_size(fCodec.get(), file, ref, c.alpha, &d));
  const Diff diff = compare(*d.bitmap, ref);
  EXPECT_EQ(diff.maxColour, 0);
  EXPECT_EQ(diff.maxAlpha, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, WebPDecode, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(WebPCodec, SniffsItsSignature) {
  // The strings are built with explicit lengths because they contain zero bytes, at which a plain
  // literal would end. Twelve bytes are enough to be recognised and eleven are not, and the size
  // field plays no part: 0xffffffff still matches.
  const struct {
    std::string bytes;
    bool expected;
  } cases[] = {
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {std::string("RIFF\xff\xff\xff\xffWEBP", 12), true},
      {std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false},
      {std::string("RIFX\x10\0\0\0WEBPVP8 ", 16), false},
      {std::string("RIFF\x10\0\0\0WEB", 11), false},
      {std::string(), false},
  };
  for (const auto& c : cases) {
    Bytes data(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(sniff(fCodec.get(), data), c.expected) << c.bytes;
  }
}

// A null settings pointer asks for the defaults. A failed encode is recorded but does not stop the
// caller, which then gets whatever is in file.
Bytes encoded(ImageTranslator* codec, const BBitmap& bitmap, const BMessage* settings) {
  Bytes file;
  EXPECT_EQ(encode(codec, bitmap, &file, settings), B_OK);
  return file;
}

// Lossless output comes back exact through ImageMagick, padded rows and
// colour under transparent pixels included.
TEST_F(WebPCodec, LosslessEncodingIsExact) {
  const Rgba card = synthetic();
  BMessage settings;
  settings.AddBool("lossless", true);
  for (color_space space : {B_RGB32, B_RGBA32}) {
    SCOPED_TRACE(space == B_RGBA32 ? "B_RGBA32" : "B_RGB32");
    expect_lossless_round_trip(fCodec.get(), card, space, fDir / "out.webp", &settings);
  }
}

// Lossy output is close to the original, keeps alpha, shrinks as the
// quality falls, and clamps out-of-range qualities.
TEST_F(WebPCodec, LossyEncodingFollowsQuality) {
  const Rgba photo = im_decode(sample("chelsea.png"));
  ASSERT_GT(photo.width, 0);
  auto bitmap = to_bitmap(photo, B_RGB32);

  const Bytes byDefault = encoded(fCodec.get(), *bitmap, nullptr);
  write_file(fDir / "q.webp", byDefault);
  const Diff diff = compare(*bitmap, im_decode(fDir / "q.webp"));
  EXPECT_GT(diff.psnr, 30.0);
  EXPECT_GT(diff.maxColour, 0) << "default encoding should be lossy";

  auto at = [&](int32 quality) {
    BMessage settings;
    settings.AddInt32("quality", quality);
    return encoded(fCodec.get(), *bitmap, &settings);
  };
  EXPECT_EQ(at(75), byDefault);  // libwebp's own default, as cwebp and vips have it
  const Bytes low = at(10);
  EXPECT_LT(low.size(), byDefault.size());
  write_file(fDir / "low.webp", low);
  EXPECT_LT(compare(*bitmap, im_decode(fDir / "low.webp")).psnr, diff.psnr);
  EXPECT_EQ(at(1000), at(100));
  EXPECT_EQ(at(-7), at(0));

  // Quality 100 is still lossy: only the explicit switch makes it lossless.
  write_file(fDir / "q100.webp", at(100));
  EXPECT_GT(compare(*bitmap, im_decode(fDir / "q100.webp")).maxColour, 0);

  const Rgba card = synthetic();
  auto withAlpha = to_bitmap(card, B_RGBA32);
  const Bytes file = encoded(fCodec.get(), *withAlpha, nullptr);
  Decoded back = decode(fCodec.get(), file, Contract::kFull);
  ASSERT_EQ(back.status, B_OK);
  EXPECT_EQ(back.bitmap->ColorSpace(), B_RGBA32);
  EXPECT_EQ(compare(*back.bitmap, card).maxAlpha, 0);
}

TEST_F(WebPCodec, RefusesBadArguments) {
  // Wider than the format allows.
  expect_encode_refusals(fCodec.get(), 16384);
  expect_decode_argument_refusals(fCodec.get());
}

// --- Hostile input -------------------------------------------------------------

void put_le(Bytes& b, size_t at, uint32 v, int bytes) {
  for (int i = 0; i < bytes; ++i) b[at + i] = uint8(v >> (8 * i));
}

// RIFF header and a VP8X chunk with the given flags and canvas size, and
// nothing after it.
Bytes vp8x_file(uint8 flags, uint32 width, uint32 height) {
  // 12 bytes of RIFF header, 8 of chunk header and 10 of VP8X payload.
  Bytes f(30, 0);
  std::memcpy(&f[0], "RIFF", 4);
  std::memcpy(&f[8], "WEBPVP8X", 8);
  put_le(f, 16, 10, 4);
  f[20] = flags;
  // The canvas sides are stored less one in 24 bits, so 37 is written as 36. A side of 0 would
  // wrap round, so callers pass at least 1.
  put_le(f, 24, width - 1, 3);
  put_le(f, 27, height - 1, 3);
  // The RIFF size leaves out the tag and the size field itself: 30 - 8 = 22.
  put_le(f, 4, uint32(f.size() - 8), 4);
  return f;
}

TEST_F(WebPCodec, RefusesAnimationAndImpossibleHeaders) {
  // 0x02 is the animation bit of the VP8X flags. There are no frames behind it, so the refusal
  // must come from the header.
  EXPECT_EQ(decode(fCodec.get(), vp8x_file(0x02, 37, 23), Contract::kFull).status, B_NOT_SUPPORTED);
  // A real animation, when this ImageMagick can write one.
  const std::string card = raw_input(fDir, synthetic(), "card.raw");
  const Bytes anim = Write(card + " \\( " + card + " -flip \\) -delay 10", "-loop 0", "anim.webp");
  // The flags sit at offset 20, after the RIFF header and the chunk header, and mean this only if
  // the first chunk is VP8X. A file that turns out not to be animated is passed over.
  if (anim.size() > 21 && std::memcmp(&anim[12], "VP8X", 4) == 0 && (anim[20] & 0x02)) {
    EXPECT_EQ(decode(fCodec.get(), anim, Contract::kFull).status, B_NOT_SUPPORTED);
  }

  Bytes file = Write(card, "-define webp:lossless=true", "c.webp");
  ASSERT_GT(file.size(), 12u);
  put_le(file, 4, 0xFFFFFFF0, 4);  // a 4 GB file
  EXPECT_EQ(decode(fCodec.get(), file, Contract::kFull).status, B_TOO_LARGE);
  // The size has to cover at least the four bytes of the WEBP tag, so 3 can't be true.
  put_le(file, 4, 3, 4);  // shorter than its own header
  EXPECT_EQ(decode(fCodec.get(), file, Contract::kFull).status, B_ILLEGAL_DATA);
}

// A lossless header announcing 16383 x 16383 over a few bytes of data: over
// the caller's pixel limit it is refused from the header, before the file is
// read and the bitmap allocated; under it, the data does not decode.
TEST_F(WebPCodec, HeaderSizeIsCheckedAgainstThePixelLimitFirst) {
  Bytes f(20, 0);
  std::memcpy(&f[0], "RIFF", 4);
  std::memcpy(&f[8], "WEBPVP8L", 8);
  f.push_back(0x2f);
  const uint32 bits = (16383 - 1) | (16383 - 1) << 14;
  for (int i = 0; i < 4; i++) f.push_back(uint8(bits >> (8 * i)));
  for (int i = 0; i < 64; i++) f.push_back(uint8(i * 37));
  put_le(f, 16, uint32(f.size() - 20), 4);
  put_le(f, 4, uint32(f.size() - 8), 4);
  korvane::ImageInfo info;
  {
    BMemoryIO io(static_cast<const void*>(f.data()), f.size());
    ASSERT_TRUE(fCodec->Probe(&io, &info).ok());
  }
  EXPECT_EQ(info.width, 16383u);
  korvane::ReadOptions options;
  options.maxPixels = 1000000;
  BMemoryIO io(static_cast<const void*>(f.data()), f.size());
  korvane::Image image;
  const korvane::Status status = fCodec->DecodeImage(&io, options, &image);
  EXPECT_EQ(status.code(), korvane::ErrorCode::kTooLarge) << status.message();
  EXPECT_NE(status.message().find("16383 x 16383"), std::string::npos) << status.message();
  EXPECT_TRUE(image.empty());
}

TEST_F(WebPCodec, RefusesNonImages) {
  // Any error status will do for these; only success would be wrong.
  const Bytes inputs[] = {
      Bytes(), Bytes{'R', 'I', 'F', 'F'}, Bytes(1000, 'x'),
      vp8x_file(0, 37, 23),  // a canvas but no image in it
  };
  for (const Bytes& in : inputs)
    EXPECT_NE(decode(fCodec.get(), in, Contract::kFull).status, B_OK) << in.size();
}

TEST_F(WebPCodec, SurvivesEveryTruncation) {
  const std::string card = raw_input(fDir, synthetic(), "card.raw");
  for (const char* options : {"-quality 80", "-define webp:lossless=true"}) {
    SCOPED_TRACE(options);
    const Bytes file = Write(card, options, "t.webp");
    ASSERT_FALSE(file.empty());
    expect_prefixes_refused(fCodec.get(), file);
    // The whole file must decode, which shows that the prefixes were refused for being cut short
    // and not for some other fault.
    EXPECT_EQ(decode(fCodec.get(), file, Contract::kFull).status, B_OK);
  }
}

TEST_F(WebPCodec, SurvivesRandomCorruption) {
  const std::string card = raw_input(fDir, synthetic(), "card.raw");
  for (const char* options : {"-quality 80", "-define webp:lossless=true"}) {
    const Bytes file = Write(card, options, "c.webp");
    ASSERT_FALSE(file.empty());
    // The fixed seed repeats the same damage on each run, so a failing round can be reproduced.
    std::mt19937 random(77);
    for (int round = 0; round < 300; ++round) {
      Bytes bad = file;
      for (int i = 0, flips = 1 + round % 6; i < flips; ++i)
        bad[12 + random() % (bad.size() - 12)] = uint8(random());
      Decoded d = decode(fCodec.get(), bad, Contract::kFull);
      // Damaged data may still decode, so either outcome is accepted, but a bitmap that comes back
      // must keep to the pixel limit. The cast makes the product 64 bits wide.
      if (d.status == B_OK) {
        EXPECT_LE(uint64(d.bitmap->Bounds().IntegerWidth()) * d.bitmap->Bounds().IntegerHeight(),
                  kMaxBitmapPixels);
      }
    }
  }
}

}  // namespace
