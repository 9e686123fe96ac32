// PPM/PGM image translator.
//
// Reads binary (P5 grey, P6 colour) and plain-text (P2, P3) files with any
// maximum value from 1 to 65535; samples are scaled to eight bits with
// rounding (two-byte samples are big-endian), values above the maximum
// count as the maximum. Comments may stand wherever the header allows
// white space. Writes B_RGB32 and B_RGBA32 bitmaps as P6 with maximum 255;
// alpha is dropped, the format has none.
#include <korvane/platform/DataIO.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "ImageTranslator.h"
#include "decode_guard.h"
#include "platform/io_status.h"

namespace korvane_internal {
namespace {

// Both decoders follow one path: a Reader over the stream, read_header to fill a PPMHeader, a
// check of the pixel limit and of the stream's size, then samples scaled one at a time into the
// result. Decode always ends in a four-byte-per-pixel bitmap, while DecodeImage keeps grey as grey
// and wide samples at 16 bits. The header must be read before anything else, since the sample
// layout and the start of the raster come from it. The two encoders need no Reader and write a
// text header followed by one converted row at a time.
const CodecDescription kPPMDescription = {
    "PPM images", "PPM images", 100, 0x50504D20, "image/x-portable-pixmap", "PPM image",
};

// A size of zero still allocates one byte, and the nothrow form returns null on failure, so
// callers can take null to mean out of memory and nothing else. The contents start uninitialised.
std::unique_ptr<uint8[]> buffer(size_t size) {
  return std::unique_ptr<uint8[]>(new (std::nothrow) uint8[size > 0 ? size : 1]);
}

// Takes an int so the -1 that Peek and Get give at the end of the stream can be passed straight
// in; it counts as no white space, which ends the skipping loops.
bool is_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Forward reader with a small buffer for the byte-at-a-time header and
// plain-text parsing. Counts what it hands out so the decoder knows where
// the raster starts.
class Reader {
 public:
  // Nothing is read until the first Peek, so a caller that needs the stream's starting position
  // must take it before parsing begins.
  explicit Reader(BPositionIO* io) : fIO(io), fPos(0), fLen(0), fConsumed(0) {}

  // Next byte without taking it; -1 at the end of the stream or on error.
  int Peek() {
    // An empty buffer is refilled only here. The end of the stream and a read error both become
    // -1, which no byte can equal because fBuffer holds unsigned values from 0 to 255.
    if (fPos == fLen && Fill() != B_OK) return -1;
    return fBuffer[fPos];
  }
  int Get() {
    int c = Peek();
    if (c >= 0) {
      fPos++;
      fConsumed++;
    }
    return c;
  }

  // Drains what header parsing left in the buffer, then reads the remainder directly into the
  // caller's memory. For 5000 bytes with 4000 still buffered, 4000 are copied and 1000 come from
  // the stream. Peek and Get may be mixed with this freely, as the buffer is empty whenever the
  // direct read happens.
  status_t Read(void* out, size_t size) {
    uint8* dst = static_cast<uint8*>(out);
    size_t buffered = fLen - fPos;
    size_t n = size < buffered ? size : buffered;
    std::memcpy(dst, fBuffer + fPos, n);
    fPos += n;
    fConsumed += n;
    if (n == size) return B_OK;
    status_t status = fIO->ReadExactly(dst + n, size - n);
    if (status == B_OK) fConsumed += size - n;
    return status;
  }

  // Bytes handed out, not bytes taken from the stream: Fill may have read up to 4096 bytes ahead,
  // so the stream's own position does not tell where the raster starts.
  uint64 Consumed() const { return fConsumed; }

 private:
  // Call only when fPos equals fLen, since it overwrites the buffer from the beginning. A short
  // read is fine, as fLen records what arrived; zero bytes means the end and is reported as
  // B_ILLEGAL_DATA.
  status_t Fill() {
    ssize_t n = fIO->Read(fBuffer, sizeof(fBuffer));
    if (n <= 0) return n < 0 ? io_status(n) : B_ILLEGAL_DATA;
    fPos = 0;
    fLen = size_t(n);
    return B_OK;
  }

  BPositionIO* fIO;
  uint8 fBuffer[4096];
  size_t fPos;
  size_t fLen;
  uint64 fConsumed;
};

// Skips white space and comments, then reads a decimal number. Values past
// 32 bits are held at 2^32 so callers can refuse them without overflow.
bool read_number(Reader* r, uint64* value) {
  for (;;) {
    int c = r->Peek();
    if (c == '#') {
      while (c >= 0 && c != '\n' && c != '\r') c = r->Get();
    } else if (is_space(c)) {
      r->Get();
    } else {
      break;
    }
  }
  int c = r->Peek();
  // At least one digit is required, so a sign, a letter or the end of the stream fails here, with
  // that character left untaken.
  if (c < '0' || c > '9') return false;
  uint64 v = 0;
  while (c >= '0' && c <= '9') {
    r->Get();
    v = v * 10 + uint64(c - '0');
    // Clamping at every digit keeps v * 10 + 9 far below the 64-bit limit however many digits
    // follow. Once held, the value stays held, because ten times it is again over the bound.
    if (v > (uint64(1) << 32)) v = uint64(1) << 32;
    c = r->Peek();
  }
  *value = v;
  return true;
}

// After read_header succeeds, width and height are at least 1 and may be as large as 2^32, and
// maxval lies between 1 and 65535. After a failure the fields may be only partly set.
struct PPMHeader {
  char type;  // '2', '3', '5' or '6'
  uint64 width;
  uint64 height;
  uint32 maxval;

  bool Colour() const { return type == '3' || type == '6'; }
  bool Plain() const { return type == '2' || type == '3'; }
  uint32 Channels() const { return Colour() ? 3 : 1; }
  uint32 SampleBytes() const { return maxval > 255 ? 2 : 1; }
};

// Reads the header up to and including the single white-space byte that
// ends it. Sizes are not held against the pixel limit here.
bool read_header(Reader* r, PPMHeader* h) {
  if (r->Get() != 'P') return false;
  int type = r->Get();
  if (type != '2' && type != '3' && type != '5' && type != '6') return false;
  int next = r->Peek();
  // The type digit must stand alone: in "P65 4 255" the 5 would otherwise be taken as the width.
  if (!is_space(next) && next != '#') return false;
  h->type = char(type);
  uint64 maxval = 0;
  if (!read_number(r, &h->width) || !read_number(r, &h->height) || !read_number(r, &maxval))
    return false;
  if (h->width == 0 || h->height == 0 || maxval == 0 || maxval > 65535) return false;
  h->maxval = uint32(maxval);
  // Exactly one byte is taken, because in a binary file the next one is already a sample and may
  // itself have the value of a space or newline.
  return is_space(r->Get());
}

class PPMTranslator : public ImageTranslator {
 public:
  PPMTranslator() : ImageTranslator(kPPMDescription) {}

  void Describe(korvane::FormatInfo* info) const override {
    // The base class fills the description first; the lines below then override what differs for
    // this format.
    ImageTranslator::Describe(info);
    info->extensions = {"ppm", "pnm", "pgm"};
    info->alpha = false;
    info->grey = info->depth16 = true;
  }

  bool Sniff(BPositionIO* source) override {
    Reader reader(source);
    PPMHeader h;
    return read_header(&reader, &h);
  }

  status_t Decode(BPositionIO* source, BBitmap** out) override;
  status_t Encode(const BBitmap* bitmap, BPositionIO* destination,
                  const BMessage* settings) override;

  // Grey (P2, P5) stays grey and samples above 255 stay 16-bit; any other
  // maximum is scaled to the full range of the depth, rounded.
  korvane::Status DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                              korvane::Image* out) override;
  // P5 for grey, P6 for colour; 16-bit images with maximum 65535.
  korvane::Status EncodeImage(const korvane::Image& image, BPositionIO* destination,
                              const korvane::WriteOptions& options) override;
};

korvane::Status PPMTranslator::DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                                           korvane::Image* out) {
  using korvane::ErrorCode;
  using korvane::Status;
  begin_decode();
  // Taken before the Reader reads ahead. The image may begin partway into the stream, so the size
  // check below counts from here.
  const off_t start = source->Position();
  Reader reader(source);
  PPMHeader h;
  if (!read_header(&reader, &h)) return Status(ErrorCode::kCorrupt, "corrupt data: no PPM header");
  // Each side is tested before the product is formed: two sides of at most 2^32 - 1 multiply
  // within 64 bits, while two held at 2^32 would wrap to zero and pass.
  if (h.width > UINT32_MAX || h.height > UINT32_MAX || h.width * h.height > options.maxPixels)
    return Status(ErrorCode::kTooLarge, "image is over the pixel limit");
  const uint32 width = uint32(h.width), height = uint32(h.height);
  const int channels = int(h.Channels());
  const uint64 samples = uint64(width) * height * channels;
  // Plain text needs at least one digit per sample and a separator between neighbours: 12 samples
  // take 23 bytes. The subtraction cannot go below zero, as there is at least one sample.
  const uint64 minimum = h.Plain() ? samples * 2 - 1 : samples * h.SampleBytes();
  off_t size = 0;
  // Done before the image is allocated, so a short file with a huge header costs no memory. A 2 by
  // 2 P6 file with the 11-byte header "P6 2 2 255" needs 11 + 12 = 23 bytes. Streams that cannot
  // tell their position or size skip this and fail later, at the row where the data ends.
  if (start >= 0 && source->GetSize(&size) == B_OK &&
      uint64(size) < uint64(start) + reader.Consumed() + minimum)
    return Status(ErrorCode::kTruncated,
                  "truncated: the file is too short for the pixels its header describes");
  const int depth = h.maxval > 255 ? 16 : 8;
  korvane::Result<korvane::Image> made = korvane::Image::Create(width, height, channels, depth);
  if (!made.ok()) return made.status();
  korvane::Image& image = made.value();
  const size_t rowSamples = size_t(width) * channels;
  std::unique_ptr<uint8[]> row = buffer(rowSamples * h.SampleBytes());
  if (!row) return Status(ErrorCode::kNoMemory, "out of memory");
  const uint32 maxval = h.maxval;
  const uint32 top = depth == 16 ? 65535 : 255;
  for (uint32 y = 0; y < height; y++) {
    if (!h.Plain()) {
      const status_t status = reader.Read(row.get(), rowSamples * h.SampleBytes());
      if (status == B_ILLEGAL_DATA)
        return Status(ErrorCode::kTruncated, "truncated at row " + std::to_string(y));
      if (status != B_OK) return status_from(status);
    }
    for (size_t i = 0; i < rowSamples; i++) {
      uint64 v;
      if (h.Plain()) {
        // Plain samples are read as a running list of numbers, so line breaks in the text need not
        // match image rows, and comments between samples are skipped too.
        if (!read_number(&reader, &v))
          return Status(ErrorCode::kCorrupt, "corrupt data at row " + std::to_string(y));
      } else if (h.SampleBytes() == 2) {
        v = (uint32(row[2 * i]) << 8) | row[2 * i + 1];
      } else {
        v = row[i];
      }
      if (v > maxval) v = maxval;
      // Adding half of maxval before dividing rounds to nearest. With maxval 1023, the sample 512
      // gives (512 * 65535 + 511) / 1023 = 32800. When maxval already equals top, the sample
      // passes unchanged.
      const uint32 s = maxval == top ? uint32(v) : uint32((v * top + maxval / 2) / maxval);
      const size_t k = size_t(y) * rowSamples + i;
      if (depth == 16)
        image.data16()[k] = uint16_t(s);
      else
        image.data()[k] = uint8_t(s);
    }
  }
  *out = std::move(image);
  return Status::Ok();
}

korvane::Status PPMTranslator::EncodeImage(const korvane::Image& image, BPositionIO* destination,
                                           const korvane::WriteOptions&) {
  using korvane::ErrorCode;
  using korvane::Status;
  if (image.empty() || destination == nullptr)
    return Status(ErrorCode::kInvalidArgument, "nothing to encode");
  // Alpha was flattened before (write_image); what comes is grey or colour.
  const int channels = image.isGrey() ? 1 : 3;
  const bool wide = image.bitDepth() == 16;
  char header[64];
  const int length =
      std::snprintf(header, sizeof header, "P%c\n%u %u\n%u\n", channels == 1 ? '5' : '6',
                    image.width(), image.height(), wide ? 65535u : 255u);
  status_t status = destination->WriteExactly(header, size_t(length));
  if (status != B_OK) return status_from(status);
  const size_t rowBytes = size_t(image.width()) * channels * (wide ? 2 : 1);
  std::unique_ptr<uint8[]> row = buffer(rowBytes);
  if (!row) return Status(ErrorCode::kNoMemory, "out of memory");
  // The image's own channel count is the step between pixels, while channels is how many are
  // written; any beyond those are stepped over.
  const int c = image.channels();
  for (uint32 y = 0; y < image.height(); y++) {
    uint8* q = row.get();
    for (uint32 x = 0; x < image.width(); x++)
      for (int k = 0; k < channels; k++) {
        const size_t s = (size_t(y) * image.width() + x) * c + k;
        if (wide) {
          // Two-byte samples go out high byte first whatever the machine's byte order: 0x1234 is
          // written as 0x12, 0x34.
          const uint16_t v = image.data16()[s];
          *q++ = uint8(v >> 8);
          *q++ = uint8(v & 0xFF);
        } else {
          *q++ = image.data()[s];
        }
      }
    status = destination->WriteExactly(row.get(), rowBytes);
    if (status != B_OK) return status_from(status);
  }
  return Status::Ok();
}

status_t PPMTranslator::Decode(BPositionIO* source, BBitmap** out) {
  *out = nullptr;
  const off_t start = source->Position();
  Reader reader(source);
  PPMHeader h;
  if (!read_header(&reader, &h)) return B_ILLEGAL_DATA;
  // Each side is compared alone first, so the product is only formed from sides already within the
  // limit.
  if (h.width > kMaxBitmapPixels || h.height > kMaxBitmapPixels ||
      h.width * h.height > kMaxBitmapPixels)
    return B_TOO_LARGE;

  const uint32 width = uint32(h.width);
  const uint32 height = uint32(h.height);
  const uint32 channels = h.Channels();
  const uint64 samples = uint64(width) * height * channels;
  // The smallest raster of that many samples: fixed-size binary samples, or
  // one digit and one separator per plain-text sample.
  const uint64 minimum = h.Plain() ? samples * 2 - 1 : samples * h.SampleBytes();
  off_t size = 0;
  if (start >= 0 && source->GetSize(&size) == B_OK &&
      uint64(size) < uint64(start) + reader.Consumed() + minimum)
    return decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kTruncated,
                          "truncated: the file is too short for the pixels its header describes");

  BBitmap* bitmap =
      new (std::nothrow) BBitmap(BRect(0, 0, float(width - 1), float(height - 1)), B_RGB32);
  if (bitmap == nullptr) return B_NO_MEMORY;
  // From here on a failure is kept in status instead of returned: both loops stop on it, and the
  // single exit below deletes the bitmap.
  status_t status = bitmap->InitCheck();
  const size_t rowSamples = size_t(width) * channels;
  std::unique_ptr<uint8[]> row = buffer(rowSamples * h.SampleBytes());
  if (status == B_OK && !row) status = B_NO_MEMORY;

  const uint32 maxval = h.maxval;
  uint8* bits = static_cast<uint8*>(bitmap->Bits());
  uint8 rgb[3];
  for (uint32 y = 0; y < height && status == B_OK; y++) {
    if (!h.Plain()) status = reader.Read(row.get(), rowSamples * h.SampleBytes());
    // Rows are found through BytesPerRow, as a bitmap row may be longer than its pixels.
    uint8* q = bits + size_t(y) * size_t(bitmap->BytesPerRow());
    for (size_t i = 0; i < rowSamples && status == B_OK; i++) {
      uint64 v;
      if (h.Plain()) {
        if (!read_number(&reader, &v)) status = B_ILLEGAL_DATA;
      } else if (h.SampleBytes() == 2) {
        v = (uint32(row[2 * i]) << 8) | row[2 * i + 1];
      } else {
        v = row[i];
      }
      if (v > maxval) v = maxval;
      // With maxval 15, the sample 7 gives (7 * 255 + 7) / 15 = 119. Two-byte samples are reduced
      // to eight bits by the same formula: 32768 of 65535 gives 128.
      uint8 s = maxval == 255 ? uint8(v) : uint8((v * 255 + maxval / 2) / maxval);
      if (channels == 1) {
        q[0] = q[1] = q[2] = s;
        q[3] = 255;
        q += 4;
      } else {
        // Samples arrive as red, green, blue, and the pixel is written once the third is in,
        // reversed to the bitmap's blue, green, red order. A row holds a multiple of three
        // samples, so i % 3 starts at red on every row.
        rgb[i % 3] = s;
        if (i % 3 == 2) {
          q[0] = rgb[2];
          q[1] = rgb[1];
          q[2] = rgb[0];
          q[3] = 255;
          q += 4;
        }
      }
    }
  }
  if (status != B_OK) {
    delete bitmap;
    return status;
  }
  *out = bitmap;
  return B_OK;
}

status_t PPMTranslator::Encode(const BBitmap* bitmap, BPositionIO* destination, const BMessage*) {
  int32 width = 0;
  int32 height = 0;
  if (status_t s = check_encode_arguments(bitmap, destination, &width, &height)) return s;

  char header[64];
  int length = std::snprintf(header, sizeof(header), "P6\n%d %d\n255\n", int(width), int(height));
  status_t status = destination->WriteExactly(header, size_t(length));
  if (status != B_OK) return status;

  const size_t rowBytes = size_t(width) * 3;
  std::unique_ptr<uint8[]> row = buffer(rowBytes);
  if (!row) return B_NO_MEMORY;
  const uint8* bits = static_cast<const uint8*>(bitmap->Bits());
  for (int32 y = 0; y < height; y++) {
    const uint8* src = bits + size_t(y) * size_t(bitmap->BytesPerRow());
    for (int32 x = 0; x < width; x++, src += 4) {
      // Turns the bitmap's blue, green, red order into the file's red, green, blue; the fourth
      // byte is passed over by the step of 4.
      row[size_t(x) * 3] = src[2];
      row[size_t(x) * 3 + 1] = src[1];
      row[size_t(x) * 3 + 2] = src[0];
    }
    status = destination->WriteExactly(row.get(), rowBytes);
    if (status != B_OK) return status;
  }
  return B_OK;
}

}  // namespace

// The class lives in an unnamed namespace, so other source files can create it only through this
// function.
BTranslator* make_ppm_translator() { return new PPMTranslator; }

}  // namespace korvane_internal
