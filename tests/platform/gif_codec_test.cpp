// GIF codec: the first frame checked against ImageMagick's own decode
// (palettes, transparency, interlacing, frames smaller than the screen),
// animations flagged, metadata, the refusal to write, and hostile input.
#include "rich_codec_util.h"

#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/TranslatorRoster.h>

#include <cstring>
#include <random>

using namespace codec_test;
using korvane::ErrorCode;

namespace {

class GifCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_CONVERT();
    fCodec.reset(as_codec(korvane_internal::make_gif_translator()));
  }

  // ImageMagick's GIF of the arguments, or empty.
  Bytes Gif(const std::string& args, const char* name) {
    const std::string path = fDir / name;
    EXPECT_TRUE(magick(args + " " + quote(path))) << args;
    return read_file(path);
  }

  std::string Photo() { return photo_crop(fDir / "photo.png"); }

  std::unique_ptr<ImageTranslator> fCodec;
  TempDir fDir;
};

// The first frame on the full screen, transparent where it draws nothing,
// exactly as ImageMagick composes it; grey palettes give grey images.
TEST_F(GifCodec, DecodesTheFirstFrameLikeImageMagick) {
  const std::string card = fDir / "card.png";
  ASSERT_TRUE(write_rgba_png(card, synthetic().pixels, 37, 23));
  const std::string photo = quote(Photo());
  const struct {
    const char* name;
    std::string args;
    int channels;
  } cases[] = {
      {"palette", photo + " -colors 200", 3},
      {"interlaced", photo + " -colors 64 -interlace GIF", 3},
      {"grey", photo + " -colorspace gray -colors 32", 1},
      {"transparent", quote(card) + " -channel A -threshold 50% +channel", 4},
      {"offset_frame", "-size 20x9 xc:red -fill blue -draw 'point 3,4' -repage 41x23+13+5", 3},
      {"offset_transparent",
       "-size 20x9 xc:red -fill blue -draw 'point 3,4' -channel A -fx 'i<5?0:1' +channel "
       "-repage 41x23+13+5",
       4},
      {"full_palette", photo + " -colors 256", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".gif";
    const Bytes file = Gif(c.args, name.c_str());
    ASSERT_FALSE(file.empty());
    EXPECT_TRUE(sniff(fCodec.get(), file));
    const std::string path = fDir / name;
    // ImageMagick places the frame on its screen with -coalesce.
    const Bytes ref = run_output(std::string(kConvert) + " " + quote(path + "[0]") +
                                 " -coalesce -depth 8 rgba:-");
    const Bytes size = run_output(std::string(kConvert) + " " + quote(path + "[0]") +
                                  " -coalesce -format '%w %h' info:-");
    int w = 0, h = 0;
    ASSERT_EQ(sscanf(std::string(size.begin(), size.end()).c_str(), "%d %d", &w, &h), 2);

    Image image;
    ASSERT_TRUE(read_rich(fCodec.get(), file, &image).ok());
    EXPECT_EQ(image.width(), uint32_t(w));
    EXPECT_EQ(image.height(), uint32_t(h));
    EXPECT_EQ(image.channels(), c.channels);
    EXPECT_EQ(image.bitDepth(), 8);
    Bytes got = rgba_of(image);
    Bytes want = ref;
    // Colour under transparent pixels is nobody's business.
    for (size_t i = 0; i + 3 < want.size() && i + 3 < got.size(); i += 4)
      if (want[i + 3] == 0 && got[i + 3] == 0)
        std::memset(&want[i], 0, 3), std::memset(&got[i], 0, 3);
    EXPECT_EQ(got, want);

    korvane::ImageInfo info;
    ASSERT_TRUE(probe_rich(fCodec.get(), file, &info).ok());
    EXPECT_EQ(info.format, "GIF image");
    EXPECT_EQ(info.width, image.width());
    EXPECT_EQ(info.channels, image.channels());
    EXPECT_FALSE(info.animated);

    Decoded d = decode(fCodec.get(), file, Contract::kFull);
    ASSERT_EQ(d.status, B_OK);
    EXPECT_EQ(d.bitmap->ColorSpace(), c.channels % 2 == 0 ? B_RGBA32 : B_RGB32);
  }
}

// More than one frame: Probe says so, and the first frame is decoded.
TEST_F(GifCodec, FlagsAnimations) {
  const std::string photo = quote(Photo());
  const Bytes file = Gif("-delay 10 " + photo + " \\( " + photo + " -flip \\) -loop 0", "anim.gif");
  korvane::ImageInfo info;
  ASSERT_TRUE(probe_rich(fCodec.get(), file, &info).ok());
  EXPECT_TRUE(info.animated);
  Image first;
  ASSERT_TRUE(read_rich(fCodec.get(), file, &first).ok());
  EXPECT_EQ(rgba_of(first), magick_rgba(fDir / "anim.gif[0]"));
  // A damaged second frame costs nothing of the first.
  Bytes cut(file.begin(), file.begin() + long(file.size() - 40));
  ASSERT_TRUE(read_rich(fCodec.get(), cut, &first).ok());
  EXPECT_EQ(rgba_of(first), magick_rgba(fDir / "anim.gif[0]"));
}

// ImageMagick's ICC extension and exiftool's XMP extension are read.
TEST_F(GifCodec, KeepsProfileAndXmp) {
  const std::string path = fDir / "meta.gif";
  const std::string icc = std::string(KORVANE_TEST_DATA) + "/srgb-lcms.icc";
  ASSERT_TRUE(magick(quote(Photo()) + " -profile " + quote(icc) + " " + quote(path)));
  if (!run("exiftool -q -overwrite_original -XMP-dc:Title=Cat " + quote(path)))
    GTEST_SKIP() << "exiftool is missing";
  Image image;
  ASSERT_TRUE(read_rich(fCodec.get(), read_file(path), &image).ok());
  EXPECT_EQ(image.metadata.icc, test_profile());
  EXPECT_TRUE(contains(image.metadata.xmp, "<dc:title>"));
  EXPECT_TRUE(contains(image.metadata.xmp, "Cat"));
  const std::string tail(image.metadata.xmp.end() - 12, image.metadata.xmp.end());
  EXPECT_NE(tail.find("?>"), std::string::npos) << tail;  // ends with the packet trailer
  Image plain;
  ASSERT_TRUE(
      read_rich(fCodec.get(), read_file(path), &plain, korvane::kDefaultMaxPixels, false).ok());
  EXPECT_TRUE(plain.metadata.empty());
}

// No writer: the codec, the roster and the image functions all say so.
TEST_F(GifCodec, RefusesToWrite) {
  auto bitmap = pattern_bitmap(7, 5, B_RGB32);
  BMallocIO io;
  EXPECT_EQ(fCodec->Encode(bitmap.get(), &io, nullptr), B_NOT_SUPPORTED);
  const Image image = image_of(synthetic(), false);
  EXPECT_EQ(fCodec->EncodeImage(image, &io, {}).code(), ErrorCode::kUnsupported);
  EXPECT_EQ(io.BufferLength(), 0u);

  korvane::WriteOptions options;
  options.format = "gif";
  auto encoded = korvane::encode_image(image, options);
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.status().code(), ErrorCode::kUnsupported);
  const korvane::FormatInfo* info = korvane::find_format("gif");
  ASSERT_NE(info, nullptr);
  EXPECT_TRUE(info->canRead);
  EXPECT_FALSE(info->canWrite);

  // A flat bitmap is not GIF's to take.
  BBitmapStream stream(pattern_bitmap(7, 5, B_RGB32).release());
  translator_info found;
  EXPECT_EQ(fCodec->Identify(&stream, nullptr, nullptr, &found, 0), B_NO_TRANSLATOR);
  BMallocIO out;
  EXPECT_EQ(fCodec->Translate(&stream, nullptr, nullptr, 0x47494666, &out), B_NO_TRANSLATOR);
  EXPECT_EQ(out.BufferLength(), 0u);
  expect_decode_argument_refusals(fCodec.get());
}

TEST_F(GifCodec, RefusesOversizedDamagedAndForeignFiles) {
  const Bytes file = Gif(quote(Photo()) + " -colors 100 -interlace GIF", "h.gif");
  ASSERT_FALSE(file.empty());
  Image image;
  EXPECT_EQ(read_rich(fCodec.get(), file, &image, 63 * 43 - 1).code(), ErrorCode::kTooLarge);
  EXPECT_TRUE(image.empty());

  // A screen of 65535 x 65535 is refused before anything is allocated.
  Bytes huge = file;
  huge[6] = huge[7] = huge[8] = huge[9] = 0xFF;
  EXPECT_EQ(read_rich(fCodec.get(), huge, &image).code(), ErrorCode::kTooLarge);
  EXPECT_EQ(decode(fCodec.get(), huge, Contract::kFull).status, B_TOO_LARGE);

  // Without its last byte (the trailer) the image is whole; any shorter
  // and it is not.
  expect_prefixes_refused(fCodec.get(), file, file.size() - 1);
  std::mt19937 random(16);
  for (int round = 0; round < 300; ++round) {
    Bytes bad = file;
    for (int i = 0, flips = 1 + round % 5; i < flips; ++i)
      bad[6 + random() % (bad.size() - 6)] = uint8(random());
    Decoded d = decode(fCodec.get(), bad, Contract::kFull);
    if (d.status == B_OK) {
      EXPECT_LE(uint64(d.bitmap->Bounds().IntegerWidth()) * d.bitmap->Bounds().IntegerHeight(),
                kMaxBitmapPixels);
    }
  }
  const struct {
    std::string head;
    bool expected;
  } sniffs[] = {
      {"GIF89a", true}, {"GIF87a", true}, {"GIF88a", false}, {"GIF8", false}, {"", false}};
  for (const auto& s : sniffs)
    EXPECT_EQ(sniff(fCodec.get(), Bytes(s.head.begin(), s.head.end())), s.expected) << s.head;
  EXPECT_EQ(read_rich(fCodec.get(), read_file(sample("rocket.jpg")), &image).code(),
            ErrorCode::kUnknownFormat);
}

}  // namespace
