// Luminance of a korvane::Image as the sharpening map sees it (internal).
//
// 8-bit colour gives the luminance FloatImage(RGB8Image*, false) makes:
// ((R * 0.299) + (G * 0.587)) + (B * 0.114) in double, rounded to float
// once. Grey is taken as the colour image with three equal planes, and
// 16-bit samples are first reduced to 8 bits (reduce16); alpha is ignored.
//
// Window: a line of luminance is one line of the image.
#ifndef KORVANE_SRC_ENGINE_LUMINANCE_H
#define KORVANE_SRC_ENGINE_LUMINANCE_H

#include <korvane/io/Image.h>

#include <cstdint>
#include <vector>

#include "engine/ThreadPool.h"
#include "engine/buffer.h"
#include "engine/decode.h"

namespace korvane {
namespace detail {

// The 8-bit sample nearest to a 16-bit one: v / 257 rounded, so that
// 257 * k maps back to k exactly.
inline uint8_t reduce16(uint16_t v) { return uint8_t((uint32_t(v) + 128) / 257); }

// Fills `out` (resized to the pixel count). Throws std::bad_alloc only.
void luminance_plane(const Image& image, ThreadPool& pool, Plane<float>& out);

// Lines [y0, y1) of it into out (w floats a line), on this thread.
void luminance_rows(const Image& image, uint32_t y0, uint32_t y1, float* out);
// The same of a source's rows, read into `bytes` where the source does not
// hold them; false when they cannot be read (source.error() says why).
// Throws std::bad_alloc only.
bool luminance_rows(const SourceRows& source, uint32_t y0, uint32_t y1, float* out,
                    std::vector<uint8_t>& bytes);

}  // namespace detail
}  // namespace korvane

#endif
