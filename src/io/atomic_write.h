// Writing a whole file so that it appears complete or not at all
// (internal).
//
// A regular file (new or existing) is written to a temporary file beside
// it, flushed to disk, then renamed over it; an existing file's permission
// bits are kept. A symbolic link is followed and its target replaced. A FIFO
// or character device is written in place, never replaced. Anything else
// (a directory, a socket, a block device) is refused. With overwrite false,
// an existing path is kIO and nothing is written.
#ifndef KORVANE_SRC_IO_ATOMIC_WRITE_H
#define KORVANE_SRC_IO_ATOMIC_WRITE_H

#include <korvane/io/Status.h>

#include <cstddef>
#include <string>

namespace korvane {
namespace detail {

Status write_file_atomic(const std::string& path, const void* data, size_t size, bool overwrite);

}  // namespace detail
}  // namespace korvane

#endif
