// Forward warp: source samples are pushed to where the map says they land;
// per result pixel the sample landing closest to its centre wins.
#include <korvane/warp/warp.h>

#include <cmath>
#include <cstddef>
#include <limits>
#include <new>

#include "warp/warp_internal.h"

using korvane_warp::FitsPixelLimit;

namespace {

struct Target {
  RGB8Image* image;
  float* distance;  // squared distance of the sample held per pixel
};

// Lands one sample of colour (r, g, b) at p: the first of the four pixels
// around p within half a pixel takes it if the sample is closer than what
// the pixel holds.
inline void Land(const complex& p, unsigned char r, unsigned char g, unsigned char b,
                 const Target& t) {
  const uint32_t w = t.image->width;
  const uint32_t h = t.image->height;
  const double px = p.real();
  const double py = p.imag();
  const double fx = std::floor(px);
  const double fy = std::floor(py);
  // Only cells with a corner in the result can take the sample; NaN fails
  // here too, so the integer conversions below always see small values.
  if (!(fx >= -1.0 && fx < static_cast<double>(w) && fy >= -1.0 && fy < static_cast<double>(h)))
    return;
  const int64_t cx = static_cast<int64_t>(fx);
  const int64_t cy = static_cast<int64_t>(fy);
  for (int k = 0; k < 4; ++k) {
    const int64_t X = cx + (k & 1);
    const int64_t Y = cy + (k >> 1);
    if (X < 0 || X >= w || Y < 0 || Y >= h) continue;
    const double dx = px - static_cast<double>(X);
    const double dy = py - static_cast<double>(Y);
    const float d = static_cast<float>(dx * dx + dy * dy);
    if (d > 0.25f) continue;
    const size_t i = static_cast<size_t>(w) * static_cast<size_t>(Y) + static_cast<size_t>(X);
    if (d < t.distance[i]) {
      t.distance[i] = d;
      t.image->red[i] = r;
      t.image->green[i] = g;
      t.image->blue[i] = b;
    }
    return;
  }
}

// Samples along one axis of n pixels: positions 0, s, 2s, ... up to n - 1.
long double SamplesAlong(uint32_t n, uint32_t oversampling) {
  if (oversampling == 0) return 1.0L;
  return static_cast<long double>(n - 1) * oversampling + 1.0L;
}

}  // namespace

RGB8Image* canonical_warp_f(RGB8Image* image, MapImage& map, uint32_t newWidth, uint32_t newHeight,
                            uint32_t oversampling) {
  if (image == nullptr || !image->IsValid() || !map.IsValid()) return nullptr;
  const uint32_t W = image->width;
  const uint32_t H = image->height;
  if (map.width != W || map.height != H) return nullptr;
  if (!FitsPixelLimit(newWidth, newHeight)) return nullptr;
  // The sample grid is bounded like an image so that a huge oversampling
  // is refused at once instead of running for hours.
  if (SamplesAlong(W, oversampling) * SamplesAlong(H, oversampling) >
      static_cast<long double>(kMaxBitmapPixels))
    return nullptr;

  RGB8Image* result = new RGB8Image(newWidth, newHeight, false);
  if (!result->IsValid()) {
    delete result;
    return nullptr;
  }
  result->SetAllPixels(0, 0, 0);
  const size_t n = static_cast<size_t>(newWidth) * newHeight;
  float* distance = new (std::nothrow) float[n];
  if (distance == nullptr) {
    delete result;
    return nullptr;
  }
  for (size_t i = 0; i < n; ++i) distance[i] = 1.0f;
  const Target target{result, distance};

  // oversampling 0 makes the step infinite: one sample at (0, 0).
  const long double step =
      oversampling == 0 ? std::numeric_limits<long double>::infinity() : 1.0L / oversampling;
  const double lastX = W - 1.0;
  const double lastY = H - 1.0;
  for (float v = 0.0f; v <= lastY;) {
    const size_t row = static_cast<size_t>(W) * static_cast<size_t>(v);
    for (float u = 0.0f; u <= lastX;) {
      const size_t s = row + static_cast<size_t>(u);
      Land(map(complex(u, v)), image->red[s], image->green[s], image->blue[s], target);
      // Far from 0 a step below half the float spacing no longer moves u;
      // the positions beyond cannot be told apart, so the row ends there.
      const float next = static_cast<float>(u + step);
      if (!(next > u)) break;
      u = next;
    }
    const float next = static_cast<float>(v + step);
    if (!(next > v)) break;
    v = next;
  }

  delete[] distance;
  return result;
}
