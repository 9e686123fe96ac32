/*
 * Gives later stages the input's rows from a whole image or a spill, and fills that spill from the
 * decoder. decode_to_spill appends bands in row order and announces the running count through
 * ready after each append. Buffers recycles scratch memory between threads under its own lock.
 */
#include "engine/decode.h"

#include <algorithm>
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
  // Later failures are dropped, so error() keeps reporting the first one whichever thread hit it.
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
  // Allocating and growing happen outside the lock; a reused buffer keeps its old bytes and never
  // shrinks.
  if (fBuffer == nullptr) fBuffer.reset(new std::vector<uint8_t>);
  if (fBuffer->size() < n) fBuffer->resize(n);
}

Buffers::Lease::~Lease() {
  std::lock_guard<std::mutex> hold(fFrom.fLock);
  try {
    fFrom.fFree.push_back(std::move(fBuffer));
  } catch (const std::bad_alloc&) {
    // Not kept for the next lease.
  }
}

Status decode_to_spill(RowSource& source, RowSpill& spill,
                       const std::function<void(uint32_t)>& ready,
                       const std::function<bool(double)>& report) {
  const uint32_t h = source.height();
  const size_t rowBytes = source.rowBytes();
  // Rows of 49152 bytes give 1048576 / 49152 = 21 per band; a row above 1 MiB still gives 1.
  const uint32_t band =
      uint32_t(std::max<size_t>(1, std::min<size_t>(64, (size_t(1) << 20) / rowBytes)));
  std::vector<uint8_t> buffer(size_t(band) * rowBytes);
  for (uint32_t y = 0; y < h;) {
    const uint32_t n = std::min(band, h - y);
    Status s = source.read(buffer.data(), rowBytes, n);
    if (s.ok()) s = spill.append(buffer.data(), rowBytes, n);
    if (!s.ok()) return s;
    y += n;
    ready(y);
    // Cancelling after the last band also returns kCancelled, though every row is spilled.
    if (report && !report(double(y) / h)) return Status(ErrorCode::kCancelled, "cancelled");
  }
  return Status::Ok();
}

}  // namespace detail
}  // namespace korvane
