// Turning the command line's inputs into jobs, and running jobs in parallel.
#ifndef KORVANE_TOOL_BATCH_H
#define KORVANE_TOOL_BATCH_H

#include "formats.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

struct Job {
  std::string input;
  std::string output;
  bool makeDirs = false;  // output lies in a directory tree the tool creates
  std::string walked;     // the directory walked to find the input, if any
};

// A walked input opened for reading, by a path that names the file opened
// (/proc/self/fd/N), so that a file swapped for a link out of the tree
// after the walk is not read: the file is opened beneath the walked
// directory, refusing any step out of it (openat2 RESOLVE_BENEATH), and
// must still be a regular file. A job that was not walked reads its input
// by its own name.
class InputFile {
 public:
  ~InputFile();
  // False with a reason when the walked file now lies outside its tree or
  // cannot be opened.
  bool Open(const Job& job, std::string* reason);
  const std::string& Path() const { return fPath; }

 private:
  int fFd = -1;
  std::string fPath;
};

struct Plan {
  std::vector<Job> jobs;
  std::vector<std::string> errors;   // inputs that cannot be planned, with reasons
  std::vector<std::string> skipped;  // what a directory walk passed over, and why
};

// One input file to one output file, or many inputs (files, or directories
// walked for images) into the output directory under their own names; a
// forced format changes the output extension. A walk takes the files whose
// extension is that of a format the library reads (korvane::formats()),
// stays inside its tree (a link is followed only to a file within it) and
// never enters the output directory. Names in messages are shown_name()s.
Plan plan_jobs(const std::vector<std::string>& inputs, const std::string& output,
               const OutputFormat* forced);

// Creates the directories leading to path; false with a reason on failure.
bool make_parent_dirs(const std::string& path, std::string* reason);

// Memory shared by files sharpened in parallel: a file reserves what its
// pipeline will need and waits while others hold too much, so a batch of
// large photographs does not run the machine out of memory. A reservation
// never waits when nothing else is reserved.
class MemoryBudget {
 public:
  explicit MemoryBudget(uint64_t bytes);

  // What the files in parallel may hold together.
  uint64_t Limit() const { return fBudget; }
  void Reserve(uint64_t bytes);
  void Release(uint64_t bytes);

 private:
  std::mutex fLock;
  std::condition_variable fFreed;
  uint64_t fBudget;
  uint64_t fUsed = 0;
};

// Runs work(0) ... work(count - 1) on up to `threads` threads.
void run_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& work);

#endif
