#include "io/OutputFile.h"

#include <korvane/io/PendingOutputs.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <vector>

namespace korvane {
namespace detail {
namespace {

// Guards the names of pending temporaries and the abandoned flag; held
// while a temporary is created, renamed or linked into place, so that once
// abandon_outputs() returns no output can appear any more.
std::mutex gLock;
std::vector<std::string> gPending;
bool gAbandoned = false;
std::atomic<bool> gUnnamedAllowed{true};

// The leaf of a temporary name keeps at most this much of the target's, so
// that with the dot and the ".korvane-XXXXXX" suffix it stays within the 255
// bytes a directory entry may have.
constexpr size_t kMaxLeafKept = 200;

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string leaf_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A fresh hidden name beside target: ".<leaf>.korvane-XXXXXX".
std::string temporary_name(const std::string& target) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random(std::random_device{}() ^ uint64_t(getpid()) << 32);
  std::string leaf = leaf_of(target).substr(0, kMaxLeafKept);
  std::string name = directory_of(target) + "/." + leaf + ".korvane-";
  for (int i = 0; i < 6; i++) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

void forget_pending(const std::string& name) {
  auto it = std::find(gPending.begin(), gPending.end(), name);
  if (it != gPending.end()) gPending.erase(it);
}

// Links the unnamed file fd at name (never replacing anything).
int link_unnamed(int fd, const std::string& name) {
  if (linkat(fd, "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH) == 0) return 0;
  // AT_EMPTY_PATH needs a capability most processes lack; the descriptor's
  // entry in /proc does the same for anyone who may write the directory.
  if (errno != ENOENT && errno != EPERM && errno != EINVAL) return -1;
  char proc[64];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return linkat(AT_FDCWD, proc, AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
}

status_t write_all(int fd, const uint8* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    data += n;
    size -= size_t(n);
  }
  return B_OK;
}

}  // namespace

void set_unnamed_temporaries(bool allowed) { gUnnamedAllowed = allowed; }

OutputFile::~OutputFile() { Abandon(); }

status_t OutputFile::Fail(status_t status, const std::string& reason) {
  Abandon();
  fReason = reason;
  return status;
}

status_t OutputFile::Open(const std::string& path, bool overwrite) {
  Abandon();
  fReason.clear();
  if (path.empty()) return Fail(B_BAD_VALUE, "no file name");

  struct stat info;
  bool exists = lstat(path.c_str(), &info) == 0;
  if (!exists && errno != ENOENT) return Fail(-errno, strerror(errno));
  fTarget = path;
  if (exists && S_ISLNK(info.st_mode)) {
    if (stat(path.c_str(), &info) != 0) {
      if (errno == ENOENT) return Fail(B_ENTRY_NOT_FOUND, "dangling symbolic link");
      return Fail(-errno, strerror(errno));
    }
    char* real = realpath(path.c_str(), nullptr);
    if (real == nullptr) return Fail(-errno, strerror(errno));
    fTarget = real;
    std::free(real);
  }

  if (exists) {
    if (S_ISDIR(info.st_mode)) return Fail(B_IS_A_DIRECTORY, strerror(EISDIR));
    if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) {
      // A reader or device is what the caller asked to write to: opened
      // now (a FIFO waits here for its reader) and written in place.
      const int fd = open(fTarget.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return Fail(-errno, strerror(errno));
      fDevice = fd;
      fPosition = 0;
      fMemory.SetSize(0);
      fMemory.Seek(0, SEEK_SET);
      return B_OK;
    }
    if (!S_ISREG(info.st_mode))
      return Fail(B_NOT_SUPPORTED, "not a regular file, character device or FIFO");
    if (!overwrite) return Fail(B_FILE_EXISTS, strerror(EEXIST));
    // Replacing a file is writing over it: refused where the file could
    // not be opened for writing, even if the directory allows a rename,
    // and where no one may write it, even for a process that could.
    const int probe = open(fTarget.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return Fail(-errno, strerror(errno));
    close(probe);
    if ((info.st_mode & 0222) == 0) return Fail(B_PERMISSION_DENIED, "read-only file");
  }
  fReplace = exists;
  return OpenPending(exists, info);
}

status_t OutputFile::OpenPending(bool exists, const struct stat& existing) {
  const std::string dir = directory_of(fTarget);
  int fd = -1;
  if (gUnnamedAllowed) {
    // 0666 less the umask, as for any new file.
    fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
      return Fail(-errno, strerror(errno));
  }
  if (fd < 0) {
    std::lock_guard<std::mutex> hold(gLock);
    if (gAbandoned) return Fail(-EINTR, "interrupted");
    for (int attempt = 0; attempt < 100 && fd < 0; attempt++) {
      std::string name = temporary_name(fTarget);
      fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fTempName = name;
        gPending.push_back(name);
      } else if (errno != EEXIST) {
        return Fail(-errno, strerror(errno));
      }
    }
    if (fd < 0) return Fail(B_FILE_EXISTS, "no free temporary name");
  }
  fFd = fd;
  fPosition = 0;
  if (exists) {
    // The replaced file's owner and permissions carry over; where this
    // process may not give the file away it stays its own.
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) errno = 0;
    fchmod(fd, existing.st_mode & 0777);
  }
  return B_OK;
}

status_t OutputFile::Commit() {
  fReason.clear();
  if (fDevice >= 0) {
    {
      std::lock_guard<std::mutex> hold(gLock);
      if (gAbandoned) return Fail(-EINTR, "interrupted");
    }
    status_t status = write_all(fDevice, static_cast<const uint8*>(fMemory.Buffer()),
                                fMemory.BufferLength());
    const int fd = fDevice;
    fDevice = -1;
    if (close(fd) != 0 && status == B_OK && errno != EINTR) status = -errno;
    fMemory.SetSize(0);
    if (status != B_OK) return Fail(status, strerror(-status));
    return B_OK;
  }
  if (fFd < 0) return Fail(B_NOT_INITIALIZED, "nothing to commit");
  if (fsync(fFd) != 0) return Fail(-errno, strerror(errno));

  std::unique_lock<std::mutex> hold(gLock);
  if (gAbandoned) {
    hold.unlock();
    return Fail(-EINTR, "interrupted");
  }
  status_t status = B_OK;
  if (fTempName.empty()) {
    // Unnamed: linked straight at the target when there is none (which
    // refuses one that appeared meanwhile), else at a temporary name that
    // is then renamed over the target.
    if (!fReplace) {
      if (link_unnamed(fFd, fTarget) != 0) status = -errno;
    } else {
      std::string name;
      int linked = -1;
      for (int attempt = 0; attempt < 100 && linked != 0; attempt++) {
        name = temporary_name(fTarget);
        linked = link_unnamed(fFd, name);
        if (linked != 0 && errno != EEXIST) break;
      }
      if (linked != 0) {
        status = -errno;
      } else if (rename(name.c_str(), fTarget.c_str()) != 0) {
        status = -errno;
        unlink(name.c_str());
      }
    }
  } else {
    if (fReplace) {
      if (rename(fTempName.c_str(), fTarget.c_str()) != 0) status = -errno;
    } else if (link(fTempName.c_str(), fTarget.c_str()) != 0) {
      status = -errno;
    }
    if (status != B_OK || !fReplace) unlink(fTempName.c_str());
    forget_pending(fTempName);
    fTempName.clear();
  }
  hold.unlock();
  if (status != B_OK) return Fail(status, strerror(-status));
  close(fFd);
  fFd = -1;
  return B_OK;
}

void OutputFile::Abandon() {
  if (fDevice >= 0) {
    close(fDevice);
    fDevice = -1;
    fMemory.SetSize(0);
  }
  if (!fTempName.empty()) {
    std::lock_guard<std::mutex> hold(gLock);
    unlink(fTempName.c_str());
    forget_pending(fTempName);
    fTempName.clear();
  }
  if (fFd >= 0) {
    close(fFd);
    fFd = -1;
  }
  fPosition = 0;
}

ssize_t OutputFile::ReadAt(off_t position, void* buffer, size_t size) {
  if (fDevice >= 0) return fMemory.ReadAt(position, buffer, size);
  if (fFd < 0) return B_NOT_INITIALIZED;
  if (position < 0) return B_BAD_VALUE;
  const ssize_t n = pread(fFd, buffer, size, position);
  return n < 0 ? -errno : n;
}

ssize_t OutputFile::WriteAt(off_t position, const void* buffer, size_t size) {
  if (fDevice >= 0) return fMemory.WriteAt(position, buffer, size);
  if (fFd < 0) return B_NOT_INITIALIZED;
  if (position < 0) return B_BAD_VALUE;
  const uint8* data = static_cast<const uint8*>(buffer);
  size_t done = 0;
  while (done < size) {
    const ssize_t n = pwrite(fFd, data + done, size - done, position + off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return done > 0 ? ssize_t(done) : -errno;
    }
    done += size_t(n);
  }
  return ssize_t(done);
}

off_t OutputFile::Seek(off_t position, uint32 seekMode) {
  if (fDevice >= 0) return fMemory.Seek(position, seekMode);
  if (fFd < 0) return B_NOT_INITIALIZED;
  off_t base = 0;
  if (seekMode == SEEK_CUR) {
    base = fPosition;
  } else if (seekMode == SEEK_END) {
    struct stat info;
    if (fstat(fFd, &info) != 0) return -errno;
    base = info.st_size;
  } else if (seekMode != SEEK_SET) {
    return B_BAD_VALUE;
  }
  if (base + position < 0) return B_BAD_VALUE;
  fPosition = base + position;
  return fPosition;
}

off_t OutputFile::Position() const {
  if (fDevice >= 0) return fMemory.Position();
  return fFd < 0 ? off_t(B_NOT_INITIALIZED) : fPosition;
}

status_t OutputFile::SetSize(off_t size) {
  if (fDevice >= 0) return fMemory.SetSize(size);
  if (fFd < 0) return B_NOT_INITIALIZED;
  return ftruncate(fFd, size) == 0 ? B_OK : status_t(-errno);
}

status_t OutputFile::GetSize(off_t* size) const {
  if (size == nullptr) return B_BAD_VALUE;
  if (fDevice >= 0) {
    *size = off_t(fMemory.BufferLength());
    return B_OK;
  }
  struct stat info;
  if (fFd < 0) return B_NOT_INITIALIZED;
  if (fstat(fFd, &info) != 0) return -errno;
  *size = info.st_size;
  return B_OK;
}

Status output_status(status_t status, const OutputFile& file, const char* what) {
  ErrorCode code = ErrorCode::kIO;
  if (status == B_NO_MEMORY) code = ErrorCode::kNoMemory;
  if (status == -EINTR) code = ErrorCode::kCancelled;
  if (status == B_ENTRY_NOT_FOUND) code = ErrorCode::kNotFound;
  // What the path is, rather than how writing it went.
  if (status == B_IS_A_DIRECTORY || status == B_NOT_SUPPORTED || status == B_BAD_VALUE)
    code = ErrorCode::kInvalidArgument;
  const std::string reason = file.Reason().empty() ? status_text(status) : file.Reason();
  return Status(code, std::string(what) + ": " + reason);
}

}  // namespace detail

void abandon_outputs() {
  std::lock_guard<std::mutex> hold(detail::gLock);
  detail::gAbandoned = true;
  for (const std::string& name : detail::gPending) unlink(name.c_str());
  detail::gPending.clear();
}

}  // namespace korvane
