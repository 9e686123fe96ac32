#include "engine/ThreadPool.h"

#include <korvane/engine/Sharpen.h>

#include <sched.h>

#include <algorithm>
#include <system_error>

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

namespace {

// Set on the pool's threads while they run a job (and on the caller), so
// that a nested call runs inline instead of waiting on itself.
thread_local bool tInJob = false;

}  // namespace

ThreadPool::ThreadPool(unsigned threads) {
  if (threads == 0) threads = available_threads();
  fWorkers.reserve(threads - 1);
  for (unsigned i = 1; i < threads; ++i) {
    try {
      fWorkers.emplace_back([this, i] { worker(i); });
    } catch (const std::system_error&) {
      break;  // run with the threads there are
    }
  }
}

ThreadPool::~ThreadPool() {
  fStop.store(true);
  fGeneration.fetch_add(1);
  fStart.ring();
  for (std::thread& t : fWorkers) t.join();
}

void ThreadPool::execute(unsigned index) {
  try {
    (*fJob)(index);
  } catch (...) {
    std::lock_guard<std::mutex> lock(fErrorLock);
    if (!fError) fError = std::current_exception();
  }
}

void ThreadPool::worker(unsigned index) {
  uint32_t seen = 0;
  for (;;) {
    fStart.wait([&] { return fGeneration.load(std::memory_order_seq_cst) != seen; });
    seen = fGeneration.load(std::memory_order_acquire);
    if (fStop.load()) return;
    tInJob = true;
    execute(index);
    tInJob = false;
    if (fPending.fetch_sub(1, std::memory_order_seq_cst) == 1) fDone.ring();
  }
}

void ThreadPool::run(const std::function<void(unsigned)>& fn) {
  if (tInJob || fWorkers.empty()) {
    // Inline: every share of the work on this thread, in turn. Work that
    // waits on another share must not be run this way; the solver checks
    // size() and never is.
    for (unsigned t = 0; t < size(); ++t) fn(t);
    return;
  }
  fJob = &fn;
  fError = nullptr;
  fPending.store(unsigned(fWorkers.size()), std::memory_order_release);
  fGeneration.fetch_add(1, std::memory_order_seq_cst);
  fStart.ring();
  tInJob = true;
  execute(0);
  tInJob = false;
  fDone.wait([&] { return fPending.load(std::memory_order_seq_cst) == 0; });
  fJob = nullptr;
  if (fError) std::rethrow_exception(fError);
}

void ThreadPool::parallel_for(size_t count, size_t grain,
                              const std::function<void(size_t, size_t)>& fn) {
  if (count == 0) return;
  grain = std::max<size_t>(grain, 1);
  const size_t threads = size();
  if (threads == 1 || count <= grain || tInJob) {
    fn(0, count);
    return;
  }
  // Several chunks per thread even out uneven rows and a thread that the
  // system deschedules for a while: the others take its share.
  const size_t chunk = std::max(grain, (count + threads * 8 - 1) / (threads * 8));
  std::atomic<size_t> next{0};
  run([&](unsigned) {
    for (;;) {
      const size_t begin = next.fetch_add(chunk, std::memory_order_relaxed);
      if (begin >= count) return;
      fn(begin, std::min(count, begin + chunk));
    }
  });
}

}  // namespace detail
}  // namespace korvane
