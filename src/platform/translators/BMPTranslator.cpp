// BMP image translator.
//
// Reads uncompressed files with the core, info, V2/V3, V4 and V5 headers:
// 1/4/8-bit palette, 16/32-bit (default layouts or bit fields) and 24-bit,
// bottom-up or top-down. A file with a non-zero alpha mask decodes to
// B_RGBA32. Run-length and embedded JPEG/PNG files are refused with
// B_NOT_SUPPORTED.
//
// Writes B_RGB32 as a 24-bit bottom-up file with an info header, and
// B_RGBA32 as a 32-bit bottom-up file with bit fields and an alpha mask in
// a V4 header, the form other programs read alpha from.
#include <korvane/platform/DataIO.h>

#include <cstring>
#include <memory>
#include <new>

#include "ImageTranslator.h"
#include "decode_guard.h"

namespace korvane_internal {
namespace {

const CodecDescription kBMPDescription = {
    "BMP images", "BMP images", 100, 0x424D5020, "image/bmp", "BMP image",
};

const size_t kFileHeaderSize = 14;
const uint32 kCoreHeaderSize = 12;
const uint32 kInfoHeaderSize = 40;
const uint32 kV4HeaderSize = 108;
const uint32 kMaxHeaderSize = 124;

enum : uint32 {
  kRGB = 0,
  kRLE8 = 1,
  kRLE4 = 2,
  kBitFields = 3,
  kJPEG = 4,
  kPNG = 5,
  kAlphaBitFields = 6,
};

std::unique_ptr<uint8[]> buffer(size_t size) {
  return std::unique_ptr<uint8[]>(new (std::nothrow) uint8[size > 0 ? size : 1]);
}

uint16 le16(const uint8* p) { return uint16(p[0] | (p[1] << 8)); }
uint32 le32(const uint8* p) {
  return uint32(p[0]) | (uint32(p[1]) << 8) | (uint32(p[2]) << 16) | (uint32(p[3]) << 24);
}
void put16(uint8* p, uint32 v) {
  p[0] = uint8(v);
  p[1] = uint8(v >> 8);
}
void put32(uint8* p, uint32 v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}

// The fields of the file and image headers the decoder uses.
struct BMPHeader {
  uint32 dataOffset;
  uint32 headerSize;
  int64 width;
  int64 height;  // absolute value; topDown holds the sign
  bool topDown;
  uint16 bits;
  uint32 compression;
  uint32 colorsUsed;
  uint32 masks[4];  // red, green, blue, alpha as stored in the header

  bool IsCore() const { return headerSize == kCoreHeaderSize; }
  bool HasBitFields() const { return compression == kBitFields || compression == kAlphaBitFields; }
  // Mask bytes that follow an info header instead of sitting inside it.
  size_t TrailingMaskBytes() const {
    if (headerSize != kInfoHeaderSize || !HasBitFields()) return 0;
    return compression == kAlphaBitFields ? 16 : 12;
  }
};

bool known_header_size(uint32 size) {
  return size == kCoreHeaderSize || size == kInfoHeaderSize || size == 52 || size == 56 ||
         size == kV4HeaderSize || size == kMaxHeaderSize;
}

// b holds the file header and the image header (headerSize bytes from
// offset 14). Checks the structure only, not the pixel limit.
bool parse_header(const uint8* b, BMPHeader* h) {
  if (b[0] != 'B' || b[1] != 'M') return false;
  h->dataOffset = le32(b + 10);
  h->headerSize = le32(b + 14);
  const uint8* d = b + kFileHeaderSize;
  uint16 planes;
  std::memset(h->masks, 0, sizeof(h->masks));
  if (h->IsCore()) {
    h->width = le16(d + 4);
    h->height = le16(d + 6);
    h->topDown = false;
    planes = le16(d + 8);
    h->bits = le16(d + 10);
    h->compression = kRGB;
    h->colorsUsed = 0;
    if (h->bits != 1 && h->bits != 4 && h->bits != 8 && h->bits != 24) return false;
  } else {
    int32 width = int32(le32(d + 4));
    int32 height = int32(le32(d + 8));
    if (height == INT32_MIN) return false;
    h->width = width;
    h->topDown = height < 0;
    h->height = height < 0 ? -int64(height) : int64(height);
    planes = le16(d + 12);
    h->bits = le16(d + 14);
    h->compression = le32(d + 16);
    h->colorsUsed = le32(d + 32);
    if (h->headerSize >= 52)
      for (int i = 0; i < 3; i++) h->masks[i] = le32(d + 40 + 4 * i);
    if (h->headerSize >= 56) h->masks[3] = le32(d + 52);
    switch (h->compression) {
      case kRGB:
        if (h->bits != 1 && h->bits != 4 && h->bits != 8 && h->bits != 16 && h->bits != 24 &&
            h->bits != 32)
          return false;
        break;
      case kRLE8:
        if (h->bits != 8 || h->topDown) return false;
        break;
      case kRLE4:
        if (h->bits != 4 || h->topDown) return false;
        break;
      case kBitFields:
      case kAlphaBitFields:
        if (h->bits != 16 && h->bits != 32) return false;
        break;
      case kJPEG:
      case kPNG:
        if (h->bits != 0) return false;
        break;
      default:
        return false;
    }
  }
  if (planes != 1 || h->width <= 0 || h->height <= 0) return false;
  return h->dataOffset >= kFileHeaderSize + h->headerSize;
}

// Reads the file and image headers into b (at least 14 + 124 bytes).
status_t read_header(BDataIO* io, uint8* b, BMPHeader* h) {
  status_t status = io->ReadExactly(b, kFileHeaderSize + 4);
  if (status != B_OK) return status;
  uint32 size = le32(b + kFileHeaderSize);
  if (b[0] != 'B' || b[1] != 'M' || !known_header_size(size)) return B_ILLEGAL_DATA;
  status = io->ReadExactly(b + kFileHeaderSize + 4, size - 4);
  if (status != B_OK) return status;
  return parse_header(b, h) ? B_OK : B_ILLEGAL_DATA;
}

// One channel of a bit-field pixel, scaled to eight bits with rounding.
struct Channel {
  uint32 mask;
  uint32 shift;
  uint32 max;

  // False for a mask whose bits are not one contiguous run.
  bool Init(uint32 m) {
    mask = m;
    shift = 0;
    max = 0;
    if (m == 0) return true;
    while (((m >> shift) & 1) == 0) shift++;
    uint64 run = uint64(m) >> shift;
    if ((run & (run + 1)) != 0) return false;
    max = uint32(run);
    return true;
  }
  uint8 Get(uint32 pixel) const {
    uint32 v = (pixel & mask) >> shift;
    if (max == 255) return uint8(v);
    return uint8((uint64(v) * 255 + max / 2) / max);
  }
};

class BMPTranslator : public ImageTranslator {
 public:
  BMPTranslator() : ImageTranslator(kBMPDescription) {}

  bool Sniff(BPositionIO* source) override {
    uint8 b[kFileHeaderSize + kMaxHeaderSize];
    BMPHeader h;
    return read_header(source, b, &h) == B_OK;
  }

  status_t Decode(BPositionIO* source, BBitmap** out) override;
  status_t Encode(const BBitmap* bitmap, BPositionIO* destination,
                  const BMessage* settings) override;
};

status_t BMPTranslator::Decode(BPositionIO* stream, BBitmap** out) {
  *out = nullptr;
  if (stream == nullptr) return B_BAD_VALUE;
  // Rows are read one by one, four bytes each for an image a pixel wide.
  BufferedSource buffered(stream);
  BPositionIO* const source = &buffered;
  const off_t start = source->Position();
  uint8 b[kFileHeaderSize + kMaxHeaderSize + 16];
  BMPHeader h;
  status_t status = read_header(source, b, &h);
  if (status != B_OK) return status;
  if (h.compression != kRGB && !h.HasBitFields()) return B_NOT_SUPPORTED;

  const uint64 width = uint64(h.width);
  const uint64 height = uint64(h.height);
  if (width * height > kMaxBitmapPixels) return B_TOO_LARGE;
  uint64 consumed = kFileHeaderSize + h.headerSize;

  uint32 masks[4];
  std::memcpy(masks, h.masks, sizeof(masks));
  if (size_t extra = h.TrailingMaskBytes()) {
    uint8 m[16];
    status = source->ReadExactly(m, extra);
    if (status != B_OK) return status;
    consumed += extra;
    masks[3] = 0;
    for (size_t i = 0; i < extra / 4; i++) masks[i] = le32(m + 4 * i);
  }
  if (!h.HasBitFields()) {
    // Without bit fields the layouts are fixed, and a 32-bit pixel's fourth
    // byte is padding.
    if (h.bits == 16) {
      masks[0] = 0x7c00;
      masks[1] = 0x03e0;
      masks[2] = 0x001f;
    } else {
      masks[0] = 0x00ff0000;
      masks[1] = 0x0000ff00;
      masks[2] = 0x000000ff;
    }
    masks[3] = 0;
  }
  Channel channels[4];
  for (int i = 0; i < 4; i++) {
    if (!channels[i].Init(masks[i])) return B_ILLEGAL_DATA;
    if (i < 3 && masks[i] == 0) return B_ILLEGAL_DATA;
    if (h.bits == 16 && masks[i] > 0xffff) return B_ILLEGAL_DATA;
  }
  const bool alpha = h.bits >= 16 && h.bits != 24 && masks[3] != 0;

  // The palette runs from the end of the headers to the pixel data at most;
  // indices past its last entry are corrupt data.
  uint8 palette[256 * 4];
  uint32 paletteSize = 0;
  if (h.bits <= 8) {
    const uint32 entryBytes = h.IsCore() ? 3 : 4;
    uint64 entries = h.colorsUsed != 0 ? h.colorsUsed : (1u << h.bits);
    uint64 room = (h.dataOffset - consumed) / entryBytes;
    if (entries > room) entries = room;
    uint64 kept = entries > 256 ? 256 : entries;
    uint8 raw[256 * 4];
    status = source->ReadExactly(raw, size_t(kept * entryBytes));
    if (status != B_OK) return status;
    consumed += kept * entryBytes;
    for (uint64 i = 0; i < kept; i++) {
      std::memcpy(&palette[i * 4], &raw[i * entryBytes], 3);
      palette[i * 4 + 3] = 255;
    }
    paletteSize = uint32(kept);
  }
  if (consumed > h.dataOffset) return B_ILLEGAL_DATA;
  for (uint64 skip = h.dataOffset - consumed; skip > 0;) {
    uint8 scratch[256];
    size_t n = skip < sizeof(scratch) ? size_t(skip) : sizeof(scratch);
    status = source->ReadExactly(scratch, n);
    if (status != B_OK) return status;
    skip -= n;
  }

  // Rows are padded to four bytes; the last row's padding may be missing.
  const uint64 rowBytes = (width * h.bits + 7) / 8;
  const uint64 stride = (width * h.bits + 31) / 32 * 4;
  off_t size = 0;
  if (start >= 0 && source->GetSize(&size) == B_OK &&
      uint64(size) < uint64(start) + h.dataOffset + stride * (height - 1) + rowBytes)
    return decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kTruncated,
                          "truncated: the file is too short for the pixels its header describes");

  BBitmap* bitmap = new (std::nothrow)
      BBitmap(BRect(0, 0, float(width - 1), float(height - 1)), alpha ? B_RGBA32 : B_RGB32);
  if (bitmap == nullptr) return B_NO_MEMORY;
  if (!bitmap->IsValid()) {
    status = bitmap->InitCheck();
    delete bitmap;
    return status;
  }
  std::unique_ptr<uint8[]> row = buffer(size_t(stride));
  if (!row) {
    delete bitmap;
    return B_NO_MEMORY;
  }

  uint8* bits = static_cast<uint8*>(bitmap->Bits());
  for (uint64 y = 0; y < height && status == B_OK; y++) {
    status = source->ReadExactly(row.get(), size_t(y + 1 < height ? stride : rowBytes));
    if (status != B_OK) break;
    const uint8* p = row.get();
    uint8* q = bits + size_t(h.topDown ? y : height - 1 - y) * size_t(bitmap->BytesPerRow());
    for (uint64 x = 0; x < width; x++, q += 4) {
      switch (h.bits) {
        case 24:
          std::memcpy(q, p + x * 3, 3);
          q[3] = 255;
          break;
        case 16:
        case 32: {
          uint32 v = h.bits == 16 ? le16(p + x * 2) : le32(p + x * 4);
          q[0] = channels[2].Get(v);
          q[1] = channels[1].Get(v);
          q[2] = channels[0].Get(v);
          q[3] = alpha ? channels[3].Get(v) : 255;
          break;
        }
        default: {
          uint32 index;
          if (h.bits == 8)
            index = p[x];
          else if (h.bits == 4)
            index = (p[x / 2] >> ((x & 1) ? 0 : 4)) & 0x0f;
          else
            index = (p[x / 8] >> (7 - (x & 7))) & 1;
          if (index >= paletteSize) {
            status = B_ILLEGAL_DATA;
            x = width;
            break;
          }
          std::memcpy(q, &palette[index * 4], 4);
          break;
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

status_t BMPTranslator::Encode(const BBitmap* bitmap, BPositionIO* destination, const BMessage*) {
  int32 width = 0;
  int32 height = 0;
  if (status_t s = check_encode_arguments(bitmap, destination, &width, &height)) return s;
  const color_space space = bitmap->ColorSpace();

  const bool alpha = space == B_RGBA32;
  const uint32 headerSize = alpha ? kV4HeaderSize : kInfoHeaderSize;
  const uint32 pixelBytes = alpha ? 4 : 3;
  const uint64 stride = (uint64(width) * pixelBytes + 3) / 4 * 4;
  const uint64 dataOffset = kFileHeaderSize + headerSize;
  const uint64 fileSize = dataOffset + stride * uint64(height);
  if (fileSize > UINT32_MAX) return B_TOO_LARGE;

  uint8 header[kFileHeaderSize + kV4HeaderSize] = {};
  header[0] = 'B';
  header[1] = 'M';
  put32(header + 2, uint32(fileSize));
  put32(header + 10, uint32(dataOffset));
  uint8* d = header + kFileHeaderSize;
  put32(d, headerSize);
  put32(d + 4, uint32(width));
  put32(d + 8, uint32(height));  // positive: bottom row first
  put16(d + 12, 1);
  put16(d + 14, pixelBytes * 8);
  put32(d + 16, alpha ? kBitFields : kRGB);
  put32(d + 20, uint32(stride * uint64(height)));
  put32(d + 24, 2835);  // 72 dpi
  put32(d + 28, 2835);
  if (alpha) {
    put32(d + 40, 0x00ff0000);
    put32(d + 44, 0x0000ff00);
    put32(d + 48, 0x000000ff);
    put32(d + 52, 0xff000000);
    put32(d + 56, 0x73524742);  // colour space 'sRGB'
  }
  status_t status = destination->WriteExactly(header, dataOffset);
  if (status != B_OK) return status;

  std::unique_ptr<uint8[]> row = buffer(size_t(stride));
  if (!row) return B_NO_MEMORY;
  std::memset(row.get(), 0, size_t(stride));
  const uint8* bits = static_cast<const uint8*>(bitmap->Bits());
  for (int32 y = height - 1; y >= 0; y--) {
    const uint8* src = bits + size_t(y) * size_t(bitmap->BytesPerRow());
    for (int32 x = 0; x < width; x++)
      std::memcpy(&row[size_t(x) * pixelBytes], src + size_t(x) * 4, pixelBytes);
    status = destination->WriteExactly(row.get(), size_t(stride));
    if (status != B_OK) return status;
  }
  return B_OK;
}

}  // namespace

BTranslator* make_bmp_translator() { return new BMPTranslator; }

}  // namespace korvane_internal
