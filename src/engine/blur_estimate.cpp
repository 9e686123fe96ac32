// The Gaussian blur of an image, from how its deconvolution responds to
// the blur assumed: see estimate_blur in restoration.h.
//
// Richardson-Lucy with a blur no wider than the true one restores edges
// and texture, and the image's total variation grows steadily with the
// width assumed; once the assumed blur passes the true one the
// deconvolution starts to ring, and the total variation climbs fastest.
// So the estimate is where the total variation of the restoration rises
// most steeply over a geometric ladder of assumed widths (a parabola
// through the rises places it between rungs). This reads
// every kind of structure (steps, thin lines, texture, points), where
// measuring edge widths needs clean isolated steps and reads a
// photograph's own softness as blur. The deconvolutions run on small tiles
// of the image, the ones with the most gradient, each tile on one thread,
// and the estimate is read from the sharpest of them: a tile of a soft
// subject (a sky, a background out of focus) reads its own softness, which
// no deconvolution should undo.
//
// Noise makes the restoration's variation grow from the start, so on noisy
// images (and ones too small for a tile) the estimate falls back to the
// edge-ratio estimate.
// The deconvolutions' loops are plain loops over rows; GCC vectorises them
// only from -O3 on.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "engine/restoration.h"

// The deconvolutions are built for any x86-64 and for AVX2, chosen at run
// time (with GCC: clang exports the clones' resolver from the library).
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__)
#define ESTIMATE_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define ESTIMATE_CLONES
#endif

namespace korvane {
namespace detail {

namespace {

// The ladder of assumed blurs: kFirst * kRatio^k up to kLast.
constexpr double kFirst = 0.5;
constexpr double kRatio = 1.12;
constexpr double kLast = 4.5;
// The rungs up to kNarrow come first; the wider ones are deconvolved only
// when the steepest rise lies among the last two intervals below it, or the
// last one still rises at kStillRising of the steepest.
constexpr double kNarrow = 2.6;
constexpr double kStillRising = 0.8;
// The steepest rise is looked for from this width on: below it the
// restoration of the 8-bit quantisation alone can make the variation jump.
constexpr double kLowest = 0.75;
// Plain Richardson-Lucy iterations for every assumed blur.
constexpr int kIterations = 30;
// The deconvolutions' kernels are cut at this many sigmas.
constexpr double kTruncate = 2.5;
// Tiles of kTile x kTile pixels; images of at most kWhole pixels a side
// are deconvolved whole. kTiles tiles at most. Small tiles tell a sharp
// part of a picture from a soft one beside it: on 160 x 160 crops of
// Lanczos-halved photographs blurred by 1 pixel (bench/quality's tuning
// set), tiles of 160 (the whole crop) read from 0.9 to 3.5 and the
// restoration lost 1.3 dB against the blurred input; tiles of 48 gain
// 0.8 dB over it, and cost a fifth of the deconvolutions' time on large
// images.
constexpr uint32_t kTile = 48;
constexpr uint32_t kWhole = 96;
constexpr size_t kTiles = 16;
// The estimate is the mean of the tiles' estimates within this share of
// the lowest (the tiles of one blur read it within about a quarter).
constexpr double kSpread = 0.25;
// The variation is summed kBorder pixels in from a tile's edges, where the
// mirrored border does not reach.
constexpr uint32_t kBorder = 8;
// Above this noise (levels) the restoration's variation follows the noise.
constexpr float kMaxNoise = 1.0f;
// The estimate's bias, measured on photographs the held-out check never
// sees: the steepest rise lies a little past the true blur.
constexpr double kBias = 0.06;
// The edge-ratio estimate reads photographs' own softness as blur too, and
// deconvolving with too wide a blur costs far more than too narrow a one,
// so the fallback is this share of it.
constexpr float kEdgeShare = 0.92f;
constexpr float kMaxSigma = 6.0f;

struct Tile {
  uint32_t x, y, w, h;
};

// A tile's pixels, with a blur of sigma, mirrored at the tile's edges.
class TileBlur {
 public:
  TileBlur(uint32_t w, uint32_t h, double sigma) : fW(w), fH(h) {
    const int r = std::max(1, int(std::ceil(kTruncate * sigma)));
    fK.resize(size_t(r) + 1);
    double sum = 0;
    for (int i = 0; i <= r; ++i) {
      fK[size_t(i)] = float(std::exp(-0.5 * double(i) * i / (sigma * sigma)));
      sum += (i == 0 ? 1 : 2) * double(fK[size_t(i)]);
    }
    for (float& v : fK) v = float(v / sum);
    fRow.resize(size_t(w) + 2 * size_t(r));
    fTmp.resize(size_t(w) * h);
  }

  // dst = K src; dst may be src.
  void apply(const float* src, float* dst) {
    const int r = int(fK.size()) - 1;
    const int w = int(fW), h = int(fH);
    float* c = fRow.data() + r;
    for (int y = 0; y < h; ++y) {
      const float* s = src + size_t(y) * fW;
      std::copy_n(s, fW, c);
      for (int i = 1; i <= r; ++i) {
        c[-i] = s[mirror(-i, w)];
        c[w - 1 + i] = s[mirror(w - 1 + i, w)];
      }
      float* __restrict o = fTmp.data() + size_t(y) * fW;
      for (int x = 0; x < w; ++x) o[x] = fK[0] * c[x];
      for (int j = 1; j <= r; ++j) {
        const float kj = fK[size_t(j)];
        const float* __restrict a = c + j;
        const float* __restrict b = c - j;
        for (int x = 0; x < w; ++x) o[x] += kj * (a[x] + b[x]);
      }
    }
    for (int y = 0; y < h; ++y) {
      float* __restrict o = dst + size_t(y) * fW;
      const float* __restrict m = fTmp.data() + size_t(y) * fW;
      for (int x = 0; x < w; ++x) o[x] = fK[0] * m[x];
      for (int j = 1; j <= r; ++j) {
        const float kj = fK[size_t(j)];
        const float* __restrict a = fTmp.data() + size_t(mirror(y + j, h)) * fW;
        const float* __restrict b = fTmp.data() + size_t(mirror(y - j, h)) * fW;
        for (int x = 0; x < w; ++x) o[x] += kj * (a[x] + b[x]);
      }
    }
  }

 private:
  static int mirror(int i, int n) {
    if (n == 1) return 0;
    const int period = 2 * n;
    i %= period;
    if (i < 0) i += period;
    return i < n ? i : period - 1 - i;
  }

  uint32_t fW, fH;
  std::vector<float> fK, fRow, fTmp;
};

// Total variation per pixel of the tile's Richardson-Lucy restoration with
// a blur of sigma. `obs` holds the tile lifted by one level.
ESTIMATE_CLONES double restored_variation(const std::vector<float>& obs, uint32_t w, uint32_t h,
                                          double sigma) {
  const size_t n = size_t(w) * h;
  TileBlur blur(w, h, sigma);
  std::vector<float> x(obs), t(n);
  for (int it = 0; it < kIterations; ++it) {
    blur.apply(x.data(), t.data());
    for (size_t i = 0; i < n; ++i) t[i] = obs[i] / std::max(t[i], 1e-3f);
    blur.apply(t.data(), t.data());
    for (size_t i = 0; i < n; ++i) x[i] = std::max(x[i] * t[i], 1e-3f);
  }
  double sum = 0;
  size_t count = 0;
  for (uint32_t y = kBorder; y + kBorder < h; ++y) {
    const float* row = x.data() + size_t(y) * w;
    for (uint32_t i = kBorder; i + kBorder < w; ++i) {
      sum += std::fabs(row[i + 1] - row[i]) + std::fabs(row[i + w] - row[i]);
      ++count;
    }
  }
  return count ? sum / double(count) : 0.0;
}

// The tiles to deconvolve: the whole image when it is small, else the
// kTiles tiles of a grid with the largest gradient sum (ties to the
// earlier tile).
std::vector<Tile> choose_tiles(const float* lum, uint32_t w, uint32_t h) {
  if (w <= kWhole && h <= kWhole) return {Tile{0, 0, w, h}};
  std::vector<std::pair<double, size_t>> score;
  std::vector<Tile> grid;
  const uint32_t tw = std::min(w, kTile), th = std::min(h, kTile);
  for (uint32_t y = 0; y + th <= h; y += th)
    for (uint32_t x = 0; x + tw <= w; x += tw) {
      double s = 0;
      for (uint32_t v = y + 1; v + 1 < y + th; v += 2) {
        const ptrdiff_t down = ptrdiff_t(w);
        for (uint32_t u = x + 1; u + 1 < x + tw; u += 2) {
          const float* p = lum + size_t(v) * w + u;
          s += std::fabs(p[1] - p[-1]) + std::fabs(p[down] - p[-down]);
        }
      }
      score.emplace_back(-s, grid.size());
      grid.push_back(Tile{x, y, tw, th});
    }
  std::sort(score.begin(), score.end());
  std::vector<Tile> out;
  for (size_t i = 0; i < std::min(kTiles, score.size()); ++i) out.push_back(grid[score[i].second]);
  return out;
}

}  // namespace

float estimate_blur(const float* lum, uint32_t w, uint32_t h, ThreadPool& pool, bool* fromEdges,
                    float noise) {
  if (noise < 0) noise = estimate_noise(lum, w, h, pool);
  const bool edges = noise > kMaxNoise || w < 4 * kBorder || h < 4 * kBorder;
  if (fromEdges) *fromEdges = edges;
  if (edges) return kEdgeShare * estimate_edge_blur(lum, w, h, pool);
  const std::vector<Tile> tiles = choose_tiles(lum, w, h);
  std::vector<std::vector<float>> obs;
  for (const Tile& t : tiles) {
    std::vector<float> p(size_t(t.w) * t.h);
    for (uint32_t y = 0; y < t.h; ++y)
      for (uint32_t x = 0; x < t.w; ++x)
        p[size_t(y) * t.w + x] = lum[size_t(t.y + y) * w + t.x + x] + 1.0f;
    obs.push_back(std::move(p));
  }
  std::vector<double> sigmas;
  for (double s = kFirst; s <= kLast * 1.0001; s *= kRatio) sigmas.push_back(s);
  // tv[k * tiles + t]: the variation of tile t's restoration at rung k.
  std::vector<double> tv(sigmas.size() * tiles.size(), -1.0);
  // The variations of tiles `which` at rungs [from, to): one job per (blur,
  // tile).
  auto measure = [&](const std::vector<size_t>& which, size_t from, size_t to) {
    const size_t jobs = (to - from) * which.size();
    pool.parallel_for(jobs, 1, [&](size_t begin, size_t end) {
      for (size_t j = begin; j < end; ++j) {
        const size_t t = which[j % which.size()], k = from + j / which.size();
        tv[k * tiles.size() + t] = restored_variation(obs[t], tiles[t].w, tiles[t].h, sigmas[k]);
      }
    });
  };
  // A tile's steepest rise per unit of width between neighbouring rungs
  // below `count`: the interval and the rises.
  struct Rise {
    size_t best = 0;
    double steepest = -1;
    std::vector<double> rise;
  };
  auto search = [&](size_t t, size_t count) {
    Rise r;
    r.rise.assign(sigmas.size() - 1, 0.0);
    for (size_t k = 0; k + 1 < count; ++k) {
      r.rise[k] =
          (tv[(k + 1) * tiles.size() + t] - tv[k * tiles.size() + t]) / (sigmas[k + 1] - sigmas[k]);
      const double mid = 0.5 * (sigmas[k] + sigmas[k + 1]);
      if (mid >= kLowest && r.rise[k] > r.steepest) {
        r.steepest = r.rise[k];
        r.best = k;
      }
    }
    return r;
  };
  // The wide rungs, which cost the most, only for the tiles whose rise is
  // still steep at the top of the narrow ones.
  size_t first = 0;
  while (first < sigmas.size() && sigmas[first] <= kNarrow) ++first;
  std::vector<size_t> all(tiles.size()), wide;
  for (size_t t = 0; t < tiles.size(); ++t) all[t] = t;
  measure(all, 0, first);
  for (size_t t = 0; t < tiles.size(); ++t) {
    const Rise r = search(t, first);
    if (first < sigmas.size() &&
        (r.best + 3 >= first || r.rise[first - 2] > kStillRising * r.steepest))
      wide.push_back(t);
  }
  if (!wide.empty()) measure(wide, first, sigmas.size());
  std::vector<double> estimates;
  for (size_t t = 0; t < tiles.size(); ++t) {
    const bool measuredWide = std::find(wide.begin(), wide.end(), t) != wide.end();
    const Rise r = search(t, measuredWide ? sigmas.size() : first);
    if (!(r.steepest > 0)) continue;
    double at = std::log(0.5 * (sigmas[r.best] + sigmas[r.best + 1]));
    // A parabola through the rises either side places the peak between
    // rungs.
    const size_t n = measuredWide ? sigmas.size() - 1 : first - 1;
    if (r.best > 0 && r.best + 1 < n) {
      const double a = r.rise[r.best - 1], b = r.rise[r.best], c = r.rise[r.best + 1];
      const double den = a - 2 * b + c;
      if (den < 0) at += std::log(kRatio) * std::max(-0.5, std::min(0.5, 0.5 * (a - c) / den));
    }
    estimates.push_back(std::exp(at) - kBias);
  }
  if (estimates.empty()) return 0;
  // A photograph's sharpest parts tell its blur; its soft ones (a
  // background out of focus, a smooth subject) do not. The tiles within
  // kSpread of the sharpest are averaged: where the blur is the same
  // everywhere, the sharpest tile alone would read it low.
  const double low = *std::min_element(estimates.begin(), estimates.end());
  double sum = 0;
  size_t count = 0;
  for (double e : estimates)
    if (e <= low * (1 + kSpread)) {
      sum += e;
      ++count;
    }
  return float(std::min(double(kMaxSigma), std::max(0.0, sum / double(count))));
}

}  // namespace detail
}  // namespace korvane
