// Test helpers for the image codecs: ImageMagick as the independent writer
// and reader of files, a temporary directory, and conversions between
// bitmaps (blue, green, red, alpha) and packed RGBA bytes.
#ifndef KORVANE_TESTS_PLATFORM_IMAGE_MAGICK_UTIL_H
#define KORVANE_TESTS_PLATFORM_IMAGE_MAGICK_UTIL_H

#include <korvane/platform/Bitmap.h>
#include <korvane/platform/DataIO.h>
#include <korvane/platform/Message.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/translators/ImageTranslator.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;

constexpr const char* kConvert = "/usr/bin/convert";

inline bool have_convert() { return access(kConvert, X_OK) == 0; }

#define SKIP_WITHOUT_CONVERT()                                           \
  do {                                                                   \
    if (!codec_test::have_convert())                                     \
      GTEST_SKIP() << "ImageMagick (/usr/bin/convert) is not installed"; \
  } while (0)

class TempDir {
 public:
  TempDir() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "korvane-codec-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) != nullptr) fPath = buffer.data();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!fPath.empty()) std::filesystem::remove_all(fPath, ignored);
  }
  std::string File(const std::string& name) const { return fPath + "/" + name; }

 private:
  std::string fPath;
};

// Runs "convert <args>" and tells whether it succeeded.
inline bool convert(const std::string& args) {
  std::string command = std::string(kConvert) + " " + args + " 2>/dev/null";
  return std::system(command.c_str()) == 0;
}

// Standard output of a command, empty when it failed.
inline Bytes command_output(const std::string& command) {
  Bytes out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  uint8_t buffer[65536];
  size_t got;
  while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    out.insert(out.end(), buffer, buffer + got);
  if (pclose(pipe) != 0) out.clear();
  return out;
}

// ImageMagick's own decode of a file as 8-bit RGBA.
inline Bytes magick_rgba(const std::string& path, const std::string& readOptions = "") {
  return command_output(std::string(kConvert) + " " + readOptions + " " + path +
                        " -depth 8 rgba:-");
}

// ImageMagick's decode at 16 bits a sample, reduced to 8 bits by rounding
// to nearest (v / 257), which is the reduction the codecs promise.
inline Bytes magick_rgba_rounded_from_16(const std::string& path) {
  Bytes wide = command_output(std::string(kConvert) + " " + path + " -depth 16 -endian MSB rgba:-");
  Bytes out;
  for (size_t i = 0; i + 1 < wide.size(); i += 2) {
    out.push_back(uint8_t(std::lround((wide[i] * 256 + wide[i + 1]) / 257.0)));
  }
  return out;
}

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline bool write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  return bool(out);
}

// A deterministic RGBA test picture: gradients, a hard edge, varied alpha.
inline Bytes synthetic_rgba(int width, int height) {
  Bytes rgba;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      rgba.push_back(uint8_t((x * 7 + y * 3) % 256));
      rgba.push_back(uint8_t((x * x + y * 11) % 256));
      rgba.push_back(x < width / 2 ? uint8_t(30 + y * 5) : uint8_t(220 - y * 3));
      rgba.push_back((x + y) % 5 != 0 ? 255 : uint8_t((x * 13 + y) % 256));
    }
  }
  return rgba;
}

// Writes packed RGBA as a PNG through ImageMagick (the starting point of
// the generated variants).
inline bool write_rgba_png(const std::string& path, const Bytes& rgba, int width, int height) {
  std::string raw = path + ".rgba";
  if (!write_file(raw, rgba.data(), rgba.size())) return false;
  return convert("-size " + std::to_string(width) + "x" + std::to_string(height) +
                 " -depth 8 rgba:" + raw + " " + path);
}

// A bitmap holding packed RGBA, with extra bytes at the end of every row
// when padding > 0.
inline std::unique_ptr<BBitmap> make_bitmap(const Bytes& rgba, int width, int height,
                                            color_space space, int padding = 0) {
  auto bitmap =
      std::make_unique<BBitmap>(BRect(0, 0, float(width - 1), float(height - 1)), 0u, space,
                                padding > 0 ? width * 4 + padding : int32(B_ANY_BYTES_PER_ROW));
  uint8_t* bits = static_cast<uint8_t*>(bitmap->Bits());
  for (int y = 0; y < height; y++) {
    uint8_t* row = bits + size_t(y) * size_t(bitmap->BytesPerRow());
    for (int x = 0; x < width; x++) {
      const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
      row[4 * x] = p[2];
      row[4 * x + 1] = p[1];
      row[4 * x + 2] = p[0];
      row[4 * x + 3] = p[3];
    }
    // Padding bytes get a value that would show if an encoder read them.
    for (int i = width * 4; i < bitmap->BytesPerRow(); i++) row[i] = 0xA5;
  }
  return bitmap;
}

// The bitmap's pixels as packed RGBA.
inline Bytes bitmap_rgba(const BBitmap& bitmap) {
  Bytes rgba;
  int width = bitmap.Bounds().IntegerWidth();
  int height = bitmap.Bounds().IntegerHeight();
  const uint8_t* bits = static_cast<const uint8_t*>(bitmap.Bits());
  for (int y = 0; y < height; y++) {
    const uint8_t* row = bits + size_t(y) * size_t(bitmap.BytesPerRow());
    for (int x = 0; x < width; x++) {
      rgba.insert(rgba.end(), {row[4 * x + 2], row[4 * x + 1], row[4 * x], row[4 * x + 3]});
    }
  }
  return rgba;
}

inline status_t decode(korvane_internal::ImageTranslator* codec, const void* data, size_t size,
                       std::unique_ptr<BBitmap>* out) {
  BMemoryIO io(data, size);
  BBitmap* raw = nullptr;
  status_t status = codec->Decode(&io, &raw);
  out->reset(raw);
  return status;
}

inline status_t decode(korvane_internal::ImageTranslator* codec, const Bytes& data,
                       std::unique_ptr<BBitmap>* out) {
  return decode(codec, data.data(), data.size(), out);
}

inline status_t encode(korvane_internal::ImageTranslator* codec, const BBitmap& bitmap, Bytes* out,
                       const BMessage* settings = nullptr) {
  BMallocIO io;
  status_t status = codec->Encode(&bitmap, &io, settings);
  const uint8_t* data = static_cast<const uint8_t*>(io.Buffer());
  out->assign(data, data + io.BufferLength());
  return status;
}

// Largest difference of any byte, and the peak signal-to-noise ratio over
// the colour channels (alpha ignored), of two RGBA buffers of equal size.
inline int max_difference(const Bytes& a, const Bytes& b) {
  int worst = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++)
    worst = std::max(worst, std::abs(a[i] - b[i]));
  return worst;
}

inline double psnr_rgb(const Bytes& a, const Bytes& b) {
  double sum = 0;
  size_t count = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); i++) {
    if (i % 4 == 3) continue;
    double d = double(a[i]) - double(b[i]);
    sum += d * d;
    count++;
  }
  if (sum == 0) return INFINITY;
  return 10 * std::log10(255.0 * 255.0 / (sum / double(count)));
}

// Decoded through ImageMagick, opaque: the RGBA bytes with alpha 255.
inline Bytes opaque(Bytes rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return rgba;
}

}  // namespace codec_test

#endif
