// Bounds and reasons shared by the image decoders (internal).
//
// Bounds: a header may claim any size. Before a decoder allocates for the
// pixels it checks that the stream holds at least the least data such an
// image can be coded in (data_left / check_data_holds), and a decoder that
// must read a whole file into memory grows the buffer with the data that
// really arrives (read_growing), so a few bytes cannot make it allocate
// gigabytes.
//
// Reads: codec libraries that ask their stream for a few bytes a call
// (libpng reads an eXIf chunk a byte at a time, giflib a byte count, then
// the block) read through a BufferedSource, so that each read of the file
// underneath is a large one whatever the library asks.
//
// Reasons: the bitmap interface carries only a status code, so a decoder
// records why it failed (truncated, corrupt data at a row, an unsupported
// variant) with decode_failure(); decode_status() turns the code and that
// reason into a korvane::Status for read_image and the tool. The reason is
// per thread and cleared by begin_decode(), which every decode calls
// first.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_DECODE_GUARD_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_DECODE_GUARD_H

#include <korvane/io/Status.h>
#include <korvane/platform/DataIO.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane_internal {

// A read-only view of a stream through a 64 KiB buffer: reads of less than
// the buffer are served from it, larger ones go straight to the stream. It
// starts at the stream's position; when it goes, it leaves the stream
// where its reader stopped (not where the buffer reached).
class BufferedSource : public BPositionIO {
 public:
  explicit BufferedSource(BPositionIO* source);
  ~BufferedSource() override;
  BufferedSource(const BufferedSource&) = delete;
  BufferedSource& operator=(const BufferedSource&) = delete;

  ssize_t ReadAt(off_t position, void* buffer, size_t size) override;
  ssize_t WriteAt(off_t position, const void* buffer, size_t size) override;
  off_t Seek(off_t position, uint32_t seekMode) override;
  off_t Position() const override { return fPosition; }
  status_t GetSize(off_t* size) const override { return fSource->GetSize(size); }

 private:
  static constexpr size_t kBufferSize = 64 * 1024;
  BPositionIO* fSource;
  off_t fPosition;
  off_t fStart = 0;    // the stream offset of fBuffer[0]
  size_t fLength = 0;  // bytes held from fStart
  std::vector<uint8_t> fBuffer;
};

// Forgets the reason of an earlier decode on this thread.
void begin_decode();

// Records why the decode fails (the first reason recorded wins) and
// returns status. kind says how read_image reports it (kTruncated,
// kCorrupt, kUnsupported, kTooLarge, ...).
status_t decode_failure(status_t status, korvane::ErrorCode kind, const std::string& reason);

// The reason recorded since begin_decode(), empty when none.
const std::string& decode_reason();

// A failed decode's status as a korvane::Status: the recorded kind and
// reason where there is one, else the code and its text.
korvane::Status decode_status(status_t status);

// Bytes from the stream's position to its end, or -1 when the stream
// cannot tell (a pipe).
int64_t data_left(BPositionIO* source);

// B_OK when the stream (plus `buffered` bytes a codec library already
// took from it) holds at least `least` bytes, or cannot tell; otherwise a
// recorded "truncated" failure naming what needed them.
status_t check_data_holds(BPositionIO* source, uint64_t buffered, uint64_t least, const char* what);

// Reads exactly `size` bytes into *out, growing it in steps as the data
// arrives rather than allocating `size` up front. A stream that ends early
// is a recorded "truncated" failure.
status_t read_growing(BPositionIO* source, uint64_t size, std::vector<uint8_t>* out);

}  // namespace korvane_internal

#endif
