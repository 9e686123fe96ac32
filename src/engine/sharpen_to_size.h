// Sharpening at a size (internal; sharpen() calls it when
// SharpenOptions::size is set).
//
// One pass from the input to a result that fits the box (fit_size):
// - reducing, the input's luminance is reduced to the result's size, the
//   sharpening map solved there, and the input sampled once through that
//   map with the reduction's low-pass (resample_reduced); the map and its
//   edges are those of the result's scale, and a large photograph is not
//   solved at full size;
// - enlarging (or keeping the size), the map is solved on the input and
//   sampled with the clamped Catmull-Rom kernel (resample_enlarged);
// - then a light restoration at the result's scale: the detail above a
//   Gaussian of one result pixel, cored (differences under a level or so,
//   grain and noise, are not raised) and added back, each sample clamped to
//   the range of the 5 x 5 samples around it, so no halo appears.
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
