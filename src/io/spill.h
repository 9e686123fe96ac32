// Rows kept in a temporary file (internal): what a stage has to read again
// later, without holding it in memory.
//
// The file is made in $TMPDIR (else /tmp) with O_TMPFILE, or where that is
// not supported with mkstemp and unlinked at once: it has no name, is
// readable by nobody else, and goes when the spill does, however the
// process ends. Rows are appended in order by one writer (append) and read
// back with pread by any number of threads (read): the pages stay the
// file system's cache, not the process' memory.
//
// Errors (no room in the file system, an I/O error) are kIO with the
// system's reason.
#ifndef KORVANE_SRC_IO_SPILL_H
#define KORVANE_SRC_IO_SPILL_H

#include <korvane/io/Status.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace korvane {
namespace detail {

class RowSpill {
 public:
  // An empty spill for rows of rowBytes bytes.
  static Result<std::unique_ptr<RowSpill>> create(size_t rowBytes);
  ~RowSpill();
  RowSpill(const RowSpill&) = delete;
  RowSpill& operator=(const RowSpill&) = delete;

  size_t rowBytes() const { return fRowBytes; }
  // Rows appended so far.
  uint32_t rows() const { return fRows.load(std::memory_order_acquire); }
  // The next `count` rows, `stride` bytes apart in `rows`. One writer.
  Status append(const uint8_t* rows, size_t stride, uint32_t count);
  // Rows [y0, y1), which were appended, into `to` (rowBytes apart).
  Status read(uint32_t y0, uint32_t y1, uint8_t* to) const;

 private:
  RowSpill(int fd, size_t rowBytes) : fFd(fd), fRowBytes(rowBytes) {}
  int fFd;
  size_t fRowBytes;
  std::atomic<uint32_t> fRows{0};
};

}  // namespace detail
}  // namespace korvane

#endif
