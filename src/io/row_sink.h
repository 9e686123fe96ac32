// Writing an image by rows: the encoders' band interface (internal).
//
// A RowSink takes the rows of one image, top to bottom, in as many Write
// calls as the caller likes, then Finish. Rows are in korvane::Image's
// layout (interleaved samples, 16-bit ones in native byte order, no
// padding within a row); `stride` is the byte step from one row to the
// next in the caller's buffer. Write copies what it needs before it
// returns, so the caller may reuse or free its rows at once.
//
// The encoders of PNG, TIFF and JPEG cut the image into bands whose height
// depends only on the image's width and layout, and compress each full band
// on worker threads of their own (WriteOptions::threads of them) while the
// caller goes on producing later rows; finished bands go out in order.
// Write blocks while a few bands per worker are waiting, so the memory
// held stays a few bands whatever the caller's pace. WebP's encoder takes
// the whole picture, so its sink keeps the picture and encodes at Finish;
// the other formats' sinks keep the image and encode it at Finish. The
// file is the same bytes at any thread count and however the rows are
// split into calls.
//
// Errors are a Status: the first failure (a bad call, too many rows,
// Finish before the last row, the encoder's or the output's error) is
// returned by that call and by every later one. Nothing reaches the output
// before Finish succeeds: the memory sink fills *out only then, the file
// sink commits its file atomically (OutputFile) only then, and a sink
// destroyed without a successful Finish leaves the path as it was.
#ifndef KORVANE_SRC_IO_ROW_SINK_H
#define KORVANE_SRC_IO_ROW_SINK_H

#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>
#include <korvane/io/Status.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace korvane {
namespace detail {

// The size and layout of the rows a sink takes (channels and depth as in
// Image: 1..4 channels, 8 or 16 bits).
struct RowFormat {
  uint32_t width = 0, height = 0;
  int channels = 0, bitDepth = 0;

  size_t rowBytes() const { return size_t(width) * channels * (bitDepth / 8); }
};

inline RowFormat row_format(const Image& image) {
  return RowFormat{image.width(), image.height(), image.channels(), image.bitDepth()};
}

class RowSink {
 public:
  virtual ~RowSink() = default;
  // The next `count` rows, the first at `rows`.
  virtual Status Write(const uint8_t* rows, size_t stride, uint32_t count) = 0;
  // After the last row: the rest of the file, and the output made visible.
  virtual Status Finish() = 0;
};

// A sink for an image of this format and metadata, as encode_image and
// write_image would write it (options as there; options.format required
// for the memory sink, from the path's extension when empty for the file
// sink). The memory sink puts the encoded file into *out at Finish.
Result<std::unique_ptr<RowSink>> open_memory_sink(const RowFormat& format, const Metadata& metadata,
                                                  const WriteOptions& options,
                                                  std::vector<uint8_t>* out);
Result<std::unique_ptr<RowSink>> open_file_sink(const std::string& path, const RowFormat& format,
                                                const Metadata& metadata,
                                                const WriteOptions& options);

// The whole image through a newly opened sink (or the reason it did not
// open), then Finish.
Status write_all_rows(Result<std::unique_ptr<RowSink>> sink, const Image& image);

}  // namespace detail
}  // namespace korvane

#endif
