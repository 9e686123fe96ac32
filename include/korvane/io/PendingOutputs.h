// Outputs being written when the process is told to stop.
//
// Every file the library writes is pending until complete: an unnamed file
// where the file system has them (nothing is left if the process dies), or a
// hidden temporary name beside the target otherwise. abandon_outputs()
// removes every pending temporary and makes every later commit fail, so an
// application that ends after it leaves each existing file as it was and no
// partial file behind. It takes a lock: call it from a normal thread (for
// example one that waits for signals with sigwait), never from a signal
// handler. It cannot be undone.
#ifndef KORVANE_IO_PENDINGOUTPUTS_H
#define KORVANE_IO_PENDINGOUTPUTS_H

#include <korvane/export.h>

namespace korvane {

KORVANE_API void abandon_outputs();

}  // namespace korvane

#endif
