// The one JPEG encoder of the library (internal): baseline, 4:4:4 (grey
// has one component), quality 0..100 with libjpeg's scaled tables, the
// standard Huffman tables, a JFIF header with the resolution when given.
//
// The image is cut into bands of whole MCU rows whose height depends only
// on the image's width (jpeg_bands), each band is encoded by a compressor
// of its own, on up to `threads` threads, and the bands are spliced into
// one file with a restart marker between them. A restart resets the
// encoder exactly as the start of an image does (the bits padded to a byte
// with ones, the DC predictions zero), so the file is byte for byte what a
// single compressor writes with restart_interval = JPEGBands::restartInterval,
// whatever the number of threads. An image of one band has no restart
// markers and no DRI segment.
//
// Each band is written to memory of its own (the compressed size of the
// band), and the file goes to the stream in order once every band is done.
// Failure is a status: B_NO_MEMORY, the stream's error, B_BAD_VALUE for a
// job that cannot be encoded. Nothing is written to the stream unless every
// band was encoded.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_JPEGENCODER_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_JPEGENCODER_H

#include <korvane/platform/DataIO.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

#include <memory>

#include "io/row_sink.h"

namespace korvane_internal {

struct JPEGEncodeJob {
  const uint8_t* pixels;  // the first row
  size_t stride;          // bytes from one row to the next
  uint32_t width, height;
  J_COLOR_SPACE colorSpace;  // JCS_GRAYSCALE, JCS_RGB or JCS_EXT_BGRX (the X skipped)
  int components;            // of the input: 1, 3 or 4
  int quality;               // 0..100
  double xDpi, yDpi;         // 0: no resolution in the JFIF header
};

struct JPEGBands {
  uint32_t rows;             // pixel rows of every band but the last
  uint32_t count;            // bands
  uint32_t restartInterval;  // MCUs of a band; 0 when there is one band
};

// Bands of 128 pixel rows (16 MCU rows), fewer rows where a band would have
// more MCUs than the 16-bit restart interval can count.
JPEGBands jpeg_bands(uint32_t width, uint32_t height);

// threads 0: available_threads(); 1: all on the calling thread.
status_t jpeg_encode_bands(const JPEGEncodeJob& job, BPositionIO* destination, unsigned threads);

// The same file by rows (io/row_sink.h): rows of any korvane::Image layout,
// written as grey (one or two channels) or RGB at 8 bits (16-bit samples
// rounded, alpha left out). Each band is compressed on a worker as soon as
// its rows are in; `job` gives the quality and the resolution (its pixels,
// stride, width, height, colour space and components are not used).
korvane::Result<std::unique_ptr<korvane::detail::RowSink>> open_jpeg_sink(
    const korvane::detail::RowFormat& format, const JPEGEncodeJob& job, unsigned threads,
    BPositionIO* destination);

}  // namespace korvane_internal

#endif
