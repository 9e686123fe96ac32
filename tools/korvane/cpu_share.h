// How korvane sharpen shares the CPUs out between files in parallel and the
// threads of each file.
#ifndef KORVANE_TOOL_CPU_SHARE_H
#define KORVANE_TOOL_CPU_SHARE_H

#include <algorithm>
#include <cstddef>

// Fills in files in parallel (*jobs) and threads per file (*threads) where
// they are 0, so that together they use the `cpus` CPUs the process may run
// on without oversubscribing them: one file gets every CPU, a batch runs a
// file per CPU, and a given count of either shares out the rest. Values
// given by the user are kept as they are.
inline void share_cpus(unsigned cpus, size_t files, unsigned* jobs, unsigned* threads) {
  cpus = std::max(1u, cpus);
  const unsigned most = unsigned(std::max<size_t>(1, std::min<size_t>(files, cpus)));
  if (*jobs == 0) *jobs = *threads == 0 ? most : std::max(1u, std::min(most, cpus / *threads));
  if (*threads == 0) *threads = std::max(1u, cpus / std::min(*jobs, most));
}

#endif
