// The JPEG codec's faithful face (internal): grey stays grey, colour is
// RGB, with the JFIF resolution.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_JPEGIMAGE_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_JPEGIMAGE_H

#include "ImageTranslator.h"

namespace korvane_internal {

korvane::Status jpeg_decode(BPositionIO* source, const korvane::ReadOptions& options,
                            korvane::Image* out);
// By rows (io/row_source.h): the header read and the decompression
// started; the rows jpeg_decode gives.
korvane::Status jpeg_open_rows(BPositionIO* source, const korvane::ReadOptions& options,
                               std::unique_ptr<korvane::detail::RowDecoder>* out);
korvane::Status jpeg_encode(const korvane::Image& image, BPositionIO* destination,
                            const korvane::WriteOptions& options);
// By rows (io/row_sink.h), in bands on worker threads: the same file.
korvane::Result<std::unique_ptr<korvane::detail::RowSink>> jpeg_open_sink(
    const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
    const korvane::WriteOptions& options, BPositionIO* destination);

}  // namespace korvane_internal

#endif
