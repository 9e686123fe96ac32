// Resampling an image to another size through a sharpening map
// (internal; sharpen() with SharpenOptions::size is built on it).
//
// The functions fill `out` with pixels of the source's channels,
// interleaved, in float on the source's own scale (0..255 or 0..65535), not
// yet rounded. Colour is resampled premultiplied by alpha, so fully
// transparent pixels lend no colour. Every result pixel depends only on the
// source and the map, so the result does not depend on the number of
// threads. Throws std::bad_alloc only.
#ifndef KORVANE_SRC_ENGINE_RESIZE_H
#define KORVANE_SRC_ENGINE_RESIZE_H

#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>

#include <cstdint>

#include "engine/ThreadPool.h"
#include "engine/buffer.h"

namespace korvane {
namespace detail {

// The plain reduction to ow x oh, pixel centres aligned: a Lanczos-3
// kernel stretched by each axis's reduction factor (at least 1), so that
// nothing above the result's Nyquist frequency comes through, in two
// separable passes, by bands of result rows.
void reduce_image(const Image& src, uint32_t ow, uint32_t oh, ThreadPool& pool, Plane<float>& out);

// Reducing through a map of the result's size, in its coordinates: result
// pixel k is the source low-passed for the reduction and sampled at map
// position k carried to the source (pixel centres aligned), with a
// Lanczos-2 kernel stretched by each axis's reduction factor (at least 1),
// so that nothing above the result's Nyquist frequency comes through; its
// (4 r)^2 taps are under half of Lanczos-3's, and positions are rounded to
// 1/256 of a source pixel, whose kernels are tabulated.
void resample_reduced(const Image& src, const SharpeningMap& map, ThreadPool& pool,
                      Plane<float>& out);

// Enlarging (or keeping the size): `map` (null: the identity) is of the
// result's size and in its coordinates. Result pixel k samples the source
// at map position k carried to the source (pixel centres aligned) with the
// Catmull-Rom kernel clamped to the range of the 2 x 2 samples around the
// position (no overshoot).
void resample_enlarged(const Image& src, const SharpeningMap* map, uint32_t outWidth,
                       uint32_t outHeight, ThreadPool& pool, Plane<float>& out);

}  // namespace detail
}  // namespace korvane

#endif
