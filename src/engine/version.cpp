#include <korvane/version.h>

namespace korvane {

// Compiled into the library, so it reports the library's version, not the
// version of the headers the caller was built with.
const char* version() { return KORVANE_VERSION_STRING; }

}  // namespace korvane
