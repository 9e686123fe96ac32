// The fast sharpening path: a decoded image in, the sharpened image out.
//
// By default the image is resampled through the map with a clamped cubic
// kernel and rounded (see Resampler), and then restored by as much as it
// needs (DeblurMode::kAuto): a sharp photograph gets a light deconvolution
// that adds crispness, a blurred one the deconvolution of the blur
// measured on it; both are clamped to the warped image's local range (no
// halos) and gated by its noise (no grain). With `exact`, the colour of an
// opaque 8-bit RGB image comes out instead byte for byte as
// WarpManager::GetWarpedImage gives it with the same settings (at the
// default amount). Either way the result is the same bytes at any thread
// count. Grey images are sharpened as the RGB image
// with three equal planes would be; 16-bit images use the map of their
// 8-bit reduction and are resampled at 16 bits; alpha is resampled
// premultiplied, so fully transparent pixels lend no colour.
//
// Work runs on a pool of `threads` threads (0: every core the process may
// use, from its CPU affinity). Buffers are released after their last use.
// Errors come back as a Status; the progress callback may cancel.
#ifndef KORVANE_ENGINE_SHARPEN_H
#define KORVANE_ENGINE_SHARPEN_H

#include <korvane/engine/SizeBox.h>
#include <korvane/export.h>
#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>
#include <korvane/io/RowSource.h>
#include <korvane/io/Status.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvane {

// The restoration after the warp: none, the strength measured on the image
// (the default: see sharpen), or the deconvolution of a Gaussian blur of a
// given sigma.
enum class DeblurMode { kOff, kAuto, kSigma };

// The kernel that resamples the image through the map (not used with
// SharpenOptions::exact, whose warp is WarpManager's; with DeblurMode::kAuto
// a blurred image noisier than 1.5 levels is warped bilinearly, which
// averages its noise).
enum class Resampler {
  // Catmull-Rom, clamped to the range of the 2 x 2 samples a position falls
  // between (so it adds no overshoot), rounded to nearest; integer
  // positions give the sample itself.
  kCubic,
  // Bilinear: WarpManager's for korvane::warp (truncated, its bytes); in
  // sharpen without `exact`, the same weights in float, rounded.
  kBilinear,
};

struct SharpenOptions {
  float lambda = 10.0f;  // edge strength factor, 0..1000
  float mu = 0.01f;      // weight holding each pixel at its position, > 0
  uint32_t radius = 2;   // edge filter radius, 1..100
  bool nms = false;      // thin edges by non-maximal suppression first
  float scale = 1.0f;    // result size relative to the input
  // The result fitted into this box instead (see SizeBox.h: the image's
  // orientation tag decides which way round), in one pass: the map solved
  // at the result's scale, the input sampled once through it with the
  // low-pass a reduction needs, and a halo-free restoration at that scale.
  // Excludes a scale other than 1; deblur is not applied on this path.
  SizeBox size;
  // With a size, for an image decoded smaller than its file (see
  // decode_minimum): the file's width and height, so that the result has
  // the size the full image fits to (taken swapped for an image turned
  // upright since; ignored where they do not agree with the image's
  // sides); 0: the image's own.
  uint32_t fullWidth = 0, fullHeight = 0;
  float amount = 1.0f;      // displacement factor of the map; 1 is the plain result
  bool limitFolds = false;  // keep the map from folding at amount 1 too (see Amount.h)
  // WarpManager's pipeline, byte for byte: bilinear warp, truncated samples,
  // no restoration (deblur and resampler are not used).
  bool exact = false;
  DeblurMode deblur = DeblurMode::kAuto;
  float deblurSigma = 0;  // with kSigma: the Gaussian blur to undo, in pixels
  Resampler resampler = Resampler::kCubic;
  unsigned threads = 0;                    // 0: all cores the process may use
  uint64_t maxPixels = uint64_t(1) << 28;  // larger inputs are kTooLarge
  // Called now and then with the fraction done (0..1); return false to stop
  // (the call then fails with kCancelled). May be called from any thread,
  // never from two at once.
  std::function<bool(double)> progress;
};

// Checks the settings: kInvalidArgument with the reason for NaN, infinite or
// out-of-range values.
KORVANE_API Status validate(const SharpenOptions& options);

// Source position of every pixel: pixel k of the result is taken from
// (x[k], y[k]) of the input, k = width * row + column.
struct SharpeningMap {
  uint32_t width = 0, height = 0;
  std::vector<float> x, y;
};

KORVANE_API Result<Image> sharpen(const Image& input, const SharpenOptions& options = {});

// sharpen(), with the result written to `path` as write_image(path, result,
// write) writes it. Where sharpen_streams(options), the rows are encoded as
// they are finished, so the result is never whole in memory; otherwise
// this is sharpen() and then write_image(). On failure the path is left as
// it was. Errors of writing are kIO, or the encoder's.
KORVANE_API Status sharpen_to_file(const Image& input, const std::string& path,
                                   const SharpenOptions& options, const WriteOptions& write);
// The same from a source of rows (RowSource). Where options.exact,
// sharpen_streams(options) and input.streams(), the input is not whole in
// memory either: its rows are measured as they are decoded and kept in an
// unnamed temporary file in $TMPDIR (else /tmp), from which the later
// stages read them back. A file that turns out damaged half-way, or no
// room for the temporary file, fails the call with nothing written.
// Otherwise the image is taken whole (RowSource::take_image) and this is
// the call above. The source is spent either way; the result is the same
// bytes.
KORVANE_API Status sharpen_to_file(RowSource& input, const std::string& path,
                                   const SharpenOptions& options, const WriteOptions& write);
// True when sharpen_to_file encodes rows as they are finished: at scale 1
// and amount 1, without limitFolds or a size (with exact or without).
KORVANE_API bool sharpen_streams(const SharpenOptions& options);

// The stages on their own, for callers that keep or change the map.
KORVANE_API Result<SharpeningMap> sharpening_map(const Image& input,
                                                 const SharpenOptions& options = {});
// Resamples through the map (of the input's size) at `scale`, as sharpen
// with DeblurMode::kOff does (kBilinear: as sharpen with `exact` does).
KORVANE_API Result<Image> warp(const Image& input, const SharpeningMap& map, float scale = 1.0f,
                               unsigned threads = 0, Resampler resampler = Resampler::kCubic);
// The edge strength of the luminance (grey, 8-bit, stretched to 0..255),
// as WarpManager::GetEdgeImage and FloatImage::GetBitmap(true) give it.
KORVANE_API Result<Image> edges(const Image& input, uint32_t radius = 2, unsigned threads = 0);

// Gets the working memory of sharpening a width x height image (either
// way round; without options.exact, the restoration's too) ready on
// options.threads threads: mapped, and its pages
// already cleared by the system, which is otherwise a good part of the
// first stages' time. Meant to run while that image is being decoded; the
// next sharpen() or sharpening_map() call of the process works in it, and
// gives it back when it ends. options.progress is told the fraction done
// and stops the clearing when it returns false (say, once the decoding is
// over). Does nothing for small images or when the memory cannot be had
// (the call then finds its own).
KORVANE_API void prepare_sharpen(uint32_t width, uint32_t height,
                                 const SharpenOptions& options = {});
// Gives back what prepare_sharpen readied, when no sharpen() call follows
// (the image did not decode).
KORVANE_API void release_prepared();

// Peak bytes sharpen needs for an image of this size and layout, for
// memory budgets decided before decoding.
KORVANE_API uint64_t sharpen_memory_estimate(uint32_t width, uint32_t height, int channels,
                                             int bitDepth, const SharpenOptions& options = {});
// Peak bytes sharpen_to_file(RowSource&, ...) needs where the source
// streams and sharpen_streams(options), its output encoded by bands (JPEG,
// PNG, TIFF): neither the input nor the result is counted, only the
// windows of rows the stages keep (what the decoder itself holds, such as
// a progressive JPEG's coefficients, is RowSource::decoderBytes()).
KORVANE_API uint64_t sharpen_rows_memory_estimate(uint32_t width, uint32_t height, int channels,
                                                  int bitDepth, const SharpenOptions& options);

// Threads a call with threads = 0 uses: the CPUs of the process's affinity mask.
KORVANE_API unsigned available_threads();

}  // namespace korvane

#endif
