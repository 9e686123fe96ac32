// Richardson-Lucy from the warped image, clamped and noise-gated; see
// restoration.h. Planes are float on the 0..255 scale whatever the depth, so
// the tolerances below are in 8-bit levels. The stages live in files of
// their own: the estimates (restoration_estimate.cpp, blur_estimate.cpp), the
// blur and the deconvolution (restoration_deconvolution.cpp), the colour step
// (restoration_colour.cpp) and the clamp (restoration_clamp.cpp); this file runs
// them.
#include "engine/restoration.h"
#include "engine/buffer.h"

// The loops are plain loops over rows; GCC vectorises them only from -O3
// on (clang does at -O2).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "engine/restoration_internal.h"
#include "engine/map.h"

namespace korvane {
namespace detail {

namespace {

using namespace deblur;

// Richardson-Lucy iterations on a clean input (Biggs-Andrews accelerated:
// about three plain iterations each). Fewer on noisy inputs, as
// kIterations / (1 + (noise / kNoiseIterScale)^2). Against 30, 24 cost
// 0.04 dB of mean PSNR on the tuning and held-out crops at sigma 1.5 (and
// gained as much on the photographs from elsewhere), for a fifth of the
// deconvolution's time.
constexpr int kIterations = 24;
constexpr float kNoiseIterScale = 1.0f;
// Deconvolving with too wide a blur rings and costs far more than too
// narrow a one, so the automatic mode undoes this share of the estimate.
constexpr float kAutoShare = 0.9f;
constexpr float kMaxSigma = 6.0f;
// From this sigma on the deconvolution runs on 2 x 2 means: a blur this
// wide leaves little above a quarter of the sampling rate to restore (its
// transfer there is exp(-2 pi^2 sigma^2 / 16), under 0.01), and the
// deconvolution costs an eighth (a quarter of the samples, half the taps).
// Measured on 160 x 160 crops blurred by the sigma given: 0.07 dB lower
// than at full resolution at sigma 2, 0.05 dB at 3, 0.01 dB at 4.
constexpr float kHalfSigma = 2.0f;
// Below this sigma there is nothing to undo.
constexpr float kMinSigma = 0.3f;
// Colour: the luminance's detail goes into every colour channel, and the
// channels' differences from the luminance get one Van Cittert step of
// their own, d += obs - K start, when the noise is under this many levels
// (the step amplifies noise as much as detail).
constexpr float kMaxChromaNoise = 1.0f;
// Halo clamp of a blurred image (see Clamp in restoration_internal.h).
constexpr float kTolerance = 0.49f;
constexpr float kPeakGain = 2.0f;
constexpr float kMaxTolerance = 12.0f;
// Noise gate: detail is kept in proportion s / (s + (kGate * noise)^2),
// s the input's local variance beyond the noise (Gaussian window kGateSigma).
constexpr float kGate = 2.0f;
constexpr float kGateSigma = 1.5f;
// The measured strength (DeblurMode::kAuto). An estimate up to kSharpBlur
// is a sharp photograph: it gets a deconvolution of kCrisp, clamped to
// within kSharpTolerance of the warped image's local range with no
// allowance for peaks (a sharp photograph has no blurred peaks to
// restore), and gated by kSharpGate times its noise, or kSharpNoise if
// that is more (its flattest areas have no detail to find, and grain
// there would show). From kSoftBlur on it is a blurred one, and gets the
// estimate's deconvolution with the settings above; between the two the
// settings pass from one to the other. On 17 crops of Lanczos-halved sharp
// photographs (scored as bench/quality/sharp.py scores): --deblur 0.6 with
// a blurred image's clamp and gate gives edges x1.12, 2.6 % of halo
// samples and grain x1.40; these settings with all the iterations edges
// x1.18, 0.45 % and x1.07, and texture x1.01 or more on every one; kCrisp
// 1.2 edges x1.22 but texture x0.99 on one. Sharp photographs read 0.75
// to 0.87 (0.67 to 0.79 once kAutoShare is taken); crops blurred by 1
// pixel read about 1, and on 48 of them (bench/quality's tuning and
// held-out sets) passing from 0.7 to 1.2 gains 0.1 and 0.3 dB over
// passing from 0.8 to 1.4.
constexpr float kSharpBlur = 0.7f, kSoftBlur = 1.2f;
constexpr float kCrisp = 1.0f;
constexpr float kSharpTolerance = 1.0f;
constexpr float kSharpGate = 4.0f, kSharpNoise = 0.7f;
// A sharp photograph also gets half the iterations, and three at least
// however noisy it is: the full 24 make fur and foliage look etched at
// 200 % (texture x1.26 on average, where half give x1.16 with edges x1.21,
// halo 0.43 % and grain x0.99), and the single iteration of a noisy image
// leaves a canvas or a star field softer than its input.
constexpr float kSharpIterations = 0.5f;
constexpr int kSharpLeast = 3;
// JPEG: from a blocking (estimate_blocking) of kBlocky on, and fully at
// kBlocky + kBlockRange, the blur undone is kBlockBoost more than the
// estimate (the blocks' edges are steps of their own, which read as
// sharp) and the gate treats the image as having kBlockNoise levels of
// noise at least: the deconvolution would sharpen the blocks' edges as if
// they were detail. Photographs read 0.97 to 1.09, 160 x 160 crops blurred
// by 1.5 and saved at quality 75 1.16 to 7. On 18 such crops of the
// tuning set this gains 0.2 dB over the blur undone 0.3 less (and a gate
// of 6 levels from a blocking of 1.15 on), and 0.8 dB on the 30 of the
// held-out set.
constexpr float kBlocky = 1.1f, kBlockRange = 0.1f;
constexpr float kBlockBoost = 0.2f, kBlockNoise = 3.0f;
// An image enlarged twice over (estimate_upscaling from kUpscaled on, fully
// at kUpscaled + kUpscaledRange) is not restored: it reads as blurred by
// about a pixel, but what it lacks is gone above half its Nyquist rate,
// not softened below it, and the deconvolution only sharpens the
// interpolation's ripples (on 160 x 160 crops halved and doubled again
// with a Lanczos filter, which read 1.09 to 2.25 where blurred ones read
// 1.00 to 1.03 and sharp ones up to 1.12, the restoration lost 0.6 dB).
// JPEG's blocks (and its colour, stored at half the resolution) raise the
// ratio too; they are told apart by their blocking. The warp, too, only
// steepens the ripples: such an image is not warped at all, and gets a
// crisp deconvolution of kEnlargedCrisp clamped to the input's local range
// (no tolerance, no allowance for peaks), gated as if it had
// kEnlargedNoise levels of noise (the ripples of its flat areas are not
// detail). On 48 such crops (bench/quality's tuning and held-out sets)
// this comes 0.06 dB and 0.001 of SSIM above the input (0.04 dB below it
// on the 18 of the tuning set, 0.12 dB above on the 30 held out), where
// half the displacement and a crisp detail clamped half as close were
// 1.1 dB below it. The price: the three of bench/quality/sharp.py's
// photographs that are enlargements themselves keep a texture of x1.00
// (it was up to x1.32) and edges of x1.02 to x1.06.
constexpr float kUpscaled = 1.05f, kUpscaledRange = 0.04f;
constexpr float kEnlargedCrisp = 0.5f, kEnlargedNoise = 3.0f;
// A blurred image noisier than this many levels is warped with the
// bilinear kernel, which averages noise where the cubic keeps it: 0.2 dB
// on crops blurred by 1.5 with noise of 3 levels. (A sharp one keeps the
// cubic: its "noise" is often fine texture, a canvas or foliage.)
constexpr float kSmoothNoise = 1.5f;

// The input's planes, colour premultiplied by alpha, and their luminance.
void input_planes(const Image& input, ThreadPool& pool, std::vector<Plane<float>>& in,
                  Plane<float>& lum) {
  const uint32_t w = input.width(), h = input.height();
  const int channels = input.channels();
  const bool alpha = input.hasAlpha();
  const int colours = alpha ? channels - 1 : channels;
  const size_t n = size_t(w) * h;
  in.resize(static_cast<size_t>(channels));
  for (Plane<float>& q : in) q.resize(n);
  lum.resize(n);
  rows(pool, h, [&](uint32_t y0, uint32_t y1) {
    for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) {
      const size_t s = i * size_t(channels);
      const float a = alpha ? to_unit(input, s + size_t(colours)) * (1.0f / 255.0f) : 1.0f;
      for (int c = 0; c < colours; ++c) in[size_t(c)][i] = to_unit(input, s + size_t(c)) * a;
      if (alpha) in[size_t(colours)][i] = to_unit(input, s + size_t(colours));
      lum[i] = luma(in, colours, i);
    }
  });
}

inline float resample(const float* p, const CubicTaps& taps, Resampler resampler) {
  return resample_at([p](size_t y, size_t x) { return p[y + x]; }, taps, resampler);
}

// The planes of the warp, one for every channel of the input.
void warp_planes_for(const Image& input, std::vector<Plane<float>>& out) {
  out.resize(size_t(input.channels()));
  for (Plane<float>& q : out) q.resize(input.pixelCount());
}

// The warp at scale 1 through a map in row order.
void warp_planes(const Image& input, const MapRows& map, float keep, Resampler resampler,
                 std::vector<Plane<float>>& out, ThreadPool& pool) {
  warp_planes_for(input, out);
  const uint32_t w = map.width;
  rows(pool, map.height, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y)
      warp_line(input, map.x + size_t(y) * w, map.y + size_t(y) * w, y, keep, resampler, out);
  });
}

// The noise gate: how far the input's local variance rises above its
// noise, from the blurs of the luminance's squares and of the luminance,
// made side by side.
void noise_gate(const Plane<float>& lum, uint32_t w, uint32_t h, float lumNoise, float strength,
                Plane<float>& gate, ThreadPool& pool) {
  gate.resize(size_t(w) * h);
  const float nv = lumNoise * lumNoise, gv = strength * strength * nv;
  blur_sources(
      2,
      [&](size_t s, uint32_t y, float* c) {
        const float* l = lum.data() + size_t(y) * w;
        if (s == 0)
          for (uint32_t x = 0; x < w; ++x) c[x] = l[x] * l[x];
        else
          std::copy_n(l, w, c);
      },
      w, h, gaussian_kernel(kGateSigma), pool,
      [&](uint32_t y, const float* const* v, size_t) {
        const float* sq = v[0];
        const float* m = v[1];
        float* g = gate.data() + size_t(y) * w;
        for (uint32_t x = 0; x < w; ++x) {
          const float s = std::max(0.0f, sq[x] - m[x] * m[x] - nv);
          g[x] = gv > 0 ? s / (s + gv) : 1.0f;
        }
      });
}

// The restoration's strength: the blur to undo, how far beyond the warped
// image's local range the detail may go, and how firmly the noise gate
// holds it back.
struct Strength {
  float sigma;
  Clamp clamp;
  float gate, gateNoise;  // the gate's factor, and the noise it assumes at least
  bool smooth;            // the warp's kernel the bilinear, which averages noise
  // The deconvolution's iterations: this share of kIterations (fewer on
  // noisy images), and at least `least`.
  float iterations = 1.0f;
  int least = 1;
  // The noise of the luminance and the mean of the colour planes'.
  float lumNoise = 0, noise = 0;
  // The share of the map's displacement the warp keeps.
  float keep = 1.0f;
};

// The gated detail of the luminance's deconvolution, from the warped
// image's luminance (of the planes `out`) towards `lum` (the input's),
// into detail; the gate is made once the deconvolution's planes are gone.
void luminance_detail(const Plane<float>& lum, const std::vector<Plane<float>>& out, int colours,
                      uint32_t w, uint32_t h, float sigma, int iterations, const Strength& s,
                      Plane<float>& gate, Plane<float>& detail, ThreadPool& pool) {
  const float gateNoise = std::max(s.lumNoise, s.gateNoise);
  detail.resize(size_t(w) * h);
  if (sigma >= kHalfSigma && w >= 16 && h >= 16) {
    // The deconvolution of the 2 x 2 means (the last row and column
    // repeated for odd sizes) with half the blur, its detail
    // interpolated back.
    const uint32_t hw = (w + 1) / 2, hh = (h + 1) / 2;
    Plane<float> x(size_t(hw) * hh), start(size_t(hw) * hh);
    auto halve = [&](auto at, float* dst) {
      rows(pool, hh, [&](uint32_t y0, uint32_t y1) {
        for (uint32_t y = y0; y < y1; ++y) {
          const size_t a = size_t(2 * y) * w;
          const size_t b = size_t(std::min(2 * y + 1, h - 1)) * w;
          for (uint32_t u = 0; u < hw; ++u) {
            const uint32_t u0 = 2 * u, u1 = std::min(2 * u + 1, w - 1);
            dst[size_t(y) * hw + u] =
                0.25f * ((at(a + u0) + at(a + u1)) + (at(b + u0) + at(b + u1)));
          }
        }
      });
    };
    halve([&](size_t i) { return luma(out, colours, i); }, start.data());
    {
      Plane<float> obs(size_t(hw) * hh);
      halve([&](size_t i) { return lum[i]; }, obs.data());
      std::copy_n(start.data(), start.size(), x.data());
      richardson_lucy(obs.data(), x, hw, hh, gaussian_kernel(0.5f * sigma, kDeconvolutionTruncate),
                      iterations, pool);
    }
    rows(pool, hh, [&](uint32_t y0, uint32_t y1) {
      for (size_t i = size_t(y0) * hw; i < size_t(y1) * hw; ++i) x[i] -= start[i];
    });
    Plane<float>().swap(start);
    noise_gate(lum, w, h, gateNoise, s.gate, gate, pool);
    // Bilinear at the full grid's pixel centres, edges repeated.
    rows(pool, h, [&](uint32_t y0, uint32_t y1) {
      for (uint32_t y = y0; y < y1; ++y)
        for (uint32_t u = 0; u < w; ++u) {
          const size_t i = size_t(y) * w + u;
          detail[i] = gate[i] * sample_bilinear(x.data(), bilinear_taps(int(hw), int(hh),
                                                                        0.5f * float(u) - 0.25f,
                                                                        0.5f * float(y) - 0.25f));
        }
    });
  } else {
    rows(pool, h, [&](uint32_t y0, uint32_t y1) {
      for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) detail[i] = luma(out, colours, i);
    });
    richardson_lucy(lum.data(), detail, w, h, gaussian_kernel(sigma, kDeconvolutionTruncate),
                    iterations, pool);
    noise_gate(lum, w, h, gateNoise, s.gate, gate, pool);
    rows(pool, h, [&](uint32_t y0, uint32_t y1) {
      for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i)
        detail[i] = gate[i] * (detail[i] - luma(out, colours, i));
    });
  }
}

// The strength the options give, or (kAuto) the one measured on the
// luminance; see kSharpBlur.
Strength strength(const SharpenOptions& options, const Plane<float>& lum, uint32_t w, uint32_t h,
                  float lumNoise, ThreadPool& pool) {
  const Clamp blurred{kTolerance, kPeakGain, kMaxTolerance};
  if (options.deblur != DeblurMode::kAuto)
    return {std::min(options.deblurSigma, kMaxSigma), blurred, kGate, 0.0f, false};
  bool fromEdges = false;
  float sigma = estimate_blur(lum.data(), w, h, pool, &fromEdges, lumNoise);
  if (!fromEdges) sigma *= kAutoShare;
  const float t = std::min(1.0f, std::max(0.0f, (sigma - kSharpBlur) / (kSoftBlur - kSharpBlur)));
  const auto mix = [t](float sharp, float soft) { return sharp + t * (soft - sharp); };
  const float blocking = estimate_blocking(lum.data(), w, h);
  const float jpeg = std::min(1.0f, std::max(0.0f, (blocking - kBlocky) / kBlockRange));
  const float upscaled =
      (1.0f - jpeg) *
      std::min(1.0f,
               std::max(0.0f, (estimate_upscaling(lum.data(), w, h) - kUpscaled) / kUpscaledRange));
  sigma *= (1.0f + jpeg * kBlockBoost) * (1.0f - upscaled);
  const float keep = 1.0f - upscaled;
  const float crisp = mix(kCrisp, 0.0f) * keep + kEnlargedCrisp * upscaled;
  Strength s{
      std::min(std::max(sigma, crisp), kMaxSigma),
      Clamp{mix(kSharpTolerance, kTolerance) * keep, mix(0.0f, kPeakGain) * keep, kMaxTolerance},
      mix(kSharpGate, kGate),
      std::max({mix(kSharpNoise, 0.0f), jpeg * kBlockNoise, upscaled * kEnlargedNoise}),
      lumNoise > kSmoothNoise && sigma >= kMinSigma,
      mix(kSharpIterations, 1.0f),
      int(std::lround(mix(float(kSharpLeast), 1.0f)))};
  s.keep = keep;
  return s;
}

// The restoration's strength for the input planes `in` and their
// luminance; no blur to undo with kOff, and at amount 0, which asks for
// the input as it is (resampled, not restored).
Strength measure(const Image& input, const std::vector<Plane<float>>& in, const Plane<float>& lum,
                 const SharpenOptions& options, ThreadPool& pool) {
  if (options.deblur == DeblurMode::kOff || options.amount == 0.0f)
    return {0.0f, Clamp{kTolerance, kPeakGain, kMaxTolerance}, kGate, 0.0f, false};
  const uint32_t w = input.width(), h = input.height();
  const int colours = input.hasAlpha() ? input.channels() - 1 : input.channels();
  // The noise of every colour plane and of the luminance, side by side.
  std::vector<float> noises(size_t(colours) + 1);
  pool.parallel_for(noises.size(), 1, [&](size_t begin, size_t end) {
    for (size_t c = begin; c < end; ++c)
      noises[c] = estimate_noise(c < size_t(colours) ? in[c].data() : lum.data(), w, h, pool);
  });
  const float lumNoise = noises[size_t(colours)];
  Strength s = strength(options, lum, w, h, lumNoise, pool);
  s.lumNoise = lumNoise;
  for (int c = 0; c < colours; ++c) s.noise += noises[size_t(c)];
  s.noise /= float(colours);
  return s;
}

// The detail planes of the deblurring (one for every colour channel, or
// one for all; none when there is no blur to undo) from the warped planes
// `out`. Releases `lum` once it has served.
std::vector<Plane<float>> restore(const Image& input, Plane<float>& lum,
                                  const std::vector<Plane<float>>& out, const Strength& s,
                                  ThreadPool& pool) {
  const uint32_t w = input.width(), h = input.height();
  const int colours = input.hasAlpha() ? input.channels() - 1 : input.channels();
  std::vector<Plane<float>> details;
  const float sigma = s.sigma, noise = s.noise;
  if (!(sigma >= kMinSigma)) return details;
  const int iterations = std::max(
      s.least, int(std::lround(s.iterations * kIterations /
                               (1 + (noise / kNoiseIterScale) * (noise / kNoiseIterScale)))));
  // The deconvolution runs on the luminance only: its detail goes into
  // every colour channel alike, which keeps colour noise and fringes
  // out and costs a third of deconvolving each channel.
  details.resize(1);
  Plane<float>& detail = details[0];
  Plane<float> gate;
  luminance_detail(lum, out, colours, w, h, sigma, iterations, s, gate, detail, pool);
  Plane<float>().swap(lum);
  if (colours == 1) return details;
  // The channels are clamped one by one in finish; the luminance they
  // make together is clamped here (an edge where each channel peaks at
  // another pixel would otherwise leave the luminance's range).
  {
    Plane<float> base(size_t(w) * h);
    rows(pool, h, [&](uint32_t y0, uint32_t y1) {
      for (size_t i = size_t(y0) * w; i < size_t(y1) * w; ++i) base[i] = luma(out, colours, i);
    });
    clamp_detail(base, detail, w, h, s.clamp, pool);
  }
  if (colours == 3 && noise < kMaxChromaNoise)
    add_colour_detail(input, out, std::move(gate), gaussian_kernel(sigma, kDeconvolutionTruncate),
                      details, pool);
  return details;
}

// With a scale, sharpening and resizing are one resample: result pixel
// (X, Y) covers input position p = ((X + 0.5) / s - 0.5, (Y + 0.5) / s -
// 0.5); the map, interpolated there, gives the point of the input that
// the cubic kernel samples. The detail, which lives on the warped image's
// grid, is sampled at p itself, and the clamp works on the result's grid,
// its window scaled with it. When reducing, the input and the detail are
// low-passed first. The result's planes go to `out`, the detail's to
// `details`.
void resample_scaled(std::vector<Plane<float>>& in, std::vector<Plane<float>>& details,
                     const MapRows& map, float keep, float scale, Resampler resampler, uint32_t ow,
                     uint32_t oh, std::vector<Plane<float>>& out, ThreadPool& pool) {
  const uint32_t w = map.width, h = map.height;
  const float inv = 1.0f / scale;
  if (scale < 1) {
    // A Gaussian of 0.5 sqrt(1/s^2 - 1) input pixels: about 0.4 of the
    // contrast left at the result's Nyquist frequency, little beyond.
    const float low = 0.5f * std::sqrt(inv * inv - 1.0f);
    for (auto& p : in) gaussian_blur(p.data(), p.data(), w, h, low, pool);
    for (auto& d : details) gaussian_blur(d.data(), d.data(), w, h, low, pool);
  }
  const size_t on = size_t(ow) * oh;
  out.resize(in.size());
  for (Plane<float>& q : out) q.resize(on);
  std::vector<Plane<float>> resizedDetails(details.size());
  for (Plane<float>& d : resizedDetails) d.resize(on);
  rows(pool, oh, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = y0; y < y1; ++y) {
      const float py = (float(y) + 0.5f) * inv - 0.5f;
      for (uint32_t x = 0; x < ow; ++x) {
        const float px = (float(x) + 0.5f) * inv - 0.5f;
        float qx, qy;
        map_at(map, px, py, qx, qy);
        kept_point(px, py, keep, qx, qy);
        const size_t o = size_t(y) * ow + x;
        const CubicTaps taps = cubic_taps(int(w), int(h), qx, qy);
        for (size_t c = 0; c < in.size(); ++c) out[c][o] = resample(in[c].data(), taps, resampler);
        for (size_t d = 0; d < details.size(); ++d)
          resizedDetails[d][o] = sample_cubic(details[d].data(), int(w), int(h), px, py);
      }
    }
  });
  details.swap(resizedDetails);
}

}  // namespace

uint64_t deblur_memory_estimate(uint32_t width, uint32_t height, int channels, float scale) {
  const uint64_t n = uint64_t(width) * height;
  const uint64_t c = uint64_t(std::max(1, std::min(4, channels)));
  const double s = std::isfinite(scale) && scale > 0 ? double(scale) : 1.0;
  const uint64_t on = uint64_t(double(width) * s) * uint64_t(double(height) * s);
  const uint64_t out = on * c * 2;
  if (on == n) {
    // The warped planes of every channel and the luminance, with the
    // deconvolution's two planes and the quarter of its steps at the peak
    // (the estimates' planes, the gate, the clamp's and the colour step's
    // come and go below it); three quarters of a plane of slack for the
    // mappings' rounding.
    return n * (4 * c + 16) + out;
  }
  // With a scale: the input and warped planes for every channel, the
  // luminance, the gate, the detail and the warped luminance, the
  // deconvolution's scratch; the result's planes for every channel and its
  // three detail planes on top.
  return n * 4 * (2 * c + 4 + 4 + 1) + on * 4 * (c + 3) + out;
}

namespace {

// The planes kept for reuse are unmapped when a call ends.
struct ReleasePlanes {
  ~ReleasePlanes() { release_planes(); }
};

// The result's image from the warped planes and the detail.
Result<Image> finished(const Image& input, const std::vector<Plane<float>>& out,
                       const std::vector<Plane<float>>& details, uint32_t ow, uint32_t oh,
                       float windowScale, const Strength& strength, ThreadPool& pool) {
  const bool alpha = input.hasAlpha();
  const int colours = alpha ? input.channels() - 1 : input.channels();
  Result<Image> created = Image::Create(ow, oh, input.channels(), input.bitDepth());
  if (!created.ok()) return created.status();
  Image result = std::move(created.value());
  finish(out, details, ow, oh, windowScale, strength.clamp, colours, alpha, result, pool);
  result.metadata = input.metadata;
  return result;
}

Status deblur_out_of_memory(const Image& input) {
  return Status(ErrorCode::kNoMemory, "out of memory deblurring an image of " +
                                          std::to_string(input.width()) + " x " +
                                          std::to_string(input.height()) + " pixels");
}

// deblur_image on a map of the input's size; served() releases the map's
// memory, called once the map is no longer read.
Result<Image> run_deblur(const Image& input, MapRows map, const std::function<void()>& served,
                         const SharpenOptions& options, ThreadPool& pool) {
  const uint32_t w = input.width(), h = input.height();
  const float scale = options.scale;
  const uint32_t ow = uint32_t((long double)w * scale), oh = uint32_t((long double)h * scale);
  if (ow == 0 || oh == 0)
    return Status(ErrorCode::kInvalidArgument, "the scale leaves no pixel of the image");
  if (uint64_t(ow) * oh > options.maxPixels)
    return Status(ErrorCode::kTooLarge, "the scaled result of " + std::to_string(ow) + " x " +
                                            std::to_string(oh) + " pixels is over the pixel limit");
  const ReleasePlanes release;
  try {
    std::vector<Plane<float>> in, out;
    Plane<float> lum;
    input_planes(input, pool, in, lum);
    const Strength strength = measure(input, in, lum, options, pool);
    const Resampler resampler = strength.smooth ? Resampler::kBilinear : options.resampler;
    // With a scale, the warped image is only the deconvolution's starting
    // point; the result is sampled from the input planes once, below, and
    // through the map again. Else both have served once warped.
    const bool resized = ow != w || oh != h;
    if (!resized) std::vector<Plane<float>>().swap(in);
    warp_planes(input, map, strength.keep, resampler, out, pool);
    if (!resized) {
      served();
      map.x = map.y = nullptr;
    }
    std::vector<Plane<float>> details = restore(input, lum, out, strength, pool);
    if (resized) {
      std::vector<Plane<float>>().swap(out);
      resample_scaled(in, details, map, strength.keep, scale, resampler, ow, oh, out, pool);
    }
    std::vector<Plane<float>>().swap(in);
    return finished(input, out, details, ow, oh, resized ? scale : 1.0f, strength, pool);
  } catch (const std::bad_alloc&) {
    return deblur_out_of_memory(input);
  }
}

}  // namespace

Result<Image> deblur_image(const Image& input, SharpeningMap map, const SharpenOptions& options,
                           ThreadPool& pool) {
  if (input.empty() || map.width != input.width() || map.height != input.height() ||
      map.x.size() != size_t(input.width()) * input.height() || map.y.size() != map.x.size())
    return Status(ErrorCode::kInvalidArgument, "the map does not fit the image");
  return run_deblur(
      input, MapRows{map.width, map.height, map.x.data(), map.y.data()},
      [&map] {
        std::vector<float>().swap(map.x);
        std::vector<float>().swap(map.y);
      },
      options, pool);
}

namespace {

// The default at scale 1 up to its last step: the estimates read the input
// alone, so they come first, and the warp takes every group of lines of
// the map as soon as it is final; then the detail.
struct Restored {
  Strength strength;
  std::vector<Plane<float>> out, details;
};

Status restore_streamed(const Image& input, const SharpenOptions& options, ThreadPool& pool,
                        const std::function<bool(double)>& progress, Restored& r) {
  if (input.empty()) return Status(ErrorCode::kInvalidArgument, "empty image");
  Plane<float> lum;
  {
    std::vector<Plane<float>> in;
    input_planes(input, pool, in, lum);
    r.strength = measure(input, in, lum, options, pool);
  }
  const Resampler resampler = r.strength.smooth ? Resampler::kBilinear : options.resampler;
  warp_planes_for(input, r.out);
  const uint32_t w = input.width();
  Status made = stream_solution(
      input, options, pool, progress,
      [&](const AxisSystem& x, const AxisSystem& y, uint32_t y0, uint32_t y1) {
        // A line of the map: its positions are a lane's width apart in the
        // systems' groups.
        std::vector<float> mx(w), my(w);
        bool finite = true;
        for (uint32_t line = y0; line < y1; ++line) {
          const float* fx = x.u.data() + x.index(0, line);
          const float* fy = y.u.data() + y.index(0, line);
          for (uint32_t i = 0; i < w; ++i) {
            mx[i] = fx[size_t(i) * kGroupLines];
            my[i] = fy[size_t(i) * kGroupLines];
            finite &= std::isfinite(mx[i]) && std::isfinite(my[i]);
          }
          warp_line(input, mx.data(), my.data(), line, r.strength.keep, resampler, r.out);
        }
        return finite;
      });
  if (!made.ok()) return made;
  r.details = restore(input, lum, r.out, r.strength, pool);
  return Status::Ok();
}

}  // namespace

Result<Image> sharpen_restored(const Image& input, const SharpenOptions& options, ThreadPool& pool,
                               const std::function<bool(double)>& progress) {
  const ReleasePlanes release;
  try {
    Restored r;
    Status made = restore_streamed(input, options, pool, progress, r);
    if (!made.ok()) return made;
    return finished(input, r.out, r.details, input.width(), input.height(), 1.0f, r.strength, pool);
  } catch (const std::bad_alloc&) {
    return deblur_out_of_memory(input);
  }
}

Status sharpen_restored_rows(const Image& input, const SharpenOptions& options, ThreadPool& pool,
                             const std::function<bool(double)>& progress,
                             const std::function<bool(const uint8_t*, size_t, uint32_t)>& write) {
  const ReleasePlanes release;
  try {
    Restored r;
    Status made = restore_streamed(input, options, pool, progress, r);
    if (!made.ok()) return made;
    const int colours = input.hasAlpha() ? input.channels() - 1 : input.channels();
    if (!finish_rows(r.out, r.details, input.width(), input.height(), r.strength.clamp, colours,
                     input.hasAlpha(), input.bitDepth(), pool, write))
      return Status(ErrorCode::kCancelled, "the rows were refused");
    return Status::Ok();
  } catch (const std::bad_alloc&) {
    return deblur_out_of_memory(input);
  }
}

}  // namespace detail
}  // namespace korvane
