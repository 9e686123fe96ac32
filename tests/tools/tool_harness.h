// Running the korvane tool and the helpers the tool tests need: child
// processes with captured output, scratch directories, file checks.
#ifndef KORVANE_TESTS_TOOL_HARNESS_H
#define KORVANE_TESTS_TOOL_HARNESS_H

#include <sys/types.h>
#include <string>
#include <vector>

struct RunResult {
  int status = -1;  // exit status, or 128 + signal when killed
  std::string out;
  std::string err;
};

// Runs argv[0] (searched in PATH) in directory `cwd`, standard input from
// the file `input`, standard output and error captured.
RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& input = "/dev/null");
// Runs the korvane tool with the given arguments.
RunResult korvane(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& input = "/dev/null");
// Starts the tool without waiting; its output goes to /dev/null.
pid_t start_korvane(const std::vector<std::string>& args, const std::string& cwd);
int wait_status(pid_t pid);

bool have_program(const std::string& name);
bool have_imagemagick();

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return fPath; }
  std::string operator/(const std::string& name) const { return fPath + "/" + name; }

 private:
  std::string fPath;
};

bool exists(const std::string& path);
std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& data);
void copy_file(const std::string& from, const std::string& to);
// Every regular file below dir, as sorted paths relative to it.
std::vector<std::string> list_files(const std::string& dir);
// Lines of text, without empty ones.
std::vector<std::string> lines(const std::string& text);

// Runs ImageMagick's convert with the given arguments; true on success.
bool magick(const std::vector<std::string>& args, const std::string& cwd);
// `identify -format FORMAT file` through ImageMagick, or "" on failure.
std::string identify(const std::string& file, const std::string& format);
// Count of pixels that differ between two images (ImageMagick's AE metric),
// or -1 when they cannot be compared.
long differing_pixels(const std::string& a, const std::string& b);
// The largest difference of any channel, in 8-bit levels; -1 on failure.
double largest_difference(const std::string& a, const std::string& b);
// Peak signal-to-noise ratio in dB between two images (inf: identical), or
// -1 when they cannot be compared.
double psnr(const std::string& a, const std::string& b);

// Test photographs made once per process from the bundled samples: every
// name is "<kind>.<extension>" with kind photo (150 x 100 colour), grey
// (128 x 128 grey file) or alpha (the photo with a transparent band of 40
// columns at the left and half transparency in the top 30 rows). Returns
// the path, or "" when ImageMagick could not make it.
std::string fixture(const std::string& name);
#endif
