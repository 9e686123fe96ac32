// Turning a negative byte count or offset from a stream into a status
// (internal).
//
// Streams report errors as negative ssize_t/off_t values, which are wider
// than status_t. A plain cast of a value outside status_t's range could
// truncate to zero and so report a failed read as B_OK; such values become
// B_IO_ERROR instead.
#ifndef KORVANE_SRC_PLATFORM_IO_STATUS_H
#define KORVANE_SRC_PLATFORM_IO_STATUS_H

#include <korvane/platform/SupportDefs.h>

#include <cstdint>

namespace korvane_internal {

// For n < 0 only.
inline status_t io_status(int64_t n) { return n >= INT32_MIN ? status_t(n) : B_IO_ERROR; }

}  // namespace korvane_internal

#endif  // KORVANE_SRC_PLATFORM_IO_STATUS_H
