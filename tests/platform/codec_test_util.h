// Helpers for the image codec tests: a scratch directory, running
// ImageMagick (/usr/bin/convert) as the independent reader and writer, and
// decoding or encoding through a translator on memory streams.
#ifndef KORVANE_TESTS_PLATFORM_CODEC_TEST_UTIL_H
#define KORVANE_TESTS_PLATFORM_CODEC_TEST_UTIL_H

#include <gtest/gtest.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/DataIO.h>
#include <unistd.h>

#include <algorithm>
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

inline const char* kConvert = "/usr/bin/convert";

inline bool have_convert() { return access(kConvert, X_OK) == 0; }

#define SKIP_WITHOUT_CONVERT()                                      \
  do {                                                              \
    if (!codec_test::have_convert())                                \
      GTEST_SKIP() << "/usr/bin/convert (ImageMagick) is missing; " \
                      "scripts/install-deps.sh installs it";        \
  } while (0)

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-codec-XXXXXX");
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) != nullptr) fPath = buf.data();
  }
  ~TempDir() {
    std::error_code ignored;
    if (!fPath.empty()) std::filesystem::remove_all(fPath, ignored);
  }
  std::string operator/(const std::string& name) const { return fPath + "/" + name; }

 private:
  std::string fPath;
};

inline Bytes read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const Bytes& data) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// Runs a shell command; true when it exits with status 0.
inline bool run(const std::string& command) {
  return std::system((command + " 2>/dev/null").c_str()) == 0;
}

// Standard output of a shell command (empty when it fails).
inline Bytes run_output(const std::string& command) {
  Bytes out;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return out;
  uint8_t chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.insert(out.end(), chunk, chunk + n);
  if (pclose(pipe) != 0) out.clear();
  return out;
}

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

// ImageMagick's own decode of a file as 8-bit RGBA, row-major from the top,
// after the given operations.
inline Bytes magick_rgba(const std::string& path, const std::string& ops = "") {
  return run_output(std::string(kConvert) + " " + quote(path) + " " + ops + " -depth 8 rgba:-");
}

// Runs convert with the arguments; true when it wrote the output file.
inline bool magick(const std::string& args) { return run(std::string(kConvert) + " " + args); }

inline korvane_internal::ImageTranslator* as_codec(BTranslator* t) {
  return static_cast<korvane_internal::ImageTranslator*>(t);
}

struct Decoded {
  status_t status = B_ERROR;
  std::unique_ptr<BBitmap> bitmap;
};

inline Decoded decode(korvane_internal::ImageTranslator* codec, const Bytes& data) {
  BMemoryIO io(static_cast<const void*>(data.data()), data.size());
  BBitmap* out = reinterpret_cast<BBitmap*>(uintptr_t(1));  // must be reset
  Decoded d;
  d.status = codec->Decode(&io, &out);
  d.bitmap.reset(out);
  return d;
}

inline bool sniff(korvane_internal::ImageTranslator* codec, const Bytes& data) {
  BMemoryIO io(static_cast<const void*>(data.data()), data.size());
  return codec->Sniff(&io);
}

inline Bytes encode(korvane_internal::ImageTranslator* codec, const BBitmap& bitmap,
                    status_t* status) {
  BMallocIO io;
  *status = codec->Encode(&bitmap, &io, nullptr);
  const uint8_t* p = static_cast<const uint8_t*>(io.Buffer());
  return p ? Bytes(p, p + io.BufferLength()) : Bytes();
}

// Pixels of a decoded bitmap as tight RGBA rows (the byte order of
// magick_rgba); B_RGB32 pixels count as opaque.
inline Bytes bitmap_rgba(const BBitmap& bitmap) {
  Bytes out;
  const int32 w = bitmap.Bounds().IntegerWidth();
  const int32 h = bitmap.Bounds().IntegerHeight();
  const bool alpha = bitmap.ColorSpace() == B_RGBA32;
  for (int32 y = 0; y < h; y++) {
    const uint8_t* p =
        static_cast<const uint8_t*>(bitmap.Bits()) + size_t(y) * bitmap.BytesPerRow();
    for (int32 x = 0; x < w; x++, p += 4) {
      out.push_back(p[2]);
      out.push_back(p[1]);
      out.push_back(p[0]);
      out.push_back(alpha ? p[3] : 255);
    }
  }
  return out;
}

// A bitmap with padded rows and a pattern that differs in every channel of
// every pixel, so swapped channels, rows or columns show. The fourth byte
// of a B_RGB32 pixel is junk on purpose: encoders must ignore it.
inline std::unique_ptr<BBitmap> pattern_bitmap(int32 w, int32 h, color_space space) {
  auto bitmap =
      std::make_unique<BBitmap>(BRect(0, 0, float(w - 1), float(h - 1)), 0u, space, w * 4 + 12);
  for (int32 y = 0; y < h; y++) {
    uint8_t* p = static_cast<uint8_t*>(bitmap->Bits()) + size_t(y) * bitmap->BytesPerRow();
    for (int32 x = 0; x < w; x++, p += 4) {
      p[0] = uint8_t(x * 31 + y * 7);
      p[1] = uint8_t(x * 5 + y * 53 + 17);
      p[2] = uint8_t(255 - x * 19 - y * 3);
      p[3] = uint8_t(space == B_RGBA32 ? x * 40 + y * 11 + 3 : 0x5a);
    }
    // Padding bytes that must never reach a file.
    for (int32 i = 0; i < 12; i++) p[i] = 0xee;
  }
  return bitmap;
}

// Same pixels as tight RGBA, alpha dropped to opaque when keepAlpha is false.
inline Bytes pattern_rgba(const BBitmap& bitmap, bool keepAlpha) {
  Bytes rgba = bitmap_rgba(bitmap);
  if (!keepAlpha)
    for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return rgba;
}

// Largest channel difference between two pixel buffers of the same size
// (256 when the sizes differ), for decoders that may differ from
// ImageMagick by rounding only.
inline int max_difference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size()) return 256;
  int worst = 0;
  for (size_t i = 0; i < a.size(); i++) worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
  return worst;
}

// Small images made from a bundled photograph: "photo.png" 7x5 (no alpha),
// "alpha.png" 7x5 with an alpha ramp, "flat.png" 37x23 with six colours so
// that run-length packets and palettes get real work.
inline bool make_sources(const TempDir& dir) {
  const std::string photo = quote(std::string(KORVANE_SAMPLES) + "/chelsea.png");
  return magick(photo + " -resize '7x5!' -type truecolor " + quote(dir / "photo.png")) &&
         magick(quote(dir / "photo.png") +
                " -alpha set -channel A -fx '(i*37+j*91)%256/255' +channel " +
                quote(dir / "alpha.png")) &&
         magick(photo + " -resize '37x23!' -colors 6 " + quote(dir / "flat.png"));
}

}  // namespace codec_test

#endif
