// Reading an image file by rows, top to bottom, without holding it whole.
//
// RowSource::open reads the header and the metadata (as read_image does:
// the same channels, depth, resolution and metadata blocks) and leaves the
// pixels for read(), which decodes the next rows as they are asked for:
// baseline and progressive JPEG through libjpeg's scanlines, non-interlaced
// PNG through libpng's rows, TIFF in strips of grey or RGB samples (with or
// without alpha, 8 or 16 bits, pixel-interleaved) through libtiff's
// scanlines. Any other file (another format, an interlaced PNG, a tiled or
// palette TIFF, a FIFO or device) is decoded whole on opening, and read()
// serves its rows from that image: streams() tells which. Either way the
// rows are read_image's pixels, byte for byte.
//
// The orientation tag is reported, not applied: a caller that turns images
// upright (auto_orient) takes the image whole (take_image) when
// metadata().orientation is not 1.
//
// Errors are a Status: a file that cannot be opened or is not an image
// fails open(); damage found later (a cut file, corrupt data half-way) is
// the error of that read() and of every later one. A source is used by one
// thread at a time.
#ifndef KORVANE_IO_ROWSOURCE_H
#define KORVANE_IO_ROWSOURCE_H

#include <korvane/export.h>
#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>
#include <korvane/io/Status.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace korvane {

class KORVANE_API RowSource {
 public:
  // The file at path (a regular file, or a FIFO / character device, which
  // is read whole). options as read_image takes them.
  static Result<std::unique_ptr<RowSource>> open(const std::string& path,
                                                 const ReadOptions& options = {});
  // The same for a file read by rows only: one that open() would decode
  // whole fails with kUnsupported, nothing of it decoded (a caller that can
  // afford the whole image then reads it as read_image does).
  static Result<std::unique_ptr<RowSource>> open_streaming(const std::string& path,
                                                           const ReadOptions& options = {});
  ~RowSource();
  RowSource(const RowSource&) = delete;
  RowSource& operator=(const RowSource&) = delete;

  uint32_t width() const;
  uint32_t height() const;
  int channels() const;  // as in Image: 1..4
  int bitDepth() const;  // 8 or 16
  // Rows are in Image's layout: interleaved samples, 16-bit ones in native
  // byte order, no padding.
  size_t rowBytes() const;
  const Metadata& metadata() const;
  // The format's name, as in FormatInfo::name ("JPEG image").
  const std::string& format() const;
  // True when read() decodes as it goes; false when the image was decoded
  // whole on opening.
  bool streams() const;
  // Rows read so far.
  uint32_t rowsRead() const;
  // Bytes the decoder will hold for the whole image once the first row is
  // read (a progressive JPEG's coefficients), known on opening; 0 where it
  // keeps a few rows only, and for an image decoded whole on opening.
  uint64_t decoderBytes() const;

  // The next `count` rows into `rows`, `stride` bytes from one row to the
  // next. kInvalidArgument past the last row.
  Status read(uint8_t* rows, size_t stride, uint32_t count);
  // The whole image, with its metadata, before any read(): the image
  // decoded on opening, or every row decoded now. The source is spent.
  Result<Image> take_image();

  struct State;

 private:
  explicit RowSource(std::unique_ptr<State> state);
  static Result<std::unique_ptr<RowSource>> open(const std::string& path,
                                                 const ReadOptions& options, bool whole);
  std::unique_ptr<State> fState;
};

}  // namespace korvane

#endif
