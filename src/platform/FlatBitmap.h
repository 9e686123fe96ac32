// The flat bitmap form's 32-byte header (internal): building it for a
// bitmap, packing it big-endian and checking one read from outside.
#ifndef KORVANE_SRC_PLATFORM_FLATBITMAP_H
#define KORVANE_SRC_PLATFORM_FLATBITMAP_H

#include <korvane/platform/Bitmap.h>
#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/TranslatorFormats.h>

namespace korvane_internal {

// Header describing bitmap's pixels exactly as it holds them, padding
// included. B_BAD_VALUE for a null or invalid bitmap.
status_t flat_header_for(const BBitmap* bitmap, TranslatorBitmap* header);

void pack_flat_header(const TranslatorBitmap& header, uint8 bytes[kTranslatorBitmapHeaderSize]);

// Unpacks and checks a header: magic, bounds, a colour space of known
// layout, a row length that holds the width, a data size of exactly
// rowBytes * height and the pixel limit. B_OK, B_TOO_LARGE (pixel limit or
// byte count) or B_ILLEGAL_DATA; *header is filled only on B_OK.
status_t unpack_flat_header(const uint8 bytes[kTranslatorBitmapHeaderSize],
                            TranslatorBitmap* header);

// A new bitmap laid out as the (checked) header says; null when it cannot
// be allocated.
BBitmap* bitmap_for_flat_header(const TranslatorBitmap& header);

// Direct access to a bitmap stream for the translators.
class BitmapStreamAccess {
 public:
  // Gives bitmap to a stream that is empty and untouched (nothing written,
  // position 0, never detached): the stream then holds it as if its flat
  // form had been written, position at the end. False, bitmap still the
  // caller's, otherwise.
  static bool Adopt(BBitmapStream* stream, BBitmap* bitmap);
  // The stream's bitmap when it is complete and the stream is at position
  // 0, so that reading the flat form from it would give exactly this
  // bitmap; null otherwise. The bitmap stays the stream's.
  static const BBitmap* CompleteBitmap(const BBitmapStream* stream);
};

}  // namespace korvane_internal

#endif
