// BFile: a regular file opened for reading and/or writing, usable as a
// random-access stream. Opening a directory fails with B_IS_A_DIRECTORY;
// other failures give the negated errno (B_ENTRY_NOT_FOUND, ...), and so
// does InitCheck() afterwards. B_ERASE_FILE needs write access.
// B_OPEN_AT_END starts the position at the end of the file. A write either
// completes or returns a negative status (a full disk is B_DEVICE_FULL).
#ifndef KORVANE_PLATFORM_FILE_H
#define KORVANE_PLATFORM_FILE_H

#include <korvane/export.h>
#include <korvane/platform/DataIO.h>
#include <korvane/platform/Node.h>

enum : uint32 {
  B_READ_ONLY = 0x0000,
  B_WRITE_ONLY = 0x0001,
  B_READ_WRITE = 0x0002,
  B_FAIL_IF_EXISTS = 0x0100,
  B_CREATE_FILE = 0x0200,
  B_ERASE_FILE = 0x0400,
  B_OPEN_AT_END = 0x0800,
};

class KORVANE_API BFile : public BPositionIO, public BNode {
 public:
  BFile();
  BFile(const char* path, uint32 openMode);
  ~BFile() override;

  status_t SetTo(const char* path, uint32 openMode);
  status_t InitCheck() const override;
  void Unset() override;

  bool IsReadable() const;
  bool IsWritable() const;

  ssize_t ReadAt(off_t position, void* buffer, size_t size) override;
  ssize_t WriteAt(off_t position, const void* buffer, size_t size) override;
  off_t Seek(off_t position, uint32 seekMode) override;
  off_t Position() const override;
  status_t SetSize(off_t size) override;
  status_t GetSize(off_t* size) const override;

 private:
  uint32 fMode;
  off_t fPosition;
};

#endif
