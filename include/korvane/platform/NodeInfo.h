// BNodeInfo: the MIME type of a node, kept in the extended attribute
// "user.mime_type" (the shared MIME-info convention), without a trailing NUL.
#ifndef KORVANE_PLATFORM_NODEINFO_H
#define KORVANE_PLATFORM_NODEINFO_H

#include <korvane/export.h>
#include <korvane/platform/Node.h>

enum { B_MIME_TYPE_LENGTH = 256 };

class KORVANE_API BNodeInfo {
 public:
  BNodeInfo();
  explicit BNodeInfo(BNode* node);  // node stays the caller's
  virtual ~BNodeInfo();

  status_t SetTo(BNode* node);
  status_t InitCheck() const;

  // type must be a non-empty text shorter than B_MIME_TYPE_LENGTH.
  status_t SetType(const char* type);
  // type must hold B_MIME_TYPE_LENGTH bytes; receives a NUL-terminated text.
  status_t GetType(char* type) const;

 private:
  BNode* fNode;
  status_t fStatus;
};

#endif
