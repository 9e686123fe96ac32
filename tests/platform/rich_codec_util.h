// Helpers for the codecs tested through their faithful face (DecodeImage,
// EncodeImage on korvane::Image): reading and writing through a codec on
// memory, an image's samples as bytes, and the samples ImageMagick reads
// from a reference tool's PNG in the same layout.
#ifndef KORVANE_TESTS_PLATFORM_RICH_CODEC_UTIL_H
#define KORVANE_TESTS_PLATFORM_RICH_CODEC_UTIL_H

#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>

#include <algorithm>
#include <string>

#include "codec_test_util.h"
#include "platform/translators/codec_support.h"

namespace codec_test {

using korvane::Image;

inline korvane::Status read_rich(ImageTranslator* codec, const Bytes& file, Image* image,
                                 uint64_t maxPixels = korvane::kDefaultMaxPixels,
                                 bool metadata = true) {
  BMemoryIO io(static_cast<const void*>(file.data()), file.size());
  korvane::ReadOptions options;
  options.maxPixels = maxPixels;
  options.metadata = metadata;
  return codec->DecodeImage(&io, options, image);
}

inline korvane::Status probe_rich(ImageTranslator* codec, const Bytes& file,
                                  korvane::ImageInfo* info) {
  BMemoryIO io(static_cast<const void*>(file.data()), file.size());
  return codec->Probe(&io, info);
}

// The encoded file; a failure is a test failure and gives empty bytes.
inline Bytes write_rich(ImageTranslator* codec, const Image& image,
                        const korvane::WriteOptions& options = {}) {
  BMallocIO io;
  korvane::Status status = codec->EncodeImage(image, &io, options);
  EXPECT_TRUE(status.ok()) << status.message();
  const uint8_t* p = static_cast<const uint8_t*>(io.Buffer());
  return status.ok() && p != nullptr ? Bytes(p, p + io.BufferLength()) : Bytes();
}

// The whole image's samples as bytes, 16-bit ones big-endian (the order of
// ImageMagick's raw output with -endian MSB).
inline Bytes samples_of(const Image& image) {
  if (image.bitDepth() == 8) return Bytes(image.data(), image.data() + image.sizeBytes());
  Bytes out;
  for (size_t i = 0; i < image.pixelCount() * size_t(image.channels()); i++) {
    out.push_back(uint8_t(image.data16()[i] >> 8));
    out.push_back(uint8_t(image.data16()[i]));
  }
  return out;
}

// ImageMagick's raw samples of a file in a layout of 1..4 channels at 8 or
// 16 bits (big-endian), to compare with samples_of.
inline Bytes raw_samples(const std::string& path, int channels, int depth = 8) {
  static const char* const kLayouts[] = {"gray", "graya", "rgb", "rgba"};
  const std::string layout = kLayouts[channels - 1];
  std::string cmd = std::string(kConvert) + " " + quote(path) + " -depth " + std::to_string(depth) +
                    " -endian MSB ";
  if (channels == 2) {
    // ImageMagick has no grey-and-alpha raw format: take RGBA and keep R, A.
    Bytes rgba = run_output(cmd + "rgba:-");
    const size_t step = size_t(depth / 8);
    Bytes out;
    for (size_t i = 0; i + 4 * step <= rgba.size(); i += 4 * step) {
      out.insert(out.end(), rgba.begin() + long(i), rgba.begin() + long(i + step));
      out.insert(out.end(), rgba.begin() + long(i + 3 * step), rgba.begin() + long(i + 4 * step));
    }
    return out;
  }
  return run_output(cmd + layout + ":-");
}

// An 8-bit image as packed RGBA (opaque without alpha).
inline Bytes rgba_of(const Image& image) {
  BBitmap* bitmap = nullptr;
  if (korvane_internal::bitmap_from_image(image, &bitmap) != B_OK) return Bytes();
  std::unique_ptr<BBitmap> owned(bitmap);
  return bitmap_rgba(*bitmap);
}

inline Image image_of(const Rgba& rgba, bool alpha) {
  auto bitmap = to_bitmap(rgba, alpha ? B_RGBA32 : B_RGB32);
  auto made = korvane_internal::image_from_bitmap(*bitmap);
  EXPECT_TRUE(made.ok());
  return made.ok() ? made.value() : Image();
}

inline bool contains(const std::vector<uint8_t>& data, const std::string& text) {
  return std::search(data.begin(), data.end(), text.begin(), text.end()) != data.end();
}

// A camera-like JPEG made from a crop of a bundled photograph: EXIF with
// orientation 6 and Make "KorvaneCam", XMP with the title "Cat", and the
// ICC profile of tests/data. False when exiftool is missing.
inline bool make_camera_jpeg(const std::string& photo, const std::string& jpeg) {
  const std::string icc = std::string(KORVANE_TEST_DATA) + "/srgb-lcms.icc";
  return magick(quote(photo) + " -profile " + quote(icc) + " " + quote(jpeg)) &&
         run("exiftool -q -overwrite_original -Orientation#=6 -Make=KorvaneCam "
             "-XMP-dc:Title=Cat " +
             quote(jpeg));
}

// A small crop of a bundled photograph as a PNG at `path` (odd size on
// purpose), after ImageMagick's `ops`; the path, and a test failure if
// ImageMagick fails.
inline std::string photo_crop(const std::string& path, const char* ops = "") {
  EXPECT_TRUE(
      magick(quote(sample("chelsea.png")) + " -resize '63x43!' " + ops + " " + quote(path)));
  return path;
}

inline Bytes test_profile() { return read_file(std::string(KORVANE_TEST_DATA) + "/srgb-lcms.icc"); }

}  // namespace codec_test

#endif
