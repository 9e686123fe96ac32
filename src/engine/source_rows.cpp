/*
 * Copies bands of rows from a whole image or a spill, keeping the first read failure for all
 * threads, and recycles byte buffers through a locked free list.
 */
#include "engine/source_rows.h"

#include <cstring>
#include <new>

namespace korvane {
namespace detail {

bool SourceRows::read(uint32_t y0, uint32_t y1, uint8_t* to) const {
  if (fImage != nullptr) {
    std::memcpy(to, fImage->row(y0), size_t(y1 - y0) * rowBytes());
    return true;
  }
  Status s = fSpill->read(y0, y1, to);
  if (s.ok()) return true;
  std::lock_guard<std::mutex> hold(fFailure->lock);
  if (fFailure->status.ok()) fFailure->status = std::move(s);
  return false;
}

Status SourceRows::error() const {
  std::lock_guard<std::mutex> hold(fFailure->lock);
  return fFailure->status;
}

Buffers::Lease::Lease(Buffers& from, size_t n) : fFrom(from) {
  {
    std::lock_guard<std::mutex> hold(from.fLock);
    if (!from.fFree.empty()) {
      fBuffer = std::move(from.fFree.back());
      from.fFree.pop_back();
    }
  }
  if (fBuffer == nullptr) fBuffer.reset(new std::vector<uint8_t>);
  // A reused buffer is never shrunk, so it may be longer than n and still hold an earlier lease's
  // bytes.
  if (fBuffer->size() < n) fBuffer->resize(n);
}

Buffers::Lease::~Lease() {
  std::lock_guard<std::mutex> hold(fFrom.fLock);
  // push_back may have to allocate, and an exception leaving a destructor would end the program.
  try {
    fFrom.fFree.push_back(std::move(fBuffer));
  } catch (const std::bad_alloc&) {
    // Not kept for the next lease.
  }
}

}  // namespace detail
}  // namespace korvane
