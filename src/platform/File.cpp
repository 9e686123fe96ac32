/*
 * Wraps a POSIX file descriptor as a positioned stream. SetTo turns the open mode into flags,
 * opens and checks the path, and only then stores the descriptor, mode and start position.
 * Transfers use pread and pwrite with explicit offsets, so fPosition is the position that counts
 * and the kernel's own file offset is not used. Without a descriptor, transfers, seeks and size
 * calls return the stored error, or B_NOT_INITIALIZED if there is none.
 */
#include <korvane/platform/File.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

BFile::BFile() : fMode(0), fPosition(0) {}

BFile::BFile(const char* path, uint32 openMode) : fMode(0), fPosition(0) { SetTo(path, openMode); }

BFile::~BFile() { BFile::Unset(); }

status_t BFile::SetTo(const char* path, uint32 openMode) {
  // The earlier file's state is dropped before the arguments are checked, so a failed call does
  // not fall back on it.
  BFile::Unset();
  if (path == nullptr || *path == '\0') return fStatus = B_BAD_VALUE;

  int flags = O_CLOEXEC;
  // The two low bits select the access; the one value left over is refused.
  switch (openMode & 0x3) {
    case B_READ_ONLY:
      flags |= O_RDONLY;
      break;
    case B_WRITE_ONLY:
      flags |= O_WRONLY;
      break;
    case B_READ_WRITE:
      flags |= O_RDWR;
      break;
    default:
      return fStatus = B_BAD_VALUE;
  }
  if (openMode & B_CREATE_FILE) flags |= O_CREAT;
  // O_EXCL has a defined meaning only together with O_CREAT, so B_FAIL_IF_EXISTS is ignored
  // without B_CREATE_FILE.
  if ((openMode & B_CREATE_FILE) && (openMode & B_FAIL_IF_EXISTS)) flags |= O_EXCL;
  if (openMode & B_ERASE_FILE) {
    // Linux truncates even a read-only open; a reader must never lose data.
    if ((openMode & 0x3) == B_READ_ONLY) return fStatus = B_BAD_VALUE;
    flags |= O_TRUNC;
  }
  // B_OPEN_AT_END starts the position at the end instead of using O_APPEND:
  // Linux pwrite() ignores the offset on an O_APPEND descriptor, which
  // would break WriteAt.

  int fd = open(path, flags, 0644);
  if (fd < 0) return fStatus = -errno;
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    status_t status = -errno;
    close(fd);
    return fStatus = status;
  }
  // open succeeds on a directory in read-only mode, so the type has to be checked separately.
  if (S_ISDIR(st.st_mode)) {
    close(fd);
    return fStatus = B_IS_A_DIRECTORY;
  }
  fFd = fd;
  fMode = openMode;
  // The end is taken once, at opening; if the file grows later, the position does not follow.
  fPosition = (openMode & B_OPEN_AT_END) ? st.st_size : 0;
  return fStatus = B_OK;
}

status_t BFile::InitCheck() const { return fStatus; }

void BFile::Unset() {
  BNode::Unset();
  fMode = 0;
  fPosition = 0;
}

bool BFile::IsReadable() const {
  uint32 access = fMode & 0x3;
  // The mode alone does not show whether a file is open, so the descriptor is tested too.
  return fFd >= 0 && (access == B_READ_ONLY || access == B_READ_WRITE);
}

bool BFile::IsWritable() const {
  uint32 access = fMode & 0x3;
  return fFd >= 0 && (access == B_WRITE_ONLY || access == B_READ_WRITE);
}

// Goes on until size bytes are in, so a short count means the end of the file or an error after
// some data.
ssize_t BFile::ReadAt(off_t position, void* buffer, size_t size) {
  if (fFd < 0) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  if (position < 0) return B_BAD_VALUE;
  if (size > 0 && buffer == nullptr) return B_BAD_VALUE;
  if (!IsReadable()) return B_PERMISSION_DENIED;
  if (size > size_t(SSIZE_MAX)) size = size_t(SSIZE_MAX);
  uint8* out = static_cast<uint8*>(buffer);
  size_t done = 0;
  while (done < size) {
    ssize_t n = pread(fFd, out + done, size - done, position + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Data already read is reported instead of the error; a lasting error shows up on the next
      // call.
      if (done > 0) break;
      return -errno;
    }
    if (n == 0) break;
    done += size_t(n);
  }
  return ssize_t(done);
}

ssize_t BFile::WriteAt(off_t position, const void* buffer, size_t size) {
  if (fFd < 0) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  if (position < 0) return B_BAD_VALUE;
  if (size > 0 && buffer == nullptr) return B_BAD_VALUE;
  if (!IsWritable()) return B_PERMISSION_DENIED;
  if (size > size_t(SSIZE_MAX)) size = size_t(SSIZE_MAX);
  const uint8* in = static_cast<const uint8*>(buffer);
  size_t done = 0;
  // Either everything is written or the call fails: a caller that checks
  // for a negative result must not take a full disk for success.
  while (done < size) {
    // Each round resumes where the last one stopped: if 4096 of 10000 bytes went out, the next
    // asks for 5904 at position + 4096.
    ssize_t n = pwrite(fFd, in + done, size - done, position + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      // Bytes written by earlier rounds stay in the file; the error does not undo them.
      return -errno;
    }
    if (n == 0) return B_DEVICE_FULL;
    done += size_t(n);
  }
  return ssize_t(done);
}

off_t BFile::Seek(off_t position, uint32 seekMode) {
  if (fFd < 0) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  off_t base = 0;
  switch (seekMode) {
    case SEEK_SET:
      break;
    case SEEK_CUR:
      base = fPosition;
      break;
    case SEEK_END: {
      struct stat st;
      // The size is asked for on each call, as the file may have changed since it was opened.
      if (fstat(fFd, &st) != 0) return -errno;
      base = st.st_size;
      break;
    }
    default:
      return B_BAD_VALUE;
  }
  off_t target = 0;
  if (__builtin_add_overflow(base, position, &target) || target < 0) return B_BAD_VALUE;
  // The target may lie past the end; the file itself grows only when something is written there.
  fPosition = target;
  return fPosition;
}

off_t BFile::Position() const {
  if (fFd < 0) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  return fPosition;
}

status_t BFile::SetSize(off_t size) {
  if (fFd < 0) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  if (size < 0) return B_BAD_VALUE;
  if (!IsWritable()) return B_PERMISSION_DENIED;
  // fPosition is left alone, so after a shrink it may lie past the end, where reads return 0.
  if (ftruncate(fFd, size) != 0) return -errno;
  return B_OK;
}

// Uses fstat in place of the base class's seeks, so the position is not moved even for a moment.
status_t BFile::GetSize(off_t* size) const {
  if (size == nullptr) return B_BAD_VALUE;
  if (fFd < 0) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  struct stat st;
  if (fstat(fFd, &st) != 0) return -errno;
  *size = st.st_size;
  return B_OK;
}
