// The map stage (internal): the sharpening map of an image, streamed.
//
// Windows, from the input to the map's rows:
//   input      the source's rows (SourceRows): an image held whole, or rows
//              read back from a spill by band, which the first pass below
//              measured as they were decoded;
//   luminance  the lines of the edge rows a band needs, within the filter
//              radius of it (two passes over bands first find the largest
//              derivatives and edge components, which the threshold and the
//              normalisation need);
//   edges      a chunk of line groups and the line above and below it (the
//              coefficients of a line read its neighbours' weights);
//   systems    the coefficients and positions of a ring of line groups:
//              sweeps + 2 chunks + 8 to 24 groups of 8 lines (fewer as lines get wider,
//              and 4 + 8 a thread on one or two threads), two
//              systems of four floats a pixel (at 4096 pixels wide, 1 MiB a group);
//   sweeps     sweep s of a group reads sweep s of the group above and
//              sweep s - 1 of the group below, so the sweeps in flight span
//              a group or more a sweep; a group is final after its last
//              sweep, and its slot is reused once it has been taken and the
//              group below it (which reads it) is final too.
// The ring is never an approximation: with many sweeps (a large lambda) it
// holds every group of the image.
#ifndef KORVANE_SRC_ENGINE_MAP_H
#define KORVANE_SRC_ENGINE_MAP_H

#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>
#include <korvane/io/Status.h>

#include <cstdint>
#include <functional>

#include "engine/ThreadPool.h"
#include "engine/decode.h"
#include "engine/edges.h"
#include "engine/systems.h"

namespace korvane {
namespace detail {

// Groups of lines a chunk of edge rows fills: a chunk makes its rows from
// the luminance within the filter radius beyond it, so chunks several
// radii tall keep that small.
uint32_t chunk_groups(uint32_t radius);
// Groups of lines the sweeps' rings hold for a w x h image swept on
// `threads` threads.
uint32_t ring_groups(uint32_t w, uint32_t h, const SharpenOptions& options, unsigned threads);
// Bytes each of the sweeps' ring planes holds for a w x h image, as mapped
// (plane_footprint).
size_t ring_plane_bytes(uint32_t w, uint32_t h, const SharpenOptions& options, unsigned threads);

// Takes lines [y0, y1) of the solution, which both systems (or their rings)
// hold; false when a position is not finite. Called on the pool's threads,
// for several bands at once, in any order.
using SolutionRows =
    std::function<bool(const AxisSystem& x, const AxisSystem& y, uint32_t y0, uint32_t y1)>;
// Told each group's lines [y0, y1) in order, one call at a time, once
// SolutionRows has had them; false stops the call.
using EmitRows = std::function<bool(uint32_t y0, uint32_t y1)>;

// Every group's lines go to `rows` once final (and then to `emit`, when
// given). progress is told the fraction of the stage done; false cancels.
// With `produce`, the input's rows are made readable while the edge stage
// measures them (EdgeRows::measure); when it stops, the call returns at
// once with kCancelled and the producer says why.
// Errors: kNoMemory, kCancelled, kInvalidArgument (no finite map), the
// input's read error.
Status stream_solution(const SourceRows& input, const SharpenOptions& options, ThreadPool& pool,
                       const std::function<bool(double)>& progress, const SolutionRows& rows,
                       const EmitRows& emit = {}, const EdgeRows::Produce& produce = {});

// The solution of one system's lines [y0, y1) in row order into `to` (the
// whole map's floats); false when one is not finite.
bool copy_rows(const AxisSystem& s, uint32_t y0, uint32_t y1, float* to);

// The map in row order into mx and my (w * h floats each).
Status stream_map(const Image& input, const SharpenOptions& options, ThreadPool& pool,
                  const std::function<bool(double)>& progress, float* mx, float* my);

// The errors of the map stage, for the callers' own checks.
Status no_finite_map();
Status map_out_of_memory(uint32_t w, uint32_t h);

}  // namespace detail
}  // namespace korvane

#endif
