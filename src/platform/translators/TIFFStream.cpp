#include "TIFFStream.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <new>

#include "platform/io_status.h"

namespace korvane_internal {
namespace tiff {
namespace {

// libtiff's own allocations (strip buffers, tag arrays) stay below this;
// it is what the largest bitmap we accept needs at four bytes a pixel.
constexpr tmsize_t kMaxSingleAlloc = tmsize_t(kMaxBitmapPixels * 4);

// Files up to this size are read into memory whole (see stream_map).
constexpr toff_t kMaxMappedSize = toff_t(256) << 20;

bool absolute(const StreamHandle* h, uint64_t relative, off_t* out) {
  if (relative > uint64_t(INT64_MAX) - uint64_t(h->base)) return false;
  *out = off_t(h->base + off_t(relative));
  return true;
}

tmsize_t stream_read(thandle_t handle, void* buffer, tmsize_t size) {
  StreamHandle* h = static_cast<StreamHandle*>(handle);
  if (size <= 0) return 0;
  uint8_t* out = static_cast<uint8_t*>(buffer);
  tmsize_t done = 0;
  while (done < size) {
    off_t at;
    if (!absolute(h, h->position, &at)) break;
    ssize_t n = h->io->ReadAt(at, out + done, size_t(size - done));
    if (n < 0) {
      if (h->ioStatus == B_OK) h->ioStatus = io_status(n);
      return -1;
    }
    if (n == 0) break;
    done += n;
    h->position += uint64_t(n);
  }
  return done;
}

tmsize_t stream_write(thandle_t handle, void* buffer, tmsize_t size) {
  StreamHandle* h = static_cast<StreamHandle*>(handle);
  if (size <= 0) return 0;
  const uint8_t* in = static_cast<const uint8_t*>(buffer);
  tmsize_t done = 0;
  while (done < size) {
    off_t at;
    if (!absolute(h, h->position, &at)) break;
    ssize_t n = h->io->WriteAt(at, in + done, size_t(size - done));
    if (n <= 0) {
      if (h->ioStatus == B_OK) h->ioStatus = n < 0 ? io_status(n) : B_IO_ERROR;
      return -1;
    }
    done += n;
    h->position += uint64_t(n);
  }
  return done;
}

}  // namespace

toff_t stream_size(thandle_t handle) {
  StreamHandle* h = static_cast<StreamHandle*>(handle);
  off_t size = 0;
  if (h->io->GetSize(&size) != B_OK || size < h->base) return 0;
  return toff_t(size - h->base);
}

namespace {

toff_t stream_seek(thandle_t handle, toff_t offset, int whence) {
  StreamHandle* h = static_cast<StreamHandle*>(handle);
  uint64_t from = 0;
  if (whence == SEEK_CUR) {
    from = h->position;
  } else if (whence == SEEK_END) {
    from = stream_size(handle);
  } else if (whence != SEEK_SET) {
    return toff_t(-1);
  }
  uint64_t target = from + offset;  // libtiff passes negative moves as wrapped values
  off_t at;
  if (!absolute(h, target, &at)) return toff_t(-1);
  h->position = target;
  return target;
}

int stream_close(thandle_t) { return 0; }
// libtiff reads a mapped file more leniently than a streamed one (it takes
// uncompressed tiles whose byte counts are larger than needed, as some
// writers produce), so a file of moderate size that the stream hands over
// in one read becomes a "mapping"; anything else is streamed.
int stream_map(thandle_t handle, void** base, toff_t* size) {
  StreamHandle* h = static_cast<StreamHandle*>(handle);
  const toff_t length = stream_size(handle);
  if (length == 0 || length > kMaxMappedSize) return 0;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[size_t(length)]);
  if (copy == nullptr || h->io->ReadAt(h->base, copy.get(), size_t(length)) != ssize_t(length))
    return 0;
  h->image = std::move(copy);
  *base = h->image.get();
  *size = length;
  return 1;
}

void stream_unmap(thandle_t handle, void*, toff_t) {
  static_cast<StreamHandle*>(handle)->image.reset();
}

int quiet_handler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

// Keeps libtiff's first error message for the reason of a failed decode.
int error_handler(TIFF*, void* data, const char* module, const char* format, va_list args) {
  StreamHandle* h = static_cast<StreamHandle*>(data);
  if (h == nullptr || !h->error.empty()) return 1;
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  h->error = module != nullptr && module[0] != '\0' ? std::string(module) + ": " + text : text;
  return 1;
}

}  // namespace

TIFF* open_tiff(StreamHandle* h, const char* mode) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options, error_handler, h);
  TIFFOpenOptionsSetWarningHandlerExtR(options, quiet_handler, nullptr);
  TIFFOpenOptionsSetMaxSingleMemAlloc(options, kMaxSingleAlloc);
  TIFF* tif = TIFFClientOpenExt("stream", mode, h, stream_read, stream_write, stream_seek,
                                stream_close, stream_size, stream_map, stream_unmap, options);
  TIFFOpenOptionsFree(options);
  return tif;
}

korvane::Status tiff_status(const StreamHandle& h, korvane::ErrorCode code,
                            const std::string& message) {
  if (h.ioStatus == B_ILLEGAL_DATA)
    return korvane::Status(korvane::ErrorCode::kTruncated, "truncated");
  if (h.ioStatus != B_OK) return korvane::Status(korvane::ErrorCode::kIO, status_text(h.ioStatus));
  return korvane::Status(code, message);
}

}  // namespace tiff
}  // namespace korvane_internal
