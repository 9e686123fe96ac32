// JPEG XL codec: decoding checked against djxl on files made by cjxl,
// camera metadata, lossless and lossy writing read back by djxl, and
// hostile input.
#include "rich_codec_util.h"

#include <cstring>
#include <random>

using namespace codec_test;
using korvane::ErrorCode;

namespace {

constexpr const char* kCjxl = "/usr/bin/cjxl";
constexpr const char* kDjxl = "/usr/bin/djxl";

// Fixture for the tests below: it holds one codec and a temporary directory for source pictures,
// cjxl's output and djxl's PNGs. The usual path is source picture, cjxl or our encoder, our
// decoder, with djxl's reading of the same file as the reference.
class JxlCodec : public ::testing::Test {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_CONVERT();
    // The skip leaves SetUp before the codec is made and keeps the test body from running, so no
    // test meets a null fCodec.
    if (access(kCjxl, X_OK) != 0 || access(kDjxl, X_OK) != 0)
      GTEST_SKIP() << "cjxl and djxl (libjxl-tools) are missing";
    fCodec.reset(as_codec(korvane_internal::make_jxl_translator()));
  }

  // cjxl's file from a source image, or empty.
  Bytes Cjxl(const std::string& source, const std::string& options, const std::string& name) {
    // The name is the caller's choice, and a repeated one overwrites the earlier file.
    const std::string out = fDir / name;
    // EXPECT rather than ASSERT, since a fatal assertion cannot return from a function that has a
    // result. Callers therefore check for an empty file themselves.
    EXPECT_TRUE(run(std::string(kCjxl) + " " + quote(source) + " " + quote(out) + " " + options))
        << options;
    return read_file(out);
  }

  // djxl's PNG of a file, or an empty path.
  std::string Djxl(const Bytes& file, const std::string& name) {
    // One name gives both paths. A name may be reused, as LosslessWritingIsExact does with
    // "exact": a failed run yields an empty path, so a PNG left from an earlier round is not taken
    // for the new one.
    const std::string in = fDir / (name + ".jxl"), png = fDir / (name + ".png");
    if (!write_file(in, file) || !run(std::string(kDjxl) + " " + quote(in) + " " + quote(png)))
      return "";
    return png;
  }

  // The tests below rely on a 63 x 43 picture. Calls with different operations need different
  // names, or the later picture replaces the earlier one.
  std::string Photo(const char* name = "photo.png", const char* ops = "") {
    return photo_crop(fDir / name, ops);
  }

  std::unique_ptr<ImageTranslator> fCodec;
  TempDir fDir;
};

// Lossless and lossy files, colour, grey, alpha and 16 bits, decode to the
// samples djxl writes, in the file's own layout; the bitmap face gives the
// same as 8-bit RGBA.
TEST_F(JxlCodec, DecodesLikeDjxl) {
  const std::string card = fDir / "card.png";
  ASSERT_TRUE(write_rgba_png(card, synthetic().pixels, 37, 23));
  // The whole table is built before the loop starts, so the sources must exist side by side, hence
  // grey.png and deep.png next to photo.png. Channels and depth are what the decoder must report,
  // with no widening to RGBA or narrowing to 8 bits.
  const struct {
    const char* name;
    std::string source;
    const char* options;
    int channels, depth;
  } cases[] = {
      {"lossless", Photo(), "-d 0", 3, 8},
      {"lossy", Photo(), "-d 1.5", 3, 8},
      {"alpha", card, "-d 0", 4, 8},
      {"lossy_alpha", card, "-d 2", 4, 8},
      {"grey", Photo("grey.png", "-colorspace gray"), "-d 0", 1, 8},
      {"deep", Photo("deep.png", "-depth 16"), "-d 0", 3, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes file = Cjxl(c.source, c.options, std::string(c.name) + ".jxl");
    ASSERT_FALSE(file.empty());
    const std::string png = Djxl(file, std::string(c.name) + "_ref");
    ASSERT_FALSE(png.empty());

    Image image;
    ASSERT_TRUE(read_rich(fCodec.get(), file, &image).ok());
    EXPECT_EQ(image.channels(), c.channels);
    EXPECT_EQ(image.bitDepth(), c.depth);
    // Equality is exact even for the lossy cases, because the reference is djxl's decode of the
    // same file and not the source picture.
    EXPECT_EQ(samples_of(image), raw_samples(png, c.channels, c.depth));

    // Probing must announce what the full decode then delivers.
    korvane::ImageInfo info;
    ASSERT_TRUE(probe_rich(fCodec.get(), file, &info).ok());
    EXPECT_EQ(info.format, "JPEG XL image");
    EXPECT_EQ(info.width, image.width());
    EXPECT_EQ(info.channels, c.channels);
    EXPECT_EQ(info.bitDepth, c.depth);
    EXPECT_FALSE(info.animated);

    Decoded d = decode(fCodec.get(), file, Contract::kFull);
    ASSERT_EQ(d.status, B_OK);
    // An even channel count means alpha is present (2 is grey with alpha, 4 is RGBA), so of these
    // cases only the two made from the card give B_RGBA32.
    EXPECT_EQ(d.bitmap->ColorSpace(), c.channels % 2 == 0 ? B_RGBA32 : B_RGB32);
    // The 16-bit case stops here: its bitmap holds 8-bit samples, and narrowing involves a choice
    // of rounding that this test does not pin down.
    if (c.depth == 8) {
      EXPECT_EQ(bitmap_rgba(*d.bitmap), magick_rgba(png));
    }
  }
}

// A camera JPEG through cjxl (a lossless transcode): the orientation is
// applied as djxl applies it, and EXIF (its tag now 1), XMP and the
// profile come along.
TEST_F(JxlCodec, KeepsCameraMetadata) {
  const std::string jpeg = fDir / "camera.jpg";
  if (!make_camera_jpeg(Photo(), jpeg)) GTEST_SKIP() << "exiftool is missing";
  const Bytes file = Cjxl(jpeg, "", "camera.jxl");
  ASSERT_FALSE(file.empty());
  const std::string png = Djxl(file, "camera_ref");
  ASSERT_FALSE(png.empty());

  Image image;
  ASSERT_TRUE(read_rich(fCodec.get(), file, &image).ok());
  // The 63 x 43 photograph comes back with its sides swapped, which shows that the quarter turn
  // was made in the pixels.
  EXPECT_EQ(image.width(), 43u);
  EXPECT_EQ(image.height(), 63u);
  EXPECT_EQ(samples_of(image), raw_samples(png, 3));
  // With the pixels already upright, both the field and the EXIF tag must say 1, or a reader
  // honouring either would turn the picture again.
  EXPECT_EQ(image.metadata.orientation, 1);
  EXPECT_EQ(korvane_internal::exif_orientation(image.metadata.exif), 1);
  EXPECT_TRUE(contains(image.metadata.exif, "KorvaneCam"));
  EXPECT_TRUE(contains(image.metadata.xmp, "Cat"));
  EXPECT_EQ(image.metadata.icc, test_profile());

  Image plain;
  // The last argument asks for no metadata. The samples must still match, so the orientation is
  // applied whether or not the metadata is wanted.
  ASSERT_TRUE(read_rich(fCodec.get(), file, &plain, korvane::kDefaultMaxPixels, false).ok());
  EXPECT_TRUE(plain.metadata.empty());
  EXPECT_EQ(samples_of(plain), samples_of(image));
}

// Quality 100 (or lossless) writes every layout exactly, as djxl reads
// it too.
TEST_F(JxlCodec, LosslessWritingIsExact) {
  std::mt19937 random(5);
  for (int depth : {8, 16}) {
    for (int channels = 1; channels <= 4; channels++) {
      SCOPED_TRACE(std::to_string(channels) + " channels, " + std::to_string(depth) + " bits");
      auto made = Image::Create(29, 17, channels, depth);
      ASSERT_TRUE(made.ok());
      Image& source = made.value();
      // Filling bytes rather than samples serves both depths. With an alpha channel the colours
      // are random even where alpha is 0, so the encoder may not discard colour under transparent
      // pixels.
      for (size_t i = 0; i < source.sizeBytes(); i++) source.data()[i] = uint8_t(random());
      korvane::WriteOptions options;
      options.quality = 100;
      const Bytes file = write_rich(fCodec.get(), source, options);
      ASSERT_FALSE(file.empty());
      Image back;
      ASSERT_TRUE(read_rich(fCodec.get(), file, &back).ok());
      EXPECT_EQ(back.channels(), channels);
      EXPECT_EQ(back.bitDepth(), depth);
      EXPECT_EQ(samples_of(back), samples_of(source));
      const std::string png = Djxl(file, "exact");
      ASSERT_FALSE(png.empty());
      EXPECT_EQ(raw_samples(png, channels, depth), samples_of(source));
    }
  }
  korvane::WriteOptions lossless;
  lossless.lossless = true;
  // The lossless flag has to win over a quality that would otherwise be lossy.
  lossless.quality = 50;
  const Image photo = image_of(im_decode(Photo()), false);
  Image back;
  ASSERT_TRUE(read_rich(fCodec.get(), write_rich(fCodec.get(), photo, lossless), &back).ok());
  EXPECT_EQ(samples_of(back), samples_of(photo));
}

// Lossy writing is close, follows the quality, and keeps alpha.
TEST_F(JxlCodec, LossyWritingFollowsQuality) {
  const Image photo = image_of(im_decode(Photo()), false);
  const Bytes byDefault = write_rich(fCodec.get(), photo);
  const std::string png = Djxl(byDefault, "lossy");
  ASSERT_FALSE(png.empty());
  Image back;
  ASSERT_TRUE(read_rich(fCodec.get(), byDefault, &back).ok());
  EXPECT_EQ(samples_of(back), raw_samples(png, 3));
  // Two bounds hold the default in place: close enough for 30 dB, yet at least one sample must
  // differ, so a default that turned lossless would fail.
  const Diff diff = compare(rgba_of(back), rgba_of(photo));
  EXPECT_GT(diff.psnr, 30.0);
  EXPECT_GT(diff.maxColour, 0) << "the default is lossy";

  korvane::WriteOptions low;
  low.quality = 20;
  EXPECT_LT(write_rich(fCodec.get(), photo, low).size(), byDefault.size());

  const Image card = image_of(synthetic(), true);
  ASSERT_TRUE(read_rich(fCodec.get(), write_rich(fCodec.get(), card), &back).ok());
  EXPECT_EQ(back.channels(), 4);
  EXPECT_LT(compare(rgba_of(back), rgba_of(card)).maxAlpha, 40);
}

// EXIF, XMP and ICC survive writing; an orientation to apply goes into the
// codestream, so the image reads back upright (djxl agrees).
TEST_F(JxlCodec, MetadataSurvivesWriting) {
  const std::string jpeg = fDir / "camera.jpg";
  if (!make_camera_jpeg(Photo(), jpeg)) GTEST_SKIP() << "exiftool is missing";
  // The JPEG as stored (not turned), with its metadata.
  Image camera = image_of(im_decode(jpeg), false);
  camera.metadata.orientation = 6;
  camera.metadata.icc = test_profile();
  camera.metadata.xmp = {'<', 'x', '>', 'C', 'a', 't', '<', '/', 'x', '>'};
  {
    // The EXIF block is borrowed from a decoded transcode of the same JPEG. Decoding has set its
    // tag to 1, so it is put back to 6 to agree with metadata.orientation.
    Image fromJxl;
    ASSERT_TRUE(read_rich(fCodec.get(), Cjxl(jpeg, "", "c.jxl"), &fromJxl).ok());
    camera.metadata.exif = fromJxl.metadata.exif;
    ASSERT_TRUE(korvane_internal::set_exif_orientation(&camera.metadata.exif, 6));
  }
  korvane::WriteOptions options;
  // Lossless, so that the turned samples can be compared exactly below.
  options.quality = 100;
  const Bytes file = write_rich(fCodec.get(), camera, options);
  Image back;
  ASSERT_TRUE(read_rich(fCodec.get(), file, &back).ok());
  EXPECT_EQ(back.width(), camera.height());
  EXPECT_EQ(back.height(), camera.width());
  EXPECT_EQ(back.metadata.orientation, 1);
  EXPECT_TRUE(contains(back.metadata.exif, "KorvaneCam"));
  EXPECT_EQ(back.metadata.xmp, camera.metadata.xmp);
  EXPECT_EQ(back.metadata.icc, camera.metadata.icc);
  // A quarter turn clockwise: the first row is the first column, bottom up.
  const Bytes stored = samples_of(camera), upright = samples_of(back);
  // For the stored 63 x 43 picture, upright pixel x = 0 comes from row 42, column 0, at sample
  // offset 42 * 63 * 3 = 7938, and x = 42 comes from row 0. Only the first row is traced here; the
  // comparison with djxl covers the whole picture.
  for (uint32_t x = 0; x < back.width(); x++)
    for (int k = 0; k < 3; k++)
      ASSERT_EQ(upright[x * 3 + k],
                stored[size_t(camera.height() - 1 - x) * camera.width() * 3 + k]);
  const std::string png = Djxl(file, "turned");
  ASSERT_FALSE(png.empty());
  EXPECT_EQ(raw_samples(png, 3), upright);

  korvane::WriteOptions none;
  none.metadata = false;
  ASSERT_TRUE(read_rich(fCodec.get(), write_rich(fCodec.get(), camera, none), &back).ok());
  EXPECT_TRUE(back.metadata.exif.empty());
  EXPECT_TRUE(back.metadata.xmp.empty());
  EXPECT_TRUE(back.metadata.icc.empty());
}

// An animation (cjxl from an animated GIF) is flagged; its first frame is
// decoded.
TEST_F(JxlCodec, FlagsAnimations) {
  const std::string gif = fDir / "anim.gif";
  // The second frame is the photograph flipped, so returning the wrong frame would show in the
  // pixels.
  ASSERT_TRUE(magick("-delay 10 " + quote(Photo()) + " \\( " + quote(Photo()) +
                     " -flip \\) -loop 0 " + quote(gif)));
  const Bytes file = Cjxl(gif, "-d 0", "anim.jxl");
  ASSERT_FALSE(file.empty());
  korvane::ImageInfo info;
  ASSERT_TRUE(probe_rich(fCodec.get(), file, &info).ok());
  EXPECT_TRUE(info.animated);
  Image first;
  ASSERT_TRUE(read_rich(fCodec.get(), file, &first).ok());
  EXPECT_EQ(first.width(), 63u);
  // The reference is the GIF and not the photograph, since the GIF palette may already have
  // changed colours; cjxl's -d 0 adds no loss of its own.
  const Rgba frame = im_decode(gif);
  EXPECT_EQ(compare(rgba_of(first), frame.pixels).maxColour, 0);
}

TEST_F(JxlCodec, SniffsItsSignatures) {
  // Both forms of the format count: the bare codestream starting FF 0A and the container with its
  // 12-byte signature box. The refused heads come close: a JPEG 2000 box of the same shape, a JPEG
  // sharing the first byte, and inputs too short to decide.
  const struct {
    Bytes head;
    bool expected;
  } cases[] = {
      {Bytes{0xFF, 0x0A, 0xFA, 0x12}, true},
      {Bytes{0, 0, 0, 0x0C, 'J', 'X', 'L', ' ', 0x0D, 0x0A, 0x87, 0x0A}, true},
      {Bytes{0, 0, 0, 0x0C, 'j', 'P', ' ', ' ', 0x0D, 0x0A, 0x87, 0x0A}, false},
      {Bytes{0xFF, 0xD8, 0xFF, 0xE0}, false},
      {Bytes{0xFF}, false},
      {Bytes(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(fCodec.get(), c.head), c.expected);
}

TEST_F(JxlCodec, RefusesBadArguments) {
  expect_encode_refusals(fCodec.get());
  expect_decode_argument_refusals(fCodec.get());
  BMallocIO io;
  // A default-constructed image has no pixels to write, which is the caller's error and not a
  // stream failure.
  EXPECT_EQ(fCodec->EncodeImage(Image(), &io, {}).code(), ErrorCode::kInvalidArgument);
}

TEST_F(JxlCodec, RefusesOversizedDamagedAndForeignFiles) {
  const Bytes file = Cjxl(Photo(), "-d 1", "h.jxl");
  ASSERT_FALSE(file.empty());
  Image image;
  // The pixel limit is inclusive: 63 * 43 = 2709 pixels are refused at a limit of 2708 and
  // accepted at 2709. The refusal runs first, while the image is still fresh, so the check that it
  // stays empty means something.
  EXPECT_EQ(read_rich(fCodec.get(), file, &image, 63 * 43 - 1).code(), ErrorCode::kTooLarge);
  EXPECT_TRUE(image.empty());
  EXPECT_TRUE(read_rich(fCodec.get(), file, &image, 63 * 43).ok());

  // A codestream header announcing 2^30 x 2^30 pixels, and nothing more.
  const Bytes huge = {0xFF, 0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x07};
  // Any error will do, as the header is both far too large and cut short.
  EXPECT_NE(read_rich(fCodec.get(), huge, &image).code(), ErrorCode::kOk);

  // Each length from 0 to 64 is tried, where the headers are, then every 37th (101, 138 and so on)
  // to keep the run short.
  for (size_t n = 0; n < file.size(); n += n < 64 ? 1 : 37) {
    const Bytes cut(file.begin(), file.begin() + long(n));
    Decoded d = decode(fCodec.get(), cut, Contract::kFull);
    EXPECT_LT(d.status, B_OK) << "cut at " << n;
  }
  std::mt19937 random(16);
  for (int round = 0; round < 200; ++round) {
    // Each round damages a fresh copy in one to five places. The first two bytes are left alone,
    // and a random byte may happen to equal the one it replaces.
    Bytes bad = file;
    for (int i = 0, flips = 1 + round % 5; i < flips; ++i)
      bad[2 + random() % (bad.size() - 2)] = uint8(random());
    Decoded d = decode(fCodec.get(), bad, Contract::kFull);
    // Damage can go unnoticed, so success is allowed, but the bitmap must then keep within the
    // pixel limit. The product is taken in 64 bits so that it cannot wrap.
    if (d.status == B_OK) {
      EXPECT_LE(uint64(d.bitmap->Bounds().IntegerWidth()) * d.bitmap->Bounds().IntegerHeight(),
                kMaxBitmapPixels);
    }
  }
  // A sound file of another format is reported as unknown, not as damaged.
  EXPECT_EQ(read_rich(fCodec.get(), read_file(sample("rocket.jpg")), &image).code(),
            ErrorCode::kUnknownFormat);
}

}  // namespace
