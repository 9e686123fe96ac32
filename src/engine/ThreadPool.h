// The fast path's worker threads (internal).
//
// One pool serves every stage of a call. parallel_for splits [0, count) into
// chunks of at least `grain` items and runs fn(begin, end) on them, the
// calling thread included; it returns when every chunk is done. Chunks are
// disjoint, so workers write disjoint parts of the output and the result
// does not depend on the thread count.
#ifndef KORVANE_SRC_ENGINE_THREADPOOL_H
#define KORVANE_SRC_ENGINE_THREADPOOL_H

#include <cstddef>
#include <functional>

namespace korvane {
namespace detail {

class ThreadPool {
 public:
  // 0: available_threads().
  explicit ThreadPool(unsigned threads = 0);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  unsigned size() const { return fThreads; }
  void parallel_for(size_t count, size_t grain, const std::function<void(size_t, size_t)>& fn);

 private:
  unsigned fThreads;
};

}  // namespace detail
}  // namespace korvane

#endif
