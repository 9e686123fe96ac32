// The decode stage (internal): the input's rows as the later stages read
// them, from an image held whole or from rows spilled to an unnamed
// temporary file (io/spill.h) as the decoder gave them.
//
// Window: decode_to_spill keeps one band of rows (at most 64 rows or about
// 1 MiB), reused from band to band; the spilled rows are the file system's
// pages, not the process's. Each reader of SourceRows copies the rows it
// needs into buffers of its own (held() is the image itself when there is
// one).
#ifndef KORVANE_SRC_ENGINE_DECODE_H
#define KORVANE_SRC_ENGINE_DECODE_H

#include <korvane/io/Image.h>
#include <korvane/io/RowSource.h>
#include <korvane/io/Status.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "io/row_sink.h"
#include "io/spill.h"

namespace korvane {
namespace detail {

class SourceRows {
 public:
  SourceRows(const Image& image)  // NOLINT: implicit, an image is its rows
      : fFormat(row_format(image)), fImage(&image) {}
  SourceRows(const RowFormat& format, const RowSpill& spill) : fFormat(format), fSpill(&spill) {}

  uint32_t width() const { return fFormat.width; }
  uint32_t height() const { return fFormat.height; }
  int channels() const { return fFormat.channels; }
  int bitDepth() const { return fFormat.bitDepth; }
  size_t rowBytes() const { return fFormat.rowBytes(); }
  const RowFormat& format() const { return fFormat; }
  // The image's samples when held whole, else null.
  const uint8_t* held() const { return fImage != nullptr ? fImage->data() : nullptr; }

  // Rows [y0, y1) into `to` (rowBytes() apart); false when they cannot be
  // read (the reason is error()). Any thread.
  bool read(uint32_t y0, uint32_t y1, uint8_t* to) const;
  // The first failure of read(), or ok.
  Status error() const;

 private:
  RowFormat fFormat;
  const Image* fImage = nullptr;
  const RowSpill* fSpill = nullptr;
  struct Failure {
    std::mutex lock;
    Status status;
  };
  std::shared_ptr<Failure> fFailure = std::make_shared<Failure>();
};

// Byte buffers lent to the threads of a stage, reused from band to band.
class Buffers {
 public:
  // A buffer of at least n bytes, given back when the lease goes.
  class Lease {
   public:
    Lease(Buffers& from, size_t n);
    ~Lease();
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    uint8_t* data() { return fBuffer->data(); }

   private:
    Buffers& fFrom;
    std::unique_ptr<std::vector<uint8_t>> fBuffer;
  };

 private:
  std::mutex fLock;
  std::vector<std::unique_ptr<std::vector<uint8_t>>> fFree;
};

// Reads every row of `source` on the calling thread, a band at a time,
// appends the bands to `spill` and calls ready(rows spilled so far) after
// each. report(fraction of the rows) may cancel (kCancelled). The first
// error of the decoder, the spill or a cancel ends it.
Status decode_to_spill(RowSource& source, RowSpill& spill,
                       const std::function<void(uint32_t)>& ready,
                       const std::function<bool(double)>& report);

}  // namespace detail
}  // namespace korvane

#endif
