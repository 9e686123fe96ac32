// Edge weights of a luminance plane (internal): the x and y edge images of
// edge_data / nms_edge_data, and the magnitude image of edge_data(image, r).
#ifndef KORVANE_SRC_ENGINE_EDGE_WEIGHTS_H
#define KORVANE_SRC_ENGINE_EDGE_WEIGHTS_H

#include <cstdint>
#include <vector>

#include "engine/ThreadPool.h"
#include "engine/buffer.h"

namespace korvane {
namespace detail {

// Consumes the luminance. False when the filters of this radius cannot be
// built. Throws std::bad_alloc only.
bool edge_weights(Plane<float>&& luminance, uint32_t w, uint32_t h, float lambda, uint32_t radius,
                  bool nms, ThreadPool& pool, Plane<float>& ex, Plane<float>& ey);

// The thresholded gradient magnitude.
bool edge_magnitude(Plane<float>&& luminance, uint32_t w, uint32_t h, uint32_t radius,
                    ThreadPool& pool, Plane<float>& magnitude);

}  // namespace detail
}  // namespace korvane

#endif
