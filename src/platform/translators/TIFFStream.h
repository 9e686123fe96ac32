// libtiff over a BPositionIO (internal to the TIFF codec): the client
// procedures, offsets counted from where the stream stood when decoding or
// encoding began, and handlers of its own for every handle, so that nothing
// reaches stderr and concurrent decoders never share state.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_TIFFSTREAM_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_TIFFSTREAM_H

#include <korvane/io/Status.h>
#include <korvane/platform/DataIO.h>
#include <korvane/platform/SupportDefs.h>

// tiff.h declares its own deprecated uint8, int32, ... typedefs: the
// platform's headers that use those names come first, and the TIFF files
// spell the standard fixed-width names.
#include <tiffio.h>

#include <cstdint>
#include <memory>
#include <string>

namespace korvane_internal {
namespace tiff {

struct StreamHandle {
  StreamHandle(BPositionIO* stream, off_t start) : io(stream), base(start) {}

  BPositionIO* io;
  off_t base;                        // stream position of the TIFF's first byte
  uint64_t position = 0;             // libtiff's position, relative to base
  status_t ioStatus = B_OK;          // first error the stream reported
  std::string error;                 // libtiff's first error message
  std::unique_ptr<uint8_t[]> image;  // the whole file, once "mapped"
};

// A libtiff handle over h in `mode` ("r", "wm", ...), or null.
TIFF* open_tiff(StreamHandle* h, const char* mode);
// The size of the stream from h's base on.
toff_t stream_size(thandle_t handle);
// The error of a failed libtiff call: the stream's own where it reported
// one, else `code` with `message`.
korvane::Status tiff_status(const StreamHandle& h, korvane::ErrorCode code,
                            const std::string& message);

}  // namespace tiff
}  // namespace korvane_internal

#endif
