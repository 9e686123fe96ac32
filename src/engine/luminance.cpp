#include "engine/luminance.h"

#include <algorithm>

#include "engine/proved_float.h"
#include "engine/simd.h"

namespace korvane {
namespace detail {

namespace {

// The weights and the order of the sums are those of the library's
// luminance image; any other order changes the last bit.
inline float luma(unsigned r, unsigned g, unsigned b) {
  return float(((double(r) * 0.299) + (double(g) * 0.587)) + (double(b) * 0.114));
}

// Pixels [begin, end) into out[0 .. end - begin).
template <typename Sample, typename To8>
void fill(const Sample* samples, int channels, size_t begin, size_t end, float* out, To8 to8) {
  const Sample* p = samples + begin * channels;
  const size_t n = end - begin;
  if (channels >= 3) {
    for (size_t i = 0; i < n; ++i, p += channels) out[i] = luma(to8(p[0]), to8(p[1]), to8(p[2]));
  } else {
    for (size_t i = 0; i < n; ++i, p += channels) {
      const unsigned v = to8(p[0]);
      out[i] = luma(v, v, v);
    }
  }
}

#if defined(__x86_64__)
KORVANE_AVX512_BEGIN

// 8-bit pixels [begin, end) eight at a time with the same operations in
// double; returns the pixels done. The samples of 8 pixels (at most 32
// bytes) are loaded under a mask, so nothing past them is read.
size_t fill_avx512(const uint8_t* samples, int channels, size_t begin, size_t end, float* out) {
  const int g = channels >= 3 ? 1 : 0, b = channels >= 3 ? 2 : 0;
  const __m512i lanes =
      _mm512_mullo_epi32(_mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3, 4, 5, 6, 7),
                         _mm512_set1_epi32(channels));
  const __m512i ir = lanes, ig = _mm512_add_epi32(lanes, _mm512_set1_epi32(g)),
                ib = _mm512_add_epi32(lanes, _mm512_set1_epi32(b));
  const __mmask32 bytes = channels >= 4 ? ~__mmask32(0) : (__mmask32(1) << (8 * channels)) - 1;
  const __m512d wr = _mm512_set1_pd(0.299), wg = _mm512_set1_pd(0.587), wb = _mm512_set1_pd(0.114);
  size_t i = begin;
  for (; i + 8 <= end; i += 8) {
    const __m256i v = _mm256_maskz_loadu_epi8(bytes, samples + i * channels);
    const __m512i lo = _mm512_cvtepu8_epi32(_mm256_castsi256_si128(v));
    const __m512i hi = _mm512_cvtepu8_epi32(_mm256_extracti128_si256(v, 1));
    const auto channel = [&](__m512i index) {
      return _mm512_cvtepi32_pd(_mm512_castsi512_si256(_mm512_permutex2var_epi32(lo, index, hi)));
    };
    const __m512d sum =
        _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(channel(ir), wr), _mm512_mul_pd(channel(ig), wg)),
                      _mm512_mul_pd(channel(ib), wb));
    _mm256_storeu_ps(out + (i - begin), _mm512_cvtpd_ps(sum));
  }
  return i - begin;
}

KORVANE_AVX512_END
#endif

// Pixels [begin, end) of samples of this layout.
void fill_samples(const uint8_t* samples, int channels, int depth, size_t begin, size_t end,
                  float* out) {
#if defined(__x86_64__)
  if (depth == 8 && simd_up_to() == Simd::kAvx512) {
    const size_t done = fill_avx512(samples, channels, begin, end, out);
    begin += done;
    out += done;
  }
#endif
  if (depth == 16)
    fill(reinterpret_cast<const uint16_t*>(samples), channels, begin, end, out,
         [](uint16_t v) { return unsigned(reduce16(v)); });
  else
    fill(samples, channels, begin, end, out, [](uint8_t v) { return unsigned(v); });
}

void fill_image(const Image& image, size_t begin, size_t end, float* out) {
  fill_samples(image.data(), image.channels(), image.bitDepth(), begin, end, out);
}

}  // namespace

void luminance_plane(const Image& image, ThreadPool& pool, Plane<float>& out) {
  const size_t n = image.pixelCount();
  out.resize(n);
  float* o = out.data();
  pool.parallel_for(n, 1 << 16,
                    [&](size_t begin, size_t end) { fill_image(image, begin, end, o + begin); });
}

void luminance_rows(const Image& image, uint32_t y0, uint32_t y1, float* out) {
  fill_image(image, size_t(image.width()) * y0, size_t(image.width()) * y1, out);
}

bool luminance_rows(const SourceRows& source, uint32_t y0, uint32_t y1, float* out,
                    std::vector<uint8_t>& bytes) {
  const size_t w = source.width();
  if (const uint8_t* held = source.held()) {
    fill_samples(held, source.channels(), source.bitDepth(), w * y0, w * y1, out);
    return true;
  }
  const size_t n = size_t(y1 - y0) * source.rowBytes();
  if (bytes.size() < n) bytes.resize(n);
  if (!source.read(y0, y1, bytes.data())) {
    std::fill(out, out + w * (y1 - y0), 0.0f);
    return false;
  }
  fill_samples(bytes.data(), source.channels(), source.bitDepth(), 0, w * (y1 - y0), out);
  return true;
}

}  // namespace detail
}  // namespace korvane
