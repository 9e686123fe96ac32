// The sweeps stage: both systems' Gauss-Seidel sweeps (internal; the
// wavefront that runs them is described at the top of sweeps.cpp).
//
// The sweeps are Gauss-Seidel in row order, each row summed in long
// double in the order R, L, D, U and divided once, so every value is the
// one the library's solver computes; border rows never change (their value
// is their coordinate from the start). The library's solver ends a sweep at
// a diagonal below 1e-20; here every interior diagonal is at least
// 4 / (1 + lambda) (the edge weights lie in [1, 1 + lambda] and mu > 0),
// so no row can end one early and the sweeps need no such check.
//
// Window: a sweep of a line needs the line above in the same sweep and the
// line below in the sweep before; streamed, the ring holds the sweeps in
// flight, a group or more a sweep apart, plus a chunk being filled and the
// groups waiting to be taken.
#ifndef KORVANE_SRC_ENGINE_SWEEPS_H
#define KORVANE_SRC_ENGINE_SWEEPS_H

#include <cstdint>
#include <functional>

#include "engine/ThreadPool.h"
#include "engine/simd.h"
#include "engine/systems.h"

namespace korvane {
namespace detail {

// What a streamed solve does besides its sweeps, on the pool's threads.
struct SolveStream {
  // Fills groups [g0, g1) of both systems (build_lines); `thread` is the
  // calling thread's index in the pool. False stops the solve.
  std::function<bool(uint32_t g0, uint32_t g1, unsigned thread)> produce;
  uint32_t chunk = 4;      // groups a produce call fills
  unsigned producers = 0;  // produce calls at once at most (0: any number)
  // Takes the final values of group g (its lines' solution, in both
  // systems' u); may be called for several groups at once, in any order.
  // False stops the solve.
  std::function<bool(uint32_t g, unsigned thread)> consume;
  // Optional: called for every group once consumed, in order (g = 0, 1,
  // ...) and never for two at once; a group's slot waits for it. False
  // stops the solve.
  std::function<bool(uint32_t g)> emit;
};

// Slots a ring of w x h pixels needs so that `sweeps` sweeps run side by
// side (at least as many as keep it from waiting on itself).
uint32_t ring_slots(uint32_t w, uint32_t h, uint32_t sweeps, uint32_t chunk);

// The sweeps of both systems (allocated alike) streamed through their
// rings: groups are produced as slots come free, swept, consumed once
// final, and their slots reused. Returns false when stopped (by progress,
// produce or consume); exceptions from produce and consume reach the
// caller once every thread has stopped.
bool solve_streamed(AxisSystem& x, AxisSystem& y, uint32_t sweeps, ThreadPool& pool,
                    const SolveStream& stream, const std::function<bool(double)>& progress,
                    Simd simd = Simd::kAvx512);

// Runs `sweeps` sweeps of both systems (of the same w x h). `progress` is
// called now and then with the fraction of the work done; when it returns
// false the sweeps stop and solve returns false. `simd`: the instructions
// the steps may use (kNone: long double rows only).
bool solve(AxisSystem& x, AxisSystem& y, uint32_t sweeps, ThreadPool& pool,
           const std::function<bool(double)>& progress, Simd simd = Simd::kAvx512);

}  // namespace detail
}  // namespace korvane

#endif
