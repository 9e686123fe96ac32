// The fast path's worker threads (internal).
//
// One pool serves every stage of a call: its threads start once, with the
// pool, and sleep in the kernel between jobs. parallel_for splits
// [0, count) into chunks of at least `grain` items and runs fn(begin, end)
// on them, the calling thread included; it returns when every chunk is
// done. Chunks are disjoint, so workers write disjoint parts of the output
// and the result does not depend on the thread count. run(fn) calls fn(t)
// once on each of the size() threads at the same time (t = 0 is the
// caller), for work that shares out its own tasks.
//
// An exception thrown by fn (std::bad_alloc) is passed on to the caller
// once every thread is done. A call from inside a job runs inline on the
// calling thread. The pool is used by one caller at a time.
#ifndef KORVANE_SRC_ENGINE_THREADPOOL_H
#define KORVANE_SRC_ENGINE_THREADPOOL_H

#include <atomic>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/wait.h"

namespace korvane {
namespace detail {

class ThreadPool {
 public:
  // 0: available_threads(). Fewer threads when the system gives no more.
  explicit ThreadPool(unsigned threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned size() const { return unsigned(fWorkers.size()) + 1; }
  void parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& fn);
  void run(const std::function<void(unsigned)>& fn);

 private:
  void worker(unsigned index);
  void execute(unsigned index);

  std::vector<std::thread> fWorkers;
  const std::function<void(unsigned)>* fJob = nullptr;
  std::atomic<uint32_t> fGeneration{0};  // bumped for every job
  std::atomic<unsigned> fPending{0};     // workers still in the job
  std::atomic<bool> fStop{false};
  Doorbell fStart, fDone;
  std::mutex fErrorLock;
  std::exception_ptr fError;
};

}  // namespace detail
}  // namespace korvane

#endif
