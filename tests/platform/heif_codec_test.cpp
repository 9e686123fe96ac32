// HEIF and AVIF codecs: decoding checked against libheif's own tools
// (files made by heif-enc, decoded by heif-convert), metadata from camera
// files, what the encoder writes read back by heif-convert, and hostile
// input.
#include "rich_codec_util.h"

#include <korvane/io/Image.h>

#include <cstring>
#include <random>

using namespace codec_test;
using korvane::ErrorCode;
using korvane::Image;

namespace {

constexpr const char* kHeifEnc = "/usr/bin/heif-enc";
constexpr const char* kHeifConvert = "/usr/bin/heif-convert";

struct Flavour {
  const char* name;
  const char* extension;
  BTranslator* (*make)();
  // Deepest samples heif-enc writes with this codec here (libaom aborts on
  // 10-bit AV1 in 4:2:0, so AVIF files are made at 12 bits).
  int deepBits;
};

const Flavour kFlavours[] = {
    {"HEIF", "heic", korvane_internal::make_heif_translator, 10},
    {"AVIF", "avif", korvane_internal::make_avif_translator, 12},
};

class HeifCodec : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    SKIP_WITHOUT_CONVERT();
    if (access(kHeifEnc, X_OK) != 0 || access(kHeifConvert, X_OK) != 0)
      GTEST_SKIP() << "heif-enc and heif-convert (libheif-examples) are missing";
    fCodec.reset(as_codec(GetParam().make()));
  }

  std::string Path(const std::string& stem) const {
    return fDir / (stem + "." + GetParam().extension);
  }

  // heif-enc's file from a source image (any format it reads), or empty.
  Bytes Encode(const std::string& source, const std::string& options, const std::string& stem) {
    const std::string out = Path(stem);
    EXPECT_TRUE(
        run(std::string(kHeifEnc) + " " + options + " " + quote(source) + " -o " + quote(out)))
        << options;
    return read_file(out);
  }

  // heif-convert's decode of a file as a PNG path, or empty.
  std::string Convert(const std::string& file) {
    const std::string png = file + ".png";
    if (!run(std::string(kHeifConvert) + " --quiet " + quote(file) + " " + quote(png))) return "";
    return png;
  }

  korvane::Status Read(const Bytes& file, Image* image,
                       uint64_t maxPixels = korvane::kDefaultMaxPixels) {
    return read_rich(fCodec.get(), file, image, maxPixels);
  }

  Bytes Write(const Image& image, const korvane::WriteOptions& options = {}) {
    return write_rich(fCodec.get(), image, options);
  }

  std::string Photo(const char* name = "photo.png", const char* ops = "") {
    return photo_crop(fDir / name, ops);
  }

  std::unique_ptr<ImageTranslator> fCodec;
  TempDir fDir;
};

// 8-bit files, with and without alpha, decode to exactly what heif-convert
// writes, through both faces of the codec.
TEST_P(HeifCodec, DecodesLikeHeifConvert) {
  const std::string card = fDir / "card.png";
  ASSERT_TRUE(write_rgba_png(card, synthetic().pixels, 37, 23));
  const struct {
    std::string source;
    bool alpha;
  } cases[] = {{Photo(), false}, {card, true}, {Photo("grey.png", "-colorspace gray"), false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    const Bytes file = Encode(c.source, "-q 70", "in");
    ASSERT_FALSE(file.empty());
    const std::string png = Convert(Path("in"));
    ASSERT_FALSE(png.empty());
    const Rgba ref = im_decode(png);
    ASSERT_GT(ref.width, 0);

    Decoded d;
    ASSERT_NO_FATAL_FAILURE(expect_decodes_to_size(fCodec.get(), file, ref, c.alpha, &d));
    EXPECT_EQ(bitmap_rgba(*d.bitmap), ref.pixels);

    Image image;
    ASSERT_TRUE(Read(file, &image).ok());
    EXPECT_EQ(image.bitDepth(), 8);
    EXPECT_EQ(image.channels(), c.alpha ? 4 : 3);
    EXPECT_EQ(samples_of(image), run_output(std::string(kConvert) + " " + quote(png) +
                                            (c.alpha ? " rgba:-" : " rgb:-")));
  }
}

// Deeper files decode to 16 bits with the samples heif-convert writes to a
// 16-bit PNG.
TEST_P(HeifCodec, DeepFilesDecodeToSixteenBits) {
  const std::string source = Photo("deep.png", "-depth 16");
  const Bytes file = Encode(source, "-q 80 -b " + std::to_string(GetParam().deepBits), "deep");
  ASSERT_FALSE(file.empty());
  const std::string png = Convert(Path("deep"));
  ASSERT_FALSE(png.empty());

  Image image;
  ASSERT_TRUE(Read(file, &image).ok());
  EXPECT_EQ(image.bitDepth(), 16);
  EXPECT_EQ(samples_of(image),
            run_output(std::string(kConvert) + " " + quote(png) + " -depth 16 -endian MSB rgb:-"));

  // The bitmap face gives 8 bits.
  Decoded d = decode(fCodec.get(), file, Contract::kFull);
  ASSERT_EQ(d.status, B_OK);
  EXPECT_GT(psnr_rgb(bitmap_rgba(*d.bitmap), opaque(magick_rgba(source))), 30.0);
}

// A camera JPEG (EXIF with orientation, XMP, an ICC profile) through
// heif-enc: everything comes along. heif-enc keeps the pixels as stored
// and the EXIF tag, so the orientation is still to be applied.
TEST_P(HeifCodec, KeepsCameraMetadata) {
  const std::string jpeg = fDir / "camera.jpg";
  const std::string icc = std::string(KORVANE_TEST_DATA) + "/srgb-lcms.icc";
  ASSERT_TRUE(magick(quote(Photo()) + " -profile " + quote(icc) + " " + quote(jpeg)));
  if (!run("exiftool -q -overwrite_original -Orientation#=6 -Make=KorvaneCam -XMP-dc:Title=Cat " +
           quote(jpeg)))
    GTEST_SKIP() << "exiftool is missing";
  const Bytes file = Encode(jpeg, "-q 80", "camera");
  ASSERT_FALSE(file.empty());

  Image image;
  ASSERT_TRUE(Read(file, &image).ok());
  EXPECT_EQ(image.width(), 63u);
  EXPECT_EQ(image.metadata.orientation, 6);
  EXPECT_TRUE(contains(image.metadata.exif, "KorvaneCam"));
  EXPECT_TRUE(image.metadata.exif[0] == 'I' || image.metadata.exif[0] == 'M');
  EXPECT_TRUE(contains(image.metadata.xmp, "Cat"));
  const Bytes profile = read_file(icc);
  EXPECT_EQ(image.metadata.icc, profile);

  korvane::ReadOptions bare;
  bare.metadata = false;
  BMemoryIO io(static_cast<const void*>(file.data()), file.size());
  Image plain;
  ASSERT_TRUE(fCodec->DecodeImage(&io, bare, &plain).ok());
  EXPECT_TRUE(plain.metadata.empty());
}

// What the encoder writes, heif-convert reads, to the pixels the codec
// decodes, close to the source; quality and alpha are followed.
TEST_P(HeifCodec, WritesFilesHeifConvertReads) {
  Image photo;
  {
    auto made = korvane_internal::image_from_bitmap(*to_bitmap(im_decode(Photo()), B_RGB32));
    ASSERT_TRUE(made.ok());
    photo = made.value();
  }
  auto card = korvane_internal::image_from_bitmap(*to_bitmap(synthetic(), B_RGBA32, 0));
  ASSERT_TRUE(card.ok());
  for (const Image* source : {&photo, &card.value()}) {
    SCOPED_TRACE(source->channels());
    const Bytes file = Write(*source);
    ASSERT_TRUE(write_file(Path("out"), file));
    const std::string png = Convert(Path("out"));
    ASSERT_FALSE(png.empty());
    Image back;
    ASSERT_TRUE(Read(file, &back).ok());
    EXPECT_EQ(back.width(), source->width());
    EXPECT_EQ(back.height(), source->height());
    EXPECT_EQ(back.channels(), source->channels());
    EXPECT_EQ(samples_of(back), run_output(std::string(kConvert) + " " + quote(png) +
                                           (source->hasAlpha() ? " rgba:-" : " rgb:-")));
    const Diff diff = compare(rgba_of(back), rgba_of(*source));
    if (source->hasAlpha())
      EXPECT_LT(diff.maxAlpha, 40);  // lossy alpha on a card of hard edges
    else
      EXPECT_GT(diff.psnr, 30.0);
  }

  korvane::WriteOptions low;
  low.quality = 20;
  korvane::WriteOptions high;
  high.quality = 95;
  EXPECT_LT(Write(photo, low).size(), Write(photo, high).size());
}

// EXIF, XMP and the profile survive a write and a read; an orientation to
// apply becomes the file's own rotation, so the image reads back upright
// (its sides swapped) with an EXIF tag that says so.
TEST_P(HeifCodec, MetadataSurvivesWriting) {
  const std::string jpeg = fDir / "camera.jpg";
  const std::string icc = std::string(KORVANE_TEST_DATA) + "/srgb-lcms.icc";
  ASSERT_TRUE(magick(quote(Photo()) + " -profile " + quote(icc) + " " + quote(jpeg)));
  if (!run("exiftool -q -overwrite_original -Orientation#=6 -Make=KorvaneCam -XMP-dc:Title=Cat " +
           quote(jpeg)))
    GTEST_SKIP() << "exiftool is missing";
  Image camera;
  ASSERT_TRUE(Read(Encode(jpeg, "-q 80", "camera"), &camera).ok());
  ASSERT_EQ(camera.metadata.orientation, 6);

  const Bytes file = Write(camera);
  Image back;
  ASSERT_TRUE(Read(file, &back).ok());
  EXPECT_EQ(back.width(), camera.height());
  EXPECT_EQ(back.height(), camera.width());
  EXPECT_EQ(back.metadata.orientation, 1);
  EXPECT_TRUE(contains(back.metadata.exif, "KorvaneCam"));
  EXPECT_EQ(back.metadata.xmp, camera.metadata.xmp);
  EXPECT_EQ(back.metadata.icc, camera.metadata.icc);
  // The first row of the upright image is the first column of the stored
  // one, bottom to top (a quarter turn clockwise).
  const Bytes stored = samples_of(camera), upright = samples_of(back);
  double error = 0;
  for (uint32_t x = 0; x < back.width(); x++) {
    const uint32_t sy = camera.height() - 1 - x;
    for (int k = 0; k < 3; k++)
      error += std::abs(int(upright[x * 3 + k]) - int(stored[size_t(sy) * camera.width() * 3 + k]));
  }
  EXPECT_LT(error / (back.width() * 3), 12.0);

  // exiftool reads it too.
  ASSERT_TRUE(write_file(Path("meta"), file));
  Bytes make = run_output("exiftool -s3 -Make " + quote(Path("meta")));
  EXPECT_EQ(std::string(make.begin(), make.end()), "KorvaneCam\n");

  korvane::WriteOptions none;
  none.metadata = false;
  Image bare;
  ASSERT_TRUE(Read(Write(camera, none), &bare).ok());
  EXPECT_TRUE(bare.metadata.exif.empty());
  EXPECT_TRUE(bare.metadata.icc.empty());
}

// 16-bit images are written as 10-bit HEIF (AVIF: 8 bits, see kFlavours)
// and read back close; grey is written as colour.
TEST_P(HeifCodec, WritesSixteenBitAndGreyImages) {
  auto wide = Image::Create(40, 30, 3, 16);
  ASSERT_TRUE(wide.ok());
  for (uint32_t y = 0; y < 30; y++)
    for (uint32_t x = 0; x < 40; x++)
      for (int k = 0; k < 3; k++)
        wide->data16()[(y * 40 + x) * 3 + k] = uint16_t(x * 1500 + y * 400 + k * 5000);
  Image back;
  ASSERT_TRUE(Read(Write(wide.value()), &back).ok());
  EXPECT_EQ(back.bitDepth(), std::strcmp(GetParam().name, "HEIF") == 0 ? 16 : 8);
  auto grey = Image::Create(21, 13, 1, 8);
  ASSERT_TRUE(grey.ok());
  for (size_t i = 0; i < grey->sizeBytes(); i++) grey->data()[i] = uint8_t(i * 3);
  ASSERT_TRUE(Read(Write(grey.value()), &back).ok());
  EXPECT_EQ(back.width(), 21u);
  EXPECT_EQ(back.channels(), 3);
}

TEST_P(HeifCodec, SniffsItsOwnBrandsOnly) {
  auto ftyp = [](const char* major, std::vector<const char*> compatible) {
    std::string box(4, '\0');
    box += "ftyp";
    box += major;
    box += std::string(4, '\0');
    for (const char* c : compatible) box += c;
    box[3] = char(box.size());
    return Bytes(box.begin(), box.end());
  };
  const bool heif = std::strcmp(GetParam().name, "HEIF") == 0;
  const struct {
    Bytes head;
    bool heif, avif;
  } cases[] = {
      {ftyp("heic", {"mif1", "heic"}), true, false},
      {ftyp("heix", {}), true, false},
      {ftyp("mif1", {"heic"}), true, false},
      {ftyp("mif1", {"avif"}), false, true},
      {ftyp("avif", {"mif1", "miaf"}), false, true},
      {ftyp("avis", {}), false, true},
      {ftyp("isom", {"mp41"}), false, false},
      {Bytes{'\0', '\0', '\0', '\x18', 'f', 't', 'y', 'p', 'h', 'e'}, false, false},
      {Bytes(40, 'x'), false, false},
      {Bytes(), false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(sniff(fCodec.get(), c.head), heif ? c.heif : c.avif);
}

TEST_P(HeifCodec, RefusesBadArguments) {
  expect_encode_refusals(fCodec.get(), 40000);
  expect_decode_argument_refusals(fCodec.get());
  Image empty;
  BMallocIO io;
  EXPECT_EQ(fCodec->EncodeImage(empty, &io, {}).code(), ErrorCode::kInvalidArgument);
}

TEST_P(HeifCodec, RefusesOversizedDamagedAndForeignFiles) {
  const Bytes file = Encode(Photo(), "-q 60", "h");
  ASSERT_FALSE(file.empty());
  Image image;
  EXPECT_EQ(Read(file, &image, 63 * 43 - 1).code(), ErrorCode::kTooLarge);
  EXPECT_TRUE(image.empty());
  EXPECT_TRUE(Read(file, &image, 63 * 43).ok());

  // Cut anywhere: an error, never a crash or an image.
  for (size_t n = 0; n < file.size(); n += n < 64 ? 1 : 97) {
    const Bytes cut(file.begin(), file.begin() + long(n));
    Decoded d = decode(fCodec.get(), cut, Contract::kFull);
    EXPECT_LT(d.status, B_OK) << "cut at " << n;
  }
  std::mt19937 random(16);
  for (int round = 0; round < 150; ++round) {
    Bytes bad = file;
    for (int i = 0, flips = 1 + round % 5; i < flips; ++i)
      bad[16 + random() % (bad.size() - 16)] = uint8(random());
    Decoded d = decode(fCodec.get(), bad, Contract::kFull);
    if (d.status == B_OK) {
      EXPECT_LE(uint64(d.bitmap->Bounds().IntegerWidth()) * d.bitmap->Bounds().IntegerHeight(),
                kMaxBitmapPixels);
    }
  }

  // The other flavour's file is not this codec's.
  const Flavour& other =
      std::strcmp(GetParam().name, kFlavours[0].name) == 0 ? kFlavours[1] : kFlavours[0];
  const std::string otherPath = fDir / (std::string("o.") + other.extension);
  ASSERT_TRUE(run(std::string(kHeifEnc) + " -q 60 " + quote(Photo()) + " -o " + quote(otherPath)));
  const Bytes foreign = read_file(otherPath);
  EXPECT_FALSE(sniff(fCodec.get(), foreign));
  EXPECT_EQ(Read(foreign, &image).code(), ErrorCode::kUnknownFormat);
  EXPECT_NE(decode(fCodec.get(), read_file(sample("rocket.jpg"))).status, B_OK);
}

// Files whose boxes and coded streams announce sizes that disagree
// (tests/data/heif/make_fixtures.py says how each was made): refused from
// the boxes alone, before libheif or a decoder sizes a buffer by them, while
// the same files rebuilt without the change decode.
TEST(HeifSizes, AnnouncedSizesAreCheckedBeforeDecoding) {
  const std::string dir = std::string(KORVANE_TEST_DATA) + "/heif/";
  const struct {
    const char* file;
    ErrorCode code;  // kOk: decodes
    const char* message;
    uint32_t width, height;
  } cases[] = {
      {"ok.heic", ErrorCode::kOk, "", 96, 64},
      {"ok.avif", ErrorCode::kOk, "", 96, 64},
      {"grid_ok.heic", ErrorCode::kOk, "", 50, 40},
      {"grid_ok.avif", ErrorCode::kOk, "", 50, 40},
      {"sps1024.heic", ErrorCode::kCorrupt,
       "its HEVC parameter sets announce 1024 x 1024 pixels where its ispe box says 96 x 64", 0, 0},
      {"sps16384.heic", ErrorCode::kCorrupt, "16384 x 16384 pixels where its ispe box says 96 x 64",
       0, 0},
      {"sps_in_data.heic", ErrorCode::kCorrupt,
       "32768 x 32768 pixels where its ispe box says 96 x 64", 0, 0},
      {"seq32768.avif", ErrorCode::kCorrupt,
       "its AV1 sequence header announces 32768 x 32768 pixels where its ispe box says 96 x 64", 0,
       0},
      {"grid32767.heic", ErrorCode::kTooLarge,
       "its grid announces 32767 x 32767 pixels, over the limit", 0, 0},
      {"grid32767.avif", ErrorCode::kTooLarge,
       "its grid announces 32767 x 32767 pixels, over the limit", 0, 0},
      {"alpha_sps16384.heic", ErrorCode::kCorrupt,
       "its HEVC parameter sets announce 16384 x 16384 pixels where its ispe box says 96 x 64", 0,
       0},
      {"grid_big_tile.heic", ErrorCode::kCorrupt,
       "16384 x 16384 pixels for a part of a 96 x 64 image", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string name = c.file;
    const bool avif = name.compare(name.size() - 4, 4, "avif") == 0;
    std::unique_ptr<ImageTranslator> codec(
        as_codec(avif ? korvane_internal::make_avif_translator()
                      : korvane_internal::make_heif_translator()));
    const Bytes file = read_file(dir + name);
    ASSERT_FALSE(file.empty());
    Image image;
    const korvane::Status status = read_rich(codec.get(), file, &image);
    EXPECT_EQ(status.code(), c.code) << status.message();
    EXPECT_NE(status.message().find(c.message), std::string::npos) << status.message();
    if (c.code == ErrorCode::kOk) {
      EXPECT_EQ(image.width(), c.width);
      EXPECT_EQ(image.height(), c.height);
    } else {
      EXPECT_TRUE(image.empty());
      // A contradiction is damage whatever the pixel limit: the probe says so too.
      korvane::ImageInfo info;
      if (c.code == ErrorCode::kCorrupt) {
        EXPECT_EQ(probe_rich(codec.get(), file, &info).code(), ErrorCode::kCorrupt);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Flavours, HeifCodec, ::testing::ValuesIn(kFlavours),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
