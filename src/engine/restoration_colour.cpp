// The deblurring's colour step (see restoration.h): the luminance's detail goes
// into every colour channel alike, and on clean colour images each
// channel's difference from the luminance gets one Van Cittert step of its
// own, so that an edge between two colours of about the same luminance,
// whose channels step in opposite directions, sharpens in both.
#include "engine/buffer.h"
#include "engine/restoration.h"

// The loops are plain loops over rows; GCC vectorises them only from -O3
// on (clang does at -O2).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>

#include "engine/restoration_internal.h"

namespace korvane {
namespace detail {
namespace deblur {

// Each colour channel's difference from the luminance, c - l, gets the Van
// Cittert step (c_in - l_in) - K (c_out - l_out) on top, K (c_out - l_out)
// = K c_out - K l_out. The input's samples come from the image again, its
// planes being gone. The blurs of the three warped channels and of their
// luminance are made side by side, row by row; each pixel's three details
// replace the luminance's detail and the gate there, and fill one plane
// more.
void add_colour_detail(const Image& input, const std::vector<Plane<float>>& out,
                       Plane<float>&& gate, const std::vector<float>& kernel,
                       std::vector<Plane<float>>& details, ThreadPool& pool) {
  const uint32_t w = input.width(), h = input.height();
  const int channels = input.channels();
  const bool alpha = input.hasAlpha();
  details.resize(3);
  details[2].resize(size_t(w) * h);
  float* const d0 = details[0].data();
  float* const d1 = gate.data();
  float* const d2 = details[2].data();
  // Sources 0 .. 2: the channels; 3: their luminance, as luma() makes it.
  blur_sources(
      4,
      [&](size_t s, uint32_t y, float* c) {
        const size_t at = size_t(y) * w;
        if (s < 3) {
          std::copy_n(out[s].data() + at, w, c);
          return;
        }
        for (uint32_t x = 0; x < w; ++x) c[x] = luma(out, 3, at + x);
      },
      w, h, kernel, pool,
      [&](uint32_t y, const float* const* blurred, size_t) {
        const float* base = blurred[3];
        for (uint32_t x = 0; x < w; ++x) {
          const size_t i = size_t(y) * w + x;
          const size_t at = i * size_t(channels);
          const float a = alpha ? to_unit(input, at + 3) * (1.0f / 255.0f) : 1.0f;
          const float r = to_unit(input, at), g = to_unit(input, at + 1),
                      b = to_unit(input, at + 2);
          const float l = 0.299f * r + 0.587f * g + 0.114f * b;
          const float shared = d0[i], held = d1[i];
          float d[3];
          for (int c = 0; c < 3; ++c) {
            const float step = a * (to_unit(input, at + size_t(c)) - l) - (blurred[c][x] - base[x]);
            d[c] = shared + held * step;
          }
          d0[i] = d[0];
          d1[i] = d[1];
          d2[i] = d[2];
        }
      });
  details[1] = std::move(gate);
}

}  // namespace deblur
}  // namespace detail
}  // namespace korvane
