// What the command line names as inputs and outputs, checked before any
// file is read or written. The checks return "" when the names are usable,
// else the text of the usage error.
#ifndef KORVANE_TOOL_OUTPUTS_H
#define KORVANE_TOOL_OUTPUTS_H

#include <string>
#include <vector>

// The output is -o when given, else the last of the positional names
// (`korvane sharpen IN OUT` as `cp` takes it). `positional` keeps the inputs.
std::string take_output(std::vector<std::string>* positional, const std::string& option,
                        std::string* output);

// Many inputs, or a directory of them, go into a directory: an existing
// one, or a new one whose name ends in '/'.
std::string check_batch_output(const std::vector<std::string>& inputs, const std::string& output);

// True when sharpen writes the inputs into the output as a directory.
bool is_batch(const std::vector<std::string>& inputs, const std::string& output);

// "-" as input (standard input) must be the only input, and "-" as output
// (standard output) takes one image; neither may be a terminal.
std::string check_streams(const std::vector<std::string>& inputs, const std::string& output,
                          bool stdinIsTerminal, bool stdoutIsTerminal);

// An image output: --format must name a writer, and without --format the
// output's extension must be that of a writer (no extension: the input's
// format is written).
std::string check_image_output(const std::string& output, const std::string& format);

#endif
