// The banded JPEG encoder: its file is byte for byte what one libjpeg
// compressor writes for the whole image with the same restart interval, at
// every thread count, through the codec, encode_image (with the metadata
// blocks) and the bitmap translator; and a failing stream is a failure.
#include <gtest/gtest.h>
#include <korvane/io/ImageIO.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "codec_test_util.h"
#include "libjpeg_writer.h"
#include "platform/translators/JPEGEncoder.h"

using namespace codec_test;
using korvane_internal::jpeg_bands;
using korvane_internal::JPEGBands;

namespace {

// What a single compressor writes: the encoder's settings (4:4:4, the
// standard Huffman tables, a JFIF header with the resolution when given),
// stated here on their own.
Bytes reference_jpeg(const uint8_t* pixels, size_t stride, uint32_t width, uint32_t height,
                     J_COLOR_SPACE space, int components, int quality, unsigned restart,
                     double dpi = 0) {
  return libjpeg_compress(
      width, height, components, space,
      [&](jpeg_compress_struct& cinfo) {
        jpeg_set_quality(&cinfo, quality, TRUE);
        cinfo.comp_info[0].h_samp_factor = 1;
        cinfo.comp_info[0].v_samp_factor = 1;
        cinfo.optimize_coding = FALSE;
        cinfo.restart_interval = restart;
        if (dpi > 0) {
          cinfo.density_unit = 1;
          cinfo.X_density = cinfo.Y_density = UINT16(std::lround(dpi));
        }
      },
      [&](uint32_t y) { return pixels + stride * y; });
}

Bytes reference_jpeg(const korvane::Image& image, int quality, double dpi = 0) {
  const int c = image.channels();
  return reference_jpeg(image.data(), image.rowBytes(), image.width(), image.height(),
                        c == 1 ? JCS_GRAYSCALE : JCS_RGB, c, quality,
                        jpeg_bands(image.width(), image.height()).restartInterval, dpi);
}

// Noise over gradients: every coefficient busy, 0xFF bytes (stuffed) in
// the coded data, and no two bands alike.
korvane::Image test_image(uint32_t width, uint32_t height, int channels, unsigned seed = 7) {
  korvane::Image image = korvane::Image::Create(width, height, channels, 8).value();
  std::mt19937 random(seed);
  for (uint32_t y = 0; y < height; y++)
    for (uint32_t x = 0; x < width; x++)
      for (int k = 0; k < channels; k++)
        image.row(y)[size_t(x) * channels + k] =
            uint8_t((x * (3 + k) + y * (5 - k)) / 4 + random() % 48);
  return image;
}

Bytes encode_with(const korvane::Image& image, int threads, int quality = -1,
                  bool metadata = true) {
  korvane::WriteOptions options;
  options.format = "jpeg";
  options.threads = threads;
  options.quality = quality;
  options.metadata = metadata;
  auto encoded = korvane::encode_image(image, options);
  EXPECT_TRUE(encoded.ok()) << encoded.status().message();
  return encoded.ok() ? encoded.value() : Bytes();
}

// The restart markers of the coded data, in order (a marker byte after
// 0xFF; stuffed zeros are not markers).
std::vector<int> restart_markers(const Bytes& jpeg) {
  std::vector<int> found;
  for (size_t i = 0; i + 1 < jpeg.size(); i++)
    if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xD0 && jpeg[i + 1] <= 0xD7) found.push_back(jpeg[i + 1]);
  return found;
}

// The file without its APP1..APP15 segments (EXIF, XMP, ICC, IPTC), which
// the metadata writer adds after the encoder.
Bytes without_metadata_segments(const Bytes& jpeg) {
  Bytes out(jpeg.begin(), jpeg.begin() + 2);
  size_t at = 2;
  while (at + 4 <= jpeg.size() && jpeg[at] == 0xFF) {
    const int marker = jpeg[at + 1];
    const size_t length = size_t(jpeg[at + 2]) << 8 | jpeg[at + 3];
    if (marker == 0xDA) break;
    if (!(marker >= 0xE1 && marker <= 0xEF))
      out.insert(out.end(), jpeg.begin() + long(at), jpeg.begin() + long(at + 2 + length));
    at += 2 + length;
  }
  out.insert(out.end(), jpeg.begin() + long(at), jpeg.end());
  return out;
}

TEST(JPEGBands, HeightDependsOnTheWidthOnly) {
  struct Case {
    uint32_t width, height;
    JPEGBands bands;
  } cases[] = {
      {1, 1, {128, 1, 0}},
      {4242, 2828, {128, 23, 531 * 16}},
      {8, 129, {128, 2, 16}},
      {37, 1100, {128, 9, 5 * 16}},
      // 5000 MCUs a row: 13 MCU rows are the most a 16-bit interval counts.
      {40000, 200, {104, 2, 65000}},
      {65500, 65500, {64, 1024, 8188 * 8}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
    const JPEGBands b = jpeg_bands(c.width, c.height);
    EXPECT_EQ(b.rows, c.bands.rows);
    EXPECT_EQ(b.count, c.bands.count);
    EXPECT_EQ(b.restartInterval, c.bands.restartInterval);
    EXPECT_LE(b.restartInterval, 65535u);
  }
}

// The main promise: the spliced file is the single compressor's, at every
// thread count, for colour and grey, one band and many (more than the
// eight restart marker numbers), sizes on and off the 8-pixel grid.
TEST(JPEGBands, SplicedFileIsTheSingleCompressorsFile) {
  struct Case {
    uint32_t width, height;
    int channels;
    int quality;
  } cases[] = {
      {1, 1, 3, 90},       {1, 300, 3, 90},   {300, 1, 1, 90},   {8, 128, 3, 90},
      {8, 136, 1, 75},     {37, 1100, 3, 95}, {64, 1031, 1, 90}, {123, 257, 3, 100},
      {40000, 120, 1, 50}, {16, 520, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << c.width << " x " << c.height << " x " << c.channels << " q" << c.quality);
    const korvane::Image image = test_image(c.width, c.height, c.channels);
    const Bytes expected = reference_jpeg(image, c.quality);
    const uint32_t bands = jpeg_bands(c.width, c.height).count;
    // The reference's own restart markers: one between bands, cycling.
    const std::vector<int> markers = restart_markers(expected);
    ASSERT_EQ(markers.size(), bands - 1);
    for (size_t i = 0; i < markers.size(); i++) EXPECT_EQ(markers[i], 0xD0 + int(i % 8));
    for (int threads : {1, 2, 7, 0}) {
      SCOPED_TRACE(testing::Message() << threads << " threads");
      EXPECT_TRUE(encode_with(image, threads, c.quality, false) == expected);
    }
  }
}

TEST(JPEGBands, PhotographsWithResolutionAndMetadata) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  // A photograph of several bands, carrying the EXIF, XMP and ICC profile
  // of a tagged file and a resolution.
  auto photo = korvane::read_image(sample("rocket.jpg"));
  auto tagged = korvane::read_image(std::string(KORVANE_TEST_DATA) + "/tagged.jpg");
  ASSERT_TRUE(photo.ok() && tagged.ok());
  korvane::Image image = std::move(photo).value();
  image.metadata = tagged->metadata;
  image.metadata.xDpi = image.metadata.yDpi = 300;
  ASSERT_FALSE(image.metadata.exif.empty());
  ASSERT_FALSE(image.metadata.icc.empty());
  ASSERT_GT(jpeg_bands(image.width(), image.height()).count, 1u);

  const Bytes file = encode_with(image, 1);
  EXPECT_TRUE(encode_with(image, 2) == file);
  EXPECT_TRUE(encode_with(image, 7) == file);
  EXPECT_TRUE(without_metadata_segments(file) == reference_jpeg(image, 90, 300));

  // Others read it: ImageMagick's decode is ours, and the blocks are there.
  const std::string path = dir / "banded.jpg";
  ASSERT_TRUE(write_file(path, file));
  auto back = korvane::read_image(path);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->metadata.icc, image.metadata.icc);
  EXPECT_EQ(back->metadata.xmp.empty(), image.metadata.xmp.empty());
  EXPECT_DOUBLE_EQ(back->metadata.xDpi, 300);
  const Bytes magick = run_output(std::string(kConvert) + " -define jpeg:dct-method=islow " +
                                  quote(path) + " -depth 8 rgb:-");
  EXPECT_TRUE(magick == Bytes(back->data(), back->data() + back->sizeBytes()));
  EXPECT_GT(psnr_rgb(magick, Bytes(image.data(), image.data() + image.sizeBytes())), 35.0);
}

// The bitmap translator writes the same file as the faithful encoder, from
// padded BGRX rows.
TEST(JPEGBands, BitmapTranslatorWritesTheSameFile) {
  const korvane::Image image = test_image(45, 300, 3);
  const uint32_t w = image.width(), h = image.height();
  BBitmap bitmap(BRect(0, 0, float(w - 1), float(h - 1)), B_RGB32);
  ASSERT_TRUE(bitmap.IsValid());
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) {
      uint8_t* p = static_cast<uint8_t*>(bitmap.Bits()) + y * size_t(bitmap.BytesPerRow()) + 4 * x;
      const uint8_t* s = image.row(y) + 3 * x;
      p[0] = s[2], p[1] = s[1], p[2] = s[0], p[3] = uint8_t(x);
    }
  std::unique_ptr<ImageTranslator> codec(as_codec(korvane_internal::make_jpeg_translator()));
  Bytes jpeg;
  ASSERT_EQ(encode(codec.get(), bitmap, &jpeg), B_OK);
  EXPECT_TRUE(jpeg == reference_jpeg(image, 90));
}

// A stream that takes the first `good` bytes and then fails.
class FailingSink : public BMallocIO {
 public:
  explicit FailingSink(size_t good) : fGood(good) {}
  ssize_t WriteAt(off_t position, const void* buffer, size_t size) override {
    if (uint64_t(position) + size > fGood) return B_IO_ERROR;
    return BMallocIO::WriteAt(position, buffer, size);
  }

 private:
  size_t fGood;
};

TEST(JPEGBands, FailingStreamIsAFailure) {
  const korvane::Image image = test_image(200, 700, 3);
  const Bytes whole = encode_with(image, 1, -1, false);
  korvane::WriteOptions options;
  options.metadata = false;
  std::unique_ptr<ImageTranslator> codec(as_codec(korvane_internal::make_jpeg_translator()));
  for (size_t good : {size_t(0), size_t(100), whole.size() / 2, whole.size() - 1}) {
    for (int threads : {1, 7}) {
      SCOPED_TRACE(testing::Message() << good << " bytes, " << threads << " threads");
      options.threads = threads;
      FailingSink sink(good);
      const korvane::Status status = codec->EncodeImage(image, &sink, options);
      EXPECT_FALSE(status.ok());
      EXPECT_EQ(status.code(), korvane::ErrorCode::kIO);
    }
  }
  options.threads = -1;
  options.format = "jpeg";
  EXPECT_EQ(korvane::encode_image(image, options).status().code(),
            korvane::ErrorCode::kInvalidArgument);
}

}  // namespace
