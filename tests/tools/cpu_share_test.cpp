// The default split of the CPUs between files in parallel and threads per
// file never asks for more threads than CPUs; given values are kept.
#include "cpu_share.h"

#include <gtest/gtest.h>

namespace {

TEST(CpuShare, DefaultsNeverOversubscribe) {
  struct Case {
    unsigned cpus;
    size_t files;
    unsigned jobs, threads;          // given (0: default)
    unsigned wantJobs, wantThreads;  // chosen
  } cases[] = {
      {15, 1, 0, 0, 1, 15},   {15, 2, 0, 0, 2, 7},  {15, 40, 0, 0, 15, 1}, {1, 1, 0, 0, 1, 1},
      {15, 40, 4, 0, 4, 3},   {15, 40, 0, 4, 3, 4}, {15, 1, 0, 4, 1, 4},   {4, 40, 0, 8, 1, 8},
      {15, 40, 20, 2, 20, 2}, {15, 0, 0, 0, 1, 15}, {0, 3, 0, 0, 1, 1},
  };
  for (const Case& c : cases) {
    unsigned jobs = c.jobs, threads = c.threads;
    share_cpus(c.cpus, c.files, &jobs, &threads);
    EXPECT_EQ(jobs, c.wantJobs) << c.cpus << " cpus, " << c.files << " files";
    EXPECT_EQ(threads, c.wantThreads) << c.cpus << " cpus, " << c.files << " files";
    if (c.jobs == 0 && c.threads == 0 && c.cpus > 0) {
      EXPECT_LE(std::min<size_t>(jobs, c.files == 0 ? 1 : c.files) * threads, c.cpus);
    }
  }
}

}  // namespace
