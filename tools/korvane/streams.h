// Standard input and output as image files: "-" names standard input where
// an input is expected and standard output where an output is.
//
// Standard input is read whole into memory and decoded by its content.
// Standard output receives the encoded image and nothing else; everything
// the tool says goes to standard error.
#ifndef KORVANE_TOOL_STREAMS_H
#define KORVANE_TOOL_STREAMS_H

#include "image_file.h"

#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>

#include <cstdint>
#include <string>
#include <vector>

bool is_standard_stream(const std::string& name);

// A path as messages print it: backslashes and control characters
// (a newline, an escape sequence) escaped C-style, so that every name
// stays on its one line and cannot drive the terminal.
std::string shown_name(const std::string& path);

// How messages name an input or output: "standard input" or "standard
// output" for "-", the path (shown_name) otherwise.
std::string shown_input(const std::string& name);
std::string shown_output(const std::string& name);

// Decodes a file, or standard input for "-". *formatName is the name of the
// format read from standard input ("PNG image"), "" for a file. On failure
// returns false with a one-line reason.
bool read_input(const std::string& name, korvane::Image* image, std::string* formatName,
                std::string* reason);

// Reads a whole stream (standard input, a FIFO) into memory, at most
// `limit` bytes; an empty one, or one with more, is a failure with a reason.
bool read_stream(int fd, std::vector<uint8_t>* data, std::string* reason,
                 uint64_t limit = UINT64_MAX);

// Decodes bytes read from a stream, with read_input's messages.
bool decode_input(const std::vector<uint8_t>& data, const korvane::ReadOptions& options,
                  korvane::Image* image, std::string* formatName, std::string* reason);

// Writes to a file as write_image_file does, or for "-" encodes the image and
// writes it to standard output. On failure returns false with a one-line reason.
bool write_output(const std::string& name, const korvane::Image& image,
                  const SaveSettings& settings, std::string* reason);

#endif
