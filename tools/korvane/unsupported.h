// Image formats the tool recognises by their signature but does not read,
// so that refusing such a file can name its format.
#ifndef KORVANE_TOOL_UNSUPPORTED_H
#define KORVANE_TOOL_UNSUPPORTED_H

#include <cstddef>
#include <string>

// The name of the format whose signature starts `data` ("GIF", "HEIF",
// ...), or "" when it is none the tool knows.
std::string recognised_format(const unsigned char* data, size_t size);

// The reason for refusing a file that no translator reads: "GIF image, a
// format this build does not read (...)" when its format is known, else
// "not an image in a supported format". Reads the start of the file only.
std::string unreadable_reason(const std::string& path);
std::string unreadable_reason(const unsigned char* data, size_t size);

#endif
