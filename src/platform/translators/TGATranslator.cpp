// TGA image translator.
//
// Reads true-colour (15/16/24/32-bit), colour-mapped (8/16-bit indices) and
// grey files, uncompressed or run-length encoded, in any of the four pixel
// orders. Writes uncompressed true colour: 24-bit for B_RGB32, 32-bit with
// eight attribute bits for B_RGBA32, top row first.
//
// TGA has no magic number and is tried first by the roster, so Sniff checks
// every header field it can: a file of another format must not pass.
#include <korvane/platform/DataIO.h>

#include <cstring>
#include <memory>
#include <new>

#include "ImageTranslator.h"
#include "decode_guard.h"
#include "platform/io_status.h"

namespace korvane_internal {
namespace {

const CodecDescription kTGADescription = {
    "TGA images", "TGA images", 100, 0x54474120, "image/x-tga", "TGA image",
};

const size_t kHeaderSize = 18;

enum : uint8 {
  kColorMapped = 1,
  kTrueColor = 2,
  kGrey = 3,
  kRLEColorMapped = 9,
  kRLETrueColor = 10,
  kRLEGrey = 11,
};

enum : uint8 {
  kDescriptorAlphaBits = 0x0f,
  kDescriptorRightToLeft = 0x10,
  kDescriptorTopDown = 0x20,
  kDescriptorInterleave = 0xc0,
};

struct TGAHeader {
  uint8 idLength;
  uint8 mapType;
  uint8 imageType;
  uint16 mapFirst;
  uint16 mapLength;
  uint8 mapDepth;
  uint16 width;
  uint16 height;
  uint8 depth;
  uint8 descriptor;

  uint8 BaseType() const { return imageType & 7; }
  bool IsRLE() const { return (imageType & 8) != 0; }
  size_t PixelBytes() const { return (depth + 7) / 8; }
  size_t MapEntryBytes() const { return (mapDepth + 7) / 8; }
  bool HasAlpha() const {
    if ((descriptor & kDescriptorAlphaBits) == 0) return false;
    if (BaseType() == kTrueColor) return depth == 32;
    if (BaseType() == kColorMapped) return mapDepth == 32;
    return false;
  }
};

// Scratch memory that reports exhaustion as null instead of throwing.
std::unique_ptr<uint8[]> buffer(size_t size) {
  return std::unique_ptr<uint8[]>(new (std::nothrow) uint8[size > 0 ? size : 1]);
}

uint16 le16(const uint8* p) { return uint16(p[0] | (p[1] << 8)); }

// Decodes and checks the fixed header. Sizes are not held against the pixel
// limit here: a well-formed but huge file is still a TGA file.
bool parse_header(const uint8* b, TGAHeader* h) {
  h->idLength = b[0];
  h->mapType = b[1];
  h->imageType = b[2];
  h->mapFirst = le16(b + 3);
  h->mapLength = le16(b + 5);
  h->mapDepth = b[7];
  h->width = le16(b + 12);
  h->height = le16(b + 14);
  h->depth = b[16];
  h->descriptor = b[17];

  if (h->mapType > 1) return false;
  if (h->width == 0 || h->height == 0) return false;
  if (h->descriptor & kDescriptorInterleave) return false;
  if ((h->descriptor & kDescriptorAlphaBits) > 8) return false;

  if (h->mapType == 1) {
    if (h->mapLength == 0) return false;
    if (h->mapDepth != 15 && h->mapDepth != 16 && h->mapDepth != 24 && h->mapDepth != 32)
      return false;
    if (uint32(h->mapFirst) + h->mapLength > 65536) return false;
  } else if (h->mapFirst != 0 || h->mapLength != 0) {
    return false;
  }

  switch (h->imageType) {
    case kColorMapped:
    case kRLEColorMapped:
      return h->mapType == 1 && (h->depth == 8 || h->depth == 16);
    case kTrueColor:
    case kRLETrueColor:
      return h->depth == 15 || h->depth == 16 || h->depth == 24 || h->depth == 32;
    case kGrey:
    case kRLEGrey:
      return h->depth == 8;
    default:
      return false;
  }
}

// Forward reader with a small buffer, so that run-length packets of a byte
// or two do not each cost a stream call. Large reads go straight through.
class Reader {
 public:
  explicit Reader(BPositionIO* io) : fIO(io), fPos(0), fLen(0) {}

  status_t Read(void* out, size_t size) {
    uint8* dst = static_cast<uint8*>(out);
    size_t buffered = fLen - fPos;
    if (size <= buffered) {
      std::memcpy(dst, fBuffer + fPos, size);
      fPos += size;
      return B_OK;
    }
    std::memcpy(dst, fBuffer + fPos, buffered);
    dst += buffered;
    size -= buffered;
    fPos = fLen = 0;
    if (size >= sizeof(fBuffer)) return fIO->ReadExactly(dst, size);
    while (fLen < size) {
      ssize_t n = fIO->Read(fBuffer + fLen, sizeof(fBuffer) - fLen);
      if (n < 0) return io_status(n);
      if (n == 0) return B_ILLEGAL_DATA;
      fLen += size_t(n);
    }
    std::memcpy(dst, fBuffer, size);
    fPos = size;
    return B_OK;
  }

  status_t Skip(size_t size) {
    uint8 scratch[256];
    while (size > 0) {
      size_t n = size < sizeof(scratch) ? size : sizeof(scratch);
      status_t status = Read(scratch, n);
      if (status != B_OK) return status;
      size -= n;
    }
    return B_OK;
  }

 private:
  BPositionIO* fIO;
  uint8 fBuffer[4096];
  size_t fPos;
  size_t fLen;
};

// 15/16-bit pixels hold five bits per channel, high bit unused here.
void expand555(uint16 v, uint8* bgra) {
  bgra[0] = uint8(((v & 31) * 255 + 15) / 31);
  bgra[1] = uint8((((v >> 5) & 31) * 255 + 15) / 31);
  bgra[2] = uint8((((v >> 10) & 31) * 255 + 15) / 31);
  bgra[3] = 255;
}

// One colour (map entry or true-colour pixel) of the given depth to BGRA.
void to_bgra(const uint8* p, uint8 depth, bool alpha, uint8* bgra) {
  switch (depth) {
    case 15:
    case 16:
      expand555(le16(p), bgra);
      break;
    case 24:
      bgra[0] = p[0];
      bgra[1] = p[1];
      bgra[2] = p[2];
      bgra[3] = 255;
      break;
    default:  // 32
      bgra[0] = p[0];
      bgra[1] = p[1];
      bgra[2] = p[2];
      bgra[3] = alpha ? p[3] : 255;
      break;
  }
}

// Fills one row of file pixels (still in the file's encoding), carrying the
// state of a run-length packet from one row to the next: packets may span
// rows. Once the last row is full the rest of a packet is ignored, so a run
// announcing more pixels than the image holds writes nothing past it.
class RowSource {
 public:
  RowSource(Reader* reader, const TGAHeader& h)
      : fReader(reader),
        fRLE(h.IsRLE()),
        fBytes(h.PixelBytes()),
        fLeft(0),
        fRepeat(false),
        fPixel() {}

  status_t Fill(uint8* row, size_t width) {
    if (!fRLE) return fReader->Read(row, width * fBytes);
    for (size_t x = 0; x < width; x++) {
      if (fLeft == 0) {
        uint8 packet = 0;
        status_t status = fReader->Read(&packet, 1);
        if (status != B_OK) return status;
        fLeft = (packet & 0x7f) + 1;
        fRepeat = (packet & 0x80) != 0;
        if (fRepeat) {
          status = fReader->Read(fPixel, fBytes);
          if (status != B_OK) return status;
        }
      }
      uint8* dst = row + x * fBytes;
      if (fRepeat) {
        std::memcpy(dst, fPixel, fBytes);
      } else {
        status_t status = fReader->Read(dst, fBytes);
        if (status != B_OK) return status;
      }
      fLeft--;
    }
    return B_OK;
  }

 private:
  Reader* fReader;
  bool fRLE;
  size_t fBytes;
  uint32 fLeft;
  bool fRepeat;
  uint8 fPixel[4];
};

class TGATranslator : public ImageTranslator {
 public:
  TGATranslator() : ImageTranslator(kTGADescription) {}

  bool Sniff(BPositionIO* source) override {
    const off_t start = source->Position();
    uint8 bytes[kHeaderSize];
    TGAHeader h;
    if (source->ReadExactly(bytes, sizeof(bytes)) != B_OK || !parse_header(bytes, &h)) return false;
    // The id field and the colour map must fit in the file.
    off_t size = 0;
    if (start >= 0 && source->GetSize(&size) == B_OK) {
      uint64 needed = kHeaderSize + h.idLength + uint64(h.mapLength) * h.MapEntryBytes();
      if (uint64(size) < uint64(start) + needed + 1) return false;
    }
    return true;
  }

  status_t Decode(BPositionIO* source, BBitmap** out) override;
  status_t Encode(const BBitmap* bitmap, BPositionIO* destination,
                  const BMessage* settings) override;
};

status_t TGATranslator::Decode(BPositionIO* source, BBitmap** out) {
  *out = nullptr;
  const off_t start = source->Position();
  Reader reader(source);
  uint8 bytes[kHeaderSize];
  status_t status = reader.Read(bytes, sizeof(bytes));
  if (status != B_OK) return status;
  TGAHeader h;
  if (!parse_header(bytes, &h)) return B_ILLEGAL_DATA;

  const uint32 width = h.width;
  const uint32 height = h.height;
  const uint64 pixels = uint64(width) * height;
  if (pixels > kMaxBitmapPixels) return B_TOO_LARGE;

  status = reader.Skip(h.idLength);
  if (status != B_OK) return status;

  // The colour map, converted once to BGRA. True-colour files may carry a
  // map they do not use; it is skipped.
  const bool alpha = h.HasAlpha();
  std::unique_ptr<uint8[]> palette;
  const size_t mapBytes = size_t(h.mapLength) * h.MapEntryBytes();
  if (h.mapType == 1) {
    if (h.BaseType() == kColorMapped) {
      std::unique_ptr<uint8[]> raw = buffer(mapBytes);
      palette = buffer(size_t(h.mapLength) * 4);
      if (!raw || !palette) return B_NO_MEMORY;
      status = reader.Read(raw.get(), mapBytes);
      if (status != B_OK) return status;
      for (size_t i = 0; i < h.mapLength; i++)
        to_bgra(&raw[i * h.MapEntryBytes()], h.mapDepth, alpha, &palette[i * 4]);
    } else {
      status = reader.Skip(mapBytes);
      if (status != B_OK) return status;
    }
  }

  // A file too short for its pixels is refused before the bitmap exists:
  // the smallest encoding of w x h pixels is known for both forms.
  off_t size = 0;
  if (start >= 0 && source->GetSize(&size) == B_OK) {
    uint64 minimum =
        h.IsRLE() ? (pixels + 127) / 128 * (1 + h.PixelBytes()) : pixels * h.PixelBytes();
    uint64 consumed = uint64(start) + kHeaderSize + h.idLength + mapBytes;
    if (uint64(size) < consumed + minimum)
      return decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kTruncated,
                          "truncated: the file is too short for the pixels its header describes");
  }

  BBitmap* bitmap = new (std::nothrow)
      BBitmap(BRect(0, 0, float(width - 1), float(height - 1)), alpha ? B_RGBA32 : B_RGB32);
  if (bitmap == nullptr) return B_NO_MEMORY;
  if (!bitmap->IsValid()) {
    status = bitmap->InitCheck();
    delete bitmap;
    return status;
  }

  std::unique_ptr<uint8[]> row = buffer(size_t(width) * h.PixelBytes());
  if (!row) {
    delete bitmap;
    return B_NO_MEMORY;
  }
  RowSource rows(&reader, h);
  const bool topDown = (h.descriptor & kDescriptorTopDown) != 0;
  const bool rightToLeft = (h.descriptor & kDescriptorRightToLeft) != 0;
  uint8* bits = static_cast<uint8*>(bitmap->Bits());
  const size_t stride = size_t(bitmap->BytesPerRow());
  const size_t pb = h.PixelBytes();

  for (uint32 y = 0; y < height && status == B_OK; y++) {
    status = rows.Fill(row.get(), width);
    if (status != B_OK) break;
    uint8* dst = bits + stride * (topDown ? y : height - 1 - y);
    for (uint32 x = 0; x < width; x++) {
      const uint8* p = &row[size_t(x) * pb];
      uint8* q = dst + size_t(rightToLeft ? width - 1 - x : x) * 4;
      if (h.BaseType() == kGrey) {
        q[0] = q[1] = q[2] = p[0];
        q[3] = 255;
      } else if (h.BaseType() == kTrueColor) {
        to_bgra(p, h.depth, alpha, q);
      } else {
        uint32 index = h.depth == 8 ? p[0] : le16(p);
        if (index < h.mapFirst || index - h.mapFirst >= h.mapLength) {
          status = B_ILLEGAL_DATA;
          break;
        }
        std::memcpy(q, &palette[size_t(index - h.mapFirst) * 4], 4);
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

status_t TGATranslator::Encode(const BBitmap* bitmap, BPositionIO* destination, const BMessage*) {
  int32 width = 0;
  int32 height = 0;
  if (status_t s = check_encode_arguments(bitmap, destination, &width, &height)) return s;
  const color_space space = bitmap->ColorSpace();
  if (width > 65535 || height > 65535) return B_TOO_LARGE;

  const bool alpha = space == B_RGBA32;
  uint8 header[kHeaderSize] = {};
  header[2] = kTrueColor;
  header[12] = uint8(width);
  header[13] = uint8(width >> 8);
  header[14] = uint8(height);
  header[15] = uint8(height >> 8);
  header[16] = alpha ? 32 : 24;
  header[17] = kDescriptorTopDown | (alpha ? 8 : 0);
  status_t status = destination->WriteExactly(header, sizeof(header));
  if (status != B_OK) return status;

  const size_t pb = alpha ? 4 : 3;
  const size_t rowBytes = size_t(width) * pb;
  std::unique_ptr<uint8[]> row = buffer(rowBytes);
  if (!row) return B_NO_MEMORY;
  const uint8* bits = static_cast<const uint8*>(bitmap->Bits());
  for (int32 y = 0; y < height; y++) {
    const uint8* src = bits + size_t(y) * size_t(bitmap->BytesPerRow());
    for (int32 x = 0; x < width; x++) std::memcpy(&row[size_t(x) * pb], src + size_t(x) * 4, pb);
    status = destination->WriteExactly(row.get(), rowBytes);
    if (status != B_OK) return status;
  }
  return B_OK;
}

}  // namespace

BTranslator* make_tga_translator() { return new TGATranslator; }

}  // namespace korvane_internal
