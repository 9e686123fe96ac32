// Turning the command line's inputs into jobs, and running jobs in parallel.
#ifndef KORVANE_TOOL_BATCH_H
#define KORVANE_TOOL_BATCH_H

#include "formats.h"

#include <functional>
#include <string>
#include <vector>

struct Job {
  std::string input;
  std::string output;
  bool makeDirs = false;  // output lies in a directory tree the tool creates
};

struct Plan {
  std::vector<Job> jobs;
  std::vector<std::string> errors;  // inputs that cannot be planned, with reasons
};

// One input file to one output file, or many inputs (files, or directories
// walked for images) into the output directory under their own names; a
// forced format changes the output extension.
Plan plan_jobs(const std::vector<std::string>& inputs, const std::string& output,
               const OutputFormat* forced);

// Creates the directories leading to path; false with a reason on failure.
bool make_parent_dirs(const std::string& path, std::string* reason);

// Runs work(0) ... work(count - 1) on up to `threads` threads.
void run_parallel(size_t count, unsigned threads, const std::function<void(size_t)>& work);

#endif
