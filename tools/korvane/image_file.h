// Reading and writing image files for the tool: colour and alpha apart.
#ifndef KORVANE_TOOL_IMAGE_FILE_H
#define KORVANE_TOOL_IMAGE_FILE_H

#include "formats.h"

#include <korvane/images/RGB8Image.h>
#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>

#include <memory>
#include <string>

struct LoadedImage {
  std::unique_ptr<RGB8Image> colour;
  // The alpha channel in all three planes, or null for an opaque file.
  std::unique_ptr<RGB8Image> alpha;
};

// Decodes the file; on failure returns false with a one-line reason.
bool load_image(const std::string& path, LoadedImage* image, std::string* reason);

struct SaveSettings {
  const OutputFormat* format = nullptr;
  int quality = -1;      // -1: the encoder's default
  int compression = -1;  // PNG and TIFF effort 0..9; -1: the encoder's default
  bool strip = false;    // write no metadata
  bool overwrite = false;
  unsigned threads = 0;  // the encoder's (JPEG); 0: every CPU the process may use
};

// Decodes the file with its own channels, depth and metadata; on failure
// returns false with a one-line reason. With `decoded`, that result of
// reading the path is reported instead of reading it again.
bool read_image_file(const std::string& path, korvane::Image* image, std::string* reason,
                     korvane::Result<korvane::Image>* decoded = nullptr);

// The library's write options for the settings; says on standard error,
// naming the output as `shown`, when the image's alpha will be flattened.
korvane::WriteOptions write_options(const std::string& shown, const korvane::Image& image,
                                    const SaveSettings& settings);
// The same for an image of these channels, not in memory.
korvane::WriteOptions write_options(const std::string& shown, bool alpha, bool grey,
                                    const SaveSettings& settings);

// Writes the image, with its metadata unless settings.strip, never leaving
// a partial file; an image with alpha going to a format without it is
// flattened onto white, which is said on standard error. On failure returns
// false with a one-line reason.
bool write_image_file(const std::string& path, const korvane::Image& image,
                      const SaveSettings& settings, std::string* reason);
// The one-line reason write_image_file gives for a failure to write.
std::string write_failure(const korvane::Status& s);

// Writes a bitmap to path in the settings' format, never leaving a partial
// file; on failure returns false with a one-line reason.
bool save_bitmap_file(const std::string& path, BBitmap* bitmap, const SaveSettings& settings,
                      std::string* reason);

// Writes colour (and alpha, when given) as save_bitmap_file does.
bool save_image(const std::string& path, const RGB8Image& colour, const RGB8Image* alpha,
                const SaveSettings& settings, std::string* reason);

#endif
