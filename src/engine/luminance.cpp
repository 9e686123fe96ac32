/*
 * Turns interleaved 8- or 16-bit samples into one float of luminance per pixel. The whole-plane
 * and by-lines entry points all end in fill_samples, which picks the sample type, and fill, which
 * picks colour or grey, so a pixel gets the same value whichever way it is reached.
 */
#include "engine/luminance.h"

#include <algorithm>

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
  // Counted in samples, not bytes: pixel 10 of three channels starts at sample 30, which is byte
  // 60 at 16 bits.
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


// Pixels [begin, end) of samples of this layout.
void fill_samples(const uint8_t* samples, int channels, int depth, size_t begin, size_t end,
                  float* out) {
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
  // Each range writes from its own offset in the plane, so the result does not depend on how the
  // pixels are split.
  pool.parallel_for(n, 1 << 16,
                    [&](size_t begin, size_t end) { fill_image(image, begin, end, o + begin); });
}

void luminance_rows(const Image& image, uint32_t y0, uint32_t y1, float* out) {
  fill_image(image, size_t(image.width()) * y0, size_t(image.width()) * y1, out);
}

bool luminance_rows(const SourceRows& source, uint32_t y0, uint32_t y1, float* out,
                    std::vector<uint8_t>& bytes) {
  const size_t w = source.width();
  // Held samples start at row 0, so the range is offset by y0; read() puts row y0 first in
  // `bytes`, so there it starts at 0. With w = 100, lines [2, 5) are pixels 200 to 500 or 0 to
  // 300.
  if (const uint8_t* held = source.held()) {
    fill_samples(held, source.channels(), source.bitDepth(), w * y0, w * y1, out);
    return true;
  }
  const size_t n = size_t(y1 - y0) * source.rowBytes();
  // Only grows, so a buffer passed again is reused.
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
