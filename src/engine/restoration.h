// The restoration stage: deblurring on top of the warp (internal;
// korvane::sharpen's path unless SharpenOptions::exact, and korvane::warp's
// with the cubic resampler).
//
// The warp moves contrast towards edges but cannot add any, so texture and
// thin lines stay as soft as the input. This stage resamples the input
// through the map with the options' resampler (by default a clamped cubic
// kernel), takes that warped image's luminance as the starting point of an
// accelerated Richardson-Lucy deconvolution with a Gaussian blur, given or
// estimated from the image itself (with DeblurMode::kAuto its strength is
// measured: see kSharpBlur in restoration.cpp), adds the restored detail to every colour channel
// (and, on clean colour images, one Van Cittert step to each channel's difference from the
// luminance, which restores colour edges), and keeps the result honest:
// - halo-free: every sample stays within a small tolerance of the range of
//   the warped image around it (a 5 x 5 window). The tolerance is under
//   half a level plus how far a slight blur lowers the window's extreme:
//   a thin line, a point or fine texture may be restored beyond the warped
//   range, a plateau beside an edge may not, so no ringing and no bright or
//   dark rims appear beside edges;
// - noise-gated: the noise level is measured on the input (robustly, from
//   a second-difference filter) and the deconvolution's detail is faded out
//   where the input's local variation is no more than that noise; noisy
//   inputs also get fewer iterations.
// The arithmetic is float throughout. Output samples are rounded to nearest
// (WarpManager's warp truncates). With DeblurMode::kOff only the warp runs. With a scale other than
// 1, sharpening and resizing are one resample: each result pixel samples the input, with the
// Catmull-Rom kernel clamped to its 2 x 2 neighbourhood (so it adds no
// overshoot), at the point that the map, interpolated at the pixel's centre
// in input coordinates, gives; the deconvolution's detail is resized to the
// result and clamped there. When reducing, the input and the detail are
// low-passed first.
//
// Alpha: colour is processed premultiplied and the alpha channel is only
// resampled. 16-bit images are processed in float, without a reduction to
// 8 bits. The result does not depend on the number of threads.
//
// Window: the map's lines are warped as soon as they are final (there is
// no plane of the map) and the result goes to the encoder strip by strip,
// but the warped colour planes, their luminance and the deconvolution's
// two planes are whole, six floats a pixel: the deconvolution's
// acceleration sums over the whole image at every iteration, so a window
// of rows would change its result. The estimates read the input first.
#ifndef KORVANE_SRC_ENGINE_RESTORATION_H
#define KORVANE_SRC_ENGINE_RESTORATION_H

#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>
#include <korvane/io/Status.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/ThreadPool.h"
#include "engine/buffer.h"

namespace korvane {
namespace detail {

// Standard deviation of the noise of one plane (values on the 0..255
// scale), from the median absolute response to a 3 x 3 second-difference
// mask; texture and edges hardly move the median. 0 for planes under 3 x 3.
float estimate_noise(const float* plane, uint32_t width, uint32_t height, ThreadPool& pool);

// The sigma of the Gaussian blur of a luminance plane (0..255 scale):
// where the total variation of a Richardson-Lucy restoration rises most
// steeply with the blur assumed (blur_estimate.cpp). Noisy planes get
// estimate_edge_blur's, lowered a little, and *fromEdges (when given) says
// so. `noise` is the plane's estimate_noise, worked out when negative.
// Does not depend on the threads.
float estimate_blur(const float* lum, uint32_t width, uint32_t height, ThreadPool& pool,
                    bool* fromEdges = nullptr, float noise = -1);

// How much larger the steps across the lines of an 8 x 8 grid from the
// plane's origin are than its steps on average (both directions): about 1
// for a photograph, more where JPEG's blocks show. 1 for planes under 32
// pixels a side.
float estimate_blocking(const float* plane, uint32_t width, uint32_t height);

// How much the steps between a pixel and the next differ from even to odd
// columns and rows (the larger ratio of the two sums, averaged over both
// directions): about 1 for a photograph, more for one enlarged twice over
// from a smaller one (every other pixel is interpolated, and its steps are
// others), and for JPEG's blocks. 1 for planes under 8 pixels a side.
float estimate_upscaling(const float* plane, uint32_t width, uint32_t height);

// Sigma of the Gaussian blur of a luminance plane (0..255 scale), from how
// much of their gradient the strongest edges (local maxima in the top 3 %)
// lose to a known extra blur: a step blurred by s loses more the sharper it
// is. The median ratio is inverted through the model of a sampled blurred
// step. 0 when the plane holds no usable edge.
float estimate_edge_blur(const float* lum, uint32_t width, uint32_t height, ThreadPool& pool);

// Separable Gaussian of `sigma` (truncated at 3 sigma, mirrored at the
// borders) from src to dst, which may be the same buffer. `vector`: AVX2
// where the processor has it (false: the plain build; the two give the
// same floats).
void gaussian_blur(const float* src, float* dst, uint32_t width, uint32_t height, float sigma,
                   ThreadPool& pool, bool vector = true);

// Whether the stages built for AVX2 without FMA (the blurs, the clamp) run
// where the processor has AVX2 (the default) or the plain builds do: the
// two give the same bytes, which tests compare. The deconvolution's AVX2
// and FMA build, which rounds differently, is not affected.
void use_exact_avx2(bool use);

// The deblurred, sharpened image: `map` is the sharpening map of `input`,
// released as soon as it has served. Works in the plane mappings kept from
// earlier stages where they fit, and unmaps the kept ones when it ends.
// Errors: kNoMemory, kTooLarge (result over the pixel limit).
Result<Image> deblur_image(const Image& input, SharpeningMap map, const SharpenOptions& options,
                           ThreadPool& pool);
// sharpen() at scale 1 with the map's own amount: the map is solved as
// deblur_image's is, and every group of its lines is warped as soon as it
// is final, so that no plane of the map is ever whole. progress is told the
// fraction of the map's stage done; false cancels. Errors: those of
// stream_solution, kNoMemory.
Result<Image> sharpen_restored(const Image& input, const SharpenOptions& options, ThreadPool& pool,
                               const std::function<bool(double)>& progress);
// The same with the result's rows handed to write(rows, stride, count) in
// order as they are final (a few strips of rows are held, never the
// image); when write returns false the call stops with kCancelled.
Status sharpen_restored_rows(const Image& input, const SharpenOptions& options, ThreadPool& pool,
                             const std::function<bool(double)>& progress,
                             const std::function<bool(const uint8_t*, size_t, uint32_t)>& write);

// Peak bytes deblur_image needs beyond the input and the map.
uint64_t deblur_memory_estimate(uint32_t width, uint32_t height, int channels, float scale);

}  // namespace detail
}  // namespace korvane

#endif
