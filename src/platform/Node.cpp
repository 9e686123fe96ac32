#include <korvane/platform/Node.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Linux keeps attributes in namespaces; a plain name goes to "user.", which
// is the one an unprivileged process may write.
std::string qualified_name(const char* name) {
  static const char* const kNamespaces[] = {"user.", "trusted.", "security.", "system."};
  for (const char* ns : kNamespaces) {
    if (std::strncmp(name, ns, std::strlen(ns)) == 0) return name;
  }
  return std::string("user.") + name;
}

status_t attr_error(int error) {
  // A missing attribute reads as a missing entry, as callers test for that.
  if (error == ENODATA) return B_ENTRY_NOT_FOUND;
  return -error;
}

// Whole value of an attribute; B_OK and the bytes, or a negative status.
status_t read_whole_attr(int fd, const std::string& name, std::vector<uint8>* value) {
  // The value may change size between the length query and the read; a few
  // retries settle that without looping forever.
  for (int attempt = 0; attempt < 4; ++attempt) {
    ssize_t size = fgetxattr(fd, name.c_str(), nullptr, 0);
    if (size < 0) return attr_error(errno);
    value->resize(size_t(size));
    if (size == 0) return B_OK;
    ssize_t got = fgetxattr(fd, name.c_str(), value->data(), value->size());
    if (got >= 0) {
      value->resize(size_t(got));
      return B_OK;
    }
    if (errno != ERANGE) return attr_error(errno);
  }
  return B_IO_ERROR;
}

}  // namespace

BNode::BNode() : fFd(-1), fStatus(B_NOT_INITIALIZED) {}

BNode::BNode(const char* path) : fFd(-1), fStatus(B_NOT_INITIALIZED) { SetTo(path); }

BNode::~BNode() { BNode::Unset(); }

status_t BNode::SetTo(const char* path) {
  BNode::Unset();
  if (path == nullptr || *path == '\0') return fStatus = B_BAD_VALUE;
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fStatus = -errno;
  fFd = fd;
  return fStatus = B_OK;
}

status_t BNode::InitCheck() const { return fStatus; }

void BNode::Unset() {
  if (fFd >= 0) close(fFd);
  fFd = -1;
  fStatus = B_NOT_INITIALIZED;
}

ssize_t BNode::WriteAttr(const char* name, type_code, off_t offset, const void* buffer,
                         size_t length) {
  if (fFd < 0) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  if (name == nullptr || *name == '\0' || offset < 0) return B_BAD_VALUE;
  if (length > 0 && buffer == nullptr) return B_BAD_VALUE;
  std::string qualified = qualified_name(name);

  // Linux attributes are written whole: offset 0 replaces the value, a
  // later offset is spliced into the current one.
  std::vector<uint8> value;
  if (offset > 0) {
    status_t status = read_whole_attr(fFd, qualified, &value);
    if (status != B_OK && status != B_ENTRY_NOT_FOUND) return status;
    uint64 end = uint64(offset) + uint64(length);
    if (end > uint64(SSIZE_MAX)) return B_BAD_VALUE;
    if (value.size() < end) value.resize(size_t(end), 0);
    if (length > 0) std::memcpy(value.data() + offset, buffer, length);
    buffer = value.data();
    length = value.size();
  }
  if (fsetxattr(fFd, qualified.c_str(), buffer, length, 0) != 0) return attr_error(errno);
  return ssize_t(length - (offset > 0 ? size_t(offset) : 0));
}

ssize_t BNode::ReadAttr(const char* name, type_code, off_t offset, void* buffer,
                        size_t length) const {
  if (fFd < 0) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  if (name == nullptr || *name == '\0' || offset < 0) return B_BAD_VALUE;
  if (length > 0 && buffer == nullptr) return B_BAD_VALUE;
  std::vector<uint8> value;
  status_t status = read_whole_attr(fFd, qualified_name(name), &value);
  if (status != B_OK) return status;
  if (uint64(offset) >= value.size()) return 0;
  size_t available = value.size() - size_t(offset);
  size_t n = length < available ? length : available;
  if (n > 0) std::memcpy(buffer, value.data() + offset, n);
  return ssize_t(n);
}

status_t BNode::RemoveAttr(const char* name) {
  if (fFd < 0) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  if (name == nullptr || *name == '\0') return B_BAD_VALUE;
  if (fremovexattr(fFd, qualified_name(name).c_str()) != 0) return attr_error(errno);
  return B_OK;
}
