// JPEG codec: decoding against ImageMagick's decode with the same IDCT,
// encoding quality and settings, and refusal of broken or hostile files.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include <jpeglib.h>

#include "codec_test_util.h"
#include "libjpeg_writer.h"

using namespace codec_test;

namespace {

constexpr int kWidth = 37;  // not a multiple of the 8 or 16 pixel blocks
constexpr int kHeight = 23;

// ImageMagick decodes with libjpeg as well; asked for the same (default,
// accurate integer) IDCT it must give the same pixels.
constexpr const char* kMagickJPEGRead = "-define jpeg:dct-method=islow";

std::unique_ptr<ImageTranslator> jpeg_codec() {
  return std::unique_ptr<ImageTranslator>(
      static_cast<ImageTranslator*>(korvane_internal::make_jpeg_translator()));
}

// The frame header: which SOF marker, where it starts, and each component's
// sampling byte (horizontal << 4 | vertical).
struct Frame {
  int marker = 0;
  size_t at = 0;
  std::vector<int> sampling;
};

Frame find_frame(const Bytes& jpeg) {
  Frame frame;
  for (size_t at = 2; at + 4 <= jpeg.size() && jpeg[at] == 0xFF;) {
    int marker = jpeg[at + 1];
    size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (marker >= 0xC0 && marker <= 0xC2 && at + 10 <= jpeg.size()) {
      frame.marker = marker;
      frame.at = at;
      for (int c = 0; c < jpeg[at + 9] && at + 11 + 3 * c < jpeg.size(); c++) {
        frame.sampling.push_back(jpeg[at + 11 + 3 * c]);
      }
      return frame;
    }
    at += 2 + length;
  }
  return frame;
}

Bytes with_size(Bytes jpeg, uint16_t width, uint16_t height) {
  size_t at = find_frame(jpeg).at;
  jpeg[at + 5] = uint8_t(height >> 8);
  jpeg[at + 6] = uint8_t(height);
  jpeg[at + 7] = uint8_t(width >> 8);
  jpeg[at + 8] = uint8_t(width);
  return jpeg;
}

// A valid progressive grey JPEG whose AC coefficients are sent one at a
// time and refined bit by bit from bit `al` down: 1 + 63 * (al + 1) scans.
Bytes many_scan_jpeg(int al) {
  std::vector<jpeg_scan_info> scans;
  scans.push_back({1, {0}, 0, 0, 0, 0});
  for (int k = 1; k < 64; k++) {
    scans.push_back({1, {0}, k, k, 0, al});
    for (int bit = al; bit > 0; bit--) scans.push_back({1, {0}, k, k, bit, bit - 1});
  }
  unsigned char row[16];
  return libjpeg_compress(
      16, 16, 1, JCS_GRAYSCALE,
      [&](jpeg_compress_struct& cinfo) {
        cinfo.scan_info = scans.data();
        cinfo.num_scans = int(scans.size());
      },
      [&](uint32_t y) {
        for (int x = 0; x < 16; x++) row[x] = uint8_t((x * 37 + y * 91) % 256);
        return row;
      });
}

class JPEGCodecTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_CONVERT();
    fCodec = jpeg_codec();
    fSource = fDir / "synthetic.png";
    ASSERT_TRUE(write_rgba_png(fSource, synthetic_rgba(kWidth, kHeight), kWidth, kHeight));
  }

  Bytes Encode(const BBitmap& bitmap, const BMessage* settings) {
    Bytes jpeg;
    EXPECT_EQ(encode(fCodec.get(), bitmap, &jpeg, settings), B_OK);
    return jpeg;
  }

  Bytes EncodeWithQuality(const BBitmap& bitmap, int32 quality) {
    BMessage settings;
    settings.AddInt32("quality", quality);
    return Encode(bitmap, &settings);
  }

  TempDir fDir;
  std::string fSource;
  std::unique_ptr<ImageTranslator> fCodec;
};

struct Variant {
  const char* name;
  const char* source;  // "" for the synthetic picture, else a sample
  const char* options;
  int marker;  // 0xC0 baseline, 0xC2 progressive
  int components;
  int maxDifference;  // against ImageMagick's decode
};

// CMYK goes through a conversion of our own and of ImageMagick's, each
// rounding once: one level apart at most. Everything else is exact.
const Variant kVariants[] = {
    {"baseline 4:2:0", "", "-sampling-factor 2x2 -quality 85", 0xC0, 3, 0},
    {"baseline 4:4:4", "", "-sampling-factor 1x1 -quality 95", 0xC0, 3, 0},
    {"baseline 4:2:2", "chelsea.png", "-sampling-factor 2x1 -quality 90", 0xC0, 3, 0},
    {"progressive", "", "-interlace JPEG -quality 80", 0xC2, 3, 0},
    {"progressive photo", "coffee.png", "-interlace JPEG", 0xC2, 3, 0},
    {"grey", "", "-colorspace Gray", 0xC0, 1, 0},
    {"grey progressive", "camera.png", "-interlace JPEG", 0xC2, 1, 0},
    {"cmyk", "", "-colorspace CMYK", 0xC0, 4, 1},
};

TEST_F(JPEGCodecTest, DecodesLikeImageMagick) {
  for (const Variant& v : kVariants) {
    SCOPED_TRACE(v.name);
    std::string input = *v.source ? std::string(KORVANE_SAMPLES) + "/" + v.source : fSource;
    std::string path = fDir / "variant.jpg";
    ASSERT_TRUE(magick(input + " -alpha off " + v.options + " " + path));
    Bytes file = read_file(path);
    Frame frame = find_frame(file);
    ASSERT_EQ(frame.marker, v.marker);
    ASSERT_EQ(int(frame.sampling.size()), v.components);

    std::unique_ptr<BBitmap> bitmap;
    ASSERT_EQ(decode(fCodec.get(), file, &bitmap), B_OK);
    EXPECT_EQ(bitmap->ColorSpace(), B_RGB32);
    Bytes expected = magick_rgba(path, "", kMagickJPEGRead);
    Bytes got = bitmap_rgba(*bitmap, UnusedByte::kAsStored);
    ASSERT_EQ(got.size(), expected.size());
    ASSERT_FALSE(got.empty());
    EXPECT_LE(max_difference(got, expected), v.maxDifference);
  }
}

TEST_F(JPEGCodecTest, DecodesBundledPhotographExactly) {
  std::string path = std::string(KORVANE_SAMPLES) + "/rocket.jpg";
  std::unique_ptr<BBitmap> bitmap;
  ASSERT_EQ(decode(fCodec.get(), read_file(path), &bitmap), B_OK);
  EXPECT_EQ(bitmap->Bounds().IntegerWidth(), 640);
  EXPECT_EQ(bitmap->Bounds().IntegerHeight(), 427);
  EXPECT_TRUE(bitmap_rgba(*bitmap, UnusedByte::kAsStored) ==
              magick_rgba(path, "", kMagickJPEGRead));
}

TEST_F(JPEGCodecTest, SniffsOnlyJPEG) {
  Bytes jpeg = read_file(std::string(KORVANE_SAMPLES) + "/rocket.jpg");
  Bytes png = read_file(fSource);
  struct Case {
    const char* name;
    Bytes data;
    bool isJPEG;
  } cases[] = {
      {"jpeg", jpeg, true},
      {"png", png, false},
      {"start of image only", {0xFF, 0xD8}, false},
      {"no marker after start", {0xFF, 0xD8, 0x00, 0x10}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BMemoryIO io(c.data.data(), c.data.size());
    EXPECT_EQ(fCodec->Sniff(&io), c.isJPEG);
  }
}

// At the default quality the picture survives well, ImageMagick reads it,
// chroma is kept at full resolution, and padding bytes and alpha are
// ignored.
TEST_F(JPEGCodecTest, EncodesFaithfully) {
  std::string photo = std::string(KORVANE_SAMPLES) + "/chelsea.png";
  Bytes original = magick_rgba(photo);
  auto bitmap = make_bitmap(original, 451, 300, B_RGB32);
  Bytes jpeg = Encode(*bitmap, nullptr);
  Frame frame = find_frame(jpeg);
  EXPECT_EQ(frame.marker, 0xC0);
  EXPECT_EQ(frame.sampling, (std::vector<int>{0x11, 0x11, 0x11}));

  std::string path = fDir / "encoded.jpg";
  ASSERT_TRUE(write_file(path, jpeg.data(), jpeg.size()));
  Bytes back = magick_rgba(path, "", kMagickJPEGRead);
  ASSERT_EQ(back.size(), original.size());
  EXPECT_GT(psnr_rgb(back, original), 35.0);

  std::unique_ptr<BBitmap> ours;
  ASSERT_EQ(decode(fCodec.get(), jpeg, &ours), B_OK);
  EXPECT_TRUE(bitmap_rgba(*ours, UnusedByte::kAsStored) == back);

  // Same colours from padded rows and with a varied alpha: same file.
  Bytes translucent = original;
  for (size_t i = 3; i < translucent.size(); i += 4) translucent[i] = uint8_t(i * 7);
  EXPECT_TRUE(Encode(*make_bitmap(translucent, 451, 300, B_RGBA32, 20), nullptr) == jpeg);
}

TEST_F(JPEGCodecTest, QualityComesFromSettings) {
  auto bitmap =
      make_bitmap(magick_rgba(std::string(KORVANE_SAMPLES) + "/coffee.png"), 600, 400, B_RGB32);
  Bytes byDefault = Encode(*bitmap, nullptr);
  BMessage unrelated;
  unrelated.AddInt32("speed", 3);
  EXPECT_TRUE(Encode(*bitmap, &unrelated) == byDefault);
  EXPECT_TRUE(EncodeWithQuality(*bitmap, 90) == byDefault);

  Bytes q10 = EncodeWithQuality(*bitmap, 10);
  Bytes q50 = EncodeWithQuality(*bitmap, 50);
  Bytes q100 = EncodeWithQuality(*bitmap, 100);
  EXPECT_LT(q10.size(), q50.size());
  EXPECT_LT(q50.size(), byDefault.size());
  EXPECT_LT(byDefault.size(), q100.size());

  // Out of range is clamped.
  EXPECT_TRUE(EncodeWithQuality(*bitmap, 250) == q100);
  EXPECT_TRUE(EncodeWithQuality(*bitmap, -7) == EncodeWithQuality(*bitmap, 0));
  EXPECT_LT(EncodeWithQuality(*bitmap, 0).size(), q10.size());
}

TEST_F(JPEGCodecTest, EncodeRefusesWhatItCannotWrite) {
  // Past the format's 16-bit width.
  expect_encode_refusals(fCodec.get(), 70001);
}

TEST_F(JPEGCodecTest, RefusesOversizedHeaders) {
  Bytes jpeg = read_file(std::string(KORVANE_SAMPLES) + "/rocket.jpg");
  struct Case {
    uint16_t width, height;
    status_t status;
  } cases[] = {
      {20000, 20000, B_TOO_LARGE},     // over the pixel limit
      {65535, 65535, B_ILLEGAL_DATA},  // over libjpeg's own dimension limit
      {16385, 16384, B_TOO_LARGE},     // one row over the limit
      {0, 427, B_ILLEGAL_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    std::unique_ptr<BBitmap> bitmap;
    EXPECT_EQ(decode(fCodec.get(), with_size(jpeg, c.width, c.height), &bitmap), c.status);
    EXPECT_EQ(bitmap, nullptr);
  }
}

TEST_F(JPEGCodecTest, RefusesEveryTruncation) {
  for (const char* options : {"-quality 70", "-interlace JPEG -quality 70"}) {
    SCOPED_TRACE(options);
    std::string path = fDir / "small.jpg";
    ASSERT_TRUE(magick(fSource + " -alpha off -strip -resize 12x9! " + options + " " + path));
    Bytes file = read_file(path);
    std::unique_ptr<BBitmap> bitmap;
    ASSERT_EQ(decode(fCodec.get(), file, &bitmap), B_OK);
    expect_prefixes_refused(fCodec.get(), file);
  }
}

// Damaged entropy-coded data can decode to wrong pixels without anything
// to notice, so the promise is no crash and a consistent result: an error
// with no bitmap, or a whole bitmap.
TEST_F(JPEGCodecTest, SurvivesCorruptedBytes) {
  std::string path = fDir / "small.jpg";
  ASSERT_TRUE(magick(fSource + " -alpha off -interlace JPEG " + path));
  Bytes file = read_file(path);
  std::mt19937 random(99);
  int refused = 0;
  for (int trial = 0; trial < 400; trial++) {
    Bytes damaged = file;
    for (int i = 0; i < 1 + trial % 4; i++) {
      damaged[random() % damaged.size()] ^= uint8_t(1 + random() % 255);
    }
    std::unique_ptr<BBitmap> bitmap;
    status_t status = decode(fCodec.get(), damaged, &bitmap);
    if (status != B_OK) {
      refused++;
      EXPECT_EQ(bitmap, nullptr);
    } else {
      ASSERT_TRUE(bitmap && bitmap->IsValid());
      EXPECT_EQ(bitmap->ColorSpace(), B_RGB32);
    }
  }
  EXPECT_GT(refused, 0);
}

// Each scan of a progressive file walks the whole image, so the number of
// scans is bounded; ordinary progressive files stay well inside the bound.
TEST_F(JPEGCodecTest, BoundsTheNumberOfScans) {
  Bytes fine = many_scan_jpeg(2);     // 190 scans
  Bytes hostile = many_scan_jpeg(4);  // 316 scans
  ASSERT_EQ(find_frame(hostile).marker, 0xC2);
  std::unique_ptr<BBitmap> bitmap;
  EXPECT_EQ(decode(fCodec.get(), fine, &bitmap), B_OK);
  EXPECT_EQ(decode(fCodec.get(), hostile, &bitmap), B_ILLEGAL_DATA);
  EXPECT_EQ(bitmap, nullptr);
}

TEST_F(JPEGCodecTest, RefusesNonImagesAndBadArguments) {
  const char text[] = "Nothing to see here, only words.";
  const uint8_t onlyStart[] = {0xFF, 0xD8, 0xFF, 0xD9};
  std::unique_ptr<BBitmap> bitmap;
  EXPECT_LT(decode(fCodec.get(), text, sizeof text, &bitmap), B_OK);
  EXPECT_LT(decode(fCodec.get(), nullptr, 0, &bitmap), B_OK);
  EXPECT_LT(decode(fCodec.get(), onlyStart, sizeof onlyStart, &bitmap), B_OK);
  EXPECT_EQ(bitmap, nullptr);
  expect_decode_argument_refusals(fCodec.get());
}

TEST_F(JPEGCodecTest, DecodesAndEncodesFromManyThreads) {
  expect_same_results_from_threads(fCodec.get(),
                                   read_file(std::string(KORVANE_SAMPLES) + "/rocket.jpg"));
}

}  // namespace
