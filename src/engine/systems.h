// The systems stage: the two sharpening systems without matrices (internal).
//
// For an edge image e of w x h pixels the system of one axis has an
// identity row at every border pixel and, at interior pixel k with
// neighbours R, L, D, U (k + 1, k - 1, k + w, k - w), the row
//   diag[k] u[k] + off[R] u[R] + off[L] u[L] + off[D] u[D] + off[U] u[U] = b[k]
// with the coefficients exactly as the assembled matrix rounds them:
//   off[n]  = float(-(1 / e[n]))
//   diag[k] = float((((4 mu e[k] + 1/e[R]) + 1/e[L]) + 1/e[D]) + 1/e[U])
//   b[k]    = float((4 mu e[k]) * coordinate)
// (reciprocals, sums and products in long double). Only one float per
// pixel holds each of off, diag and b, where the matrix held five values
// and five indices per row.
//
// The planes are stored in groups of 8 lines, skewed for the wavefront
// sweeps (sweeps.h): line y is lane (y + 7) % 8 of group (y + 7) / 8,
// so line 0 is the last lane of group 0 and the interior lines 1..8 fill
// group 1, and pixel (x, y) sits at group * G + (x + lane) * 8 + lane with
// G = 8 (w + 7). The 8 pixels that a wavefront step updates, column c - j
// of lane j, are then 8 adjacent floats, and so are their neighbours on the
// left and right; the ones above and below are the same vectors moved by a
// lane. Slots of the layout that hold no pixel are never read.
//
// Window: a line's coefficients need the edge weights of the line above,
// itself and the line below.
#ifndef KORVANE_SRC_ENGINE_SYSTEMS_H
#define KORVANE_SRC_ENGINE_SYSTEMS_H

#include <cstdint>
#include <vector>

#include "engine/ThreadPool.h"
#include "engine/buffer.h"
#include "engine/simd.h"

namespace korvane {
namespace detail {

constexpr uint32_t kGroupLines = 8;

// The planes hold either every group of lines (slots == groups(h)) or a
// ring of `slots` groups, group g in slot g % slots, which the streamed
// solve (solve_streamed) fills, sweeps and empties in turn.
struct AxisSystem {
  uint32_t w = 0, h = 0;
  uint32_t slots = 0;            // groups of lines the planes hold
  Plane<float> off, diag, b, u;  // skewed; u: starting values, then the solution

  // Floats of one group of lines.
  size_t group_size() const { return size_t(w + kGroupLines - 1) * kGroupLines; }
  size_t plane_size() const { return size_t(slots) * group_size(); }
  static uint32_t groups(uint32_t h) { return (h + kGroupLines - 2) / kGroupLines + 1; }
  // Floats of one plane of every group for w x h pixels.
  static size_t plane_size(uint32_t w, uint32_t h) {
    return size_t(groups(h)) * size_t(w + kGroupLines - 1) * kGroupLines;
  }
  // Where group g starts.
  size_t group_offset(uint32_t g) const { return size_t(g % slots) * group_size(); }
  // Where pixel (x, y) is.
  size_t index(uint32_t x, uint32_t y) const {
    const uint32_t v = y + kGroupLines - 1, lane = v % kGroupLines;
    return group_offset(v / kGroupLines) + size_t(x + lane) * kGroupLines + lane;
  }
  // The group holding line y.
  static uint32_t group_of(uint32_t y) { return (y + kGroupLines - 1) / kGroupLines; }
  // The first line of group g (group 0 holds line 0 only).
  static uint32_t first_line(uint32_t g) {
    return g == 0 ? 0 : g * kGroupLines - (kGroupLines - 1);
  }
  // Sizes the planes for w x h pixels in `slots` groups (0: all).
  void allocate(uint32_t width, uint32_t height, uint32_t ringSlots = 0) {
    w = width;
    h = height;
    slots = ringSlots == 0 || ringSlots > groups(h) ? groups(h) : ringSlots;
    off.resize(plane_size());
    diag.resize(plane_size());
    b.resize(plane_size());
    u.resize(plane_size());
  }
};

// Builds the system of one axis (axis 0: x, the coordinate is the column;
// 1: y, the row) from its edge image, which it consumes. `simd`: the
// instructions it may use (kNone: long double only). Throws std::bad_alloc
// only.
void build_system(Plane<float>&& edges, uint32_t w, uint32_t h, float mu, int axis,
                  ThreadPool& pool, AxisSystem& system, Simd simd = Simd::kAvx512);

// The coefficients, right-hand sides and starting values of lines [y0, y1)
// of an allocated system, on this thread. `edges` holds the edge image's
// lines from `first` on, at least lines y0 - 1 .. y1 (those inside the
// image). Throws std::bad_alloc only.
void build_lines(const float* edges, uint32_t first, uint32_t y0, uint32_t y1, float mu, int axis,
                 AxisSystem& system, Simd simd = Simd::kAvx512);

// The solution of a system with every group in row order, w * h floats,
// and in *finite whether every value is finite. Releases the system's
// planes first (they are not needed any more), then its u once copied, and
// unmaps them (the rows are no plane). Throws std::bad_alloc only.
std::vector<float> take_solution(AxisSystem& system, ThreadPool& pool, bool* finite);

}  // namespace detail
}  // namespace korvane

#endif
