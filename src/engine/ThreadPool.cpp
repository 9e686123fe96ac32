#include "ThreadPool.h"

#include <korvane/engine/Sharpen.h>

#include <sched.h>
#include <algorithm>
#include <thread>
#include <vector>

namespace korvane {

unsigned available_threads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return unsigned(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

namespace detail {

ThreadPool::ThreadPool(unsigned threads) : fThreads(threads == 0 ? available_threads() : threads) {}

ThreadPool::~ThreadPool() = default;

// A first, plain form: threads started per call.
void ThreadPool::parallel_for(size_t count, size_t grain,
                              const std::function<void(size_t, size_t)>& fn) {
  if (count == 0) return;
  grain = std::max<size_t>(grain, 1);
  const size_t chunks = std::min<size_t>(fThreads, (count + grain - 1) / grain);
  if (chunks <= 1) {
    fn(0, count);
    return;
  }
  const size_t step = (count + chunks - 1) / chunks;
  std::vector<std::thread> workers;
  for (size_t c = 1; c < chunks; c++) {
    const size_t begin = c * step, end = std::min(count, begin + step);
    if (begin < end) workers.emplace_back([&fn, begin, end] { fn(begin, end); });
  }
  fn(0, std::min(count, step));
  for (std::thread& t : workers) t.join();
}

}  // namespace detail
}  // namespace korvane
