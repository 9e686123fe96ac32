// The TIFF codec's writer (internal): strips deflated on the band
// encoder's workers with the horizontal predictor, as libtiff deflates a
// whole strip (libdeflate), and written raw in order.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_TIFFENCODER_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_TIFFENCODER_H

#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>
#include <korvane/io/Status.h>
#include <korvane/platform/DataIO.h>

#include <memory>

#include "io/row_sink.h"

namespace korvane_internal {

// A sink writing a TIFF of `format` to destination from `base` on, its
// tags and metadata written already (metadata as WriteOptions::metadata
// says); `threads` workers (0: the CPUs).
korvane::Result<std::unique_ptr<korvane::detail::RowSink>> open_tiff_sink(
    const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
    const korvane::WriteOptions& options, unsigned threads, BPositionIO* destination, off_t base);

}  // namespace korvane_internal

#endif
