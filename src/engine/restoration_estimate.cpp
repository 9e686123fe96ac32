// The deblurring's noise and edge-blur estimates (see restoration.h).
#include "engine/buffer.h"
#include "engine/restoration.h"

// The loops are plain loops over rows; GCC vectorises them only from -O3
// on (clang does at -O2).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>

#include "engine/restoration_internal.h"

namespace korvane {
namespace detail {

namespace {

using deblur::kBlockRows;
using deblur::rows;

constexpr float kMaxSigma = 6.0f;

// A subsample of at most `limit` values of f over the interior
// [m, w - m) x [m, h - m), in raster order.
template <class F>
std::vector<float> interior_values(uint32_t w, uint32_t h, uint32_t m, size_t limit, F f) {
  std::vector<float> v;
  if (w <= 2 * m || h <= 2 * m) return v;
  const size_t count = size_t(w - 2 * m) * (h - 2 * m);
  const size_t step = std::max<size_t>(1, (count + limit - 1) / limit);
  v.reserve(count / step + 1);
  const size_t iw = w - 2 * m;
  for (size_t i = 0; i < count; i += step)
    v.push_back(f(uint32_t(m + i % iw), uint32_t(m + i / iw)));
  return v;
}

float quantile(std::vector<float>& v, double q) {
  if (v.empty()) return 0;
  const size_t k = std::min(v.size() - 1, size_t(q * double(v.size())));
  std::nth_element(v.begin(), v.begin() + ptrdiff_t(k), v.end());
  return v[k];
}

// The central difference across a unit step blurred by a Gaussian of s,
// at the pixel nearest the step, averaged over where the step falls
// between pixels.
double step_gradient(double s) {
  double sum = 0;
  const int kOffsets = 16;
  for (int k = 0; k < kOffsets; ++k) {
    const double u = (k + 0.5) / kOffsets - 0.5;
    sum += 0.5 *
           (std::erf((1 - u) / (s * std::sqrt(2.0))) - std::erf((-1 - u) / (s * std::sqrt(2.0))));
  }
  return 0.5 * sum / kOffsets;
}

// The blur s at which a further blur of r lowers the step's gradient by
// `ratio` (the ratio falls as s grows); bisection on the sampled model.
float blur_from_ratio(float ratio, float r) {
  auto model = [r](double s) { return step_gradient(s) / step_gradient(std::hypot(s, double(r))); };
  double lo = 0.05, hi = kMaxSigma;
  if (ratio >= model(lo)) return float(lo);
  if (ratio <= model(hi)) return float(hi);
  for (int i = 0; i < 40; ++i) {
    const double mid = 0.5 * (lo + hi);
    (model(mid) > ratio ? lo : hi) = mid;
  }
  return float(0.5 * (lo + hi));
}

}  // namespace

// Whether row y is measured: groups of 8 rows, every step-th group, so that
// a large image costs little and every row's phase in the 8 x 8 grid (and
// so both parities) is measured.
inline bool sampled_row(uint32_t y, uint32_t step) { return (y / 8) % step == 0; }

float estimate_blocking(const float* p, uint32_t w, uint32_t h) {
  constexpr uint32_t kBlock = 8;
  if (w < 4 * kBlock || h < 4 * kBlock) return 1;
  // The steps across the grid's lines (from an odd pixel to the next) are
  // set against the steps from the other odd pixels only: an image
  // enlarged twice over steps differently from odd and from even pixels,
  // which is not blocking.
  const uint32_t step = std::max(1u, std::min(w, h) / 512);
  double across = 0, odd = 0;
  size_t nAcross = 0, nOdd = 0;
  auto add = [&](uint32_t i, double d) {
    if (i % 2 == 0) return;
    if (i % kBlock == kBlock - 1) {
      across += d;
      ++nAcross;
    } else {
      odd += d;
      ++nOdd;
    }
  };
  for (uint32_t y = 0; y + 1 < h; ++y)
    for (uint32_t x = 0; sampled_row(y, step) && x + 1 < w; ++x) {
      const float* q = p + size_t(y) * w + x;
      add(x, std::fabs(q[1] - q[0]));
      add(y, std::fabs(q[w] - q[0]));
    }
  if (nAcross == 0 || nOdd == 0) return 1;
  // Steps across the lines only: blocks of constant samples.
  if (!(odd > 0)) return across > 0 ? 1000.0f : 1.0f;
  return float((across / double(nAcross)) / (odd / double(nOdd)));
}

float estimate_upscaling(const float* p, uint32_t w, uint32_t h) {
  if (w < 8 || h < 8) return 1;
  const uint32_t step = std::max(1u, std::min(w, h) / 512);
  // Mean steps from even and from odd columns (rows), on the sampled
  // rows; the steps across the lines of JPEG's 8 x 8 grid (from pixels 7,
  // 15, ...) left out, which are larger where its blocks show.
  double sum[2][2] = {{0, 0}, {0, 0}};
  size_t count[2][2] = {{0, 0}, {0, 0}};
  for (uint32_t y = 0; y + 1 < h; ++y)
    for (uint32_t x = 0; sampled_row(y, step) && x + 1 < w; ++x) {
      const float* q = p + size_t(y) * w + x;
      if (x % 8 != 7) {
        sum[0][x & 1] += std::fabs(q[1] - q[0]);
        ++count[0][x & 1];
      }
      if (y % 8 != 7) {
        sum[1][y & 1] += std::fabs(q[w] - q[0]);
        ++count[1][y & 1];
      }
    }
  double a = 0;
  for (int d = 0; d < 2; ++d) {
    if (count[d][0] == 0 || count[d][1] == 0) return 1;
    const double even = sum[d][0] / double(count[d][0]), odd = sum[d][1] / double(count[d][1]);
    if (!(even > 0) || !(odd > 0)) return 1;
    a += std::max(even / odd, odd / even);
  }
  return float(0.5 * a);
}

float estimate_noise(const float* p, uint32_t w, uint32_t h, ThreadPool& /*pool*/) {
  std::vector<float> r = interior_values(w, h, 1, size_t(1) << 17, [&](uint32_t x, uint32_t y) {
    const float* a = p + size_t(y - 1) * w + x;
    const float* b = a + w;
    const float* c = b + w;
    return std::fabs((a[-1] + a[1] + c[-1] + c[1]) - 2 * (a[0] + b[-1] + b[1] + c[0]) + 4 * b[0]);
  });
  if (r.empty()) return 0;
  // The mask's weights have a norm of 6; 0.6745 is the median of |N(0, 1)|.
  return quantile(r, 0.5) / (0.6745f * 6.0f);
}

float estimate_edge_blur(const float* lum, uint32_t w, uint32_t h, ThreadPool& pool) {
  constexpr uint32_t kMargin = 6;
  constexpr float kReblur = 1.5f;
  if (w < 4 * kMargin || h < 4 * kMargin) return 0;
  const size_t n = size_t(w) * h;
  Plane<float> soft(n);
  gaussian_blur(lum, soft.data(), w, h, kReblur, pool);
  auto grad = [w](const float* p, uint32_t x, uint32_t y) {
    const size_t i = size_t(y) * w + x;
    const float gx = 0.5f * (p[i + 1] - p[i - 1]), gy = 0.5f * (p[i + w] - p[i - w]);
    return std::sqrt(gx * gx + gy * gy);
  };
  Plane<float> g1(n, 0.0f);
  rows(pool, h, [&](uint32_t y0, uint32_t y1) {
    for (uint32_t y = std::max(y0, 1u); y < std::min(y1, h - 1); ++y)
      for (uint32_t x = 1; x + 1 < w; ++x) g1[size_t(y) * w + x] = grad(lum, x, y);
  });
  // The strongest 3 % of gradients, and at least 2 levels a pixel: steps,
  // not texture or noise.
  std::vector<float> all =
      interior_values(w, h, kMargin, size_t(1) << 19,
                      [&](uint32_t x, uint32_t y) { return g1[size_t(y) * w + x]; });
  const float threshold = std::max(2.0f, quantile(all, 0.97));
  // Edge peaks row block by row block, gathered in block order.
  const uint32_t inner = h - 2 * kMargin;
  const size_t blocks = (inner + kBlockRows - 1) / kBlockRows;
  std::vector<std::vector<float>> found(blocks);
  pool.parallel_for(blocks, 1, [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; ++b) {
      const uint32_t y0 = kMargin + uint32_t(b * kBlockRows);
      const uint32_t y1 = std::min(h - kMargin, y0 + uint32_t(kBlockRows));
      for (uint32_t y = y0; y < y1; ++y) {
        for (uint32_t x = kMargin; x < w - kMargin; ++x) {
          const size_t i = size_t(y) * w + x;
          const float v = g1[i];
          if (v <= threshold) continue;
          bool peak = true;
          for (int dy = -1; dy <= 1 && peak; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
              if (g1[size_t(int(i) + dy * int(w) + dx)] > v) {
                peak = false;
                break;
              }
          if (peak) found[b].push_back(v / std::max(grad(soft.data(), x, y), 1e-6f));
        }
      }
    }
  });
  std::vector<float> ratios;
  for (const std::vector<float>& f : found) ratios.insert(ratios.end(), f.begin(), f.end());
  if (ratios.size() < 16) return 0;
  return blur_from_ratio(quantile(ratios, 0.5), kReblur);
}

}  // namespace detail
}  // namespace korvane
