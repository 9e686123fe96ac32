// KORVANE_API marks what the shared library exports. The library is built
// with hidden visibility, so anything without it stays internal.
#ifndef KORVANE_EXPORT_H
#define KORVANE_EXPORT_H

#if defined(KORVANE_STATIC)
#define KORVANE_API
#elif defined(__GNUC__)
#define KORVANE_API __attribute__((visibility("default")))
#else
#define KORVANE_API
#endif

#endif
