// The strength of a sharpening map: its displacements scaled by an amount.
//
// Pixel k of the result is taken from (x[k], y[k]); its displacement is
// that position minus the pixel's own. apply_amount moves every position to
// own + amount * displacement, so amount 0 gives the identity map (the
// image back unchanged at scale 1), 1 leaves the map exactly as it is, and
// larger amounts move pixels further towards the edges.
//
// For any amount other than 1 the scaled map is also kept sound:
// - it does not fold: along every row the x positions, and down every
//   column the y positions, keep their order (the least-squares closest
//   ordered sequence replaces a folded one, so unfolded stretches stay as
//   scaled);
// - every position lies inside the image, so no result pixel is taken from
//   outside it;
// - a position that is not a finite number is the pixel's own.
// At amount 1 the map is left untouched, so the default result stays that
// of the plain sharpening byte for byte (it may fold where the solve does);
// limit_folds (SharpenOptions::limitFolds) makes it sound as well. Where
// a map is already sound, that changes nothing: own + 1 * displacement is
// the position itself, bit for bit.
#ifndef KORVANE_ENGINE_AMOUNT_H
#define KORVANE_ENGINE_AMOUNT_H

#include <korvane/engine/Sharpen.h>
#include <korvane/export.h>
#include <korvane/io/Status.h>

namespace korvane {

// The largest amount accepted.
constexpr float kMaxAmount = 4.0f;

// kInvalidArgument for an amount outside 0..kMaxAmount (or NaN) and for a
// map whose vectors do not hold width * height positions; the map is then
// unchanged. Runs on `threads` threads (0: available_threads()); the result
// does not depend on their number.
KORVANE_API Status apply_amount(SharpeningMap& map, float amount, unsigned threads = 0);

// The map at amount 1, made sound as any other amount makes it: folded runs
// ordered, positions inside the image, non-finite ones the pixel's own.
// kInvalidArgument for a map whose vectors do not hold width * height positions.
KORVANE_API Status limit_folds(SharpeningMap& map, unsigned threads = 0);

}  // namespace korvane

#endif
