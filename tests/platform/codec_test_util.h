// Helpers for the image codec tests: running ImageMagick (/usr/bin/convert)
// as the independent writer and reader of files, test pictures, conversions
// between bitmaps (blue, green, red, alpha) and packed RGBA bytes, and
// decoding or encoding through a translator on memory streams. A scratch
// directory is TempDir from temp_dir.h. Helpers that run a command report
// its failure as false or as empty bytes; nothing here throws.
#ifndef KORVANE_TESTS_PLATFORM_CODEC_TEST_UTIL_H
#define KORVANE_TESTS_PLATFORM_CODEC_TEST_UTIL_H

#include <gtest/gtest.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/DataIO.h>
#include <korvane/platform/Message.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/translators/ImageTranslator.h"
#include "temp_dir.h"

namespace codec_test {

using Bytes = std::vector<uint8_t>;
using korvane_internal::ImageTranslator;

constexpr const char* kConvert = "/usr/bin/convert";

inline bool have_convert() { return access(kConvert, X_OK) == 0; }

#define SKIP_WITHOUT_CONVERT()                                      \
  do {                                                              \
    if (!codec_test::have_convert())                                \
      GTEST_SKIP() << "/usr/bin/convert (ImageMagick) is missing; " \
                      "scripts/install-deps.sh installs it";        \
  } while (0)

inline ImageTranslator* as_codec(BTranslator* t) { return static_cast<ImageTranslator*>(t); }

inline std::string sample(const char* name) { return std::string(KORVANE_SAMPLES) + "/" + name; }

inline std::string quote(const std::string& s) { return "'" + s + "'"; }

inline Bytes read_file(const std::string& path) {
  std::string text = read_text(path);
  return Bytes(text.begin(), text.end());
}

inline bool write_file(const std::string& path, const void* data, size_t size) {
  std::ofstream out(path, std::ios::binary);
  out.write(static_cast<const char*>(data), std::streamsize(size));
  return bool(out);
}

inline bool write_file(const std::string& path, const Bytes& data) {
  return write_file(path, data.data(), data.size());
}

// Runs a shell command, its error output discarded; true when it exits
// with status 0. With out, its standard output is kept there.
inline bool run(const std::string& command, Bytes* out = nullptr) {
  FILE* pipe = popen((command + (out ? "" : " >/dev/null") + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return false;
  Bytes data;
  uint8_t buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    data.insert(data.end(), buffer, buffer + n);
  bool ok = pclose(pipe) == 0;
  if (out) *out = std::move(data);
  return ok;
}

// Standard output of a shell command (empty when it fails).
inline Bytes run_output(const std::string& command) {
  Bytes out;
  if (!run(command, &out)) out.clear();
  return out;
}

// Runs convert with the arguments; true when it succeeded.
inline bool magick(const std::string& args) { return run(std::string(kConvert) + " " + args); }

// ImageMagick's own decode of a file as 8-bit RGBA, row-major from the top.
// readOptions go before the file (settings for reading it), ops after it
// (operations on the image read).
inline Bytes magick_rgba(const std::string& path, const std::string& ops = "",
                         const std::string& readOptions = "") {
  return run_output(std::string(kConvert) + " " + readOptions + " " + quote(path) + " " + ops +
                    " -depth 8 rgba:-");
}

// ImageMagick's decode at 16 bits a sample, reduced to 8 bits by rounding
// to nearest (v * 255 / 65535), which is the reduction the codecs promise;
// ImageMagick's own 8-bit output truncates. Empty when convert fails.
inline Bytes magick_rgba_rounded(const std::string& path, const std::string& ops = "") {
  Bytes wide;
  if (!run(std::string(kConvert) + " " + quote(path) + " " + ops + " -depth 16 -endian MSB rgba:-",
           &wide) ||
      wide.size() % 2 != 0)
    return Bytes();
  Bytes out(wide.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = uint8_t((uint32_t(wide[2 * i] << 8 | wide[2 * i + 1]) * 255 + 32767) / 65535);
  return out;
}

// Files ImageMagick reads as packed RGBA: writes the samples to path and
// returns the convert arguments that read them ("-size WxH -depth 8 rgba:path").
inline std::string raw_rgba_input(const std::string& path, const Bytes& samples, int width,
                                  int height, int depth = 8) {
  write_file(path, samples);
  return "-size " + std::to_string(width) + "x" + std::to_string(height) + " -depth " +
         std::to_string(depth) + " rgba:" + quote(path);
}

// An image as ImageMagick decodes it: 8-bit RGBA, rows top to bottom.
struct Rgba {
  int width = 0;
  int height = 0;
  Bytes pixels;
};

// ImageMagick's decode of a file's first image, rounded from 16 bits as in
// magick_rgba_rounded (extra convert options go before the output), or an
// empty image when it cannot read it.
inline Rgba im_decode(const std::string& path, const std::string& options = "") {
  Rgba image;
  Bytes size;
  const std::string first = path + "[0]";
  if (!run(std::string(kConvert) + " " + quote(first) + " " + options + " -format '%w %h' info:-",
           &size))
    return image;
  size.push_back(0);
  if (sscanf(reinterpret_cast<const char*>(size.data()), "%d %d", &image.width, &image.height) != 2)
    return Rgba();
  image.pixels = magick_rgba_rounded(first, options);
  if (image.pixels.size() != size_t(image.width) * image.height * 4) return Rgba();
  return image;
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

// A small odd-sized test card: smooth ramps, hard edges, and an alpha
// channel that reaches 0 and 255 (with colour kept under alpha 0).
inline Rgba synthetic(int width = 37, int height = 23) {
  Rgba image{width, height, Bytes(size_t(width) * height * 4)};
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &image.pixels[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(x * 255 / (width - 1));
      p[1] = uint8_t(y * 255 / (height - 1));
      p[2] = uint8_t(((x / 5 + y / 3) & 1) ? 200 : 30);
      p[3] = uint8_t(x < 3 ? 0 : y < 2 ? 255 : (x * 7 + y * 13) % 256);
    }
  return image;
}

// Writes an Rgba image where ImageMagick reads it; returns the arguments.
inline std::string raw_input(const TempDir& dir, const Rgba& image, const char* name) {
  return raw_rgba_input(dir / name, image.pixels, image.width, image.height);
}

// The same card at 16 bits a sample, with low bytes that do not repeat the
// high ones, so conversion to 8 bits has to round.
inline std::string raw_input16(const TempDir& dir, const Rgba& image, const char* name) {
  Bytes data;
  for (size_t i = 0; i < image.pixels.size(); ++i) {
    data.push_back(image.pixels[i]);
    data.push_back(uint8_t(i * 37 + 11));
  }
  return raw_rgba_input(dir / name, data, image.width, image.height, 16);
}

// Writes packed RGBA as a PNG through ImageMagick (the starting point of
// the generated variants).
inline bool write_rgba_png(const std::string& path, const Bytes& rgba, int width, int height) {
  return magick(raw_rgba_input(path + ".rgba", rgba, width, height) + " " + quote(path));
}

// A bitmap holding packed RGBA, with extra bytes at the end of every row
// when padding > 0 (filled with a value that would show if an encoder read
// them). Null when the bitmap cannot be made.
inline std::unique_ptr<BBitmap> make_bitmap(const Bytes& rgba, int width, int height,
                                            color_space space, int padding = 0) {
  auto bitmap =
      std::make_unique<BBitmap>(BRect(0, 0, float(width - 1), float(height - 1)), 0u, space,
                                padding > 0 ? width * 4 + padding : int32(B_ANY_BYTES_PER_ROW));
  if (!bitmap->IsValid()) return nullptr;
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
    for (int i = width * 4; i < bitmap->BytesPerRow(); i++) row[i] = 0xA5;
  }
  return bitmap;
}

// The Rgba image as a bitmap with padded rows. In a B_RGB32 bitmap the
// unused byte gets junk instead of alpha: encoders must ignore it.
inline std::unique_ptr<BBitmap> to_bitmap(const Rgba& image, color_space space, int pad = 12) {
  auto bitmap = make_bitmap(image.pixels, image.width, image.height, space, pad);
  if (bitmap && space != B_RGBA32) {
    uint8_t* bits = static_cast<uint8_t*>(bitmap->Bits());
    for (int y = 0; y < image.height; ++y)
      for (int x = 0; x < image.width; ++x)
        bits[size_t(y) * bitmap->BytesPerRow() + x * 4 + 3] = uint8_t(x * 31 + y);
  }
  return bitmap;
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

// Packed RGBA with alpha 255.
inline Bytes opaque(Bytes rgba) {
  for (size_t i = 3; i < rgba.size(); i += 4) rgba[i] = 255;
  return rgba;
}

// What the fourth byte of a B_RGB32 pixel becomes in bitmap_rgba.
enum class UnusedByte { kOpaque, kAsStored };

// The bitmap's pixels as packed RGBA (the byte order of magick_rgba). The
// unused byte of B_RGB32 pixels counts as opaque, or is copied as stored.
inline Bytes bitmap_rgba(const BBitmap& bitmap, UnusedByte unused = UnusedByte::kOpaque) {
  Bytes out;
  const int32 w = bitmap.Bounds().IntegerWidth();
  const int32 h = bitmap.Bounds().IntegerHeight();
  const bool alpha = bitmap.ColorSpace() == B_RGBA32 || unused == UnusedByte::kAsStored;
  for (int32 y = 0; y < h; y++) {
    const uint8_t* p =
        static_cast<const uint8_t*>(bitmap.Bits()) + size_t(y) * bitmap.BytesPerRow();
    for (int32 x = 0; x < w; x++, p += 4)
      out.insert(out.end(), {p[2], p[1], p[0], alpha ? p[3] : uint8_t(255)});
  }
  return out;
}

// The pattern bitmap's pixels as packed RGBA, alpha dropped to opaque when
// keepAlpha is false.
inline Bytes pattern_rgba(const BBitmap& bitmap, bool keepAlpha) {
  Bytes rgba = bitmap_rgba(bitmap);
  return keepAlpha ? rgba : opaque(rgba);
}

// Differences between two packed RGBA buffers: the largest colour and alpha
// difference, and the peak signal-to-noise ratio over the colour channels
// (infinite when they are the same). Buffers of different sizes differ by
// 256 everywhere.
struct Diff {
  int maxColour = 0;
  int maxAlpha = 0;
  double psnr = INFINITY;
};

inline Diff compare(const Bytes& a, const Bytes& b) {
  Diff d;
  if (a.size() != b.size()) return Diff{256, 256, 0};
  double squares = 0;
  size_t count = 0;
  for (size_t i = 0; i < a.size(); i++) {
    const int diff = int(a[i]) - int(b[i]);
    if (i % 4 == 3) {
      d.maxAlpha = std::max(d.maxAlpha, std::abs(diff));
      continue;
    }
    d.maxColour = std::max(d.maxColour, std::abs(diff));
    squares += double(diff) * diff;
    count++;
  }
  if (squares > 0) d.psnr = 10 * std::log10(255.0 * 255.0 * double(count) / squares);
  return d;
}

// A decoded bitmap (B_RGB32 as opaque) against ImageMagick's decode.
inline Diff compare(const BBitmap& bitmap, const Rgba& ref) {
  return compare(bitmap_rgba(bitmap), ref.pixels);
}

// Largest difference of any byte of two buffers (256 when the sizes
// differ), for decoders that may differ from ImageMagick by rounding only.
inline int max_difference(const Bytes& a, const Bytes& b) {
  const Diff d = compare(a, b);
  return std::max(d.maxColour, d.maxAlpha);
}

inline double psnr_rgb(const Bytes& a, const Bytes& b) { return compare(a, b).psnr; }

// How much of Decode's output contract decode() holds a codec to.
enum class Contract {
  kNone,       // the output pointer starts null; whatever Decode leaves is kept
  kSetOutput,  // Decode must overwrite the output pointer
  kFull,       // and leave it null on failure, a valid bitmap on success
};

struct Decoded {
  status_t status = B_ERROR;
  std::unique_ptr<BBitmap> bitmap;
};

// Decodes from memory; a breach of the contract asked for is a test failure.
inline Decoded decode(ImageTranslator* codec, const void* data, size_t size,
                      Contract contract = Contract::kSetOutput) {
  BMemoryIO io(data, size);
  BBitmap sentinel(BRect(0, 0, 0, 0), B_RGB32);
  BBitmap* out = contract == Contract::kNone ? nullptr : &sentinel;
  Decoded result;
  result.status = codec->Decode(&io, &out);
  if (out == &sentinel) {
    ADD_FAILURE() << "Decode left the output pointer untouched";
  } else if (contract == Contract::kFull && result.status != B_OK && out != nullptr) {
    ADD_FAILURE() << "Decode failed (" << result.status << ") but returned a bitmap";
    delete out;
  } else {
    result.bitmap.reset(out);
  }
  if (contract == Contract::kFull && result.status == B_OK &&
      (result.bitmap == nullptr || !result.bitmap->IsValid()))
    ADD_FAILURE() << "Decode succeeded without a valid bitmap";
  return result;
}

inline Decoded decode(ImageTranslator* codec, const Bytes& data,
                      Contract contract = Contract::kSetOutput) {
  return decode(codec, data.data(), data.size(), contract);
}

// The same with the bitmap handed back through out and no contract checks.
inline status_t decode(ImageTranslator* codec, const void* data, size_t size,
                       std::unique_ptr<BBitmap>* out) {
  Decoded d = decode(codec, data, size, Contract::kNone);
  *out = std::move(d.bitmap);
  return d.status;
}

inline status_t decode(ImageTranslator* codec, const Bytes& data, std::unique_ptr<BBitmap>* out) {
  return decode(codec, data.data(), data.size(), out);
}

// A stream over bytes in memory that counts the reads asked of it.
class CountingIO : public BMemoryIO {
 public:
  explicit CountingIO(const Bytes& data) : BMemoryIO(data.data(), data.size()) {}
  ssize_t ReadAt(off_t position, void* buffer, size_t size) override {
    reads++;
    return BMemoryIO::ReadAt(position, buffer, size);
  }
  int reads = 0;
};

inline bool sniff(ImageTranslator* codec, const Bytes& data) {
  BMemoryIO io(static_cast<const void*>(data.data()), data.size());
  return codec->Sniff(&io);
}

inline status_t encode(ImageTranslator* codec, const BBitmap& bitmap, Bytes* out,
                       const BMessage* settings = nullptr) {
  BMallocIO io;
  status_t status = codec->Encode(&bitmap, &io, settings);
  const uint8_t* p = static_cast<const uint8_t*>(io.Buffer());
  out->assign(p, p + (p ? io.BufferLength() : 0));
  return status;
}

inline Bytes encode(ImageTranslator* codec, const BBitmap& bitmap, status_t* status) {
  Bytes out;
  *status = encode(codec, bitmap, &out);
  return out;
}

// The refusals every encoder shares: no bitmap, an invalid bitmap or no
// destination is B_BAD_VALUE, a colour space it cannot write is
// B_NOT_SUPPORTED, and none of them writes a byte. With tooWide > 0, a
// one-row bitmap that many pixels wide is past the format's size fields:
// B_TOO_LARGE. A destination that fills up is an error, not a cut file
// reported as done.
inline void expect_encode_refusals(ImageTranslator* codec, int32 tooWide = 0) {
  auto good = pattern_bitmap(37, 23, B_RGB32);
  BBitmap grey(BRect(0, 0, 3, 3), B_GRAY8);
  BBitmap invalid(BRect(0, 0, -1, -1), B_RGB32);
  BMallocIO io;
  EXPECT_EQ(codec->Encode(nullptr, &io, nullptr), B_BAD_VALUE);
  EXPECT_EQ(codec->Encode(good.get(), nullptr, nullptr), B_BAD_VALUE);
  EXPECT_EQ(codec->Encode(&grey, &io, nullptr), B_NOT_SUPPORTED);
  EXPECT_EQ(codec->Encode(&invalid, &io, nullptr), B_BAD_VALUE);
  if (tooWide > 0) {
    BBitmap wide(BRect(0, 0, float(tooWide - 1), 0), B_RGB32);
    ASSERT_TRUE(wide.IsValid());
    EXPECT_EQ(codec->Encode(&wide, &io, nullptr), B_TOO_LARGE);
  }
  EXPECT_EQ(io.BufferLength(), 0u);

  uint8_t small[100];
  BMemoryIO full(small, sizeof small);
  EXPECT_LT(codec->Encode(good.get(), &full, nullptr), B_OK);
}

// Decode without a stream or without a place for the bitmap is
// B_BAD_VALUE, and the output pointer is reset even then.
inline void expect_decode_argument_refusals(ImageTranslator* codec) {
  const char text[] = "Nothing to see here, only words.";
  BMemoryIO io(text, sizeof text);
  EXPECT_EQ(codec->Decode(&io, nullptr), B_BAD_VALUE);
  BBitmap* out = reinterpret_cast<BBitmap*>(&io);
  EXPECT_EQ(codec->Decode(nullptr, &out), B_BAD_VALUE);
  EXPECT_EQ(out, nullptr);
}

// Every prefix of a file shorter than needed bytes (the whole file by
// default) is refused with no bitmap. Each prefix is its own heap copy of
// exactly that size, so a read past its end shows under ASan.
inline void expect_prefixes_refused(ImageTranslator* codec, const Bytes& file,
                                    size_t needed = SIZE_MAX) {
  needed = std::min(needed, file.size());
  for (size_t n = 0; n < needed; n++) {
    const Bytes cut(file.begin(), file.begin() + long(n));
    Decoded d = decode(codec, cut, Contract::kFull);
    EXPECT_LT(d.status, B_OK) << "cut at " << n;
    EXPECT_FALSE(d.bitmap) << "cut at " << n;
  }
}

// A damaged file: Sniff says sniffs (whether the header still looks
// sound), and Decode fails with status and leaves no bitmap.
inline void expect_refused(ImageTranslator* codec, const Bytes& file, bool sniffs,
                           status_t status) {
  EXPECT_EQ(sniff(codec, file), sniffs);
  Decoded d = decode(codec, file);
  EXPECT_EQ(d.status, status);
  EXPECT_FALSE(d.bitmap);
}

// The photograph of make_sources (already in dir) written by ImageMagick in
// each of the other formats (by file extension): the codec neither sniffs
// nor decodes any of them.
inline void expect_other_formats_rejected(ImageTranslator* codec, const TempDir& dir,
                                          std::initializer_list<const char*> extensions) {
  for (const char* ext : extensions) {
    SCOPED_TRACE(ext);
    std::string file = dir / (std::string("x.") + ext);
    ASSERT_TRUE(magick(quote(dir / "photo.png") + " " + quote(file)));
    Bytes data = read_file(file);
    EXPECT_FALSE(sniff(codec, data));
    EXPECT_NE(decode(codec, data).status, B_OK);
  }
}

// Encodes the bitmap into *file (also written to path), then expects
// ImageMagick (with ops after the file) and the codec both to read back
// the expected packed RGBA, the codec as a decodedSpace bitmap.
inline void expect_reads_back(ImageTranslator* codec, const BBitmap& bitmap,
                              const std::string& path, const Bytes& expected,
                              color_space decodedSpace, Bytes* file, const std::string& ops = "") {
  ASSERT_EQ(encode(codec, bitmap, file), B_OK);
  ASSERT_TRUE(write_file(path, *file));
  EXPECT_EQ(magick_rgba(path, ops), expected);
  Decoded d = decode(codec, *file, Contract::kFull);
  ASSERT_EQ(d.status, B_OK);
  ASSERT_TRUE(d.bitmap);
  EXPECT_EQ(d.bitmap->ColorSpace(), decodedSpace);
  EXPECT_EQ(bitmap_rgba(*d.bitmap), expected);
}

// Writes input (convert arguments) with ImageMagick as dir/name in format
// ("tiff", "webp", ...) and returns the file's bytes; a failing convert is
// a test failure and gives empty bytes.
inline Bytes magick_write(const TempDir& dir, const std::string& input, const std::string& options,
                          const char* format, const char* name) {
  const std::string path = dir / name;
  EXPECT_TRUE(
      run(std::string(kConvert) + " " + input + " " + options + " '" + format + ":" + path + "'"))
      << options;
  return read_file(path);
}

// A file the codec sniffs and decodes (output contract in full) to a
// bitmap of ref's size, B_RGBA32 with alpha, B_RGB32 without; in *out.
inline void expect_decodes_to_size(ImageTranslator* codec, const Bytes& file, const Rgba& ref,
                                   bool alpha, Decoded* out) {
  EXPECT_TRUE(sniff(codec, file));
  *out = decode(codec, file, Contract::kFull);
  ASSERT_EQ(out->status, B_OK);
  ASSERT_EQ(out->bitmap->Bounds().IntegerWidth(), ref.width);
  ASSERT_EQ(out->bitmap->Bounds().IntegerHeight(), ref.height);
  EXPECT_EQ(out->bitmap->ColorSpace(), alpha ? B_RGBA32 : B_RGB32);
}

// The card encoded from a padded bitmap in space (with settings) comes
// back exact through ImageMagick and through the codec, colour under
// transparent pixels included; B_RGB32 reads back opaque.
inline void expect_lossless_round_trip(ImageTranslator* codec, const Rgba& card, color_space space,
                                       const std::string& path,
                                       const BMessage* settings = nullptr) {
  auto bitmap = to_bitmap(card, space);
  ASSERT_TRUE(bitmap);
  Bytes file;
  ASSERT_EQ(encode(codec, *bitmap, &file, settings), B_OK);
  ASSERT_TRUE(write_file(path, file));
  const Rgba ref = im_decode(path);
  ASSERT_EQ(ref.width, card.width);
  ASSERT_EQ(ref.height, card.height);
  Rgba expected = card;
  if (space == B_RGB32) expected.pixels = opaque(expected.pixels);
  EXPECT_EQ(ref.pixels, expected.pixels);

  Decoded back = decode(codec, file, Contract::kFull);
  ASSERT_EQ(back.status, B_OK);
  EXPECT_EQ(back.bitmap->ColorSpace(), space);
  const Diff diff = compare(*back.bitmap, expected);
  EXPECT_EQ(diff.maxColour, 0);
  EXPECT_EQ(diff.maxAlpha, 0);
}

// Codecs keep no state between calls: threads decoding the file and
// encoding the result at once get the same pixels and the same file as
// one thread alone.
inline void expect_same_results_from_threads(ImageTranslator* codec, const Bytes& file) {
  std::unique_ptr<BBitmap> reference;
  ASSERT_EQ(decode(codec, file, &reference), B_OK);
  ASSERT_TRUE(reference);
  const Bytes expectedPixels = bitmap_rgba(*reference, UnusedByte::kAsStored);
  Bytes expectedFile;
  ASSERT_EQ(encode(codec, *reference, &expectedFile), B_OK);

  constexpr int kThreads = 6;
  bool same[kThreads] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&, i] {
      bool ok = true;
      for (int round = 0; round < 3; round++) {
        std::unique_ptr<BBitmap> bitmap;
        Bytes encoded;
        ok = ok && decode(codec, file, &bitmap) == B_OK && bitmap &&
             bitmap_rgba(*bitmap, UnusedByte::kAsStored) == expectedPixels &&
             encode(codec, *bitmap, &encoded) == B_OK && encoded == expectedFile;
      }
      same[i] = ok;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; i++) EXPECT_TRUE(same[i]) << "thread " << i;
}

// Small images made from a bundled photograph: "photo.png" 7x5 (no alpha),
// "alpha.png" 7x5 with an alpha ramp, "flat.png" 37x23 with six colours so
// that run-length packets and palettes get real work.
inline bool make_sources(const TempDir& dir) {
  const std::string photo = quote(sample("chelsea.png"));
  return magick(photo + " -resize '7x5!' -type truecolor " + quote(dir / "photo.png")) &&
         magick(quote(dir / "photo.png") +
                " -alpha set -channel A -fx '(i*37+j*91)%256/255' +channel " +
                quote(dir / "alpha.png")) &&
         magick(photo + " -resize '37x23!' -colors 6 " + quote(dir / "flat.png"));
}

}  // namespace codec_test

#endif
