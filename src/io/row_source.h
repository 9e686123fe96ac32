// Decoding an image by rows: the codecs' band interface (internal), under
// korvane::RowSource (include/korvane/io/RowSource.h).
//
// A RowDecoder is made by a codec (ImageTranslator::OpenRows) after it has
// read the file's header: its format and resolution are known, no pixel is
// decoded yet. Read decodes the next rows, top to bottom, into the
// caller's buffer in korvane::Image's layout; they are the rows the
// codec's DecodeImage gives, byte for byte. After the last row the decoder
// has also read what follows the pixels (a trailer, an end marker), so a
// file cut anywhere is an error of some Read. The first error is returned
// by that call and by every later one.
#ifndef KORVANE_SRC_IO_ROW_SOURCE_H
#define KORVANE_SRC_IO_ROW_SOURCE_H

#include <korvane/io/Status.h>

#include <cstddef>
#include <cstdint>

#include "io/row_sink.h"

namespace korvane {
namespace detail {

class RowDecoder {
 public:
  virtual ~RowDecoder() = default;
  const RowFormat& format() const { return fFormat; }
  // The file's own resolution (JFIF, pHYs), 0 when it has none.
  double xDpi() const { return fXDpi; }
  double yDpi() const { return fYDpi; }
  // The orientation the codec's own header gives (TIFF's tag), 0 if none.
  int orientation() const { return fOrientation; }
  uint32_t rowsRead() const { return fRows; }
  // Bytes the decoder will hold for the whole image once reading starts (a
  // progressive JPEG's coefficients); 0 for a decoder that keeps a few rows.
  uint64_t heldBytes() const { return fHeld; }

  // The next `count` rows (at most those left), `stride` bytes apart.
  Status Read(uint8_t* rows, size_t stride, uint32_t count);

 protected:
  // Decodes `count` rows (the checks are done); an error status on failure.
  virtual Status Decode(uint8_t* rows, size_t stride, uint32_t count) = 0;

  RowFormat fFormat;
  double fXDpi = 0, fYDpi = 0;
  int fOrientation = 0;
  uint64_t fHeld = 0;

 private:
  uint32_t fRows = 0;
  Status fError;
};

}  // namespace detail
}  // namespace korvane

#endif
