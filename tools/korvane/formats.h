// Image formats as the default roster offers them.
#ifndef KORVANE_TOOL_FORMATS_H
#define KORVANE_TOOL_FORMATS_H

#include <korvane/platform/TranslatorFormats.h>

#include <string>
#include <vector>

struct OutputFormat {
  translator_id translator = 0;
  uint32 type = 0;
  std::string name;       // "PNG image"
  std::string mime;       // "image/png"
  std::string extension;  // ".png"
};

// Every format a translator writes from bitmaps, in roster order.
std::vector<OutputFormat> output_formats();

// A format by a user's name for it: "png", "PNG", "PNG image", "jpg", ...
// Null when nothing matches.
const OutputFormat* find_format(const std::string& name);
// The format a file name's extension stands for, or null.
const OutputFormat* format_for_path(const std::string& path);
// The format of the image in the file (by its content), or null.
const OutputFormat* format_of_file(const std::string& path);

// A file name's extension in lower case, without the dot; "" when it has none.
std::string extension_of(const std::string& path);

// True when the extension is that of a format the library reads
// (korvane::formats(), the list korvane.dask walks by as well).
bool has_image_extension(const std::string& path);

// Prints the translators and their formats to standard output.
void print_formats();

#endif
