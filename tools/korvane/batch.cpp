#include "batch.h"

#include "streams.h"

#include <korvane/io/ImageIO.h>

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <system_error>
#include <thread>

namespace fs = std::filesystem;

namespace {

// The output keeps the input's name, except that a forced format sets the
// extension, a name whose extension the tool reads but does not write
// (grey .pgm) gets the extension of the file actually written, and an
// input in a format no writer has (GIF) becomes a PNG, which keeps grey,
// alpha and 16 bits.
std::string output_name(const fs::path& out, const std::string& input, const OutputFormat* forced) {
  fs::path q = out;
  if (forced != nullptr) {
    q.replace_extension(forced->extension);
  } else if (format_for_path(input) == nullptr) {
    const OutputFormat* f = format_of_file(input);
    if (f == nullptr && has_image_extension(input)) f = find_format("png");
    if (f != nullptr) q.replace_extension(f->extension);
  }
  return q.string();
}

struct FileId {
  dev_t device;
  ino_t inode;
  bool operator<(const FileId& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
  bool operator==(const FileId& o) const { return device == o.device && inode == o.inode; }
};

bool file_id(const std::string& path, FileId* id) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return false;
  *id = {info.st_dev, info.st_ino};
  return true;
}

bool is_directory(const std::string& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// True when `path` (made canonical) lies inside the canonical directory `root`.
bool inside(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the trailing "" of "dir/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// A directory tree walked for images, in name order. Directory links are
// not followed, a file link only when its target lies inside the tree,
// and the output directory (when it lies in the tree) is not entered.
// Whatever might have been meant as an image and is passed over is named
// in `skipped`; files that are plainly something else (no image extension
// and no image inside) are passed over silently.
class Walk {
 public:
  Walk(const std::string& top, const FileId* output, std::vector<std::string>* skipped,
       std::vector<std::string>* errors)
      : fOutput(output), fSkipped(skipped), fErrors(errors), fTop(top) {
    std::error_code ec;
    fRoot = fs::canonical(top, ec);
    if (ec) {
      Fail(ec);
      return;
    }
    Directory(top);
  }
  std::vector<fs::path>& Found() { return fFound; }
  // The top directory could not be read.
  bool Failed() const { return fFailed; }

 private:
  void Fail(const std::error_code& ec) {
    fErrors->push_back(shown_name(fTop) + ": " + ec.message());
    fFailed = true;
  }

  void Skip(const fs::path& path, const std::string& why) {
    fSkipped->push_back(shown_name(path.string()) + ": skipped: " + why);
  }

  void Directory(const fs::path& dir) {
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      entries.push_back(it->path());
    if (ec) {
      // The top itself failing is an error; a sub-directory is skipped.
      if (dir == fs::path(fTop)) return Fail(ec);
      Skip(dir, "cannot be read: " + ec.message());
    }
    std::sort(entries.begin(), entries.end());
    for (const fs::path& p : entries) Entry(p);
  }

  void Entry(const fs::path& p) {
    std::error_code ec;
    const fs::file_status own = fs::symlink_status(p, ec);
    if (ec) {
      Skip(p, ec.message());
      return;
    }
    fs::file_status target = own;
    if (fs::is_symlink(own)) {
      const fs::path resolved = fs::canonical(p, ec);
      if (ec) {
        Skip(p, ec.value() == ELOOP ? "a link that loops" : "a link to nothing");
        return;
      }
      target = fs::status(resolved, ec);
      if (fs::is_directory(target)) {
        Skip(p, "a link to a directory (links to directories are not followed)");
        return;
      }
      if (!inside(resolved, fRoot)) {
        Skip(p, "a link to a file outside " + shown_name(fTop));
        return;
      }
    }
    const std::string name = p.string();
    if (fs::is_directory(target)) {
      FileId id;
      if (fOutput != nullptr && file_id(name, &id) && id == *fOutput) return;
      Directory(p);
      return;
    }
    const bool image = has_image_extension(name);
    if (!fs::is_regular_file(target)) {
      if (image) Skip(p, "not a regular file");
      return;
    }
    if (image) {
      fFound.push_back(p);
      return;
    }
    // An image without an image file name is not guessed at, but said.
    if (extension_of(name).empty()) {
      korvane::Result<korvane::ImageInfo> info = korvane::probe_image(name);
      if (info.ok()) Skip(p, "an image without an image file extension");
    }
  }

  const FileId* fOutput;
  std::vector<std::string>* fSkipped;
  std::vector<std::string>* fErrors;
  std::string fTop;
  fs::path fRoot;
  std::vector<fs::path> fFound;
  bool fFailed = false;
};

}  // namespace

Plan plan_jobs(const std::vector<std::string>& inputs, const std::string& output,
               const OutputFormat* forced) {
  Plan plan;
  bool many =
      inputs.size() > 1 || is_directory(output) || (!output.empty() && output.back() == '/');
  for (const std::string& in : inputs) many = many || is_directory(in);

  if (!many) {
    plan.jobs.push_back({inputs.front(), output, false, ""});
    return plan;
  }

  std::set<std::string> taken;
  auto add = [&](const std::string& input, const fs::path& relative,
                 const std::string& walked = "") {
    std::string out = output_name(fs::path(output) / relative, input, forced);
    if (!taken.insert(out).second) {
      plan.errors.push_back(shown_name(input) + ": another input is also written to " +
                            shown_name(out));
      return;
    }
    plan.jobs.push_back({input, out, true, walked});
  };

  // The output directory, where it exists, is never walked: a second run
  // of `sharpen album -o album/sharp/` does not take the first one's
  // results for inputs.
  FileId outputId;
  const bool outputExists = file_id(output, &outputId);
  for (const std::string& in : inputs) {
    if (!is_directory(in)) {
      add(in, fs::path(in).filename());
      continue;
    }
    FileId inId;
    const bool isOutput = outputExists && file_id(in, &inId) && inId == outputId;
    Walk walk(in, outputExists && !isOutput ? &outputId : nullptr, &plan.skipped, &plan.errors);
    std::vector<fs::path>& found = walk.Found();
    if (found.empty() && !walk.Failed())
      plan.errors.push_back(shown_name(in) + ": no images in a supported format");
    for (const fs::path& p : found) add(p.string(), p.lexically_relative(in), in);
  }

  // An input is replaced only when it is named as the output itself, never
  // because an output directory happens to hold it.
  std::set<FileId> inputIds;
  for (const Job& job : plan.jobs) {
    FileId id;
    if (file_id(job.input, &id)) inputIds.insert(id);
  }
  std::vector<Job> kept;
  for (Job& job : plan.jobs) {
    FileId id;
    if (file_id(job.output, &id) && inputIds.count(id) != 0) {
      plan.errors.push_back(shown_name(job.input) + ": " + shown_name(job.output) +
                            " is an input; it is replaced only when named as the output");
      continue;
    }
    kept.push_back(std::move(job));
  }
  plan.jobs = std::move(kept);
  return plan;
}

InputFile::~InputFile() {
  if (fFd >= 0) close(fFd);
}

bool InputFile::Open(const Job& job, std::string* reason) {
  fPath = job.input;
  // Without /proc the file cannot be named by its descriptor: the walk's
  // own check stands.
  if (job.walked.empty() || access("/proc/self/fd", X_OK) != 0) return true;
  const int root = open(job.walked.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    *reason = std::string("cannot open ") + shown_name(job.walked) + ": " + strerror(errno);
    return false;
  }
  struct open_how how = {};
  // Non-blocking: a file swapped for a FIFO is refused below, not waited on.
  how.flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  auto open_beneath = [&](const fs::path& relative) {
    return int(syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how));
  };
  fFd = open_beneath(fs::path(job.input).lexically_relative(job.walked));
  int error = errno;
  if (fFd < 0 && error == EXDEV) {
    // An absolute link is refused beneath the directory even when it
    // leads back into it: the path resolved, made relative, is tried
    // instead (no link left in it, unless one was put there since).
    std::error_code inputEc, walkedEc;
    const fs::path file = fs::canonical(job.input, inputEc);
    const fs::path relative = file.lexically_relative(fs::canonical(job.walked, walkedEc));
    if (!inputEc && !walkedEc && !relative.empty() && *relative.begin() != "..") {
      fFd = open_beneath(relative);
      error = errno;
    }
  }
  close(root);
  if (fFd < 0 && error == ENOSYS) {
    // A kernel before 5.6: the walk's own check stands.
    return true;
  }
  if (fFd < 0) {
    *reason = error == EXDEV ? "now leads out of " + shown_name(job.walked) + "; not read"
                             : std::string(strerror(error));
    return false;
  }
  struct stat info;
  if (fstat(fFd, &info) != 0 || !S_ISREG(info.st_mode)) {
    *reason = "no longer a regular file; not read";
    return false;
  }
  fPath = "/proc/self/fd/" + std::to_string(fFd);
  return true;
}

bool make_parent_dirs(const std::string& path, std::string* reason) {
  fs::path parent = fs::path(path).parent_path();
  if (parent.empty()) return true;
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) {
    *reason = "cannot create directory " + parent.string() + ": " + ec.message();
    return false;
  }
  return true;
}

MemoryBudget::MemoryBudget(uint64_t bytes) : fBudget(bytes) {}

void MemoryBudget::Reserve(uint64_t bytes) {
  std::unique_lock<std::mutex> hold(fLock);
  // An idle budget admits any size, or a request above the limit would wait forever. With a budget
  // of 100 and 60 in use, 50 waits and 40 passes.
  fFreed.wait(hold, [&] { return fUsed == 0 || fUsed + bytes <= fBudget; });
  fUsed += bytes;
}

void MemoryBudget::Release(uint64_t bytes) {
  std::lock_guard<std::mutex> hold(fLock);
  fUsed -= bytes;
  // Waiters want different amounts, so waking just one could pick one that still does not fit.
  fFreed.notify_all();
}

void run_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& work) {
  // 0 threads count as 1, and 8 threads for 3 items become 3; a count of 0 gives 0 threads and the
  // inline call below ends at once.
  threads = unsigned(std::min<size_t>(std::max(1u, threads), count));
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i = next++; i < count; i = next++) work(i);
  };
  if (threads <= 1) {
    worker();
    return;
  }
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; t++) pool.emplace_back(worker);
  for (std::thread& t : pool) t.join();
}
