// Helpers for the TIFF and WebP codec tests: a scratch directory, files
// written by ImageMagick, ImageMagick's own decode as the reference, and
// direct calls into a codec over memory streams.
#ifndef KORVANE_TESTS_PLATFORM_TIFF_WEBP_UTIL_H
#define KORVANE_TESTS_PLATFORM_TIFF_WEBP_UTIL_H

#include <korvane/platform/Bitmap.h>
#include <korvane/platform/DataIO.h>
#include <korvane/platform/Message.h>
#include <platform/translators/ImageTranslator.h>

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tiff_webp_test {

using Bytes = std::vector<uint8>;
using korvane_internal::ImageTranslator;

constexpr const char* kConvert = "/usr/bin/convert";

inline bool have_convert() { return access(kConvert, X_OK) == 0; }

inline std::string sample(const char* name) { return std::string(KORVANE_SAMPLES) + "/" + name; }

// Output of a shell command, or nothing when it fails.
inline bool run(const std::string& command, Bytes* out = nullptr) {
  FILE* pipe = popen((command + (out ? "" : " >/dev/null") + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  Bytes data;
  uint8 buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    data.insert(data.end(), buffer, buffer + n);
  bool ok = pclose(pipe) == 0;
  if (out) *out = std::move(data);
  return ok;
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& data) {
  std::ofstream(path, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// An image as ImageMagick decodes it: 8-bit RGBA, rows top to bottom.
struct Rgba {
  int width = 0;
  int height = 0;
  Bytes pixels;
};

// ImageMagick's decode of a file (extra convert options go before the
// output), or an empty image when it cannot read it. ImageMagick's own
// 8-bit output truncates 16-bit samples; the codecs round to nearest, so
// the reference is taken at 16 bits and rounded here (8-bit files come
// out exact either way).
inline Rgba im_decode(const std::string& path, const std::string& options = "") {
  Rgba image;
  Bytes size, wide;
  const std::string source = std::string(kConvert) + " '" + path + "[0]' " + options;
  if (!run(source + " -format '%w %h' info:-", &size)) return image;
  size.push_back(0);
  if (sscanf(reinterpret_cast<const char*>(size.data()), "%d %d", &image.width, &image.height) != 2)
    return Rgba();
  const size_t count = size_t(image.width) * image.height * 4;
  if (!run(source + " -depth 16 -endian MSB rgba:-", &wide) || wide.size() != count * 2)
    return Rgba();
  image.pixels.resize(count);
  for (size_t i = 0; i < count; ++i)
    image.pixels[i] = uint8((uint32(wide[2 * i] << 8 | wide[2 * i + 1]) * 255 + 32767) / 65535);
  return image;
}

// A small odd-sized test card: smooth ramps, hard edges, and an alpha
// channel that reaches 0 and 255 (with colour kept under alpha 0).
inline Rgba synthetic(int width = 37, int height = 23) {
  Rgba image{width, height, Bytes(size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8* p = &image.pixels[(size_t(y) * width + x) * 4];
      p[0] = uint8(x * 255 / (width - 1));
      p[1] = uint8(y * 255 / (height - 1));
      p[2] = uint8(((x / 5 + y / 3) & 1) ? 200 : 30);
      p[3] = uint8(x < 3 ? 0 : y < 2 ? 255 : (x * 7 + y * 13) % 256);
    }
  return image;
}

// A bitmap holding the image, rows padded and the padding filled with junk,
// so an encoder that steps by width instead of BytesPerRow shows it.
inline std::unique_ptr<BBitmap> to_bitmap(const Rgba& image, color_space space, int pad = 12) {
  auto bitmap =
      std::make_unique<BBitmap>(BRect(0, 0, float(image.width - 1), float(image.height - 1)), 0u,
                                space, image.width * 4 + pad);
  if (!bitmap->IsValid()) return nullptr;
  uint8* bits = static_cast<uint8*>(bitmap->Bits());
  for (int y = 0; y < image.height; ++y) {
    uint8* row = bits + size_t(y) * bitmap->BytesPerRow();
    for (int x = 0; x < image.width; ++x) {
      const uint8* p = &image.pixels[(size_t(y) * image.width + x) * 4];
      row[x * 4 + 0] = p[2];
      row[x * 4 + 1] = p[1];
      row[x * 4 + 2] = p[0];
      // B_RGB32 carries junk in its unused byte; the encoder must ignore it.
      row[x * 4 + 3] = space == B_RGBA32 ? p[3] : uint8(x * 31 + y);
    }
    for (int i = image.width * 4; i < bitmap->BytesPerRow(); ++i) row[i] = 0xA5;
  }
  return bitmap;
}

// Differences between a decoded bitmap and a reference: the largest channel
// difference, and the PSNR over the colour channels.
struct Diff {
  int maxColour = 0;
  int maxAlpha = 0;
  double psnr = INFINITY;
};

inline Diff compare(const BBitmap& bitmap, const Rgba& ref) {
  Diff d;
  const bool alpha = bitmap.ColorSpace() == B_RGBA32;
  double squares = 0;
  const uint8* bits = static_cast<const uint8*>(bitmap.Bits());
  for (int y = 0; y < ref.height; ++y)
    for (int x = 0; x < ref.width; ++x) {
      const uint8* b = bits + size_t(y) * bitmap.BytesPerRow() + x * 4;
      const uint8* r = &ref.pixels[(size_t(y) * ref.width + x) * 4];
      const int diffs[3] = {b[2] - r[0], b[1] - r[1], b[0] - r[2]};
      for (int c : diffs) {
        d.maxColour = std::max(d.maxColour, std::abs(c));
        squares += double(c) * c;
      }
      d.maxAlpha = std::max(d.maxAlpha, std::abs((alpha ? b[3] : 255) - r[3]));
    }
  if (squares > 0) d.psnr = 10 * std::log10(255.0 * 255.0 * 3 * ref.width * ref.height / squares);
  return d;
}

struct Decoded {
  status_t status;
  std::unique_ptr<BBitmap> bitmap;
};

// Decodes from memory. The output pointer starts as a sentinel: a codec
// must leave it null on failure.
inline Decoded decode(ImageTranslator* codec, const Bytes& data) {
  BMemoryIO io(static_cast<const void*>(data.data()), data.size());
  BBitmap sentinel(BRect(0, 0, 0, 0), B_RGB32);
  BBitmap* out = &sentinel;
  Decoded result{codec->Decode(&io, &out), nullptr};
  if (out == &sentinel) {
    ADD_FAILURE() << "Decode left the output pointer untouched";
  } else if (result.status != B_OK && out != nullptr) {
    ADD_FAILURE() << "Decode failed (" << result.status << ") but returned a bitmap";
    delete out;
  } else {
    result.bitmap.reset(out);
  }
  if (result.status == B_OK && (result.bitmap == nullptr || !result.bitmap->IsValid()))
    ADD_FAILURE() << "Decode succeeded without a valid bitmap";
  return result;
}

inline bool sniff(ImageTranslator* codec, const Bytes& data) {
  BMemoryIO io(static_cast<const void*>(data.data()), data.size());
  return codec->Sniff(&io);
}

inline status_t encode(ImageTranslator* codec, const BBitmap& bitmap, Bytes* out,
                       const BMessage* settings = nullptr) {
  BMallocIO io;
  status_t status = codec->Encode(&bitmap, &io, settings);
  const uint8* p = static_cast<const uint8*>(io.Buffer());
  out->assign(p, p + io.BufferLength());
  return status;
}

// Scratch directory, removed with everything in it at the end of a test.
class ScratchDir {
 public:
  ScratchDir() {
    char path[] = "/tmp/korvane-codec-XXXXXX";
    if (mkdtemp(path) != nullptr) fPath = path;
  }
  ~ScratchDir() {
    if (!fPath.empty()) run("rm -rf '" + fPath + "'");
  }
  std::string operator/(const std::string& name) const { return fPath + "/" + name; }

 private:
  std::string fPath;
};

// Writes an Rgba image to a raw file ImageMagick reads with
// "-size WxH -depth 8 rgba:path".
inline std::string raw_input(const ScratchDir& dir, const Rgba& image, const char* name) {
  std::string path = dir / name;
  write_file(path, image.pixels);
  return "-size " + std::to_string(image.width) + "x" + std::to_string(image.height) +
         " -depth 8 rgba:'" + path + "'";
}

// The same card at 16 bits a sample, with low bytes that do not repeat the
// high ones, so conversion to 8 bits has to round.
inline std::string raw_input16(const ScratchDir& dir, const Rgba& image, const char* name) {
  std::string path = dir / name;
  Bytes data;
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    data.push_back(image.pixels[i]);
    data.push_back(uint8(i * 37 + 11));
  }
  write_file(path, data);
  return "-size " + std::to_string(image.width) + "x" + std::to_string(image.height) +
         " -depth 16 rgba:'" + path + "'";
}

}  // namespace tiff_webp_test

#endif
