/*
 * Converts between a bitmap's layout and the fixed header that precedes its pixels in the flat
 * form. On the way out, flat_header_for describes the bitmap and pack_flat_header turns that into
 * bytes. On the way in, unpack_flat_header checks the fields against each other before
 * bitmap_for_flat_header allocates from them. Shifts do the byte order, so the packed form is the
 * same on every host.
 */
#include "FlatBitmap.h"

#include <cmath>
#include <cstring>
#include <new>

namespace korvane_internal {
namespace {

void put_u32(uint8* out, uint32 value) {
  // The high byte comes first: 0x01020304 is stored as 01 02 03 04.
  out[0] = uint8(value >> 24);
  out[1] = uint8(value >> 16);
  out[2] = uint8(value >> 8);
  out[3] = uint8(value);
}

uint32 get_u32(const uint8* in) {
  return (uint32(in[0]) << 24) | (uint32(in[1]) << 16) | (uint32(in[2]) << 8) | uint32(in[3]);
}

void put_float(uint8* out, float value) {
  uint32 bits;
  // Copying the bit pattern avoids the aliasing violation that a pointer cast would bring.
  std::memcpy(&bits, &value, sizeof(bits));
  put_u32(out, bits);
}

float get_float(const uint8* in) {
  uint32 bits = get_u32(in);
  float value;
  std::memcpy(&value, &bits, sizeof(value));
  return value;
}

// Smallest row that holds width pixels of the space, 0 for a space whose
// layout is unknown.
uint64 minimum_row_bytes(color_space space, int32 width) {
  // Ten one-bit pixels round up to 2 bytes.
  if (space == B_GRAY1) return (uint64(width) + 7) / 8;
  return uint64(width) * uint64(bytes_per_pixel(space));
}

}  // namespace

status_t flat_header_for(const BBitmap* bitmap, TranslatorBitmap* header) {
  if (bitmap == nullptr || header == nullptr || !bitmap->IsValid()) return B_BAD_VALUE;
  header->magic = B_TRANSLATOR_BITMAP;
  header->bounds = bitmap->Bounds();
  header->rowBytes = uint32(bitmap->BytesPerRow());
  header->colors = uint32(bitmap->ColorSpace());
  header->dataSize = uint32(bitmap->BitsLength());
  return B_OK;
}

void pack_flat_header(const TranslatorBitmap& header, uint8 bytes[kTranslatorBitmapHeaderSize]) {
  // The offsets are the format and must match those in unpack_flat_header; eight 4-byte fields
  // fill the 32 bytes.
  put_u32(bytes + 0, header.magic);
  put_float(bytes + 4, header.bounds.left);
  put_float(bytes + 8, header.bounds.top);
  put_float(bytes + 12, header.bounds.right);
  put_float(bytes + 16, header.bounds.bottom);
  put_u32(bytes + 20, header.rowBytes);
  put_u32(bytes + 24, header.colors);
  put_u32(bytes + 28, header.dataSize);
}

status_t unpack_flat_header(const uint8 bytes[kTranslatorBitmapHeaderSize],
                            TranslatorBitmap* header) {
  TranslatorBitmap h;
  h.magic = get_u32(bytes + 0);
  h.bounds = BRect(get_float(bytes + 4), get_float(bytes + 8), get_float(bytes + 12),
                   get_float(bytes + 16));
  h.rowBytes = get_u32(bytes + 20);
  h.colors = get_u32(bytes + 24);
  h.dataSize = get_u32(bytes + 28);

  if (h.magic != B_TRANSLATOR_BITMAP) return B_ILLEGAL_DATA;
  int32 width = h.bounds.IntegerWidth();
  int32 height = h.bounds.IntegerHeight();
  // Inverted, infinite and NaN bounds arrive here as 0, before any size is computed from them.
  if (width <= 0 || height <= 0) return B_ILLEGAL_DATA;
  uint64 minimum = minimum_row_bytes(color_space(h.colors), width);
  // The width is at least 1 by now, so 0 can only mean an unknown colour space.
  if (minimum == 0) return B_ILLEGAL_DATA;
  if (uint64(width) * uint64(height) > kMaxBitmapPixels) return B_TOO_LARGE;
  if (uint64(h.rowBytes) < minimum) return B_ILLEGAL_DATA;
  uint64 length = uint64(h.rowBytes) * uint64(height);
  // As the height is at least 1, this also bounds rowBytes, and its later cast to int32 keeps the
  // value.
  if (length > uint64(INT32_MAX)) return B_TOO_LARGE;
  // Ten by four B_RGB32 pixels with rowBytes 40 need a dataSize of exactly 160.
  if (length != h.dataSize) return B_ILLEGAL_DATA;
  if (header != nullptr) *header = h;
  return B_OK;
}

BBitmap* bitmap_for_flat_header(const TranslatorBitmap& header) {
  // Passing rowBytes on keeps the padding the header describes, which may differ from the natural
  // stride.
  BBitmap* bitmap = new (std::nothrow)
      BBitmap(header.bounds, 0, color_space(header.colors), int32(header.rowBytes));
  if (bitmap == nullptr) return nullptr;
  // The header was checked, so the only way left to fail is memory; the
  // layout check guards against the two disagreeing.
  if (!bitmap->IsValid() || uint32(bitmap->BytesPerRow()) != header.rowBytes ||
      uint32(bitmap->BitsLength()) != header.dataSize) {
    delete bitmap;
    return nullptr;
  }
  return bitmap;
}

}  // namespace korvane_internal
