/*
 * Decides where each input is written, and supplies the pieces for doing the work on several
 * threads. Planning takes two passes: outputs are first checked against each other by name, then
 * against the input files by file identity. An input refused in either pass becomes an error text,
 * while the other jobs stay in the plan. Workers draw indexes from an atomic counter, and a byte
 * count under a mutex holds back work that would exceed the budget.
 */
#include "batch.h"

#include <sys/stat.h>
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
// extension, and a name whose extension the tool reads but does not write
// (grey .pgm) gets the extension of the file actually written.
std::string output_name(const fs::path& out, const std::string& input, const OutputFormat* forced) {
  fs::path q = out;
  if (forced != nullptr) {
    q.replace_extension(forced->extension);
  } else if (format_for_path(input) == nullptr) {
    if (const OutputFormat* f = format_of_file(input)) q.replace_extension(f->extension);
  }
  return q.string();
}

// Device and inode together identify a file, so two spellings of a path, a symbolic link (stat
// follows it) and a hard link compare equal.
struct FileId {
  dev_t device;
  ino_t inode;
  bool operator<(const FileId& o) const {
    return device != o.device ? device < o.device : inode < o.inode;
  }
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

}  // namespace

Plan plan_jobs(const std::vector<std::string>& inputs, const std::string& output,
               const OutputFormat* forced) {
  Plan plan;
  bool many =
      inputs.size() > 1 || is_directory(output) || (!output.empty() && output.back() == '/');
  for (const std::string& in : inputs) many = many || is_directory(in);

  // A single job returns before the identity check below, which lets an input be replaced when it
  // is named as the output.
  if (!many) {
    plan.jobs.push_back({inputs.front(), output, false});
    return plan;
  }

  std::set<std::string> taken;
  // The first input to claim a name keeps it: with a/x.png and b/x.png going to out, the second is
  // reported and gets no job.
  auto add = [&](const std::string& input, const fs::path& relative) {
    std::string out = output_name(fs::path(output) / relative, input, forced);
    if (!taken.insert(out).second) {
      plan.errors.push_back(input + ": another input is also written to " + out);
      return;
    }
    plan.jobs.push_back({input, out, true});
  };

  for (const std::string& in : inputs) {
    std::error_code ec;
    if (!is_directory(in)) {
      add(in, fs::path(in).filename());
      continue;
    }
    std::vector<fs::path> found;
    fs::recursive_directory_iterator it(in, fs::directory_options::skip_permission_denied, ec);
    if (ec) {
      plan.errors.push_back(in + ": " + ec.message());
      continue;
    }
    for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code fileEc;
      if (it->is_regular_file(fileEc) && has_image_extension(it->path().string()))
        found.push_back(it->path());
    }
    if (ec) plan.errors.push_back(in + ": " + ec.message());
    // Directory order is unspecified; sorting makes the job order, and the winner of a name clash,
    // repeatable.
    std::sort(found.begin(), found.end());
    if (found.empty()) plan.errors.push_back(in + ": no images in a supported format");
    for (const fs::path& p : found) add(p.string(), p.lexically_relative(in));
  }

  // An input is replaced only when it is named as the output itself, never
  // because an output directory happens to hold it.
  std::set<FileId> inputIds;
  // All inputs are gathered first because a job's output may be the input of a later job.
  for (const Job& job : plan.jobs) {
    FileId id;
    if (file_id(job.input, &id)) inputIds.insert(id);
  }
  std::vector<Job> kept;
  for (Job& job : plan.jobs) {
    FileId id;
    if (file_id(job.output, &id) && inputIds.count(id) != 0) {
      plan.errors.push_back(job.input + ": " + job.output +
                            " is an input; it is replaced only when named as the output");
      continue;
    }
    kept.push_back(std::move(job));
  }
  plan.jobs = std::move(kept);
  return plan;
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
