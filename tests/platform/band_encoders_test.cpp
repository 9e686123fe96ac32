// The encoders that take rows (io/row_sink.h): PNG, TIFF, WebP and JPEG
// written in bands come back as they went in through the codec's own
// library, ImageMagick and libvips, in every layout and at the awkward sizes (1 x 1,
// one column, one row, bands of uneven height); the file is the same bytes
// at any thread count and however the rows are split into calls; the
// metadata chunks survive; a sink used wrongly says so.
#include <gtest/gtest.h>
#include <korvane/io/ImageIO.h>

#include <signal.h>
#include <sys/resource.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "io/row_sink.h"
#include "platform/translators/JPEGEncoder.h"
#include "rich_codec_util.h"

namespace {

using codec_test::Bytes;
using korvane::ErrorCode;
using korvane::Image;

// A picture that compresses as photographs do: gradients, edges and noise,
// different in every channel, so that each filter wins somewhere.
Image Picture(uint32_t w, uint32_t h, int channels, int depth, unsigned seed = 1) {
  Image image = std::move(Image::Create(w, h, channels, depth)).value();
  std::mt19937 rng(seed);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        const uint32_t v =
            (x * (c + 1) + y * (3 - c % 3) + ((x / 17 + y / 13) % 2) * 90 + rng() % 8) & 0xFF;
        const size_t i = (size_t(y) * w + x) * channels + c;
        if (depth == 8)
          image.data()[i] = uint8_t(v);
        else
          image.data16()[i] = uint16_t(v * 257 ^ (rng() & 0x3F));
      }
  return image;
}

korvane::WriteOptions Options(const char* format, int threads) {
  korvane::WriteOptions o;
  o.format = format;
  o.threads = threads;
  return o;
}

Bytes Encode(const Image& image, const korvane::WriteOptions& options) {
  auto bytes = korvane::encode_image(image, options);
  EXPECT_TRUE(bytes.ok()) << bytes.status().message();
  return bytes.ok() ? bytes.value() : Bytes();
}

// The same through a sink fed in runs of 1, 2, 3, ... rows.
Bytes EncodeInRuns(const Image& image, const korvane::WriteOptions& options) {
  Bytes out;
  auto sink = korvane::detail::open_memory_sink(korvane::detail::row_format(image), image.metadata,
                                                options, &out);
  EXPECT_TRUE(sink.ok()) << sink.status().message();
  if (!sink.ok()) return Bytes();
  uint32_t run = 1;
  for (uint32_t y = 0; y < image.height(); y += run, run++) {
    const uint32_t n = std::min(run, image.height() - y);
    korvane::Status s = sink.value()->Write(image.row(y), image.rowBytes(), n);
    EXPECT_TRUE(s.ok()) << s.message();
  }
  korvane::Status s = sink.value()->Finish();
  EXPECT_TRUE(s.ok()) << s.message();
  return out;
}

struct Layout {
  uint32_t w, h;
  int channels, depth;
};

// 1 x 1, one column and one row (one band), and images of two or three
// bands of about a megabyte, the last shorter than the others.
const Layout kLayouts[] = {
    {1, 1, 3, 8},     {1, 1, 2, 16},      {1, 3000, 3, 8},    {5000, 1, 4, 8},
    {700, 650, 3, 8}, {1500, 1000, 1, 8}, {300, 1100, 4, 16}, {620, 1000, 2, 16},
};

struct Lossless {
  const char* format;
  const char* extension;
};

class LosslessBands : public ::testing::TestWithParam<Lossless> {};

TEST_P(LosslessBands, RoundTripTheSameBytesAtAnyThreadCount) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(std::to_string(l.w) + " x " + std::to_string(l.h) + ", " +
                 std::to_string(l.channels) + " channels, " + std::to_string(l.depth) + " bits");
    const Image image = Picture(l.w, l.h, l.channels, l.depth);
    const Bytes one = Encode(image, Options(GetParam().format, 1));
    ASSERT_FALSE(one.empty());
    EXPECT_TRUE(one == Encode(image, Options(GetParam().format, 5)));
    EXPECT_TRUE(one == EncodeInRuns(image, Options(GetParam().format, 3)));

    auto back = korvane::read_image_memory(one.data(), one.size());
    ASSERT_TRUE(back.ok()) << back.status().message();
    ASSERT_EQ(back->width(), l.w);
    ASSERT_EQ(back->height(), l.h);
    ASSERT_EQ(back->channels(), l.channels);
    ASSERT_EQ(back->bitDepth(), l.depth);
    EXPECT_TRUE(codec_test::samples_of(back.value()) == codec_test::samples_of(image));

    const std::string path = dir / (std::string("out.") + GetParam().extension);
    ASSERT_TRUE(codec_test::write_file(path, one));
    EXPECT_TRUE(codec_test::raw_samples(path, l.channels, l.depth) ==
                codec_test::samples_of(image));
    // libvips as a third reader: its raw samples are in native byte order,
    // as Image holds them.
    if (access("/usr/bin/vips", X_OK) == 0) {
      const std::string raw = dir / "out.raw";
      ASSERT_TRUE(codec_test::run("/usr/bin/vips rawsave " + codec_test::quote(path) + " " +
                                  codec_test::quote(raw)));
      EXPECT_TRUE(codec_test::read_file(raw) ==
                  Bytes(image.data(), image.data() + image.sizeBytes()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, LosslessBands,
                         ::testing::Values(Lossless{"png", "png"}, Lossless{"tiff", "tif"}),
                         [](const ::testing::TestParamInfo<Lossless>& info) {
                           return std::string(info.param.format);
                         });

// Lossy WebP by rows is byte for byte what libwebp makes of the whole
// picture imported at once (the bitmap face's path), at every layout and
// thread count; lossless comes back exactly, read by libwebp and
// ImageMagick.
TEST(BandEncoders, WebPIsTheWholePicturesEncoding) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  std::unique_ptr<BTranslator> codec(korvane_internal::make_webp_translator());
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(std::to_string(l.w) + " x " + std::to_string(l.h) + ", " +
                 std::to_string(l.channels) + " channels, " + std::to_string(l.depth) + " bits");
    const Image image = Picture(l.w, l.h, l.channels, l.depth);
    const bool alpha = l.channels == 2 || l.channels == 4;
    auto eight = korvane_internal::convert_image(image, alpha ? 4 : 3, 8);
    ASSERT_TRUE(eight.ok());
    BBitmap* raw = nullptr;
    ASSERT_EQ(korvane_internal::bitmap_from_image(eight.value(), &raw), B_OK);
    std::unique_ptr<BBitmap> bitmap(raw);
    BMessage settings;
    settings.AddInt32("quality", 80);
    Bytes whole;
    ASSERT_EQ(codec_test::encode(codec_test::as_codec(codec.get()), *bitmap, &whole, &settings),
              B_OK);

    korvane::WriteOptions lossy = Options("webp", 1);
    lossy.quality = 80;
    const Bytes one = Encode(image, lossy);
    EXPECT_TRUE(one == whole);
    lossy.threads = 5;
    EXPECT_TRUE(one == Encode(image, lossy));
    EXPECT_TRUE(one == EncodeInRuns(image, lossy));

    korvane::WriteOptions lossless = Options("webp", 4);
    lossless.lossless = true;
    const Bytes exact = Encode(image, lossless);
    auto back = korvane::read_image_memory(exact.data(), exact.size());
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_TRUE(codec_test::samples_of(back.value()) == codec_test::samples_of(eight.value()));
    const std::string path = dir / "out.webp";
    ASSERT_TRUE(codec_test::write_file(path, exact));
    EXPECT_TRUE(codec_test::raw_samples(path, alpha ? 4 : 3) ==
                codec_test::samples_of(eight.value()));
  }
}

// JPEG by rows is the banded encoder's file of the whole image: bands
// spliced with restart markers, the same at every thread count and split.
TEST(BandEncoders, JpegIsTheBandedEncodersFile) {
  for (const Layout& l : kLayouts) {
    SCOPED_TRACE(std::to_string(l.w) + " x " + std::to_string(l.h) + ", " +
                 std::to_string(l.channels) + " channels, " + std::to_string(l.depth) + " bits");
    const Image image = Picture(l.w, l.h, l.channels, l.depth);
    const int components = l.channels <= 2 ? 1 : 3;
    auto eight = korvane_internal::convert_image(image, components, 8);
    ASSERT_TRUE(eight.ok());
    korvane_internal::JPEGEncodeJob job{};
    job.pixels = eight->data();
    job.stride = eight->rowBytes();
    job.width = l.w;
    job.height = l.h;
    job.colorSpace = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    job.components = components;
    job.quality = 90;
    BMallocIO whole;
    ASSERT_EQ(korvane_internal::jpeg_encode_bands(job, &whole, 1), B_OK);
    const uint8_t* p = static_cast<const uint8_t*>(whole.Buffer());
    const Bytes expected(p, p + whole.BufferLength());

    korvane::WriteOptions o = Options("jpeg", 1);
    o.quality = 90;
    // Alpha is composited over white on the way: only opaque layouts compare.
    if (l.channels == 1 || l.channels == 3) {
      EXPECT_TRUE(Encode(image, o) == expected);
    }
    const Bytes one = Encode(image, o);
    o.threads = 6;
    EXPECT_TRUE(one == Encode(image, o));
    EXPECT_TRUE(one == EncodeInRuns(image, o));
    auto back = korvane::read_image_memory(one.data(), one.size());
    ASSERT_TRUE(back.ok()) << back.status().message();
    EXPECT_EQ(back->width(), l.w);
    EXPECT_EQ(back->height(), l.h);
    EXPECT_EQ(back->channels(), components);
  }
}

// PNG's default deflates each band by run lengths unless string matches
// pay there, and drops the filters where they only break up a drawing's
// runs: a band of a repeated texture comes out as small as at level 4, a
// band of runs of a few colours smaller than at level 4 (which filters
// every row), a band of noise no larger than at level 4; the file mixing
// all three reads back exactly through libpng, ImageMagick and libvips,
// the same at any thread count.
TEST(BandEncoders, PngDefaultChoosesItsDeflateBandByBand) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  // 1400 x 1050 RGB, about a megabyte a band: a third tiles a random
  // 13 x 11 patch, a third is runs of 1 to 8 pixels of four colours, a
  // third is Picture's noise.
  constexpr uint32_t kW = 1400, kPart = 350;
  const Image noise = Picture(kW, kPart, 3, 8, 7);
  std::mt19937 rng(3);
  uint8_t patch[11][13][3], colours[4][3];
  for (auto& row : patch)
    for (auto& px : row)
      for (uint8_t& v : px) v = uint8_t(rng());
  for (auto& colour : colours)
    for (uint8_t& v : colour) v = uint8_t(rng());
  auto part = [&](int kind) {
    Image p = std::move(Image::Create(kW, kPart, 3, 8)).value();
    for (uint32_t y = 0; y < kPart; y++) {
      uint32_t run = 0, colour = 0;
      for (uint32_t x = 0; x < kW; x++, run--) {
        if (run == 0) {
          run = 1 + rng() % 8;
          colour = rng() % 4;
        }
        uint8_t* px = p.row(y) + x * 3;
        for (int c = 0; c < 3; c++)
          px[c] = kind == 0   ? patch[y % 11][x % 13][c]
                  : kind == 1 ? colours[colour][c]
                              : noise.row(y)[x * 3 + c];
      }
    }
    return p;
  };
  korvane::WriteOptions level4 = Options("png", 0);
  level4.compression = 4;
  const Image texture = part(0), drawing = part(1), photo = part(2);
  EXPECT_LE(Encode(texture, Options("png", 0)).size(), Encode(texture, level4).size() * 101 / 100);
  EXPECT_LT(Encode(drawing, Options("png", 0)).size(), Encode(drawing, level4).size() * 9 / 10);
  EXPECT_LE(Encode(photo, Options("png", 0)).size(), Encode(photo, level4).size());

  Image image = std::move(Image::Create(kW, 3 * kPart, 3, 8)).value();
  for (int kind = 0; kind < 3; kind++) {
    const Image& p = kind == 0 ? texture : kind == 1 ? drawing : photo;
    std::memcpy(image.row(kind * kPart), p.data(), p.sizeBytes());
  }
  const Bytes file = Encode(image, Options("png", 1));
  EXPECT_TRUE(file == Encode(image, Options("png", 4)));
  auto back = korvane::read_image_memory(file.data(), file.size());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_TRUE(codec_test::samples_of(back.value()) == codec_test::samples_of(image));
  const std::string path = dir / "mixed.png";
  ASSERT_TRUE(codec_test::write_file(path, file));
  EXPECT_TRUE(codec_test::raw_samples(path, 3, 8) == codec_test::samples_of(image));

  // The unfiltered rows of 16-bit samples go out big-endian as well.
  Image wide = std::move(Image::Create(kW, kPart, 3, 16)).value();
  for (size_t i = 0; i < size_t(kW) * kPart * 3; i++)
    wide.data16()[i] = uint16_t(drawing.data()[i] * 257 ^ (i % 3));
  const Bytes wideFile = Encode(wide, Options("png", 0));
  EXPECT_LT(wideFile.size(), Encode(wide, level4).size() * 9 / 10);
  auto wideBack = korvane::read_image_memory(wideFile.data(), wideFile.size());
  ASSERT_TRUE(wideBack.ok()) << wideBack.status().message();
  EXPECT_TRUE(codec_test::samples_of(wideBack.value()) == codec_test::samples_of(wide));
}

// A write that fails part of the way through (the file size limit, as a
// full disk would) is an error and leaves the directory as it was: the
// file it would have replaced intact, no new file, no temporary one.
TEST(BandEncoders, WriteFailingMidwayLeavesTheDirectoryAsItWas) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image image = Picture(1400, 1000, 3, 8);
  const Image old = Picture(20, 10, 3, 8, 2);
  for (const char* format : {"png", "tiff", "webp", "jpeg"}) {
    SCOPED_TRACE(format);
    const std::string kept = dir / (std::string("kept.") + format);
    const std::string fresh = dir / (std::string("new.") + format);
    ASSERT_TRUE(korvane::write_image(kept, old).ok());
    const Bytes before = codec_test::read_file(kept);
    korvane::WriteOptions options;
    options.quality = 100;
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    void (*handler)(int) = signal(SIGXFSZ, SIG_IGN);
    rlimit small = saved;
    small.rlim_cur = 200 << 10;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const korvane::Status replaced = korvane::write_image(kept, image, options);
    const korvane::Status created = korvane::write_image(fresh, image, options);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &saved), 0);
    signal(SIGXFSZ, handler);
    EXPECT_EQ(replaced.code(), ErrorCode::kIO) << replaced.message();
    EXPECT_EQ(created.code(), ErrorCode::kIO) << created.message();
    EXPECT_TRUE(codec_test::read_file(kept) == before);
    EXPECT_FALSE(std::filesystem::exists(fresh));
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
      (void)entry;
      entries++;
    }
    EXPECT_EQ(entries, 1u);
    std::filesystem::remove(kept);
  }
}

TEST(BandEncoders, PngKeepsItsMetadataChunks) {
  auto tagged = korvane::read_image(std::string(KORVANE_TEST_DATA) + "/tagged.png");
  ASSERT_TRUE(tagged.ok()) << tagged.status().message();
  Image image = Picture(900, 1300, 3, 8);
  image.metadata = tagged->metadata;
  ASSERT_FALSE(image.metadata.icc.empty());
  const Bytes file = Encode(image, Options("png", 4));
  auto back = korvane::read_image_memory(file.data(), file.size());
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->metadata.icc, image.metadata.icc);
  EXPECT_EQ(back->metadata.xDpi, image.metadata.xDpi);
  EXPECT_EQ(back->metadata.orientation, image.metadata.orientation);
  EXPECT_EQ(back->metadata.exif.empty(), image.metadata.exif.empty());
  EXPECT_EQ(back->metadata.xmp.empty(), image.metadata.xmp.empty());
  EXPECT_EQ(back->metadata.iptc, image.metadata.iptc);
  EXPECT_TRUE(codec_test::samples_of(back.value()) == codec_test::samples_of(image));
}

// EXIF from a camera JPEG has the thumbnail's directory (IFD1), which in a
// TIFF would be a second page without a size: ImageMagick refuses such a
// file. The TIFF gets the EXIF without it.
TEST(BandEncoders, TiffTakesNoThumbnailDirectoryFromExif) {
  SKIP_WITHOUT_CONVERT();
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string jpeg = dir / "camera.jpg", thumb = dir / "thumb.jpg", tif = dir / "out.tif";
  ASSERT_TRUE(codec_test::magick("-size 64x48 gradient:red-blue " + jpeg));
  ASSERT_TRUE(codec_test::magick("-size 16x12 xc:green " + thumb));
  if (!codec_test::run("exiftool -q -overwrite_original -Make=KorvaneCam '-ThumbnailImage<=" +
                       thumb + "' " + jpeg))
    GTEST_SKIP() << "exiftool is missing";
  auto camera = korvane::read_image(jpeg);
  ASSERT_TRUE(camera.ok()) << camera.status().message();
  Image image = Picture(64, 48, 3, 8);
  image.metadata = camera->metadata;
  ASSERT_TRUE(korvane::write_image(tif, image).ok());
  EXPECT_TRUE(codec_test::raw_samples(tif, 3) == codec_test::samples_of(image));
  auto back = korvane::read_image(tif);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(codec_test::contains(back->metadata.exif, "KorvaneCam"));
}

// The pixel limit is ReadOptions::maxPixels and nothing else: a PNG
// header of 20000 x 20000 (over 2^28) is refused by default, and read on
// (here to the truncation the file really has) once the limit is raised.
TEST(BandEncoders, PixelLimitIsTheCallersOnly) {
  const Image image = Picture(7, 5, 3, 8);
  Bytes file = Encode(image, Options("png", 1));
  ASSERT_GT(file.size(), 24u);
  const uint8_t big[8] = {0, 0, 0x4E, 0x20, 0, 0, 0x4E, 0x20};  // 20000, 20000
  std::copy(big, big + 8, file.begin() + 16);
  // The IHDR's CRC over the new size.
  uint32_t crc = uint32_t(crc32(0, file.data() + 12, 17));
  for (int i = 0; i < 4; i++) file[29 + i] = uint8_t(crc >> (24 - 8 * i));
  auto refused = korvane::read_image_memory(file.data(), file.size());
  EXPECT_EQ(refused.status().code(), ErrorCode::kTooLarge) << refused.status().message();
  korvane::ReadOptions raised;
  raised.maxPixels = 500000000;
  auto read = korvane::read_image_memory(file.data(), file.size(), raised);
  ASSERT_FALSE(read.ok());
  EXPECT_NE(read.status().code(), ErrorCode::kTooLarge) << read.status().message();

  auto made = Image::Create(20000, 20000, 1, 8);
  ASSERT_TRUE(made.ok()) << made.status().message();
  EXPECT_EQ(made->pixelCount(), 400000000u);
}

TEST(BandEncoders, SinksRefuseWrongUse) {
  const Image image = Picture(40, 30, 3, 8);
  for (const char* format : {"png", "tiff", "webp", "jpeg", "bmp"}) {
    SCOPED_TRACE(format);
    Bytes out;
    auto sink = korvane::detail::open_memory_sink(korvane::detail::row_format(image),
                                                  image.metadata, Options(format, 2), &out);
    ASSERT_TRUE(sink.ok()) << sink.status().message();
    ASSERT_TRUE(sink.value()->Write(image.data(), image.rowBytes(), 29).ok());
    korvane::Status early = sink.value()->Finish();
    EXPECT_EQ(early.code(), ErrorCode::kInvalidArgument);
    EXPECT_NE(early.message().find("29 of the image's 30 rows"), std::string::npos)
        << early.message();
    EXPECT_TRUE(out.empty());

    auto again = korvane::detail::open_memory_sink(korvane::detail::row_format(image),
                                                   image.metadata, Options(format, 2), &out);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again.value()->Write(image.data(), image.rowBytes(), 31).code(),
              ErrorCode::kInvalidArgument);
    EXPECT_EQ(again.value()->Write(image.data(), 2, 1).code(), ErrorCode::kInvalidArgument);
    EXPECT_TRUE(out.empty());
  }
  Bytes out;
  EXPECT_EQ(
      korvane::detail::open_memory_sink({0, 10, 3, 8}, {}, Options("png", 1), &out).status().code(),
      ErrorCode::kInvalidArgument);
  EXPECT_EQ(korvane::detail::open_memory_sink({10, 10, 3, 12}, {}, Options("png", 1), &out)
                .status()
                .code(),
            ErrorCode::kInvalidArgument);
}

TEST(BandEncoders, FileSinkLeavesNothingUntilFinished) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const Image image = Picture(700, 650, 3, 8);
  const std::string path = dir / "out.png";
  {
    auto sink = korvane::detail::open_file_sink(path, korvane::detail::row_format(image), {},
                                                korvane::WriteOptions());
    ASSERT_TRUE(sink.ok()) << sink.status().message();
    ASSERT_TRUE(sink.value()->Write(image.data(), image.rowBytes(), 600).ok());
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  ASSERT_TRUE(korvane::write_image(path, image).ok());
  auto back = korvane::read_image(path);
  ASSERT_TRUE(back.ok());
  EXPECT_TRUE(codec_test::samples_of(back.value()) == codec_test::samples_of(image));
}

}  // namespace
