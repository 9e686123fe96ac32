// The restoration's warp (see restoration.h): a line at a time, each pixel
// sampled from the input image itself at the point the map gives, with the
// clamped Catmull-Rom kernel or the bilinear one. The input's samples are
// read as input_planes makes them (colour premultiplied by alpha), so the
// warp needs no plane of the input. Window: the map's line, and the input
// rows its points reach.
#include "engine/buffer.h"
#include "engine/restoration.h"

// The loops are plain loops over rows; GCC vectorises them only from -O3
// on (clang does at -O2).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define KORVANE_WARP_AVX2 1
#endif

#include "engine/restoration_internal.h"

namespace korvane {
namespace detail {
namespace deblur {

namespace {

// Pixels [x0, x1) of line y, one by one.
template <bool kWide, bool kAlpha>
void warp_pixels(const Image& input, const float* mx, const float* my, uint32_t y, uint32_t x0,
                 uint32_t x1, float keep, Resampler resampler, std::vector<Plane<float>>& out) {
  const uint32_t w = input.width(), h = input.height();
  const size_t channels = out.size(), colours = kAlpha ? channels - 1 : channels;
  const uint8_t* bytes = input.data();
  const uint16_t* words = kWide ? input.data16() : nullptr;
  auto sample = [bytes, words](size_t i) KORVANE_ALWAYS_INLINE {
    return kWide ? float(words[i]) * (1.0f / 257.0f) : float(bytes[i]);
  };
  for (uint32_t x = x0; x < x1; ++x) {
    float qx = mx[x], qy = my[x];
    kept_point(float(x), float(y), keep, qx, qy);
    // The taps' offsets in samples of the interleaved image.
    CubicTaps taps = cubic_taps(int(w), int(h), qx, qy);
    for (int t = 0; t < 4; ++t) {
      taps.xs[t] *= channels;
      taps.ys[t] *= channels;
    }
    const size_t i = size_t(y) * w + x;
    for (size_t c = 0; c < channels; ++c) {
      if (!kAlpha || c == colours) {
        out[c][i] = resample_at([&sample, c](size_t row, size_t col)
                                    KORVANE_ALWAYS_INLINE { return sample(row + col + c); },
                                taps, resampler);
        continue;
      }
      out[c][i] = resample_at(
          [&sample, c, colours](size_t row, size_t col) KORVANE_ALWAYS_INLINE {
            return sample(row + col + c) * (sample(row + col + colours) * (1.0f / 255.0f));
          },
          taps, resampler);
    }
  }
}

#if defined(KORVANE_WARP_AVX2)
#define KORVANE_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

// The Catmull-Rom weights of cubic_taps for eight points t, in its order of
// operations.
KORVANE_AVX2_INLINE void cubic_weights_avx2(__m256 t, __m256* wt) {
  const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
  const __m256 nt = _mm256_sub_ps(_mm256_setzero_ps(), t);
  // ((-t + 2) t - 1) t 0.5
  wt[0] = _mm256_mul_ps(
      _mm256_mul_ps(_mm256_sub_ps(_mm256_mul_ps(_mm256_add_ps(nt, two), t), one), t), half);
  // ((3 t - 5) t t + 2) 0.5
  wt[1] = _mm256_mul_ps(
      _mm256_add_ps(
          _mm256_mul_ps(
              _mm256_mul_ps(
                  _mm256_sub_ps(_mm256_mul_ps(_mm256_set1_ps(3.0f), t), _mm256_set1_ps(5.0f)), t),
              t),
          two),
      half);
  // ((-3 t + 4) t + 1) t 0.5
  wt[2] = _mm256_mul_ps(
      _mm256_mul_ps(
          _mm256_add_ps(
              _mm256_mul_ps(
                  _mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(-3.0f), t), _mm256_set1_ps(4.0f)), t),
              one),
          t),
      half);
  // (t - 1) t t 0.5
  wt[3] = _mm256_mul_ps(_mm256_mul_ps(_mm256_mul_ps(_mm256_sub_ps(t, one), t), t), half);
}

// Channel byte `shift` / 8 of the gathered taps, as floats.
KORVANE_AVX2_INLINE __m256 tap_channel_avx2(__m256i taps, __m256i shift) {
  return _mm256_cvtepi32_ps(
      _mm256_and_si256(_mm256_srlv_epi32(taps, shift), _mm256_set1_epi32(255)));
}

// The cubic of an 8-bit grey or RGB image eight pixels at a time, from x
// on while the taps stay clear of the image's last three bytes (a gather
// reads four); returns where it stopped. Every pixel gets the operations of
// cubic_taps and sample_taps_at in their order, without fused
// multiply-adds, so the samples are the scalar ones; minps and maxps take
// their operands in the order that gives std::min's and std::max's choice
// between equal values.
__attribute__((target("avx2"))) uint32_t warp_cubic_avx2(const Image& input, const float* mx,
                                                         const float* my, uint32_t y, uint32_t x,
                                                         float keep,
                                                         std::vector<Plane<float>>& out) {
  const int w = int(input.width()), h = int(input.height());
  const int channels = int(out.size());
  const uint8_t* bytes = input.data();
  const long long last = (long long)input.pixelCount() * channels - 4;
  if (last >= (1LL << 31) - 64) return x;  // offsets beyond an int
  const __m256 zero = _mm256_setzero_ps(), vkeep = _mm256_set1_ps(keep);
  const __m256 maxX = _mm256_set1_ps(float(w - 1)), maxY = _mm256_set1_ps(float(h - 1));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i wm1 = _mm256_set1_epi32(w - 1), hm1 = _mm256_set1_epi32(h - 1),
                izero = _mm256_setzero_si256(), vw = _mm256_set1_epi32(w),
                vc = _mm256_set1_epi32(channels);
  const float fy = float(y);
  for (; x + 8 <= uint32_t(w); x += 8) {
    __m256 px = _mm256_loadu_ps(mx + x), py = _mm256_loadu_ps(my + x);
    if (keep != 1.0f) {
      const __m256 ox = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(int(x)), lane));
      const __m256 oy = _mm256_set1_ps(fy);
      px = _mm256_add_ps(ox, _mm256_mul_ps(vkeep, _mm256_sub_ps(px, ox)));
      py = _mm256_add_ps(oy, _mm256_mul_ps(vkeep, _mm256_sub_ps(py, oy)));
    }
    // !(p >= 0) -> 0 (NaN too), then p > max -> max.
    px = _mm256_and_ps(px, _mm256_cmp_ps(px, zero, _CMP_GE_OQ));
    py = _mm256_and_ps(py, _mm256_cmp_ps(py, zero, _CMP_GE_OQ));
    px = _mm256_blendv_ps(px, maxX, _mm256_cmp_ps(px, maxX, _CMP_GT_OQ));
    py = _mm256_blendv_ps(py, maxY, _mm256_cmp_ps(py, maxY, _CMP_GT_OQ));
    const __m256i ix = _mm256_cvttps_epi32(px), iy = _mm256_cvttps_epi32(py);
    const __m256 tx = _mm256_sub_ps(px, _mm256_cvtepi32_ps(ix));
    const __m256 ty = _mm256_sub_ps(py, _mm256_cvtepi32_ps(iy));
    __m256 wx[4], wy[4];
    cubic_weights_avx2(tx, wx);
    cubic_weights_avx2(ty, wy);
    __m256i xs[4], ys[4];
    for (int i = 0; i < 4; ++i) {
      const __m256i d = _mm256_set1_epi32(i - 1);
      xs[i] = _mm256_mullo_epi32(
          _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(ix, d), izero), wm1), vc);
      ys[i] = _mm256_mullo_epi32(
          _mm256_mullo_epi32(
              _mm256_min_epi32(_mm256_max_epi32(_mm256_add_epi32(iy, d), izero), hm1), vw),
          vc);
    }
    // The farthest tap is the last row's last column.
    const __m256i far = _mm256_add_epi32(ys[3], xs[3]);
    if (_mm256_movemask_ps(
            _mm256_castsi256_ps(_mm256_cmpgt_epi32(far, _mm256_set1_epi32(int(last))))) != 0)
      return x;
    // The sixteen taps' four bytes each: the channels of a pixel and more.
    __m256i taps[4][4];
    for (int j = 0; j < 4; ++j)
      for (int i = 0; i < 4; ++i)
        taps[j][i] = _mm256_i32gather_epi32(reinterpret_cast<const int*>(bytes),
                                            _mm256_add_epi32(ys[j], xs[i]), 1);
    const size_t at = size_t(y) * size_t(w) + x;
    for (int c = 0; c < channels; ++c) {
      const __m256i shift = _mm256_set1_epi32(8 * c);
      __m256 sum = zero;
      for (int j = 0; j < 4; ++j) {
        __m256 row = _mm256_mul_ps(wx[0], tap_channel_avx2(taps[j][0], shift));
        row = _mm256_add_ps(row, _mm256_mul_ps(wx[1], tap_channel_avx2(taps[j][1], shift)));
        row = _mm256_add_ps(row, _mm256_mul_ps(wx[2], tap_channel_avx2(taps[j][2], shift)));
        row = _mm256_add_ps(row, _mm256_mul_ps(wx[3], tap_channel_avx2(taps[j][3], shift)));
        sum = _mm256_add_ps(sum, _mm256_mul_ps(wy[j], row));
      }
      const __m256 a = tap_channel_avx2(taps[1][1], shift), b = tap_channel_avx2(taps[1][2], shift),
                   cc = tap_channel_avx2(taps[2][1], shift),
                   d = tap_channel_avx2(taps[2][2], shift);
      const __m256 lo = _mm256_min_ps(_mm256_min_ps(d, cc), _mm256_min_ps(b, a));
      const __m256 hi = _mm256_max_ps(_mm256_max_ps(d, cc), _mm256_max_ps(b, a));
      _mm256_storeu_ps(out[size_t(c)].data() + at, _mm256_min_ps(hi, _mm256_max_ps(lo, sum)));
    }
  }
  return x;
}
#endif

}  // namespace

void warp_line(const Image& input, const float* mx, const float* my, uint32_t y, float keep,
               Resampler resampler, std::vector<Plane<float>>& out) {
  const uint32_t w = input.width();
  const bool wide = input.bitDepth() == 16, alpha = input.hasAlpha();
  uint32_t x = 0;
#if defined(KORVANE_WARP_AVX2)
  if (!wide && !alpha && resampler == Resampler::kCubic && (out.size() == 1 || out.size() == 3) &&
      exact_avx2())
    x = warp_cubic_avx2(input, mx, my, y, 0, keep, out);
#endif
  if (wide)
    alpha ? warp_pixels<true, true>(input, mx, my, y, x, w, keep, resampler, out)
          : warp_pixels<true, false>(input, mx, my, y, x, w, keep, resampler, out);
  else
    alpha ? warp_pixels<false, true>(input, mx, my, y, x, w, keep, resampler, out)
          : warp_pixels<false, false>(input, mx, my, y, x, w, keep, resampler, out);
}

}  // namespace deblur
}  // namespace detail
}  // namespace korvane
