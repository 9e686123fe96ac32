// Backward warp: every result pixel is interpolated from the source at the
// position the map gives for it.
#include <korvane/warp/warp.h>

#include "warp/warp_internal.h"

using korvane_warp::Interpolate;
using korvane_warp::Planes;
using korvane_warp::ScaledSize;
using korvane_warp::Source;

RGB8Image* canonical_warp_b(RGB8Image* image, MapImage& map, float scale, bool reverse) {
  if (image == nullptr || !image->IsValid() || !map.IsValid()) return nullptr;
  const uint32_t W = image->width;
  const uint32_t H = image->height;
  if (map.width != W || map.height != H) return nullptr;
  uint32_t outW = 0, outH = 0;
  if (!ScaledSize(W, H, scale, &outW, &outH)) return nullptr;

  RGB8Image* result = new RGB8Image(outW, outH, false);
  if (!result->IsValid()) {
    delete result;
    return nullptr;
  }
  result->SetAllPixels(0, 0, 0);

  const Source src{image->red, image->green, image->blue, W, H};
  const Planes out{result->red, result->green, result->blue};

  if (scale == 1.0f) {
    // The common case reads the map directly: no sampling of the map.
    const complex* m = map.pixels;
    size_t o = 0;
    for (uint32_t y = 0; y < H; ++y) {
      for (uint32_t x = 0; x < W; ++x, ++o) {
        double px = m[o].real();
        double py = m[o].imag();
        if (reverse) {
          px = 2.0 * x - px;
          py = 2.0 * y - py;
        }
        Interpolate(src, px, py, out, o);
      }
    }
    return result;
  }

  const float inv = static_cast<float>(1.0L / scale);
  const double lastX = W - 1.0;
  const double lastY = H - 1.0;
  size_t o = 0;
  for (uint32_t y = 0; y < outH; ++y) {
    double sy = static_cast<double>(y) * inv;
    // Past about 2^24 result columns or rows the float inv can carry y * inv
    // to H or beyond; the map is only sampled inside, so hold it to the last
    // row (and column) there.
    if (sy >= H) sy = lastY;
    const long double cyl = static_cast<long double>(y) * inv;
    const double cy = static_cast<double>(cyl < lastY ? cyl : static_cast<long double>(lastY));
    for (uint32_t x = 0; x < outW; ++x, ++o) {
      double sx = static_cast<double>(x) * inv;
      if (sx >= W) sx = lastX;
      complex p = map(complex(sx, sy));
      if (reverse) {
        const long double cxl = static_cast<long double>(x) * inv;
        const double cx = static_cast<double>(cxl < lastX ? cxl : static_cast<long double>(lastX));
        p = 2.0 * complex(cx, cy) - p;
      }
      Interpolate(src, p.real(), p.imag(), out, o);
    }
  }
  return result;
}
