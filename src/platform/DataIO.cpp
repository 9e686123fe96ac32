/*
 * Implements the byte-stream base classes and two streams over memory. The exact transfers are
 * loops over Read and Write, which BPositionIO in turn builds from Position, ReadAt or WriteAt,
 * and Seek, so a positioned stream has to supply only those. BMallocIO owns a buffer that grows
 * with writes, while BMemoryIO is a window on the caller's memory. In both, the position is
 * independent of the length: a seek may go past the end without changing the length.
 */
#include <korvane/platform/DataIO.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/io_status.h"

namespace {

// A single transfer never reports more than ssize_t can carry.
size_t clamp_transfer(size_t size) { return size > size_t(SSIZE_MAX) ? size_t(SSIZE_MAX) : size; }

// New position for a seek, or a negative status when it would fall before
// the start or overflow off_t.
off_t resolve_seek(off_t current, off_t end, off_t offset, uint32 mode) {
  off_t base = 0;
  switch (mode) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = current;
      break;
    case SEEK_END:
      base = end;
      break;
    default:
      return B_BAD_VALUE;
  }
  off_t target = 0;
  // Overflow is tested before target is used. Going back 5 from position 3 gives -2 and is
  // refused, so the position cannot become negative.
  if (__builtin_add_overflow(base, offset, &target) || target < 0) return B_BAD_VALUE;
  return target;
}

}  // namespace

BDataIO::~BDataIO() = default;

// Read may deliver less than asked, so the loop goes on with the rest. After a failure the buffer
// may already hold part of the data.
status_t BDataIO::ReadExactly(void* buffer, size_t size) {
  if (size > 0 && buffer == nullptr) return B_BAD_VALUE;
  uint8* out = static_cast<uint8*>(buffer);
  while (size > 0) {
    ssize_t n = Read(out, size);
    if (n < 0) return korvane_internal::io_status(n);
    if (n == 0) return B_ILLEGAL_DATA;  // the stream ended early
    out += n;
    size -= size_t(n);
  }
  return B_OK;
}

// A short write is continued from the first byte not taken. After a failure the sink may already
// hold part of the data.
status_t BDataIO::WriteExactly(const void* buffer, size_t size) {
  if (size > 0 && buffer == nullptr) return B_BAD_VALUE;
  const uint8* in = static_cast<const uint8*>(buffer);
  while (size > 0) {
    ssize_t n = Write(in, size);
    if (n < 0) return korvane_internal::io_status(n);
    if (n == 0) return B_IO_ERROR;  // the sink takes no more
    in += n;
    size -= size_t(n);
  }
  return B_OK;
}

BPositionIO::~BPositionIO() = default;

ssize_t BPositionIO::Read(void* buffer, size_t size) {
  off_t pos = Position();
  if (pos < 0) return ssize_t(pos);
  ssize_t n = ReadAt(pos, buffer, size);
  // The position advances by what was really read, so a short read skips nothing and an error
  // leaves it where it was.
  if (n > 0) Seek(pos + n, SEEK_SET);
  return n;
}

ssize_t BPositionIO::Write(const void* buffer, size_t size) {
  off_t pos = Position();
  if (pos < 0) return ssize_t(pos);
  ssize_t n = WriteAt(pos, buffer, size);
  if (n > 0) Seek(pos + n, SEEK_SET);
  return n;
}

// A stream that can change its length overrides this, as BMallocIO and BMemoryIO do.
status_t BPositionIO::SetSize(off_t) { return B_NOT_SUPPORTED; }

status_t BPositionIO::GetSize(off_t* size) const {
  if (size == nullptr) return B_BAD_VALUE;
  // Seeking is how a generic stream tells its length; the position is put
  // back, so to the caller the object is unchanged.
  BPositionIO* self = const_cast<BPositionIO*>(this);
  off_t current = Position();
  if (current < 0) return korvane_internal::io_status(current);
  off_t end = self->Seek(0, SEEK_END);
  // This runs before end is checked, so the position is put back even when finding the end failed.
  off_t back = self->Seek(current, SEEK_SET);
  if (end < 0) return korvane_internal::io_status(end);
  if (back < 0) return korvane_internal::io_status(back);
  *size = end;
  return B_OK;
}

// --- BMallocIO -------------------------------------------------------------

BMallocIO::BMallocIO() : fData(nullptr), fLength(0), fCapacity(0), fPosition(0) {}

BMallocIO::~BMallocIO() { std::free(fData); }

ssize_t BMallocIO::ReadAt(off_t position, void* buffer, size_t size) {
  if (position < 0) return B_BAD_VALUE;
  if (size > 0 && buffer == nullptr) return B_BAD_VALUE;
  // Besides handling reads past the end, this keeps the subtraction below from wrapping around.
  if (uint64(position) >= fLength) return 0;
  size = clamp_transfer(size);
  size_t available = fLength - size_t(position);
  size_t n = size < available ? size : available;
  std::memcpy(buffer, fData + position, n);
  return ssize_t(n);
}

ssize_t BMallocIO::WriteAt(off_t position, const void* buffer, size_t size) {
  if (position < 0) return B_BAD_VALUE;
  if (size == 0) return 0;
  if (buffer == nullptr) return B_BAD_VALUE;
  size = clamp_transfer(size);
  uint64 end = 0;
  if (__builtin_add_overflow(uint64(position), uint64(size), &end) || end > uint64(SSIZE_MAX))
    return B_NO_MEMORY;
  // SetSize zeroes the gap. With length 10, writing 5 bytes at position 20 gives length 25, and
  // bytes 10 to 19 read as 0.
  if (end > fLength) {
    status_t status = SetSize(off_t(end));
    if (status != B_OK) return status;
  }
  // SetSize may have moved the buffer, so the address is formed only now.
  std::memcpy(fData + position, buffer, size);
  return ssize_t(size);
}

off_t BMallocIO::Seek(off_t position, uint32 seekMode) {
  off_t target = resolve_seek(fPosition, off_t(fLength), position, seekMode);
  if (target < 0) return target;
  fPosition = target;
  return fPosition;
}

off_t BMallocIO::Position() const { return fPosition; }

// Shrinking lowers the length but keeps the allocation, so growing again within the capacity
// cannot run out of memory.
status_t BMallocIO::SetSize(off_t size) {
  if (size < 0) return B_BAD_VALUE;
  if (uint64(size) > uint64(SSIZE_MAX)) return B_NO_MEMORY;
  size_t wanted = size_t(size);
  if (wanted > fCapacity) {
    // Grow geometrically so a stream written in small pieces stays linear.
    size_t capacity = fCapacity < 256 ? 256 : fCapacity;
    while (capacity < wanted) capacity = capacity > SIZE_MAX / 2 ? wanted : capacity * 2;
    // From an empty stream, 1000 bytes lead to a capacity of 1024: 256, 512, 1024.
    uint8* grown = static_cast<uint8*>(std::realloc(fData, capacity));
    // realloc leaves the old block valid when it fails. fData is replaced only after this test, so
    // the stream keeps its contents.
    if (grown == nullptr) return B_NO_MEMORY;
    fData = grown;
    fCapacity = capacity;
  }
  // This also clears bytes left over from before an earlier shrink, which would otherwise
  // reappear.
  if (wanted > fLength) std::memset(fData + fLength, 0, wanted - fLength);
  fLength = wanted;
  return B_OK;
}

// The pointer holds only until a write or SetSize makes the buffer grow, since realloc may move
// it.
const void* BMallocIO::Buffer() const { return fData; }

size_t BMallocIO::BufferLength() const { return fLength; }

// --- BMemoryIO -------------------------------------------------------------

BMemoryIO::BMemoryIO(void* data, size_t length)
    : fData(static_cast<uint8*>(data)),
      fLength(data ? length : 0),
      fBufferSize(data ? length : 0),
      fPosition(0),
      fReadOnly(false) {}

// The const is cast away so that both constructors share one member; fReadOnly makes WriteAt and
// SetSize refuse before they touch the memory.
BMemoryIO::BMemoryIO(const void* data, size_t length)
    : fData(const_cast<uint8*>(static_cast<const uint8*>(data))),
      fLength(data ? length : 0),
      fBufferSize(data ? length : 0),
      fPosition(0),
      fReadOnly(true) {}

// The memory belongs to the caller, so nothing is freed.
BMemoryIO::~BMemoryIO() = default;

ssize_t BMemoryIO::ReadAt(off_t position, void* buffer, size_t size) {
  if (position < 0) return B_BAD_VALUE;
  if (size > 0 && buffer == nullptr) return B_BAD_VALUE;
  if (uint64(position) >= fLength) return 0;
  size = clamp_transfer(size);
  size_t available = fLength - size_t(position);
  size_t n = size < available ? size : available;
  std::memcpy(buffer, fData + position, n);
  return ssize_t(n);
}

ssize_t BMemoryIO::WriteAt(off_t position, const void* buffer, size_t size) {
  if (fReadOnly) return B_PERMISSION_DENIED;
  if (position < 0) return B_BAD_VALUE;
  if (size == 0) return 0;
  if (buffer == nullptr) return B_BAD_VALUE;
  // The window is the caller's buffer: what does not fit is not written.
  if (uint64(position) >= fBufferSize) return 0;
  size = clamp_transfer(size);
  size_t room = fBufferSize - size_t(position);
  // With a 10-byte buffer, 8 bytes at position 6 store 4 and return 4. WriteExactly then gets 0
  // for the rest and ends with B_IO_ERROR.
  size_t n = size < room ? size : room;
  std::memcpy(fData + position, buffer, n);
  // Overwriting earlier bytes must not shorten the content, so the length only goes up here.
  if (size_t(position) + n > fLength) fLength = size_t(position) + n;
  return ssize_t(n);
}

off_t BMemoryIO::Seek(off_t position, uint32 seekMode) {
  // SEEK_END counts from the current length, which SetSize may have made smaller than the buffer.
  off_t target = resolve_seek(fPosition, off_t(fLength), position, seekMode);
  if (target < 0) return target;
  fPosition = target;
  return fPosition;
}

off_t BMemoryIO::Position() const { return fPosition; }

status_t BMemoryIO::SetSize(off_t size) {
  if (fReadOnly) return B_PERMISSION_DENIED;
  if (size < 0) return B_BAD_VALUE;
  // fBufferSize is the fixed room and fLength the part in use; the length may shrink and grow
  // again within that room.
  if (uint64(size) > fBufferSize) return B_BUFFER_OVERFLOW;
  if (size_t(size) > fLength) std::memset(fData + fLength, 0, size_t(size) - fLength);
  fLength = size_t(size);
  return B_OK;
}
