// The map stage: luminance, edge rows, coefficients and sweeps, streamed
// through a ring of line groups (see map.h for the windows).
#include "engine/map.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <string>

#include "engine/buffer.h"
#include "engine/edges.h"
#include "engine/sweeps.h"
#include "numeric/sweep_count.h"

namespace korvane {
namespace detail {

namespace {

Status cancelled() { return Status(ErrorCode::kCancelled, "cancelled"); }

}  // namespace

Status no_finite_map() {
  return Status(ErrorCode::kInvalidArgument,
                "these settings give no finite sharpening map (mu or lambda too large)");
}

Status map_out_of_memory(uint32_t w, uint32_t h) {
  return Status(ErrorCode::kNoMemory, "out of memory computing the sharpening map of " +
                                          std::to_string(w) + " x " + std::to_string(h) +
                                          " pixels");
}

uint32_t chunk_groups(uint32_t radius) {
  return std::max<uint32_t>(4, uint32_t((4 * uint64_t(radius) + 7) / 8));
}

uint32_t ring_groups(uint32_t w, uint32_t h, const SharpenOptions& options, unsigned threads) {
  const uint32_t sweeps = korvane_internal::sweep_count(options.lambda);
  const uint32_t chunk = chunk_groups(options.radius);
  // Few threads keep few groups in flight: one thread runs as fast with 12
  // groups beside the sweeps' and chunks' as with ring_slots' 24 (at 4096
  // columns; with 4 it took a tenth longer), so the spares are 4 and 8 a
  // thread, up to ring_slots' own.
  const uint64_t few =
      uint64_t(sweeps) + 2 * uint64_t(chunk) + 4 + 8 * uint64_t(std::max(1u, threads));
  return uint32_t(std::min<uint64_t>(ring_slots(w, h, sweeps, chunk), few));
}

size_t ring_plane_bytes(uint32_t w, uint32_t h, const SharpenOptions& options, unsigned threads) {
  return plane_footprint(size_t(ring_groups(w, h, options, threads)) * size_t(w + kGroupLines - 1) *
                         kGroupLines * sizeof(float));
}

Status stream_solution(const SourceRows& input, const SharpenOptions& options, ThreadPool& pool,
                       const std::function<bool(double)>& progress, const SolutionRows& rows,
                       const EmitRows& emit, const EdgeRows::Produce& produce) {
  const uint32_t w = input.width(), h = input.height();
  try {
    EdgeRows edges(input, options.lambda, options.radius, options.nms);
    if (!edges.valid()) return Status(ErrorCode::kNoMemory, "the edge filters could not be built");
    if (!edges.measure(pool, produce)) return cancelled();
    if (!input.error().ok()) return input.error();
    if (progress && !progress(0.1)) return cancelled();
    const uint32_t sweeps = korvane_internal::sweep_count(options.lambda);
    const uint32_t chunk = chunk_groups(options.radius);
    AxisSystem sx, sy;
    const uint32_t slots = ring_groups(w, h, options, pool.size());
    sx.allocate(w, h, slots);
    sy.allocate(w, h, slots);
    // A few threads at a time make edge rows, each in lines of its own
    // taken from a pool: enough to keep ahead of the sweeps, and the lines
    // held stay few however many threads there are.
    struct Lines {
      EdgeRows::Scratch scratch;
      std::vector<float> ex, ey;
    };
    const unsigned producers = std::max(1u, (pool.size() + 2) / 3);
    std::vector<Lines> lines(producers);
    std::vector<Lines*> free;
    for (Lines& l : lines) free.push_back(&l);
    std::mutex freeLock;
    std::atomic<bool> finite{true};
    SolveStream stream;
    stream.chunk = chunk;
    stream.producers = producers;
    stream.produce = [&](uint32_t g0, uint32_t g1, unsigned) {
      const uint32_t y0 = AxisSystem::first_line(g0);
      const uint32_t y1 = std::min(h, AxisSystem::first_line(g1));
      // The coefficients of a line read the edge weights above and below it.
      const uint32_t e0 = y0 > 0 ? y0 - 1 : 0, e1 = std::min(h, y1 + 1);
      Lines* taken;
      {
        std::lock_guard<std::mutex> hold(freeLock);
        taken = free.back();
        free.pop_back();
      }
      struct Give {
        std::vector<Lines*>& to;
        std::mutex& lock;
        Lines* l;
        ~Give() {
          std::lock_guard<std::mutex> hold(lock);
          to.push_back(l);
        }
      } give{free, freeLock, taken};
      Lines& l = *taken;
      const size_t n = size_t(e1 - e0) * w;
      if (l.ex.size() < n) l.ex.resize(n);
      if (l.ey.size() < n) l.ey.resize(n);
      edges.rows(e0, e1, l.scratch, l.ex.data(), l.ey.data());
      build_lines(l.ex.data(), e0, y0, y1, options.mu, 0, sx);
      build_lines(l.ey.data(), e0, y0, y1, options.mu, 1, sy);
      return true;
    };
    stream.consume = [&](uint32_t g, unsigned) {
      const uint32_t y0 = AxisSystem::first_line(g);
      const uint32_t y1 = std::min(h, AxisSystem::first_line(g + 1));
      if (!rows(sx, sy, y0, y1)) finite.store(false);
      return true;
    };
    if (emit)
      stream.emit = [&](uint32_t g) {
        return emit(AxisSystem::first_line(g), std::min(h, AxisSystem::first_line(g + 1)));
      };
    std::function<bool(double)> sweeping;
    if (progress) sweeping = [&progress](double f) { return progress(0.1 + 0.9 * f); };
    if (!solve_streamed(sx, sy, sweeps, pool, stream, sweeping)) return cancelled();
    if (!input.error().ok()) return input.error();
    if (!finite.load()) return no_finite_map();
  } catch (const std::bad_alloc&) {
    return map_out_of_memory(w, h);
  }
  return Status::Ok();
}

bool copy_rows(const AxisSystem& s, uint32_t y0, uint32_t y1, float* to) {
  bool ok = true;
  for (uint32_t y = y0; y < y1; ++y) {
    const float* __restrict from = s.u.data() + s.index(0, y);
    float* __restrict row = to + size_t(s.w) * y;
    for (uint32_t x = 0; x < s.w; ++x) {
      row[x] = from[size_t(x) * kGroupLines];
      ok &= std::isfinite(row[x]);
    }
  }
  return ok;
}

Status stream_map(const Image& input, const SharpenOptions& options, ThreadPool& pool,
                  const std::function<bool(double)>& progress, float* mx, float* my) {
  return stream_solution(
      input, options, pool, progress,
      [mx, my](const AxisSystem& x, const AxisSystem& y, uint32_t y0, uint32_t y1) {
        const bool a = copy_rows(x, y0, y1, mx);
        const bool b = copy_rows(y, y0, y1, my);
        return a && b;
      });
}

}  // namespace detail
}  // namespace korvane
