// Both systems' Gauss-Seidel sweeps as a wavefront over image lines.
//
// Interior pixel (c, y) of sweep s reads (c - 1, y) and (c, y - 1) as sweep
// s left them and (c + 1, y) and (c, y + 1) as sweep s - 1 left them; any
// order of the row updates that keeps those four facts computes every row
// from the very values of the plain sweep in row order, with the same
// operations, so the result is the same bytes.
//
// The interior lines are cut into groups of kLines (8) lines. A task is one
// group in one sweep; it runs its lines interleaved, line j one column
// behind line j - 1, so each step has 2 * kLines independent chains (both
// axes) in flight instead of one. A task of group Y in sweep s may work up
// to column c once
//   - group Y - 1 has finished column c in sweep s (the line above),
//   - group Y + 1 has finished column c in sweep s - 1 (the line below,
//     which must still hold sweep s - 1: it waits for this group in turn),
//   - group Y itself has finished column c + 1 in sweep s - 1 (the pixel on
//     the right, and every line of the group past what this task
//     overwrites),
// so up to kSlots sweeps of one group run at once, each a little behind
// the one before, and a group's lines are still cached when the next sweep
// comes to them. Each group publishes, per sweep, s * columns + the columns
// all its lines have done in sweep s.
//
// No thread waits while it holds work. A task advances a block of columns
// at a time, by whichever thread claims it; a thread keeps its task while
// the next block is ready and otherwise lets it go and looks for a ready
// block among the first unfinished tasks (in an order where every task
// comes after the tasks it depends on, so the first unfinished task is
// always ready or running). A thread that the system deschedules therefore
// holds up one block's successors, not the threads behind it, and a thread
// sleeps in the kernel only when no task near the front is ready.
//
// The order (make_order) follows the time each task can start, so the
// tasks near the front are the ready ones: the threads run neighbouring
// groups in one sweep and the same groups a sweep later side by side, and a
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

constexpr uint32_t kLines = 8;             // lines per group
constexpr uint32_t kHandOffColumns = 192;  // columns between progress reports
constexpr unsigned kPatience = 300;        // pauses, about a block's time
constexpr uint32_t kSlots = 4;             // sweeps of one group in flight at once

struct alignas(64) GroupState {
  std::atomic<uint64_t> done{0};
};

// Claim word of a task: blocks done << 1 | claimed.
constexpr uint32_t kClaimed = 1;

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
  std::atomic<size_t> finished{0};
  std::atomic<bool> stop{false};

  std::unique_ptr<std::atomic<uint32_t>[]> claim;  // per task
  std::atomic<size_t> front{0};                    // tasks before it are finished
  size_t window = 0;                               // tasks from the front a thread looks at
  Doorbell idle;                                   // rung when a block is done

  // Progress of a group in a sweep lives in slot sweep % kSlots of the
  // group; sweep s + kSlots starts only once sweep s is finished, so a slot
  // that shows a later sweep means this one is done, and the value only
  // grows.
  bool reached(uint32_t group, uint32_t sweep, uint64_t target) const {
    // seq_cst: a sleeper's last look must see what a waker stored before
    // it rang.
    return state[size_t(group) * kSlots + sweep % kSlots].done.load(std::memory_order_seq_cst) >=
           target;
  }
  void publish(uint32_t group, uint32_t sweep, uint64_t value) {
    state[size_t(group) * kSlots + sweep % kSlots].done.store(value, std::memory_order_seq_cst);
    idle.ring();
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

  uint32_t group_lines(uint32_t group) const { return std::min(kLines, lines - group * kLines); }
  uint32_t blocks(uint32_t group) const {
    return (columns + group_lines(group) - 1 + kHandOffColumns - 1) / kHandOffColumns;
  }

  // True when block `block` of the task may run now.
  bool ready(uint32_t group, uint32_t sweep, uint32_t block) const {
    const uint64_t base = uint64_t(sweep) * columns;
    const uint32_t reach = std::min<uint64_t>(uint64_t(block + 1) * kHandOffColumns, columns);
    // The slot's previous sweep is over.
    if (block == 0 && sweep >= kSlots &&
        !reached(group, sweep - kSlots, uint64_t(sweep - kSlots + 1) * columns))
      return false;
    if (sweep > 0) {
      // The group's own previous sweep is past the columns this block reads
      // on its right (and every line of it past the ones it overwrites).
      const uint64_t own = std::min<uint64_t>(uint64_t(reach) + 1, columns);
      if (!reached(group, sweep - 1, base - columns + own)) return false;
      if (group + 1 < groups && !reached(group + 1, sweep - 1, base - columns + reach))
        return false;
    }
    if (group > 0 && !reached(group - 1, sweep, base + reach)) return false;
    return true;
  }

  // The task's neighbours are normally a block or so ahead: wait for them
  // about a block's time before letting the task go (its lines are in this
  // core's cache).
  bool soon_ready(uint32_t group, uint32_t sweep, uint32_t block) const {
    for (unsigned i = 0; i < kPatience; ++i) {
      if (ready(group, sweep, block)) return true;
      cpu_relax();
    }
    return ready(group, sweep, block);
  }

  void run_block(uint32_t group, uint32_t sweep, uint32_t block) {
    const uint32_t n = group_lines(group);
    const size_t first = (size_t(group) * kLines + 1) * w;
    const uint32_t total = columns + n - 1;
    const uint32_t from = block * kHandOffColumns;
    const uint32_t to = std::min(total, from + kHandOffColumns);
    switch (n) {
      case 8:
        steps<8>(first, from, to);
        break;
      case 7:
        steps<7>(first, from, to);
        break;
      case 6:
        steps<6>(first, from, to);
        break;
      case 5:
        steps<5>(first, from, to);
        break;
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
    const uint32_t all = to >= n - 1 ? std::min(columns, to - (n - 1)) : 0;
    publish(group, sweep, uint64_t(sweep) * columns + (to == total ? columns : all));
  }

  // True when task t, whose claim word is `word`, is unclaimed and its next
  // block is ready.
  bool claimable(size_t t, uint32_t word) const {
    return !(word & kClaimed) && (word >> 1) < blocks(order[2 * t]) &&
           ready(order[2 * t], order[2 * t + 1], word >> 1);
  }

  // Claims task t if its next block is ready and runs its blocks while
  // they are; false when it could do nothing.
  bool work_on(size_t t) {
    const uint32_t group = order[2 * t], sweep = order[2 * t + 1];
    const uint32_t count = blocks(group);
    uint32_t word = claim[t].load(std::memory_order_acquire);
    if (!claimable(t, word)) return false;
    if (!claim[t].compare_exchange_strong(word, word | kClaimed, std::memory_order_acq_rel))
      return false;
    uint32_t block = word >> 1;
    do {
      run_block(group, sweep, block++);
    } while (block < count && !stop.load(std::memory_order_relaxed) &&
             soon_ready(group, sweep, block));
    claim[t].store(block << 1, std::memory_order_release);
    if (block == count) {
      finished.fetch_add(1, std::memory_order_relaxed);
      advance_front();
      idle.ring();
    }
    return true;
  }

  bool task_done(size_t t) const {
    return (claim[t].load(std::memory_order_acquire) >> 1) >= blocks(order[2 * t]);
  }
  void advance_front() {
    const size_t tasks = order.size() / 2;
    size_t f = front.load(std::memory_order_acquire);
    while (f < tasks && task_done(f)) {
      if (front.compare_exchange_weak(f, f + 1, std::memory_order_acq_rel)) ++f;
    }
  }

  // A worker: look for ready blocks from the front until every task is
  // done (or the call is stopped).
  template <typename Report>
  void worker(Report report) {
    const size_t tasks = order.size() / 2;
    unsigned misses = 0;
    for (;;) {
      const size_t f = front.load(std::memory_order_acquire);
      if (f >= tasks || stop.load(std::memory_order_relaxed)) return;
      bool did = false;
      const size_t end = std::min(tasks, f + window);
      for (size_t t = f; t < end && !did; ++t) did = work_on(t);
      if (did) {
        misses = 0;
        report();
        continue;
      }
      if (++misses < 16) {
        for (int i = 0; i < 16; ++i) cpu_relax();
        continue;
      }
      // Nothing near the front is ready: sleep until a block is done.
      const uint64_t seen = finished.load(std::memory_order_seq_cst);
      idle.wait(
          [&] {
            if (stop.load(std::memory_order_relaxed)) return true;
            const size_t f2 = front.load(std::memory_order_seq_cst);
            if (f2 != f || finished.load(std::memory_order_seq_cst) != seen) return true;
            const size_t e2 = std::min(tasks, f2 + window);
            for (size_t t = f2; t < e2; ++t)
              if (claimable(t, claim[t].load(std::memory_order_seq_cst))) return true;
            return false;
          },
          0);
      misses = 0;
    }
  }
};

static_assert(kLines >= 1 && kLines <= 8, "steps<> is dispatched for 1 to 8 lines");

// Tasks by the time they can start: group Y of sweep s follows group Y - 1
// by a block and its own sweep s - 1 by a whole task (`blocks` blocks), so
// it starts about Y + s * blocks block-times in. Ordering by that key keeps
// the tasks at the front the ones that are ready (and, with a step of at
// least 2, puts every task after the three it depends on; ties go to the
// earlier sweep).
void make_order(Wavefront& f, uint32_t sweeps) {
  const uint64_t step = std::max<uint64_t>(2, (f.blocks(0) + kSlots - 1) / kSlots);
  const uint64_t keys = f.groups + (uint64_t(sweeps) - 1) * step;
  f.order.reserve(size_t(f.groups) * sweeps * 2);
  for (uint64_t key = 0; key < keys; ++key) {
    // Sweeps with 0 <= key - s * step < groups.
    const uint64_t first = key >= f.groups ? (key - f.groups) / step + 1 : 0;
    const uint64_t last = std::min<uint64_t>(sweeps - 1, key / step);
    for (uint64_t s = first; s <= last; ++s) {
      f.order.push_back(uint32_t(key - s * step));
      f.order.push_back(uint32_t(s));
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
  f.state.reset(new GroupState[size_t(f.groups) * kSlots]);
  make_order(f, sweeps);
  const size_t tasks = f.order.size() / 2;
  const size_t reportEvery = std::max<size_t>(1, tasks / 64);
  std::mutex reportLock;
  std::atomic<size_t> reported{0};  // tasks counted in the last report; reports only rise

  f.claim.reset(new std::atomic<uint32_t>[tasks]);
  for (size_t t = 0; t < tasks; ++t) f.claim[t].store(0);
  // Tasks stay in flight for about `blocks` keys of the order, one per
  // sweep and key: the window covers all of them (the oldest unfinished
  // task started a whole task's time before the newest ones).
  f.window = std::max<size_t>(4 * size_t(pool.size()),
                              (size_t(f.blocks(0)) + 2) * std::min<size_t>(sweeps, 64));
  pool.run([&](unsigned) {
    f.worker([&] {
      if (!progress) return;
      const size_t done = f.finished.load(std::memory_order_relaxed);
      if (done - reported.load(std::memory_order_relaxed) < reportEvery && done != tasks) return;
      std::lock_guard<std::mutex> lock(reportLock);
      // Once the callback has said stop it is not asked again, though other
      // threads may still finish a task or two before they see the flag.
      if (f.stop.load()) return;
      if (done > reported.load(std::memory_order_relaxed)) {
        reported.store(done, std::memory_order_relaxed);
        if (!progress(double(done) / tasks)) {
          f.stop.store(true);
          f.idle.ring();
        }
      }
    });
  });
  return !f.stop.load();
}

}  // namespace detail
}  // namespace korvane
