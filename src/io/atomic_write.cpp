#include "io/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace korvane {
namespace detail {

namespace {

Status os_error(const std::string& what, int error) {
  return Status(error == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIO,
                what + ": " + std::strerror(error));
}

Status write_all(int fd, const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_error("cannot write", errno);
    }
    p += n;
    size -= size_t(n);
  }
  return Status::Ok();
}

std::string directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The path a chain of symbolic links ends at (the path itself when it is
// no link); the end need not exist.
Status follow_links(std::string path, std::string* target) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
      *target = path;
      return Status::Ok();
    }
    std::string link(size_t(st.st_size > 0 ? st.st_size : 255) + 1, '\0');
    const ssize_t n = ::readlink(path.c_str(), &link[0], link.size());
    if (n < 0) return os_error("cannot read the link " + path, errno);
    link.resize(size_t(n));
    path = !link.empty() && link[0] == '/' ? link : directory_of(path) + "/" + link;
  }
  return os_error("cannot follow the link", ELOOP);
}

}  // namespace

Status write_file_atomic(const std::string& path, const void* data, size_t size, bool overwrite) {
  if (path.empty()) return Status(ErrorCode::kInvalidArgument, "empty output path");
  std::string target;
  Status followed = follow_links(path, &target);
  if (!followed.ok()) return followed;

  struct stat st;
  const bool exists = ::stat(target.c_str(), &st) == 0;
  if (!exists && errno != ENOENT) return os_error("cannot create", errno);
  if (exists && !overwrite) return Status(ErrorCode::kIO, "the output exists");
  if (exists && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode))) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return os_error("cannot open", errno);
    Status status = write_all(fd, data, size);
    ::close(fd);
    return status;
  }
  if (exists && !S_ISREG(st.st_mode))
    return Status(ErrorCode::kInvalidArgument, "the output is not a regular file");

  // A name of our own beside the target: the rename stays on one file
  // system, and O_EXCL makes sure nothing else is already there.
  const std::string dir = directory_of(target);
  const size_t slash = target.rfind('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  std::random_device entropy;
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = dir + "/." + base + "." + std::to_string(entropy()) + ".tmp";
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) return os_error("cannot create a file in " + dir, errno);
  }
  if (fd < 0) return os_error("cannot create a file in " + dir, EEXIST);

  Status status = write_all(fd, data, size);
  if (status.ok() && exists) {
    // The replacement keeps the file's permissions (and owner, where we may).
    if (::fchmod(fd, st.st_mode & 07777) != 0) status = os_error("cannot set permissions", errno);
    // Keeping the owner is best effort: only root may give a file away.
    if (status.ok() && ::fchown(fd, st.st_uid, st.st_gid) != 0) errno = 0;
  }
  if (status.ok() && ::fsync(fd) != 0) status = os_error("cannot write", errno);
  if (::close(fd) != 0 && status.ok()) status = os_error("cannot write", errno);
  if (status.ok()) {
    if (overwrite) {
      if (::rename(temp.c_str(), target.c_str()) != 0) status = os_error("cannot write", errno);
    } else if (::link(temp.c_str(), target.c_str()) != 0) {
      // link, unlike rename, fails when something appeared there meanwhile.
      status = errno == EEXIST ? Status(ErrorCode::kIO, "the output exists")
                               : os_error("cannot write", errno);
    }
  }
  if (!status.ok() || !overwrite) ::unlink(temp.c_str());
  return status;
}

}  // namespace detail
}  // namespace korvane
