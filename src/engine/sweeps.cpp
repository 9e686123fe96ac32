// Both systems' Gauss-Seidel sweeps as a wavefront over image lines (see
// sweeps.h).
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
// With AVX-512 a task is two of these run side by side, step for step, in
// one kernel (their chains from step to step overlap): two sweeps of one
// key of the order (make_order), group Y in sweep s and group Y - step in
// sweep s + 1. With step 1 the second is the group above the first, which
// reads the first's top line at column c (in sweep s) 7 steps after the
// first has written it, and the first reads the second's bottom line at
// column c (still in sweep s) 7 steps before the second overwrites it. With a larger step the two
// read and write no common line.
//
// The order (make_order) follows the time each task can start, so the
// tasks near the front are the ready ones: the threads run neighbouring
// groups in one sweep and the same groups a sweep later side by side, and a
// group's lines come back for the next sweep while they are still cached.
//
// Streamed (solve_streamed), the groups live in a ring of slots: besides
// the sweeps, the threads fill a chunk of groups once their slots are free
// (produce), take each group once its last sweep is done (consume, in any
// order) and hand the taken groups on in order (emit); a slot is free once
// its group is taken, handed on and the group below it, whose last sweep
// reads it, is final. Window: the sweeps in flight, a group or more a sweep
// apart, plus a chunk being filled and the groups waiting to be taken.
#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/proved_float.h"
#include "engine/sweep_steps.h"
#include "engine/sweeps.h"
#include "engine/wait.h"

namespace korvane {
namespace detail {

namespace {

using namespace sweep_steps;
constexpr uint32_t kHandOffColumns = 192;  // columns between progress reports
constexpr unsigned kPatience = 300;        // pauses, about a block's time
constexpr uint32_t kSlots = 4;             // sweeps of one group in flight at once

struct alignas(64) GroupState {
  std::atomic<uint64_t> done{0};
};

// Claim word of a task: blocks done << 1 | claimed.
constexpr uint32_t kClaimed = 1;

// A task: a group in a sweep, or two of them run side by side in one
// kernel (make_order pairs them), the second one's group `second` (kNone
// when alone).
constexpr uint32_t kNone = ~uint32_t(0);
struct Task {
  uint32_t group, sweep;
  uint32_t second = kNone, secondSweep = 0;
};

struct Wavefront {
  Axis axes[2];
  size_t groupFloats;  // floats of a group of lines
  Simd simd;           // the steps' instructions
  bool pairs = false;  // tasks of two groups side by side
  uint32_t columns;    // interior columns, w - 2
  uint32_t lines;      // interior lines, h - 2
  uint32_t groups;     // groups of interior lines (tasks' groups; group Y is stored group Y + 1)
  uint32_t sweeps;
  std::unique_ptr<GroupState[]> state;
  std::vector<Task> order;
  std::atomic<size_t> finished{0};
  std::atomic<bool> stop{false};

  std::unique_ptr<std::atomic<uint32_t>[]> claim;  // per task
  std::atomic<size_t> front{0};                    // tasks before it are finished
  size_t window = 0;                               // tasks from the front a thread looks at
  Doorbell idle;                                   // rung when a block is done

  // The ring: stored group g (line groups of AxisSystem, 0 .. stored - 1)
  // lives in slot g % slots. A group is produced (coefficients and
  // starting values) once its slot is free, final once its last sweep is
  // done, consumed once final, and its slot is free again once it is
  // consumed and the group below it, whose last sweep reads it, is final.
  const SolveStream* stream = nullptr;
  uint32_t stored = 0, slots = 0, chunk = 1;
  std::atomic<uint32_t> nextChunk{0};  // chunks claimed
  std::atomic<uint32_t> produced{0};   // groups before it are produced
  std::atomic<uint32_t> consumedFront{0};
  std::atomic<uint32_t> retired{0};    // groups before it have given their slots back
  std::atomic<uint32_t> consumed{0};   // groups consumed, in all
  std::atomic<uint32_t> emitted{0};    // groups before it are emitted
  std::atomic<unsigned> producing{0};  // produce calls running
  std::atomic<bool> emitting{false};
  std::unique_ptr<std::atomic<uint8_t>[]> chunkDone;
  std::unique_ptr<std::atomic<uint8_t>[]> isFinal;  // per stored group
  std::unique_ptr<std::atomic<uint8_t>[]> taken;    // per stored group: 1 claimed, 2 consumed
  std::mutex errorLock;
  std::exception_ptr error;

  size_t offset(uint32_t g) const { return size_t(g % slots) * groupFloats; }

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

  // Steps [from, to) of a group of n lines whose first lane starts at
  // `first`: in step i lane j updates column 1 + i - j, the pixel at
  // first + (1 + i) * kLines + j.
  void steps(size_t first, Neighbours nb, uint32_t n, uint32_t from, uint32_t to) {
    uint32_t i = from;
    // Steps where all 8 lanes have a column to do, without checks.
    const bool full = n == kLines;
    const uint32_t full0 = full ? std::max<uint32_t>(from, n - 1) : to;
    const uint32_t full1 = full ? std::min<uint32_t>(to, columns) : to;
    for (; i < to && (i < full0 || i >= full1); ++i) partial(first, nb, n, i);
    if (i < full1) {
      const size_t k = first + size_t(1 + i) * kLines;
#if defined(__x86_64__)
      if (simd == Simd::kAvx512) {
        steps_avx512(axes[0], axes[1], k, full1 - i, nb);
        i = full1;
      } else if (simd == Simd::kAvx2) {
        steps_avx2(axes[0], axes[1], k, full1 - i, nb);
        i = full1;
      }
#endif
      for (; i < full1; ++i) partial(first, nb, n, i);
    }
    for (; i < to; ++i) partial(first, nb, n, i);
  }
  // Steps [from, to) of two full groups side by side, step i of the first
  // and then step i of the second, each as steps() does it.
  void step_pairs(size_t firstA, Neighbours nbA, size_t firstB, Neighbours nbB, uint32_t from,
                  uint32_t to) {
    uint32_t i = from;
    const uint32_t full0 = std::max<uint32_t>(from, kLines - 1), full1 = std::min(to, columns);
    for (; i < to && (i < full0 || i >= full1); ++i) {
      partial(firstA, nbA, kLines, i);
      partial(firstB, nbB, kLines, i);
    }
#if defined(__x86_64__)
    if (i < full1 && simd == Simd::kAvx512) {
      step_pairs_avx512(axes[0], axes[1], firstA + size_t(1 + i) * kLines, nbA,
                        firstB + size_t(1 + i) * kLines, nbB, full1 - i);
      i = full1;
    }
#endif
    for (; i < to; ++i) {
      partial(firstA, nbA, kLines, i);
      partial(firstB, nbB, kLines, i);
    }
  }
  void partial(size_t first, Neighbours nb, uint32_t n, uint32_t i) {
    for (uint32_t j = 0; j < n; ++j) {
      if (i < j || i - j >= columns) continue;
      const size_t k = first + size_t(1 + i) * kLines + j;
      update(axes[0], k, up_of(j, nb), down_of(j, nb));
      update(axes[1], k, up_of(j, nb), down_of(j, nb));
    }
  }

  uint32_t group_lines(uint32_t group) const { return std::min(kLines, lines - group * kLines); }
  uint32_t blocks(uint32_t group) const {
    return (columns + group_lines(group) - 1 + kHandOffColumns - 1) / kHandOffColumns;
  }

  // True when block `block` of group `group` in sweep `sweep` may run now;
  // `beside`: it runs beside the group below it in the sweep before, step
  // for step, which then needs no check.
  bool ready(uint32_t group, uint32_t sweep, uint32_t block, bool beside = false) const {
    const uint64_t base = uint64_t(sweep) * columns;
    const uint32_t reach = std::min<uint64_t>(uint64_t(block + 1) * kHandOffColumns, columns);
    // The group and the one below it (stored group + 1 and + 2) are there.
    if (sweep == 0 && block == 0 &&
        produced.load(std::memory_order_seq_cst) < std::min(stored, group + 3))
      return false;
    // The slot's previous sweep is over.
    if (block == 0 && sweep >= kSlots &&
        !reached(group, sweep - kSlots, uint64_t(sweep - kSlots + 1) * columns))
      return false;
    if (sweep > 0) {
      // The group's own previous sweep is past the columns this block reads
      // on its right (and every line of it past the ones it overwrites).
      const uint64_t own = std::min<uint64_t>(uint64_t(reach) + 1, columns);
      if (!reached(group, sweep - 1, base - columns + own)) return false;
      if (group + 1 < groups && !beside && !reached(group + 1, sweep - 1, base - columns + reach))
        return false;
    }
    if (group > 0 && !reached(group - 1, sweep, base + reach)) return false;
    return true;
  }

  bool task_ready(const Task& task, uint32_t block) const {
    return ready(task.group, task.sweep, block) &&
           (task.second == kNone ||
            ready(task.second, task.secondSweep, block,
                  task.second + 1 == task.group && task.secondSweep == task.sweep + 1));
  }
  // The task's neighbours are normally a block or so ahead: wait for them
  // about a block's time before letting the task go (its lines are in this
  // core's cache).
  bool soon_ready(const Task& task, uint32_t block) const {
    for (unsigned i = 0; i < kPatience; ++i) {
      if (task_ready(task, block)) return true;
      cpu_relax();
    }
    return task_ready(task, block);
  }

  // Where group `group`'s first lane starts, and its neighbours.
  size_t first_of(uint32_t group) const { return offset(group + 1); }  // stored group 0: line 0
  Neighbours neighbours(uint32_t group) const {
    const ptrdiff_t first = ptrdiff_t(first_of(group));
    return Neighbours{ptrdiff_t(offset(group)) - first, ptrdiff_t(offset(group + 2)) - first};
  }

  void run_block(const Task& task, uint32_t block) {
    const uint32_t n = group_lines(task.group);
    const uint32_t total = columns + n - 1;
    const uint32_t from = block * kHandOffColumns;
    const uint32_t to = std::min(total, from + kHandOffColumns);
    if (task.second == kNone)
      steps(first_of(task.group), neighbours(task.group), n, from, to);
    else
      step_pairs(first_of(task.group), neighbours(task.group), first_of(task.second),
                 neighbours(task.second), from, to);
    const uint32_t all = to >= n - 1 ? std::min(columns, to - (n - 1)) : 0;
    const uint32_t done = to == total ? columns : all;
    if (task.second != kNone)
      publish(task.second, task.secondSweep, uint64_t(task.secondSweep) * columns + done);
    publish(task.group, task.sweep, uint64_t(task.sweep) * columns + done);
  }

  // True when task t, whose claim word is `word`, is unclaimed and its next
  // block is ready.
  bool claimable(size_t t, uint32_t word) const {
    return !(word & kClaimed) && (word >> 1) < blocks(order[t].group) &&
           task_ready(order[t], word >> 1);
  }

  // Claims task t if its next block is ready and runs its blocks while
  // they are; false when it could do nothing.
  bool work_on(size_t t) {
    const Task task = order[t];
    const uint32_t count = blocks(task.group);
    uint32_t word = claim[t].load(std::memory_order_acquire);
    if (!claimable(t, word)) return false;
    if (!claim[t].compare_exchange_strong(word, word | kClaimed, std::memory_order_acq_rel))
      return false;
    uint32_t block = word >> 1;
    do {
      run_block(task, block++);
    } while (block < count && !stop.load(std::memory_order_relaxed) && soon_ready(task, block));
    claim[t].store(block << 1, std::memory_order_release);
    if (block == count) {
      if (task.sweep + 1 == sweeps) make_final(task.group + 1);
      if (task.second != kNone && task.secondSweep + 1 == sweeps) make_final(task.second + 1);
      finished.fetch_add(1, std::memory_order_relaxed);
      advance_front();
      idle.ring();
    }
    return true;
  }

  bool task_done(size_t t) const {
    return (claim[t].load(std::memory_order_acquire) >> 1) >= blocks(order[t].group);
  }
  void advance_front() {
    const size_t tasks = order.size();
    size_t f = front.load(std::memory_order_acquire);
    while (f < tasks && task_done(f)) {
      if (front.compare_exchange_weak(f, f + 1, std::memory_order_acq_rel)) ++f;
    }
  }

  // Stored groups that no sweep changes (line 0's, line h - 1's when it
  // has one of its own, and all of them when nothing is swept) are final
  // once produced.
  bool swept(uint32_t g) const { return !order.empty() && g >= 1 && g <= groups; }

  void make_final(uint32_t g) {
    isFinal[g].store(1, std::memory_order_seq_cst);
    if (!stream->consume) {
      taken[g].store(2, std::memory_order_seq_cst);
      consumed.fetch_add(1, std::memory_order_seq_cst);
    }
    idle.ring();
  }

  bool retirable(uint32_t g) const {
    return taken[g].load(std::memory_order_seq_cst) == 2 &&
           (!stream->emit || g < emitted.load(std::memory_order_seq_cst)) &&
           (g + 1 >= stored || isFinal[g + 1].load(std::memory_order_seq_cst));
  }
  void advance_retired() {
    uint32_t r = retired.load(std::memory_order_seq_cst);
    while (r < stored && retirable(r)) {
      if (retired.compare_exchange_weak(r, r + 1, std::memory_order_seq_cst)) {
        ++r;
        idle.ring();
      }
    }
  }

  // The next chunk to produce, if its slots are free.
  bool chunk_claimable(uint32_t c) const {
    const uint64_t g0 = uint64_t(c) * chunk;
    if (g0 >= stored) return false;
    const uint64_t g1 = std::min<uint64_t>(stored, g0 + chunk);
    return g1 <= uint64_t(retired.load(std::memory_order_seq_cst)) + slots;
  }
  bool produce_next(unsigned thread) {
    uint32_t c = nextChunk.load(std::memory_order_seq_cst);
    if (!chunk_claimable(c)) return false;
    const unsigned most = stream->producers;
    if (most > 0 && producing.fetch_add(1, std::memory_order_seq_cst) >= most) {
      producing.fetch_sub(1, std::memory_order_seq_cst);
      return false;
    }
    struct Done {
      std::atomic<unsigned>* count;
      ~Done() {
        if (count) count->fetch_sub(1, std::memory_order_seq_cst);
      }
    } done{most > 0 ? &producing : nullptr};
    if (!nextChunk.compare_exchange_strong(c, c + 1, std::memory_order_seq_cst)) return false;
    const uint32_t g0 = c * chunk, g1 = std::min(stored, g0 + chunk);
    if (stream->produce && !stream->produce(g0, g1, thread)) halt();
    chunkDone[c].store(1, std::memory_order_seq_cst);
    uint32_t p = produced.load(std::memory_order_seq_cst);
    while (p < stored && chunkDone[p / chunk].load(std::memory_order_seq_cst)) {
      const uint32_t next = std::min(stored, (p / chunk + 1) * chunk);
      if (produced.compare_exchange_weak(p, next, std::memory_order_seq_cst)) {
        for (uint32_t g = p; g < next; ++g)
          if (!swept(g)) make_final(g);
        p = next;
      }
    }
    idle.ring();
    return true;
  }

  // A final group not yet consumed, if any.
  bool consumable(uint32_t* found) const {
    const uint32_t from = consumedFront.load(std::memory_order_seq_cst);
    const uint32_t to = std::min<uint64_t>(stored, uint64_t(from) + slots);
    for (uint32_t g = from; g < to; ++g)
      if (taken[g].load(std::memory_order_seq_cst) == 0 &&
          isFinal[g].load(std::memory_order_seq_cst)) {
        *found = g;
        return true;
      }
    return false;
  }
  bool consume_next(unsigned thread) {
    if (!stream->consume) return false;
    uint32_t g = 0;
    if (!consumable(&g)) return false;
    uint8_t none = 0;
    if (!taken[g].compare_exchange_strong(none, 1, std::memory_order_seq_cst)) return true;
    if (!stream->consume(g, thread)) halt();
    taken[g].store(2, std::memory_order_seq_cst);
    consumed.fetch_add(1, std::memory_order_seq_cst);
    uint32_t f = consumedFront.load(std::memory_order_seq_cst);
    while (f < stored && taken[f].load(std::memory_order_seq_cst) == 2) {
      if (consumedFront.compare_exchange_weak(f, f + 1, std::memory_order_seq_cst)) ++f;
    }
    emit_ready();
    advance_retired();
    idle.ring();
    return true;
  }

  // Emits the consumed groups that are next in order, unless another
  // thread is at it; a group consumed while that thread lets go is then
  // emitted by the one that consumed it, or by the next look.
  void emit_ready() {
    if (!stream->emit) return;
    for (;;) {
      if (emitting.exchange(true, std::memory_order_seq_cst)) return;
      uint32_t g = emitted.load(std::memory_order_seq_cst);
      while (g < stored && taken[g].load(std::memory_order_seq_cst) == 2 &&
             !stop.load(std::memory_order_relaxed)) {
        if (!stream->emit(g)) halt();
        emitted.store(++g, std::memory_order_seq_cst);
      }
      emitting.store(false, std::memory_order_seq_cst);
      if (!(g < stored && taken[g].load(std::memory_order_seq_cst) == 2) ||
          stop.load(std::memory_order_relaxed))
        return;
    }
  }

  void halt() {
    stop.store(true);
    idle.ring();
  }

  // Producing and consuming come before the sweeps: they free and fill the
  // slots the sweeps wait for. An exception stops every thread and is kept
  // for the caller.
  bool side_work(unsigned thread) {
    try {
      return consume_next(thread) || produce_next(thread);
    } catch (...) {
      std::lock_guard<std::mutex> hold(errorLock);
      if (!error) error = std::current_exception();
      halt();
      return true;
    }
  }

  bool all_done() const {
    return consumed.load(std::memory_order_seq_cst) >= stored &&
           (!stream->emit || emitted.load(std::memory_order_seq_cst) >= stored);
  }

  // A worker: look for ready blocks from the front until every group is
  // consumed (or the call is stopped).
  template <typename Report>
  void worker(unsigned thread, Report report) {
    const size_t tasks = order.size();
    unsigned misses = 0;
    for (;;) {
      if (all_done() || stop.load(std::memory_order_relaxed)) return;
      advance_retired();
      bool did = side_work(thread);
      const size_t f = front.load(std::memory_order_acquire);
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
      const uint32_t seenRetired = retired.load(std::memory_order_seq_cst);
      const uint32_t seenProduced = produced.load(std::memory_order_seq_cst);
      idle.wait(
          [&] {
            if (stop.load(std::memory_order_relaxed) || all_done()) return true;
            const size_t f2 = front.load(std::memory_order_seq_cst);
            if (f2 != f || finished.load(std::memory_order_seq_cst) != seen ||
                retired.load(std::memory_order_seq_cst) != seenRetired ||
                produced.load(std::memory_order_seq_cst) != seenProduced)
              return true;
            uint32_t g = 0;
            if ((stream->consume && consumable(&g)) ||
                (chunk_claimable(nextChunk.load(std::memory_order_seq_cst)) &&
                 (stream->producers == 0 || producing.load() < stream->producers)) ||
                (stored > 0 && retirable(std::min(stored - 1, retired.load()))))
              return true;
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

static_assert(kLines == 8, "a step's lanes are one vector of 8 floats");

// Tasks by the time they can start: group Y of sweep s follows group Y - 1
// by a block and its own sweep s - 1 by a whole task (`blocks` blocks), so
// it starts about Y + s * blocks block-times in. Ordering by that key keeps
// the tasks at the front the ones that are ready (and puts every task after
// the three it depends on: ties go to the earlier sweep).
//
// In a ring the first sweep of a group waits for the slot of a group
// `slots` groups up to be free, that is for that group's last sweep: the
// step is kept small enough for that sweep to come earlier in the order.
//
// One thread runs the tasks in order, each ready when its turn comes, so
// there the step is 1: a group comes back for its next sweep after one
// task of each sweep in flight, not `step` of them, and its lines are more
// often still cached (on one thread at 4096 x 3072 the sweeps took 0.62
// ns a row instead of 1.07 with the step of 6 the full planes had).
void make_order(Wavefront& f, uint32_t sweeps, unsigned threads) {
  uint64_t step = threads == 1 ? 1 : std::max<uint64_t>(2, (f.blocks(0) + kSlots - 1) / kSlots);
  if (f.slots < f.stored && sweeps > 1)
    step = std::max<uint64_t>(
        1, std::min<uint64_t>(step, (uint64_t(f.slots) - f.chunk - 4) / (sweeps - 1)));
  const uint64_t keys = f.groups + (uint64_t(sweeps) - 1) * step;
  f.order.reserve(size_t(f.groups) * sweeps);
  for (uint64_t key = 0; key < keys; ++key) {
    // Sweeps with 0 <= key - s * step < groups.
    const uint64_t first = key >= f.groups ? (key - f.groups) / step + 1 : 0;
    const uint64_t last = std::min<uint64_t>(sweeps - 1, key / step);
    for (uint64_t s = first; s <= last; ++s) {
      Task task{uint32_t(key - s * step), uint32_t(s)};
      if (f.pairs && s < last && f.group_lines(task.group) == kLines) {
        ++s;
        task.second = uint32_t(key - s * step);
        task.secondSweep = uint32_t(s);
      }
      f.order.push_back(task);
    }
  }
}

}  // namespace

uint32_t ring_slots(uint32_t w, uint32_t h, uint32_t sweeps, uint32_t chunk) {
  // Sweep s of a group runs beside sweep s - 1 of the group below, so the
  // sweeps in flight span at least a group a sweep; the slots a chunk fills
  // and the groups final but not yet consumed come on top. Fewer than
  // sweeps + chunk + 2 slots would wait on themselves (see make_order).
  // Measured on 8 threads: at 4096 columns sweeps + 16 took 1.5 times the
  // wall time of sweeps + 32, and more than that gained nothing; at 8192
  // columns (twice the blocks a group, so twice the tasks in flight)
  // sweeps + 24 ran as fast as sweeps + 32 and sweeps + 16 1.15 times as
  // long. Wider lines get fewer spare groups, down to 8.
  const uint64_t spare = 8 + std::min<uint64_t>(16, 16 * 4096 / std::max<uint64_t>(w, 1));
  const uint64_t want = uint64_t(sweeps) + 2 * uint64_t(chunk) + spare;
  return uint32_t(std::min<uint64_t>(AxisSystem::groups(h), want));
}

bool solve_streamed(AxisSystem& x, AxisSystem& y, uint32_t sweeps, ThreadPool& pool,
                    const SolveStream& stream, const std::function<bool(double)>& progress,
                    Simd simd) {
  const uint32_t w = x.w, h = x.h;
  Wavefront f;
  f.axes[0] = Axis{x.off.data(), x.diag.data(), x.b.data(), x.u.data()};
  f.axes[1] = Axis{y.off.data(), y.diag.data(), y.b.data(), y.u.data()};
  f.groupFloats = x.group_size();
  f.simd = simd_up_to(simd);
  f.pairs = f.simd == Simd::kAvx512;
  f.sweeps = sweeps;
  f.columns = w >= 3 ? w - 2 : 0;
  f.lines = h >= 3 ? h - 2 : 0;
  f.groups = (f.lines + kLines - 1) / kLines;
  f.stream = &stream;
  f.stored = AxisSystem::groups(h);
  f.slots = x.slots;
  f.chunk = std::max<uint32_t>(1, stream.produce ? stream.chunk : f.stored);
  const uint32_t chunks = (f.stored + f.chunk - 1) / f.chunk;
  f.chunkDone.reset(new std::atomic<uint8_t>[chunks]);
  f.isFinal.reset(new std::atomic<uint8_t>[f.stored]);
  f.taken.reset(new std::atomic<uint8_t>[f.stored]);
  for (uint32_t c = 0; c < chunks; ++c) f.chunkDone[c].store(0);
  for (uint32_t g = 0; g < f.stored; ++g) {
    f.isFinal[g].store(0);
    f.taken[g].store(0);
  }
  if (f.columns > 0 && f.lines > 0 && sweeps > 0) {
    f.state.reset(new GroupState[size_t(f.groups) * kSlots]);
    make_order(f, sweeps, pool.size());
  }
  const size_t tasks = f.order.size();
  const size_t reportEvery = std::max<size_t>(1, tasks / 64);
  std::mutex reportLock;
  std::atomic<size_t> reported{0};  // tasks counted in the last report; reports only rise

  f.claim.reset(new std::atomic<uint32_t>[tasks]);
  for (size_t t = 0; t < tasks; ++t) f.claim[t].store(0);
  // Tasks stay in flight for about `blocks` keys of the order, one per
  // sweep and key: the window covers all of them (the oldest unfinished
  // task started a whole task's time before the newest ones).
  f.window = tasks == 0
                 ? 0
                 : std::max<size_t>(4 * size_t(pool.size()),
                                    (size_t(f.blocks(0)) + 2) * std::min<size_t>(sweeps, 64));
  pool.run([&](unsigned thread) {
    f.worker(thread, [&] {
      if (!progress || tasks == 0) return;
      const size_t done = f.finished.load(std::memory_order_relaxed);
      if (done - reported.load(std::memory_order_relaxed) < reportEvery && done != tasks) return;
      std::lock_guard<std::mutex> lock(reportLock);
      // Once the callback has said stop it is not asked again, though other
      // threads may still finish a task or two before they see the flag.
      if (f.stop.load()) return;
      if (done > reported.load(std::memory_order_relaxed)) {
        reported.store(done, std::memory_order_relaxed);
        if (!progress(double(done) / tasks)) f.halt();
      }
    });
  });
  if (f.error) std::rethrow_exception(f.error);
  return !f.stop.load();
}

bool solve(AxisSystem& x, AxisSystem& y, uint32_t sweeps, ThreadPool& pool,
           const std::function<bool(double)>& progress, Simd simd) {
  // Every group is there already and stays.
  return solve_streamed(x, y, sweeps, pool, SolveStream{}, progress, simd);
}

}  // namespace detail
}  // namespace korvane
