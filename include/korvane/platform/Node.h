// BNode: an open file system node with extended attributes.
//
// Attributes are stored as Linux extended attributes; a name without a
// namespace prefix goes to the "user." namespace. Methods return a negative
// status on failure (the negated errno where one applies).
#ifndef KORVANE_PLATFORM_NODE_H
#define KORVANE_PLATFORM_NODE_H

#include <korvane/export.h>
#include <korvane/platform/SupportDefs.h>

class KORVANE_API BNode {
 public:
  BNode();
  explicit BNode(const char* path);  // opened read-only
  virtual ~BNode();

  BNode(const BNode&) = delete;
  BNode& operator=(const BNode&) = delete;

  status_t SetTo(const char* path);
  virtual status_t InitCheck() const;
  virtual void Unset();

  // Returns bytes written or read, or a negative status. type is kept for
  // the platform's signature; Linux attributes are untyped bytes.
  ssize_t WriteAttr(const char* name, type_code type, off_t offset,
                    const void* buffer, size_t length);
  ssize_t ReadAttr(const char* name, type_code type, off_t offset,
                   void* buffer, size_t length) const;
  status_t RemoveAttr(const char* name);

  int FileDescriptor() const { return fFd; }

 protected:
  int fFd;
  status_t fStatus;
};

#endif
