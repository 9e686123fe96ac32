// Byte streams of the platform layer.
//
// BDataIO is a sequential stream; BPositionIO adds random access. Read and
// Write return the number of bytes moved or a negative status. BMallocIO is
// a growable stream in memory, BMemoryIO a fixed (optionally read-only)
// window over a caller's buffer.
#ifndef KORVANE_PLATFORM_DATAIO_H
#define KORVANE_PLATFORM_DATAIO_H

#include <korvane/export.h>
#include <korvane/platform/SupportDefs.h>

class KORVANE_API BDataIO {
 public:
  virtual ~BDataIO();
  virtual ssize_t Read(void* buffer, size_t size) = 0;
  virtual ssize_t Write(const void* buffer, size_t size) = 0;

  // Loop until size bytes moved; B_OK, or an error (short read: B_ILLEGAL_DATA).
  status_t ReadExactly(void* buffer, size_t size);
  status_t WriteExactly(const void* buffer, size_t size);
};

class KORVANE_API BPositionIO : public BDataIO {
 public:
  ~BPositionIO() override;

  ssize_t Read(void* buffer, size_t size) override;
  ssize_t Write(const void* buffer, size_t size) override;

  virtual ssize_t ReadAt(off_t position, void* buffer, size_t size) = 0;
  virtual ssize_t WriteAt(off_t position, const void* buffer, size_t size) = 0;

  // seekMode is SEEK_SET, SEEK_CUR or SEEK_END; returns the new position or
  // a negative status.
  virtual off_t Seek(off_t position, uint32 seekMode) = 0;
  virtual off_t Position() const = 0;
  virtual status_t SetSize(off_t size);
  virtual status_t GetSize(off_t* size) const;
};

class KORVANE_API BMallocIO : public BPositionIO {
 public:
  BMallocIO();
  ~BMallocIO() override;

  ssize_t ReadAt(off_t position, void* buffer, size_t size) override;
  ssize_t WriteAt(off_t position, const void* buffer, size_t size) override;
  off_t Seek(off_t position, uint32 seekMode) override;
  off_t Position() const override;
  status_t SetSize(off_t size) override;

  const void* Buffer() const;
  size_t BufferLength() const;

 private:
  uint8* fData;
  size_t fLength;
  size_t fCapacity;
  off_t fPosition;
};

class KORVANE_API BMemoryIO : public BPositionIO {
 public:
  BMemoryIO(void* data, size_t length);
  BMemoryIO(const void* data, size_t length);  // read-only
  ~BMemoryIO() override;

  ssize_t ReadAt(off_t position, void* buffer, size_t size) override;
  ssize_t WriteAt(off_t position, const void* buffer, size_t size) override;
  off_t Seek(off_t position, uint32 seekMode) override;
  off_t Position() const override;
  status_t SetSize(off_t size) override;

 private:
  uint8* fData;
  size_t fLength;
  size_t fBufferSize;
  off_t fPosition;
  bool fReadOnly;
};

#endif
