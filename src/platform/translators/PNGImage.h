// The PNG codec's faithful face (internal): korvane::Image in its own
// channels and depth, with the resolution and the metadata chunks.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_PNGIMAGE_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_PNGIMAGE_H

#include <png.h>

#include <memory>
#include <string>

#include "ImageTranslator.h"

namespace korvane_internal {

// The limits every PNG read runs under, set before png_read_info: the
// metadata chunks (text, eXIf, iCCP, sPLT) stepped over unread, at most
// kMaxBitmapPixels a side, ancillary chunks (text, ICC profiles) of at
// most 8 MiB and at most 16 of them kept (further ones are skipped, so a
// file of many small compressed text chunks cannot inflate to gigabytes),
// and a damaged chunk is a damaged file, ancillary chunks included (a
// tRNS or palette-related chunk dropped silently would change the pixels).
void png_set_read_limits(png_structp png);

// libpng's error message as a decode failure's reason: "corrupt data",
// the row it stopped at once rows are being read, and the message.
std::string png_corrupt_reason(png_structp png, png_const_charp message);

korvane::Status png_decode(BPositionIO* source, const korvane::ReadOptions& options,
                           korvane::Image* out);

// By rows (io/row_source.h) for a non-interlaced file: the header read;
// the rows png_decode gives. An interlaced file gives null and ok.
korvane::Status png_open_rows(BPositionIO* source, const korvane::ReadOptions& options,
                              std::unique_ptr<korvane::detail::RowDecoder>* out);

// Writing (PNGEncoder.cpp): the metadata chunks (iCCP, eXIf, the XMP packet
// in iTXt, IPTC as ImageMagick's "Raw profile type iptc" text, pHYs) go out
// when the sink is opened, the image data in bands as rows come.
korvane::Result<std::unique_ptr<korvane::detail::RowSink>> open_png_sink(
    const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
    const korvane::WriteOptions& options, BPositionIO* destination);

}  // namespace korvane_internal

#endif
