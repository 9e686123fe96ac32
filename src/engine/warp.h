// Resampling a korvane::Image of any layout through a position map
// (internal; korvane::warp and korvane::sharpen are built on it).
//
// Result pixel (x, y) is taken bilinearly from the source at the position
// the map holds for it: at scale 1 map pixel (x, y) itself, otherwise the
// map sampled bilinearly at (x / scale, y / scale). Positions outside the
// source give zero samples (black, and transparent where there is alpha).
// The result is (width * scale) x (height * scale), each side truncated,
// and carries the source's metadata.
//
// Per layout:
// - Colour without alpha, 8-bit (grey or RGB): every channel as the
//   library's backward warp computes its planes, byte for byte: float
//   weights, sums in double or extended precision, clamped and truncated.
// - 16-bit: the same positions and weights; sums in double, clamped to
//   0..65535 and rounded to nearest.
// - With alpha (grey + alpha, RGBA): the alpha channel is the weighted sum
//   of the four alphas rounded to nearest (a cell of four equal alphas keeps
//   that alpha exactly). The colour is resampled premultiplied:
//   sum(w * a * c) / sum(w * a), rounded to nearest and clamped, so fully
//   transparent pixels lend no colour. Where the four alphas are all fully
//   opaque, or all zero, or the weighted alpha is not positive, the colour
//   is the plain warp's (so opaque areas are byte for byte as without alpha).
//
// Rows are shared out over the pool; the result does not depend on the
// number of threads.
//
// Window: a result line needs its line of the map and the source lines its
// positions reach (the source held whole, or at scale 1 the rows a group's
// positions reach read from a spill).
#ifndef KORVANE_SRC_ENGINE_WARP_H
#define KORVANE_SRC_ENGINE_WARP_H

#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>
#include <korvane/io/Status.h>

#include "engine/ThreadPool.h"
#include "engine/decode.h"
#include "engine/systems.h"

namespace korvane {
namespace detail {

// kInvalidArgument for an empty source, a map of another size (or with
// vectors missing) and a scale that is not a positive finite number;
// kTooLarge when the result would be over the pixel limit; kNoMemory when
// it cannot be allocated.
Result<Image> warp_image(const Image& src, const SharpeningMap& map, float scale, ThreadPool& pool);

// At scale 1, the rows [y0, y1) of the image warp_image gives with the
// map take_solution gives, warped straight through the solutions of both
// axes' systems as they lie in their planes (or rings) into `rows` (y1 -
// y0 rows of the source's row size, zeroed), on this thread. False when a
// position was not finite.
bool warp_solution_rows(const Image& src, const AxisSystem& x, const AxisSystem& y, uint32_t y0,
                        uint32_t y1, uint8_t* rows);

// The same from a source whose rows may not be held: the rows the group's
// positions reach (between the smallest and the largest source row) are
// read into a buffer of `buffers` first. False when a position was not
// finite; a read failure leaves the rows unwarped and is src.error().
bool warp_solution_rows(const SourceRows& src, const AxisSystem& x, const AxisSystem& y,
                        uint32_t y0, uint32_t y1, Buffers& buffers, uint8_t* rows);

}  // namespace detail
}  // namespace korvane

#endif
