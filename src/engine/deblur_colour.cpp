// The deblurring's colour step (see deblur.h): the luminance's detail goes
// into every colour channel alike, and on clean colour images each
// channel's difference from the luminance gets one Van Cittert step of its
// own, so that an edge between two colours of about the same luminance,
// whose channels step in opposite directions, sharpens in both.
#include "engine/buffer.h"
#include "engine/deblur.h"

// The loops are plain loops over rows; GCC vectorises them only from -O3
// on (clang does at -O2).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>

#include "engine/deblur_internal.h"

namespace korvane {
namespace detail {
namespace deblur {

// Each colour channel's difference from the luminance, c - l, gets the Van
// Cittert step (c_in - l_in) - K (c_out - l_out) on top, K (c_out - l_out)
// = K c_out - K l_out. The input's samples come from the image again, its
// planes being gone. `base` (the warped luminance) is blurred in place.
void add_colour_detail(const Image& input, const std::vector<Plane<float>>& out, Plane<float>& base,
                       const Plane<float>& gate, const std::vector<float>& kernel,
                       std::vector<Plane<float>>& details, ThreadPool& pool) {
  const uint32_t w = input.width(), h = input.height();
  const size_t n = size_t(w) * h;
  const int channels = input.channels();
  const bool alpha = input.hasAlpha();
  Plane<float> tmp;
  blur_with(base.data(), base.data(), w, h, kernel, tmp, pool);
  details.resize(3);
  for (int c = 2; c >= 0; --c) {
    // The first channel's detail is the luminance's plane; each
    // channel's K c_out is used row by row as the blur makes it.
    Plane<float>& d = details[size_t(c)];
    if (c > 0) d.resize(n);
    const Plane<float>& shared = details[0];
    blur_rows(out[size_t(c)].data(), w, h, kernel, tmp, pool,
              [&](uint32_t y, const float* blurred, size_t) {
                for (uint32_t x = 0; x < w; ++x) {
                  const size_t i = size_t(y) * w + x;
                  const size_t at = i * size_t(channels);
                  const float a = alpha ? to_unit(input, at + 3) * (1.0f / 255.0f) : 1.0f;
                  const float r = to_unit(input, at), g = to_unit(input, at + 1),
                              b = to_unit(input, at + 2);
                  const float l = 0.299f * r + 0.587f * g + 0.114f * b;
                  const float step =
                      a * (to_unit(input, at + size_t(c)) - l) - (blurred[x] - base[i]);
                  d[i] = shared[i] + gate[i] * step;
                }
              });
  }
}

}  // namespace deblur
}  // namespace detail
}  // namespace korvane
