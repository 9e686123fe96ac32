/*
 * Settles what the names on the command line mean from their text, a few stat calls and the format
 * tables. take_output comes first, because it splits off the output and leaves the inputs that the
 * checks take. check_streams and check_batch_output both rest on is_batch, so they agree on when
 * the output stands for a directory. check_image_output judges one output's format without
 * touching the file system.
 */
#include "outputs.h"

#include "formats.h"
#include "streams.h"

#include <korvane/io/ImageIO.h>

#include <sys/stat.h>

namespace {

bool is_directory(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// lstat does not follow links, so a dangling symbolic link exists here, while is_directory, which
// follows them, says no.
bool exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

bool ends_in_slash(const std::string& path) { return !path.empty() && path.back() == '/'; }

// The extension as written, without the dot; "" when the last component has none.
std::string extension(const std::string& path) {
  // In "a.d/file" the last dot is at 1 and the last slash at 3: the dot belongs to the directory,
  // so there is no extension.
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  // A leading dot makes a hidden name, not an extension.
  if (dot == 0 || (slash != std::string::npos && dot == slash + 1)) return "";
  return path.substr(dot + 1);
}

}  // namespace

std::string take_output(std::vector<std::string>* positional, const std::string& option,
                        std::string* output) {
  // With -o every positional name stays an input, so the list may still be empty on success.
  if (!option.empty()) {
    *output = option;
    return "";
  }
  if (positional->size() < 2)
    return "an output is required: give it after the input or as -o OUTPUT";
  *output = positional->back();
  positional->pop_back();
  return "";
}

bool is_batch(const std::vector<std::string>& inputs, const std::string& output) {
  if (inputs.size() > 1) return true;
  // "-" is ruled out first, so a directory on disk with that name does not turn standard output
  // into a batch.
  if (output != "-" && (ends_in_slash(output) || is_directory(output))) return true;
  for (const std::string& in : inputs)
    if (in != "-" && is_directory(in)) return true;
  return false;
}

std::string check_streams(const std::vector<std::string>& inputs, const std::string& output,
                          bool stdinIsTerminal, bool stdoutIsTerminal) {
  size_t fromStdin = 0;
  for (const std::string& in : inputs) fromStdin += in == "-";
  if (fromStdin > 0 && inputs.size() > 1) return "standard input (-) can only be the one input";
  if (output == "-" && is_batch(inputs, output))
    return "standard output (-o -) takes one image, not a directory of them";
  // The one input is "-" by now, so only the output can make this a batch.
  if (fromStdin > 0 && is_batch(inputs, output))
    return "standard input (-) has no file name to keep: name the output file, not a directory";
  if (fromStdin > 0 && stdinIsTerminal)
    return "standard input is a terminal; pipe or redirect an image into it";
  if (output == "-" && stdoutIsTerminal)
    return "standard output is a terminal; redirect it to a file or a pipe";
  return "";
}

std::string check_batch_output(const std::vector<std::string>& inputs, const std::string& output) {
  if (!is_batch(inputs, output) || is_directory(output)) return "";
  const std::string shown = shown_name(output);
  if (exists(output))
    return shown +
           " is not a directory; more than one input, or a directory of them, "
           "goes into a directory";
  if (ends_in_slash(output)) return "";
  // An output that is a directory or ends in '/' has returned by now, so a single input got here
  // by being a directory itself, and front() is there to name.
  const std::string what = inputs.size() > 1
                               ? std::to_string(inputs.size()) + " inputs need"
                               : shown_name(inputs.front()) + " is a directory: its images need";
  return what + " an output directory: " + shown + " does not exist (end it with '/' to create it)";
}

// " (GIF image is read but not written; " for a format the library only
// reads, else " (".
static std::string read_only_note(const std::string& name) {
  // Both results leave the parenthesis open for the caller's text to close.
  const korvane::FormatInfo* info = korvane::find_format(name);
  if (info != nullptr && info->canRead && !info->canWrite)
    return " (" + info->name + " is read but not written; ";
  return " (";
}

std::string check_image_output(const std::string& output, const std::string& format) {
  if (!format.empty()) {
    const OutputFormat* f = find_format(format);
    const korvane::FormatInfo* info = korvane::find_format(format);
    // The tool's own table must know the name; the library's refuses it only when it lists the
    // format as not writable.
    if (f == nullptr || (info != nullptr && !info->canWrite))
      return "--format " + format + " is not a known output format" + read_only_note(format) +
             "see 'korvane formats')";
    return "";
  }
  const std::string ext = extension(output);
  if (ext.empty()) return "";
  const korvane::FormatInfo* info = korvane::find_format(ext);
  if (format_for_path(output) != nullptr && (info == nullptr || info->canWrite)) return "";
  return shown_name(output) + ": no format is written as ." + ext + read_only_note(ext) +
         "see 'korvane formats'; --format names one)";
}
