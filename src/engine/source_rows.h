// The input's rows as the map and the warp read them (internal): an image
// held whole, or rows spilled to a temporary file as they were decoded
// (io/spill.h) and read back by band.
//
// Window: nothing of its own; each reader copies the rows it needs into
// buffers of its own (held() is the image itself when there is one).
#ifndef KORVANE_SRC_ENGINE_SOURCE_ROWS_H
#define KORVANE_SRC_ENGINE_SOURCE_ROWS_H

#include <korvane/io/Image.h>
#include <korvane/io/Status.h>

#include <cstddef>
#include <cstdint>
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

}  // namespace detail
}  // namespace korvane

#endif
