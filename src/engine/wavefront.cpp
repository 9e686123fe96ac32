// Both systems' Gauss-Seidel sweeps as a wavefront over image lines.
//
// Interior pixel (c, y) of sweep s reads (c - 1, y) and (c, y - 1) as sweep
// s left them and (c + 1, y) and (c, y + 1) as sweep s - 1 left them; any
// order of the row updates that keeps those four facts computes every row
// from the very values of the plain sweep in row order, with the same
// operations, so the result is the same bytes.
//
// The interior lines are cut into groups of kLines lines. A task is one
// group in one sweep; it runs its lines interleaved, line j one column
// behind line j - 1, so each step has 2 * kLines independent chains (both
// axes) in flight instead of one. A task of group Y in sweep s may work up
// to column c once
//   - group Y - 1 has finished column c in sweep s (the line above),
//   - group Y + 1 has finished column c in sweep s - 1 (the line below,
//     which must still hold sweep s - 1: it waits for this group in turn),
//   - group Y itself has finished sweep s - 1.
// Each group publishes s * columns + the columns all its lines have done
// in sweep s, a number that only grows. Tasks are handed out in an order
// where every task comes after the tasks it waits for, so the earliest
// task running never waits and any number of threads finishes.
//
// The order: sweeps in blocks of kBlockSweeps, and inside a block by
// level Y + 2 s. Tasks of one level do not depend on each other, so the
// threads run different groups in different sweeps side by side, and a
// group's lines come back for the next sweep while they are still cached.
#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>

#include "engine/sweeps.h"
#include "engine/wait.h"

namespace korvane {
namespace detail {

namespace {

constexpr uint32_t kLines = 4;             // lines per group
constexpr uint32_t kHandOffColumns = 192;  // columns between progress reports
constexpr uint32_t kBlockSweeps = 16;

struct alignas(64) GroupState {
  std::atomic<uint64_t> done{0};
  Doorbell bell;
};

struct Axis {
  const float* off;
  const float* diag;
  const float* b;
  float* u;
};

// The row of the plain sweep, term for term.
inline void update(const Axis& a, size_t k, size_t w) {
  long double sum = a.b[k];
  sum -= static_cast<long double>(a.off[k + 1]) * a.u[k + 1];
  sum -= static_cast<long double>(a.off[k - 1]) * a.u[k - 1];
  sum -= static_cast<long double>(a.off[k + w]) * a.u[k + w];
  sum -= static_cast<long double>(a.off[k - w]) * a.u[k - w];
  a.u[k] = float(sum / a.diag[k]);
}

struct Wavefront {
  Axis axes[2];
  size_t w;
  uint32_t columns;  // interior columns, w - 2
  uint32_t lines;    // interior lines, h - 2
  uint32_t groups;
  std::unique_ptr<GroupState[]> state;
  std::vector<uint32_t> order;  // task t: group order[2t], sweep order[2t + 1]
  std::atomic<size_t> next{0};
  std::atomic<size_t> finished{0};
  std::atomic<bool> stop{false};

  void wait_for(uint32_t group, uint64_t target) {
    GroupState& g = state[group];
    if (g.done.load(std::memory_order_acquire) >= target) return;
    g.bell.wait([&] {
      return g.done.load(std::memory_order_seq_cst) >= target ||
             stop.load(std::memory_order_relaxed);
    });
  }
  void publish(uint32_t group, uint64_t value) {
    state[group].done.store(value, std::memory_order_seq_cst);
    state[group].bell.ring();
  }

  // Steps [from, to) of a group of n lines whose first line starts at row
  // index first: in step i line j updates column 1 + i - j.
  template <uint32_t n>
  void steps(size_t first, uint32_t from, uint32_t to) {
    const Axis x = axes[0], y = axes[1];
    uint32_t i = from;
    // Steps where every line has a column to do, without checks.
    const uint32_t full0 = std::max<uint32_t>(from, n - 1);
    const uint32_t full1 = std::min<uint32_t>(to, columns);
    for (; i < to && (i < full0 || i >= full1); ++i) partial(first, n, i);
    for (; i < full1; ++i) {
      size_t k = first + 1 + i;
      for (uint32_t j = 0; j < n; ++j, k += w - 1) {
        update(x, k, w);
        update(y, k, w);
      }
    }
    for (; i < to; ++i) partial(first, n, i);
  }
  void partial(size_t first, uint32_t n, uint32_t i) {
    for (uint32_t j = 0; j < n; ++j) {
      if (i < j || i - j >= columns) continue;
      const size_t k = first + j * w + 1 + (i - j);
      update(axes[0], k, w);
      update(axes[1], k, w);
    }
  }

  void task(uint32_t group, uint32_t sweep) {
    const uint32_t line0 = group * kLines;  // interior line index; image row line0 + 1
    const uint32_t n = std::min(kLines, lines - line0);
    const size_t first = (size_t(line0) + 1) * w;
    const uint64_t base = uint64_t(sweep) * columns;
    wait_for(group, base);
    const uint32_t total = columns + n - 1;
    for (uint32_t from = 0; from < total && !stop.load(std::memory_order_relaxed);) {
      const uint32_t to = std::min(total, from + kHandOffColumns);
      const uint32_t reach = std::min(to, columns);  // columns line 0 reaches
      if (group > 0) wait_for(group - 1, base + reach);
      if (sweep > 0 && group + 1 < groups) wait_for(group + 1, base - columns + reach);
      switch (n) {
        case 4:
          steps<4>(first, from, to);
          break;
        case 3:
          steps<3>(first, from, to);
          break;
        case 2:
          steps<2>(first, from, to);
          break;
        default:
          steps<1>(first, from, to);
          break;
      }
      from = to;
      const uint32_t all = to >= n - 1 ? std::min(columns, to - (n - 1)) : 0;
      publish(group, base + all);
    }
  }
};

static_assert(kLines == 4, "steps<> is dispatched for 1 to 4 lines");

void make_order(Wavefront& f, uint32_t sweeps) {
  f.order.reserve(size_t(f.groups) * sweeps * 2);
  for (uint32_t s0 = 0; s0 < sweeps; s0 += kBlockSweeps) {
    const uint32_t count = std::min(kBlockSweeps, sweeps - s0);
    const uint32_t levels = f.groups + 2 * (count - 1);
    for (uint32_t level = 0; level < levels; ++level)
      for (uint32_t s = 0; s < count; ++s) {
        if (2 * s > level || level - 2 * s >= f.groups) continue;
        f.order.push_back(level - 2 * s);
        f.order.push_back(s0 + s);
      }
  }
}

}  // namespace

bool solve(AxisSystem& x, AxisSystem& y, uint32_t w, uint32_t h, uint32_t sweeps, ThreadPool& pool,
           const std::function<bool(double)>& progress) {
  if (w < 3 || h < 3 || sweeps == 0) return true;
  Wavefront f;
  f.axes[0] = Axis{x.off.data(), x.diag.data(), x.b.data(), x.u.data()};
  f.axes[1] = Axis{y.off.data(), y.diag.data(), y.b.data(), y.u.data()};
  f.w = w;
  f.columns = w - 2;
  f.lines = h - 2;
  f.groups = (f.lines + kLines - 1) / kLines;
  f.state.reset(new GroupState[f.groups]);
  make_order(f, sweeps);
  const size_t tasks = f.order.size() / 2;
  const size_t reportEvery = std::max<size_t>(1, tasks / 64);
  std::mutex reportLock;
  size_t reported = 0;  // tasks counted in the last report; reports only rise

  pool.run([&](unsigned) {
    for (;;) {
      if (f.stop.load(std::memory_order_relaxed)) return;
      const size_t t = f.next.fetch_add(1, std::memory_order_relaxed);
      if (t >= tasks) return;
      f.task(f.order[2 * t], f.order[2 * t + 1]);
      const size_t done = f.finished.fetch_add(1, std::memory_order_relaxed) + 1;
      if (progress && (done % reportEvery == 0 || done == tasks)) {
        std::lock_guard<std::mutex> lock(reportLock);
        if (done > reported) {
          reported = done;
          if (!progress(double(done) / tasks)) f.stop.store(true);
        }
      }
    }
  });
  return !f.stop.load();
}

}  // namespace detail
}  // namespace korvane
