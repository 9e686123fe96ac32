/*
 * Helps decoders read a stream in small pieces, refuse data too short for what its header claims,
 * and report why a decode failed. The reason is kept per thread: begin_decode clears it,
 * decode_failure records the first one while passing a plain status code along, and decode_status
 * joins the two at the end. All of these calls must therefore happen on the thread that decodes.
 */
#include "decode_guard.h"

#include <korvane/platform/SupportDefs.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "ImageTranslator.h"
#include "platform/io_status.h"

namespace korvane_internal {
namespace {

struct Reason {
  bool set = false;
  korvane::ErrorCode kind = korvane::ErrorCode::kCorrupt;
  std::string text;
};

Reason& current() {
  thread_local Reason reason;
  return reason;
}

}  // namespace

// The source must be non-null and outlive this object. Seeking here moves only fPosition; the
// destructor then puts the source where the reader ended up.
BufferedSource::BufferedSource(BPositionIO* source)
    : fSource(source), fPosition(source->Position()) {
  if (fPosition < 0) fPosition = 0;
}

BufferedSource::~BufferedSource() { fSource->Seek(fPosition, SEEK_SET); }

// Serves what the buffer covers, then refills it from the first byte missing. With 100 bytes
// buffered from offset 1000, reading 150 at 1040 copies 60, then refills at 1100 for the other 90.
ssize_t BufferedSource::ReadAt(off_t position, void* buffer, size_t size) {
  if (position < 0) return B_BAD_VALUE;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  size_t done = 0;
  while (done < size) {
    const off_t at = position + off_t(done);
    if (at >= fStart && at < fStart + off_t(fLength)) {
      const size_t step = std::min(size - done, size_t(fStart + off_t(fLength) - at));
      std::memcpy(out + done, fBuffer.data() + (at - fStart), step);
      done += step;
      continue;
    }
    // A remainder at least as large as the buffer goes straight to the caller's memory, and the
    // result of that one read is final, even if short.
    if (size - done >= kBufferSize) {
      const ssize_t n = fSource->ReadAt(at, out + done, size - done);
      if (n < 0) return done > 0 ? ssize_t(done) : n;
      return ssize_t(done + size_t(n));
    }
    if (fBuffer.empty()) fBuffer.resize(kBufferSize);
    const ssize_t n = fSource->ReadAt(at, fBuffer.data(), kBufferSize);
    fStart = at;
    fLength = n > 0 ? size_t(n) : 0;
    // Bytes already copied are returned in preference to an error.
    if (n <= 0) return done > 0 ? ssize_t(done) : n;
  }
  return ssize_t(done);
}

ssize_t BufferedSource::WriteAt(off_t, const void*, size_t) { return B_PERMISSION_DENIED; }

off_t BufferedSource::Seek(off_t position, uint32_t seekMode) {
  off_t base = 0;
  if (seekMode == SEEK_CUR) {
    base = fPosition;
  } else if (seekMode == SEEK_END) {
    const status_t s = fSource->GetSize(&base);
    if (s != B_OK) return s;
  } else if (seekMode != SEEK_SET) {
    return B_BAD_VALUE;
  }
  if (base + position < 0) return B_BAD_VALUE;
  return fPosition = base + position;
}

// The old kind may stay, since it is read only while `set` is true.
void begin_decode() {
  Reason& r = current();
  r.set = false;
  r.text.clear();
}

// Later calls leave the first reason alone, as it lies closest to the cause. The status comes back
// unchanged, so a caller can return this call directly.
status_t decode_failure(status_t status, korvane::ErrorCode kind, const std::string& reason) {
  Reason& r = current();
  if (!r.set) {
    r.set = true;
    r.kind = kind;
    r.text = reason;
  }
  return status;
}

const std::string& decode_reason() { return current().text; }

korvane::Status decode_status(status_t status) {
  const Reason& r = current();
  if (status == B_OK) return korvane::Status::Ok();
  if (!r.set) return status_from(status);
  // Running out of memory stays that, whatever was noted before.
  if (status == B_NO_MEMORY) return status_from(status);
  return korvane::Status(r.kind, r.text);
}

// Gives -1 when the amount cannot be told, including a position past the end.
int64_t data_left(BPositionIO* source) {
  if (source == nullptr) return -1;
  const off_t position = source->Position();
  off_t size = 0;
  if (position < 0 || source->GetSize(&size) != B_OK || size < position) return -1;
  return int64_t(size - position);
}

// An unknown size passes, leaving the shortfall to be found while reading. Otherwise, 100 bytes
// left plus 20 buffered fail a need of 150.
status_t check_data_holds(BPositionIO* source, uint64_t buffered, uint64_t least,
                          const char* what) {
  const int64_t left = data_left(source);
  if (left < 0) return B_OK;
  const uint64_t have = uint64_t(left) + buffered;
  if (have >= least) return B_OK;
  return decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kTruncated,
                        "truncated: " + std::string(what) + " needs at least " +
                            std::to_string(least) + " bytes, the file holds " +
                            std::to_string(have));
}

// Grows the buffer in steps of 4 MiB as data arrives, so a false size in a short file does not
// reserve it all at once: 10 MiB is read as 4, 4 and 2. Every failure leaves *out empty.
status_t read_growing(BPositionIO* source, uint64_t size, std::vector<uint8_t>* out) {
  constexpr uint64_t kStep = uint64_t(4) << 20;
  out->clear();
  if (size > uint64_t(SIZE_MAX)) return B_TOO_LARGE;
  try {
    while (out->size() < size) {
      const size_t done = out->size();
      const size_t want = size_t(std::min<uint64_t>(kStep, size - done));
      out->resize(done + want);
      size_t got = 0;
      // A read may return less than asked, so each step repeats until it is full; only 0 means the
      // end.
      while (got < want) {
        const ssize_t n = source->Read(out->data() + done + got, want - got);
        if (n < 0) {
          out->clear();
          return io_status(n);
        }
        if (n == 0) {
          out->clear();
          return decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kTruncated,
                                "truncated: the file ends after " + std::to_string(done + got) +
                                    " of " + std::to_string(size) + " bytes");
        }
        got += size_t(n);
      }
    }
  } catch (const std::bad_alloc&) {
    out->clear();
    return B_NO_MEMORY;
  }
  return B_OK;
}

}  // namespace korvane_internal
