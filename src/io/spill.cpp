/*
 * Stores equal-length rows in a nameless temporary file, row y at byte y * fRowBytes, so no index
 * is needed: with 100-byte rows, row 3 starts at byte 300. append writes behind the rows already
 * counted and then raises the count, which read checks its range against. Both pass explicit
 * offsets, so threads share one descriptor without sharing a file position.
 */
#include "io/spill.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace korvane {
namespace detail {

namespace {

Status spill_error(const char* what, int error) {
  return Status(ErrorCode::kIO, std::string(what) + ": " + std::strerror(error));
}

// An unnamed file in dir, or -1 with errno set.
int unnamed_file(const std::string& dir) {
#ifdef O_TMPFILE
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  // Not every file system has O_TMPFILE; anything else is the directory's
  // own failure.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return -1;
#endif
  std::string name = dir + "/korvane-rows-XXXXXX";
  // mkostemp replaces the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> path(name.begin(), name.end());
  path.push_back('\0');
  const int made = ::mkostemp(path.data(), O_CLOEXEC);
  if (made < 0) return -1;
  ::unlink(path.data());
  return made;
}

}  // namespace

Result<std::unique_ptr<RowSpill>> RowSpill::create(size_t rowBytes) {
  const char* env = std::getenv("TMPDIR");
  const std::string dir = env != nullptr && env[0] != '\0' ? env : "/tmp";
  const int fd = unnamed_file(dir);
  if (fd < 0) return spill_error("cannot make a temporary file for the decoded rows", errno);
  // Until the constructor has run nothing owns fd, so a failed allocation has to close it here.
  try {
    return std::unique_ptr<RowSpill>(new RowSpill(fd, rowBytes));
  } catch (const std::bad_alloc&) {
    ::close(fd);
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
}

RowSpill::~RowSpill() { ::close(fFd); }

Status RowSpill::append(const uint8_t* rows, size_t stride, uint32_t count) {
  const uint32_t first = fRows.load(std::memory_order_relaxed);
  // Contiguous rows go out in one write.
  const uint32_t runs = stride == fRowBytes ? 1 : count;
  // With 10-byte rows and count 4, stride 10 gives one run of 40 bytes; stride 16 gives four runs
  // of 10, skipping the padding.
  const size_t run = stride == fRowBytes ? fRowBytes * count : fRowBytes;
  for (uint32_t r = 0; r < runs && count > 0; ++r) {
    const uint8_t* p = rows + stride * r;
    off_t at = off_t(fRowBytes) * (first + r);
    size_t left = run;
    while (left > 0) {
      // A call may write only part of the run, so the loop resumes after the n bytes written.
      const ssize_t n = ::pwrite(fFd, p, left, at);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        return spill_error("cannot write the decoded rows to a temporary file",
                           n < 0 ? errno : ENOSPC);
      p += n;
      at += n;
      left -= size_t(n);
    }
  }
  // Raised only after every write succeeded: a failed append leaves the count alone, and the
  // release store pairs with the acquire in rows().
  fRows.store(first + count, std::memory_order_release);
  return Status::Ok();
}

Status RowSpill::read(uint32_t y0, uint32_t y1, uint8_t* to) const {
  if (y1 > rows() || y0 > y1)
    return Status(ErrorCode::kInvalidArgument, "rows not in the temporary file");
  size_t left = size_t(y1 - y0) * fRowBytes;
  off_t at = off_t(fRowBytes) * y0;
  while (left > 0) {
    const ssize_t n = ::pread(fFd, to, left, at);
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended early; errno is not set then, hence EIO.
    if (n <= 0)
      return spill_error("cannot read the decoded rows back from a temporary file",
                         n < 0 ? errno : EIO);
    to += n;
    at += n;
    left -= size_t(n);
  }
  return Status::Ok();
}

}  // namespace detail
}  // namespace korvane
