/*
 * Reads and writes a file's MIME type as one extended attribute, through a node the caller
 * attaches. The node is borrowed, not owned, so it has to outlive its use here.
 */
#include <korvane/platform/NodeInfo.h>

#include <cstring>

#include "platform/io_status.h"

namespace {
const char kTypeAttribute[] = "user.mime_type";
}

BNodeInfo::BNodeInfo() : fNode(nullptr), fStatus(B_NOT_INITIALIZED) {}

BNodeInfo::BNodeInfo(BNode* node) : fNode(nullptr), fStatus(B_NOT_INITIALIZED) { SetTo(node); }

BNodeInfo::~BNodeInfo() = default;

status_t BNodeInfo::SetTo(BNode* node) {
  fNode = nullptr;
  if (node == nullptr) return fStatus = B_BAD_VALUE;
  // The node's status is taken once, here; a node that failed to open is not kept, and its error
  // is what later calls return.
  if (node->InitCheck() != B_OK) return fStatus = node->InitCheck();
  fNode = node;
  return fStatus = B_OK;
}

status_t BNodeInfo::InitCheck() const { return fStatus; }

status_t BNodeInfo::SetType(const char* type) {
  if (fNode == nullptr) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  if (type == nullptr) return B_BAD_VALUE;
  size_t length = std::strlen(type);
  // The text is stored without its NUL, and the limit leaves room for GetType to add one.
  if (length == 0 || length >= B_MIME_TYPE_LENGTH) return B_BAD_VALUE;
  ssize_t written = fNode->WriteAttr(kTypeAttribute, 0, 0, type, length);
  if (written < 0) return korvane_internal::io_status(written);
  return size_t(written) == length ? B_OK : B_IO_ERROR;
}

// The caller's buffer must hold B_MIME_TYPE_LENGTH bytes. An empty attribute gives an empty string
// and B_OK.
status_t BNodeInfo::GetType(char* type) const {
  if (fNode == nullptr) return fStatus != B_OK ? fStatus : B_NOT_INITIALIZED;
  if (type == nullptr) return B_BAD_VALUE;
  // One byte more than fits, so an over-long stored value is noticed
  // instead of being cut silently.
  char value[B_MIME_TYPE_LENGTH + 1];
  ssize_t n = fNode->ReadAttr(kTypeAttribute, 0, 0, value, sizeof(value));
  if (n < 0) return korvane_internal::io_status(n);
  // Other tools may store the text with its NUL; drop it.
  while (n > 0 && value[n - 1] == '\0') --n;
  if (n >= B_MIME_TYPE_LENGTH) return B_BUFFER_OVERFLOW;
  std::memcpy(type, value, size_t(n));
  type[n] = '\0';
  return B_OK;
}
