// Fixed-count Gauss-Seidel with consecutive sweeps pipelined over threads.
//
// Row i of sweep s + 1 reads rows below i as sweep s + 1 left them (its own
// thread wrote them) and rows above i as sweep s left them. With band b,
// sweep s reads and writes row i only while it works on rows up to i + b.
// So once sweep s has finished rows 0 .. i + b, sweep s + 1 may compute row
// i: the values above i that it reads are final for sweep s, and sweep s
// will not read row i again after sweep s + 1 overwrites it. Every sweep
// waits on its predecessor only, so no sweep overtakes another, and each
// row is computed from the very values the sequential loop would use: the
// result is the same bytes.
//
// Sweep s runs on thread s mod T. Each thread publishes its progress as
// (sweep << 32) | rows finished, which only grows, with release stores; the
// follower reads it with acquire loads before touching the next block. A
// sweep that ends early at a tiny diagonal publishes all rows finished,
// since the rows from there on stay as they are for that sweep.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "sparse/solve_internal.h"

namespace korvane_sparse {

namespace {

// Systems below this many rows finish a sweep in well under a millisecond;
// starting threads would cost more than it saves.
constexpr uint32_t kMinPipelinedRows = 65536;
// Default cap on the threads of one solve: past this the sweeps contend for
// memory and the caller may be running other solves beside this one.
constexpr uint32_t kDefaultThreadCap = 8;
// Fewest rows per block: the progress handshake costs about as much as a
// few rows, so blocks much shorter than this mostly wait.
constexpr uint32_t kMinBlockRows = 512;

struct alignas(64) Progress {
  std::atomic<uint64_t> done{0};
};

struct Pipeline {
  const SparseMatrix* A;
  float* x;
  const float* b;
  uint64_t sweeps;
  uint32_t band;
  uint32_t block;
  // 0 until the starting thread knows how many threads it got.
  std::atomic<uint32_t> threads{0};
  Progress progress[kMaxSolveThreads];
};

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// Waits until `done` reaches target: spinning first (the predecessor is
// normally a block or two ahead), then yielding, then sleeping briefly so
// that an oversubscribed machine is not kept busy by waiting threads.
uint64_t WaitFor(const std::atomic<uint64_t>& done, uint64_t target) {
  uint64_t seen;
  for (uint32_t tries = 0; (seen = done.load(std::memory_order_acquire)) < target; tries++) {
    if (tries < 256)
      CpuRelax();
    else if (tries < 2048)
      std::this_thread::yield();
    else
      std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  return seen;
}

void Work(Pipeline& p, uint32_t t) {
  uint32_t T;
  while ((T = p.threads.load(std::memory_order_acquire)) == 0) std::this_thread::yield();
  const SparseMatrix& A = *p.A;
  const uint32_t n = A.dimension;
  Progress& mine = p.progress[t];
  for (uint64_t s = t; s < p.sweeps; s += T) {
    const uint64_t tag = s << 32;
    const std::atomic<uint64_t>* before = s > 0 ? &p.progress[(s - 1) % T].done : nullptr;
    const uint64_t beforeTag = s > 0 ? (s - 1) << 32 : 0;
    uint64_t known = 0;  // last progress seen of the previous sweep
    const int32_t* column = A.entries;
    const float* value = A.data;
    for (uint32_t row = 0; row < n;) {
      const uint32_t end = uint32_t(std::min<uint64_t>(n, uint64_t(row) + p.block));
      if (before != nullptr) {
        const uint64_t need = beforeTag | std::min<uint64_t>(n, uint64_t(end) + p.band);
        if (known < need) known = WaitFor(*before, need);
      }
      if (!SweepRows(A.n_entry, column, value, p.x, p.b, row, end)) break;
      row = end;
      if (row < n) mine.done.store(tag | row, std::memory_order_release);
    }
    mine.done.store(tag | n, std::memory_order_release);
  }
}

uint32_t DefaultBlock(uint32_t band) { return std::max(band, kMinBlockRows); }

// Thread count from KORVANE_SOLVE_THREADS, read on the first solve that
// asks: 0 when it is unset or not a number from 1 to kMaxSolveThreads.
uint32_t ThreadsFromEnvironment() {
  static const uint32_t threads = [] {
    const char* text = std::getenv("KORVANE_SOLVE_THREADS");
    if (text == nullptr || *text == '\0') return 0u;
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (*end != '\0' || value < 1 || value > kMaxSolveThreads) return 0u;
    return uint32_t(value);
  }();
  return threads;
}

void SequentialSweeps(const SparseMatrix& A, float* x, const float* b, uint64_t sweeps) {
  for (uint64_t s = 0; s < sweeps; s++) {
    const int32_t* column = A.entries;
    const float* value = A.data;
    SweepRows(A.n_entry, column, value, x, b, 0, A.dimension);
  }
}

}  // namespace

uint32_t Bandwidth(const SparseMatrix& A) {
  uint32_t band = 0;
  const int32_t* column = A.entries;
  for (uint32_t i = 0; i < A.dimension; i++) {
    for (const int32_t* end = column + A.n_entry[i]; column != end; ++column) {
      const uint32_t c = uint32_t(*column);
      band = std::max(band, c > i ? c - i : i - c);
    }
  }
  return band;
}

uint32_t PipelinedSweeps(const SparseMatrix& A, float* x, const float* b, uint64_t sweeps,
                         uint32_t threads, uint32_t band, uint32_t blockRows) {
  threads = uint32_t(std::min<uint64_t>({threads, sweeps, kMaxSolveThreads}));
  // The progress word holds the sweep number in its upper half.
  if (threads < 2 || sweeps > UINT32_MAX) {
    SequentialSweeps(A, x, b, sweeps);
    return 1;
  }
  Pipeline p;
  p.A = &A;
  p.x = x;
  p.b = b;
  p.sweeps = sweeps;
  p.band = band;
  p.block = blockRows != 0 ? blockRows : DefaultBlock(band);

  std::thread workers[kMaxSolveThreads];
  uint32_t started = 1;  // this thread works as thread 0
  try {
    for (; started < threads; started++)
      workers[started] = std::thread([&p, started] { Work(p, started); });
  } catch (...) {
    // Run with the threads there are; with none the loop below is plain
    // sequential Gauss-Seidel.
  }
  p.threads.store(started, std::memory_order_release);
  Work(p, 0);
  for (uint32_t t = 1; t < started; t++) workers[t].join();
  return started;
}

void FixedCountSweeps(const SparseMatrix& A, float* x, const float* b, uint64_t sweeps) {
  const uint32_t n = A.dimension;
  uint32_t threads = ThreadsFromEnvironment();
  if (threads == 0) threads = std::min(std::thread::hardware_concurrency(), kDefaultThreadCap);
  threads = uint32_t(std::min<uint64_t>(threads, sweeps));
  if (threads < 2 || n < kMinPipelinedRows) {
    SequentialSweeps(A, x, b, sweeps);
    return;
  }
  // Each thread trails its predecessor by about a block and a band; keep
  // that lag small against the sweep or the pipeline only fills and drains.
  const uint32_t band = Bandwidth(A);
  const uint64_t lag = uint64_t(DefaultBlock(band)) + band;
  while (threads >= 2 && uint64_t(threads) * lag * 4 > n) threads--;
  if (threads < 2) {
    SequentialSweeps(A, x, b, sweeps);
    return;
  }
  PipelinedSweeps(A, x, b, sweeps, threads, band, 0);
}

}  // namespace korvane_sparse
