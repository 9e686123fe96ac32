/*
 * Converts between the bitmap interface and the images that codecs work on, and holds the checks
 * those codecs share. Decoding runs a codec's callback under a pixel limit and spreads the
 * resulting image into four-byte bitmap pixels; encoding checks the arguments, turns the bitmap
 * back into an image and hands it to the translator. Codec failures travel as Status and become a
 * status_t at the bitmap boundary. The EXIF orientation functions share one walk over the first
 * TIFF directory, which yields the offset of the value to read or patch.
 */
#include "codec_support.h"

#include <cstring>
#include <new>

#include "platform/io_status.h"

namespace korvane_internal {

using korvane::ErrorCode;
using korvane::Image;
using korvane::Result;
using korvane::Status;

// source is only tested for null here; read gets the options and the image but no stream, so the
// callable has to reach the stream itself.
status_t decode_bitmap(
    BPositionIO* source, BBitmap** out,
    const std::function<Status(const korvane::ReadOptions&, Image*)>& read) {
  if (out == nullptr) return B_BAD_VALUE;
  *out = nullptr;
  if (source == nullptr) return B_BAD_VALUE;
  korvane::ReadOptions options;
  options.maxPixels = kMaxBitmapPixels;
  options.metadata = false;
  Image image;
  Status status = read(options, &image);
  if (!status.ok()) return status_code(status);
  return bitmap_from_image(image, out);
}

status_t encode_bitmap(ImageTranslator& translator, const BBitmap* bitmap,
                       BPositionIO* destination, const BMessage* settings) {
  // Has to come first, because bitmap is dereferenced right after it.
  if (status_t s = check_encode_arguments(bitmap, destination)) return s;
  auto image = image_from_bitmap(*bitmap);
  if (!image.ok()) return status_code(image.status());
  korvane::WriteOptions options;
  if (settings != nullptr) {
    // Goes through a local, so a message without the field leaves the default of WriteOptions in
    // place.
    int32 quality = -1;
    if (settings->FindInt32("quality", &quality) == B_OK) options.quality = quality;
    settings->FindBool("lossless", &options.lossless);
  }
  return status_code(translator.EncodeImage(image.value(), destination, options));
}

status_t status_code(const Status& status) {
  switch (status.code()) {
    case ErrorCode::kOk:
      return B_OK;
    case ErrorCode::kInvalidArgument:
      return B_BAD_VALUE;
    case ErrorCode::kNotFound:
      return B_ENTRY_NOT_FOUND;
    case ErrorCode::kIO:
      return B_IO_ERROR;
    case ErrorCode::kUnsupported:
      return B_NOT_SUPPORTED;
    case ErrorCode::kUnknownFormat:
      return B_NO_TRANSLATOR;
    // Both kinds of bad data share one code, so a caller that must tell a short file from a
    // corrupt one has to look at the Status itself.
    case ErrorCode::kTruncated:
    case ErrorCode::kCorrupt:
      return B_ILLEGAL_DATA;
    case ErrorCode::kTooLarge:
      return B_TOO_LARGE;
    case ErrorCode::kNoMemory:
      return B_NO_MEMORY;
    case ErrorCode::kCancelled:
      return B_ERROR;
  }
  return B_ERROR;
}

Status check_image_size(uint64_t width, uint64_t height, uint64_t maxPixels) {
  if (width == 0 || height == 0) return Status(ErrorCode::kCorrupt, "the image has no pixels");
  // The range tests run before the product and keep it exact, since two factors below 2^32
  // multiply to less than 2^64. Without them a width of 2^63 and a height of 2 would wrap to 0 and
  // pass.
  if (width > UINT32_MAX || height > UINT32_MAX || width * height > maxPixels)
    return Status(ErrorCode::kTooLarge, std::to_string(width) + " x " + std::to_string(height) +
                                            " pixels is over the limit of " +
                                            std::to_string(maxPixels) + " pixels");
  return Status::Ok();
}

Status read_stream(BPositionIO* source, uint64_t limit, std::vector<uint8_t>* out) {
  out->clear();
  const off_t position = source->Position();
  off_t size = 0;
  // A stream that cannot tell its size skips this block and is bounded by the loop alone.
  // Otherwise an oversized file is refused before a byte is read, and the reserve spares regrowing
  // the vector.
  if (position >= 0 && source->GetSize(&size) == B_OK && size >= position) {
    if (uint64_t(size - position) > limit)
      return Status(ErrorCode::kTooLarge, "the file is larger than the codec reads");
    try {
      out->reserve(size_t(size - position));
    } catch (const std::bad_alloc&) {
      return Status(ErrorCode::kNoMemory, "out of memory reading the file");
    }
  }
  uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = source->Read(buffer, sizeof buffer);
    if (n < 0) return Status(ErrorCode::kIO, status_text(io_status(n)));
    if (n == 0) break;
    // Checked on the data that really arrives, since the size may be unknown or out of date.
    // Exactly limit bytes still pass; on an error in this loop *out keeps what was read so far.
    if (out->size() + size_t(n) > limit)
      return Status(ErrorCode::kTooLarge, "the file is larger than the codec reads");
    try {
      out->insert(out->end(), buffer, buffer + n);
    } catch (const std::bad_alloc&) {
      return Status(ErrorCode::kNoMemory, "out of memory reading the file");
    }
  }
  return Status::Ok();
}

status_t bitmap_from_image(const Image& image, BBitmap** out) {
  *out = nullptr;
  // 16-bit images are refused rather than narrowed; convert_image can do that step beforehand.
  if (image.empty() || image.bitDepth() != 8) return B_BAD_VALUE;
  const uint32_t w = image.width(), h = image.height();
  const int c = image.channels();
  const bool alpha = image.hasAlpha();
  BBitmap* bitmap = new (std::nothrow)
      BBitmap(BRect(0, 0, float(w) - 1, float(h) - 1), alpha ? B_RGBA32 : B_RGB32);
  if (bitmap == nullptr) return B_NO_MEMORY;
  // The bounds are floats, which hold every whole number only up to 2^24, so the size is read back
  // and compared before the loops rely on it.
  if (!bitmap->IsValid() || uint32_t(bitmap->Bounds().IntegerWidth()) != w ||
      uint32_t(bitmap->Bounds().IntegerHeight()) != h) {
    delete bitmap;
    return B_NO_MEMORY;
  }
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t* src = image.row(y);
    // Rows are found through BytesPerRow, as a bitmap row may be longer than its w * 4 bytes of
    // pixels.
    uint8_t* dst = static_cast<uint8_t*>(bitmap->Bits()) + size_t(y) * bitmap->BytesPerRow();
    for (uint32_t x = 0; x < w; x++, src += c, dst += 4) {
      const bool grey = c <= 2;
      // Bitmap bytes run blue, green, red, alpha, so an RGB pixel 10, 20, 30 becomes 30, 20, 10,
      // 255. Grey repeats its one value in all three colours; alpha is the last channel, index 1
      // after grey and 3 after colour.
      dst[2] = src[0];
      dst[1] = grey ? src[0] : src[1];
      dst[0] = grey ? src[0] : src[2];
      dst[3] = alpha ? src[c - 1] : 255;
    }
  }
  *out = bitmap;
  return B_OK;
}

Result<Image> image_from_bitmap(const BBitmap& bitmap) {
  const uint32_t w = uint32_t(bitmap.Bounds().IntegerWidth());
  const uint32_t h = uint32_t(bitmap.Bounds().IntegerHeight());
  // Any other colour space is read as opaque with four bytes per pixel, so the format must have
  // been checked before.
  const bool alpha = bitmap.ColorSpace() == B_RGBA32;
  auto made = Image::Create(w, h, alpha ? 4 : 3, 8);
  if (!made.ok()) return made.status();
  Image& image = made.value();
  const int c = image.channels();
  for (uint32_t y = 0; y < h; y++) {
    const uint8_t* src =
        static_cast<const uint8_t*>(bitmap.Bits()) + size_t(y) * bitmap.BytesPerRow();
    uint8_t* dst = image.row(y);
    for (uint32_t x = 0; x < w; x++, src += 4, dst += c) {
      dst[0] = src[2];
      dst[1] = src[1];
      dst[2] = src[0];
      if (alpha) dst[3] = src[3];
    }
  }
  return std::move(made).value();
}

Result<Image> convert_image(const Image& image, int channels, int bitDepth) {
  if (image.channels() == channels && image.bitDepth() == bitDepth) return Image(image);
  auto made = Image::Create(image.width(), image.height(), channels, bitDepth);
  if (!made.ok()) return made.status();
  Image& out = made.value();
  out.metadata = image.metadata;
  const int ci = image.channels();
  const bool inGrey = image.isGrey(), inAlpha = image.hasAlpha();
  const bool outGrey = channels <= 2, outAlpha = channels == 2 || channels == 4;
  const bool in16 = image.bitDepth() == 16, out16 = bitDepth == 16;
  const uint32_t maxIn = in16 ? 65535 : 255, maxOut = out16 ? 65535 : 255;
  const size_t pixels = image.pixelCount();
  for (size_t i = 0; i < pixels; i++) {
    // Each pixel is widened to three colours plus alpha at the input depth, reduced to the output
    // layout, and only then scaled. Missing alpha starts as maxIn and so comes out as maxOut.
    uint32_t v[4];
    for (int k = 0; k < ci; k++) {
      const size_t s = i * ci + k;
      v[k] = in16 ? image.data16()[s] : image.data()[s];
    }
    uint32_t colour[3], a = inAlpha ? v[ci - 1] : maxIn;
    if (inGrey) {
      colour[0] = colour[1] = colour[2] = v[0];
    } else {
      colour[0] = v[0], colour[1] = v[1], colour[2] = v[2];
    }
    uint32_t o[4];
    int n = 0;
    // The weights add up to 1000, so white stays white; pure 8-bit red gives (299 * 255 + 500) /
    // 1000 = 76.
    if (outGrey) {
      // Rec. 601 luma, rounded; grey input stays exactly as it was.
      o[n++] = inGrey ? colour[0]
                      : uint32_t((299 * uint64_t(colour[0]) + 587 * uint64_t(colour[1]) +
                                  114 * uint64_t(colour[2]) + 500) /
                                 1000);
    } else {
      o[n++] = colour[0], o[n++] = colour[1], o[n++] = colour[2];
    }
    if (outAlpha) o[n++] = a;
    for (int k = 0; k < n; k++) {
      uint32_t value = o[k];
      // Adding half the divisor rounds to nearest, and the product fits in 32 bits. From 16 to 8
      // bits, 32768 gives (32768 * 255 + 32767) / 65535 = 128; from 8 to 16 bits, 128 gives (128 *
      // 65535 + 127) / 255 = 32896.
      if (maxIn != maxOut) value = (value * maxOut + maxIn / 2) / maxIn;
      const size_t s = i * channels + k;
      if (out16)
        out.data16()[s] = uint16_t(value);
      else
        out.data()[s] = uint8_t(value);
    }
  }
  return std::move(made).value();
}

namespace {

// Reading and writing the numbers of a TIFF structure in its byte order.
struct TiffBytes {
  uint8_t* data;
  size_t size;
  bool big;

  // Subtracts instead of adding, so a huge offset cannot wrap. The accessors below check nothing
  // and rely on a size test made before them.
  bool has(size_t offset, size_t n) const { return offset <= size && n <= size - offset; }
  uint32_t u16(size_t o) const {
    return big ? uint32_t(data[o]) << 8 | data[o + 1] : uint32_t(data[o + 1]) << 8 | data[o];
  }
  uint32_t u32(size_t o) const {
    return big ? uint32_t(data[o]) << 24 | uint32_t(data[o + 1]) << 16 |
                     uint32_t(data[o + 2]) << 8 | data[o + 3]
               : uint32_t(data[o + 3]) << 24 | uint32_t(data[o + 2]) << 16 |
                     uint32_t(data[o + 1]) << 8 | data[o];
  }
  void put16(size_t o, uint32_t v) {
    if (big) {
      data[o] = uint8_t(v >> 8), data[o + 1] = uint8_t(v);
    } else {
      data[o] = uint8_t(v), data[o + 1] = uint8_t(v >> 8);
    }
  }
};

// Offset of the value of IFD0's orientation tag (SHORT, count 1), or 0.
size_t orientation_offset(uint8_t* data, size_t size) {
  if (size < 8) return 0;
  TiffBytes t{data, size, false};
  if (std::memcmp(data, "MM\0*", 4) == 0)
    t.big = true;
  else if (std::memcmp(data, "II*\0", 4) != 0)
    return 0;
  const size_t ifd = t.u32(4);
  if (!t.has(ifd, 2)) return 0;
  const uint32_t entries = t.u16(ifd);
  for (uint32_t e = 0; e < entries; e++) {
    // With the directory at 8, the third entry starts at 8 + 2 + 2 * 12 = 34 and its value at 42.
    // A found value lies at 10 or later, which leaves 0 free to mean none.
    const size_t entry = ifd + 2 + size_t(e) * 12;
    if (!t.has(entry, 12)) return 0;
    // An entry holds the tag at 0, the type at 2, the count at 4 and the value at 8. A single
    // SHORT sits in the first two value bytes in either byte order.
    if (t.u16(entry) == 0x0112 && t.u16(entry + 2) == 3 && t.u32(entry + 4) == 1) return entry + 8;
  }
  return 0;
}

}  // namespace

int exif_orientation(const std::vector<uint8_t>& exif) {
  // TiffBytes holds a writable pointer, so the const input is copied.
  std::vector<uint8_t> copy = exif;
  const size_t at = orientation_offset(copy.data(), copy.size());
  if (at == 0) return 0;
  // A nonzero offset proves that a whole header is there, so its first byte alone tells the byte
  // order.
  TiffBytes t{copy.data(), copy.size(), copy[0] == 'M'};
  const uint32_t v = t.u16(at);
  return v >= 1 && v <= 8 ? int(v) : 0;
}

// Overwrites two bytes, so the block keeps its size and its other tags. The number is stored
// without a range check: after a 9, exif_orientation would report 0.
bool set_exif_orientation(std::vector<uint8_t>* exif, int orientation) {
  const size_t at = orientation_offset(exif->data(), exif->size());
  if (at == 0) return false;
  TiffBytes t{exif->data(), exif->size(), (*exif)[0] == 'M'};
  t.put16(at, uint32_t(orientation));
  return true;
}

std::vector<uint8_t> exif_tiff_part(const uint8_t* data, size_t size) {
  // Some writers put "Exif\0\0" (or other bytes) before the TIFF header;
  // look for it near the start.
  for (size_t i = 0; i + 4 <= size && i < 64; i++) {
    if (std::memcmp(data + i, "II*\0", 4) == 0 || std::memcmp(data + i, "MM\0*", 4) == 0)
      return std::vector<uint8_t>(data + i, data + size);
  }
  return {};
}

}  // namespace korvane_internal
