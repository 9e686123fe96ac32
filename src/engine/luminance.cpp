#include "engine/luminance.h"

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

void fill_image(const Image& image, size_t begin, size_t end, float* out) {
  if (image.bitDepth() == 16)
    fill(image.data16(), image.channels(), begin, end, out,
         [](uint16_t v) { return unsigned(reduce16(v)); });
  else
    fill(image.data(), image.channels(), begin, end, out, [](uint8_t v) { return unsigned(v); });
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

}  // namespace detail
}  // namespace korvane
