// Basic integer types and status codes of the platform layer.
//
// Status codes are int32 values: B_OK (0) is success, anything negative is
// an error. Where a POSIX error fits, the code is the negated errno value;
// the layer's own conditions (no translator, bad data, ...) have codes of
// their own below -0x10000. status_text() gives a readable text for any code.
#ifndef KORVANE_PLATFORM_SUPPORTDEFS_H
#define KORVANE_PLATFORM_SUPPORTDEFS_H

#include <korvane/export.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

typedef int8_t int8;
typedef uint8_t uint8;
typedef int16_t int16;
typedef uint16_t uint16;
typedef int32_t int32;
typedef uint32_t uint32;
typedef int64_t int64;
typedef uint64_t uint64;
typedef int32 status_t;
typedef uint32 type_code;

enum : status_t {
  B_OK = 0,
  B_NO_ERROR = 0,
  B_ERROR = -1,

  B_NO_MEMORY = -ENOMEM,
  B_BAD_VALUE = -EINVAL,
  B_IO_ERROR = -EIO,
  B_ENTRY_NOT_FOUND = -ENOENT,
  B_PERMISSION_DENIED = -EACCES,
  B_FILE_EXISTS = -EEXIST,
  B_IS_A_DIRECTORY = -EISDIR,
  B_NOT_SUPPORTED = -EOPNOTSUPP,
  B_DEVICE_FULL = -ENOSPC,
  B_BUFFER_OVERFLOW = -EOVERFLOW,

  // The layer's own conditions.
  B_GENERAL_ERROR_BASE = -0x10000,
  B_NOT_INITIALIZED = B_GENERAL_ERROR_BASE - 1,
  B_BAD_INDEX = B_GENERAL_ERROR_BASE - 2,
  B_NO_TRANSLATOR = B_GENERAL_ERROR_BASE - 3,
  B_ILLEGAL_DATA = B_GENERAL_ERROR_BASE - 4,
  B_BAD_TYPE = B_GENERAL_ERROR_BASE - 5,
  B_NAME_NOT_FOUND = B_GENERAL_ERROR_BASE - 6,
  B_TOO_LARGE = B_GENERAL_ERROR_BASE - 7,
};

// Readable text for a status code: the C library's strerror text for a
// negated errno value, the layer's own text for its own codes. Never null.
KORVANE_API const char* status_text(status_t status);

// Largest number of pixels a bitmap (and so any decoded image) may hold.
constexpr uint64 kMaxBitmapPixels = uint64(1) << 28;

#endif
