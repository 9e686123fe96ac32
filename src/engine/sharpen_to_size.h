// Sharpening at a size (internal; sharpen() calls it when
// SharpenOptions::size is set).
//
// One pass from the input to a result that fits the box (fit_size):
// - the input is resized plainly to the result's size (reducing: Lanczos-3
//   in two separable passes; enlarging: the clamped Catmull-Rom kernel);
//   the sharpening map is solved on that resize's luminance, so the map and
//   its edges are those of the result's scale and a large photograph is
//   never solved at full size; its displacements are smoothed a little
//   (smooth_map);
// - the input is sampled once through the map, with a low-pass of the
//   reduction's width when reducing (resample_reduced), with the clamped
//   Catmull-Rom kernel when enlarging (resample_enlarged);
// - then a restoration at the result's scale, on the luminance: the detail
//   above a Gaussian of 1.2 result pixels, cored (differences under a
//   quarter level are not raised), gated off on the image's flattest parts
//   (its grain is not raised), and added back, the luminance held to the
//   range of the plain resize's 5 x 5 window around each pixel, so that
//   neither the warp nor the restoration leaves a halo.
// Samples are rounded to nearest. The result carries the input's metadata
// and does not depend on the number of threads.
#ifndef KORVANE_SRC_ENGINE_SHARPEN_TO_SIZE_H
#define KORVANE_SRC_ENGINE_SHARPEN_TO_SIZE_H

#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>
#include <korvane/io/Status.h>

#include <functional>

#include "engine/ThreadPool.h"

namespace korvane {
namespace detail {

// options are valid and options.size is set; progress may be empty.
Result<Image> sharpen_to_size(const Image& input, const SharpenOptions& options, ThreadPool& pool,
                              const std::function<bool(double)>& progress);

// Peak bytes of sharpen_to_size beyond the input.
uint64_t size_memory_estimate(uint32_t width, uint32_t height, int channels, int bitDepth,
                              const SharpenOptions& options);

}  // namespace detail
}  // namespace korvane

#endif
