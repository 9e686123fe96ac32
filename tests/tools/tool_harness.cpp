/*
 * Runs child programs and hands their exit status and output to the tests. run_program goes
 * through spawn, which points the standard streams at files, then waits with wait_status, reads
 * the captured files back and deletes them. The shell, chmod and ImageMagick helpers build on
 * run_program, and fixture fills a scratch directory that lives as long as the process.
 */
#include "tool_harness.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

// Returns the pid without waiting, or -1 when env could not be started. A missing program or
// directory still yields a pid: env starts first and then exits with an error status that
// wait_status reports.
pid_t spawn(const std::vector<std::string>& argv, const std::string& cwd,
            const std::string& outPath, const std::string& errPath,
            const std::string& inPath = "/dev/null") {
  // posix_spawn has no portable chdir action, so the child goes through
  // env -C, which exec()s the program in the directory.
  std::vector<std::string> full = {"env", "-C", cwd};
  // env reads leading NAME=VALUE words as settings, so argv[0] must not contain an equals sign.
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (std::string& a : full) args.push_back(&a[0]);
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // These files are opened before env changes directory, so relative paths count from the caller's
  // directory and not from cwd.
  posix_spawn_file_actions_addopen(&actions, 0, inPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  pid_t pid = -1;
  if (posix_spawnp(&pid, "env", &actions, nullptr, args.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// The pid keeps parallel test processes apart and the counter keeps calls apart: the first run in
// process 4711 gets 4711-0.out and 4711-1.err.
std::string capture_path(const char* what) {
  static int counter = 0;
  return (fs::temp_directory_path() / ("korvane-tool-test-" + std::to_string(getpid()) + "-" +
                                       std::to_string(counter++) + what))
      .string();
}

}  // namespace

// An exit with 3 gives 3 and death by signal 9 gives 137. A child can be waited for once; a second
// call for it gives -1.
int wait_status(pid_t pid) {
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (WIFEXITED(raw)) return WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) return 128 + WTERMSIG(raw);
  return -1;
}

RunResult run_program(const std::vector<std::string>& argv, const std::string& cwd,
                      const std::string& input) {
  RunResult r;
  const std::string out = capture_path(".out");
  const std::string err = capture_path(".err");
  // Files instead of pipes let the child write any amount without blocking while this process
  // waits. If the spawn fails, status stays -1.
  pid_t pid = spawn(argv, cwd, out, err, input);
  if (pid > 0) r.status = wait_status(pid);
  r.out = read_file(out);
  r.err = read_file(err);
  unlink(out.c_str());
  unlink(err.c_str());
  return r;
}

RunResult korvane(const std::vector<std::string>& args, const std::string& cwd,
                  const std::string& input) {
  // env changes directory before it runs the tool, so KORVANE_TOOL has to be an absolute path or a
  // name found in PATH.
  std::vector<std::string> argv = {KORVANE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, cwd, input);
}

// The caller has to reap the child with wait_status, after checking for -1, which waitpid would
// take to mean any child.
pid_t start_korvane(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {KORVANE_TOOL};
  argv.insert(argv.end(), args.begin(), args.end());
  return spawn(argv, cwd, "/dev/null", "/dev/null");
}

bool have_program(const std::string& name) {
  // The name goes into the shell command unquoted, so it must be a plain program name.
  return run_program({"sh", "-c", "command -v " + name}, "/").status == 0;
}

bool have_imagemagick() {
  static const bool present =
      have_program("convert") && have_program("identify") && have_program("compare");
  return present;
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "korvane-tool-XXXXXX").string();
  if (mkdtemp(&pattern[0]) != nullptr) fPath = pattern;
}

ScratchDir::~ScratchDir() {
  if (fPath.empty()) return;
  // Tests take permissions away; give them back so everything can go.
  run_program({"chmod", "-R", "u+rwx", fPath}, "/");
  // With an error code remove_all reports failures without throwing, which in a destructor would
  // end the process.
  std::error_code ec;
  fs::remove_all(fPath, ec);
}

// Looks at the link itself, so a dangling symbolic link counts as existing.
bool exists(const std::string& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

void copy_file(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
}

std::vector<std::string> list_files(const std::string& dir) {
  std::vector<std::string> files;
  std::error_code ec;
  // A missing directory gives an empty list, and an error on the way ends the walk with what was
  // found so far.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(it->path().lexically_relative(dir).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) result.push_back(line);
  return result;
}

bool magick(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv = {"convert"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, cwd).status == 0;
}

std::string identify(const std::string& file, const std::string& format) {
  RunResult r = run_program({"identify", "-format", format, file}, "/");
  return r.status == 0 ? r.out : "";
}

namespace {

// compare prints its metric on standard error and exits 1 for "different".
double compare_metric(const std::string& metric, const std::string& a, const std::string& b) {
  RunResult r = run_program({"compare", "-metric", metric, a, b, "null:"}, "/");
  if (r.status != 0 && r.status != 1) return -1;
  if (r.err.rfind("inf", 0) == 0) return INFINITY;
  char* end = nullptr;
  double v = std::strtod(r.err.c_str(), &end);
  return end == r.err.c_str() ? -1 : v;
}

}  // namespace

long differing_pixels(const std::string& a, const std::string& b) {
  return long(compare_metric("AE", a, b));
}

double largest_difference(const std::string& a, const std::string& b) {
  // "PAE" prints the raw value and then the normalised one in brackets.
  RunResult r = run_program({"compare", "-metric", "PAE", a, b, "null:"}, "/");
  // For example "257 (0.00392157)" gives 0.00392157 * 255, one 8-bit level; the normalised value
  // does not depend on ImageMagick's bit depth.
  size_t open = r.err.find('(');
  if ((r.status != 0 && r.status != 1) || open == std::string::npos) return -1;
  return std::strtod(r.err.c_str() + open + 1, nullptr) * 255.0;
}

double psnr(const std::string& a, const std::string& b) { return compare_metric("PSNR", a, b); }

// The file itself is the cache entry: a later call finds it and returns at once. The name splits
// at its first dot, and convert picks the output format from the extension.
std::string fixture(const std::string& name) {
  static ScratchDir dir;
  const std::string path = dir / name;
  if (exists(path)) return path;
  const size_t dot = name.find('.');
  if (dot == std::string::npos) return "";
  const std::string kind = name.substr(0, dot);
  const std::string ext = name.substr(dot + 1);
  std::vector<std::string> args;
  if (kind == "photo") {
    args = {std::string(KORVANE_SAMPLES) + "/chelsea.png", "-resize", "150x100!"};
  } else if (kind == "grey") {
    args = {std::string(KORVANE_SAMPLES) + "/camera.png", "-resize", "128x128!", "-colorspace",
            "Gray"};
  } else if (kind == "alpha") {
    // In the -fx expression i is the column and j the row: (10, 10) gives 0, (50, 10) gives 0.5
    // and (50, 60) gives 1.
    args = {std::string(KORVANE_SAMPLES) + "/chelsea.png",
            "-resize",
            "150x100!",
            "-alpha",
            "set",
            "-channel",
            "A",
            "-fx",
            "i<40?0:(j<30?0.5:1)",
            "+channel"};
  } else {
    return "";
  }
  // ImageMagick writes TGA rows top first but marks them bottom first
  // unless told the orientation; a correct reader would see them flipped.
  if (ext == "tga") args.insert(args.end(), {"-orient", "TopLeft"});
  if (ext == "webp") args.insert(args.end(), {"-define", "webp:lossless=true"});
  args.push_back(path);
  return magick(args, dir.path()) ? path : "";
}
