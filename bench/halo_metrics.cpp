// halo_metrics SOURCE RESULT [--step]
//
// Quality figures of a sharpened RESULT against its SOURCE (same size),
// printed as one line of name=value pairs:
//   overshoot   percent of pixels with a channel outside the [min, max] of
//               its 5x5 source neighbourhood by more than kTolerance levels:
//               the pixels of a halo
//   over_max    the largest such excess, in levels
//   over_mean   mean excess over all pixel channels, in levels (halo energy)
//   grad_gain   mean of the strongest tenth of RESULT's luminance gradient
//               magnitudes over the same for SOURCE: how much steeper the
//               edges became
// With --step (SOURCE is a blurred vertical step, dark on the left):
//   rise        10-90% rise distance across the step in pixels, mean over
//               the middle half of the rows
//   noise_gain  luminance standard deviation of RESULT over that of SOURCE
//               in the flat quarters at either side of the step
#include <korvane/images/RGB8Image.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

namespace {

const int kTolerance = 2;  // levels of rounding either side that are no halo

struct Image {
  int w = 0, h = 0;
  const unsigned char* plane[3] = {nullptr, nullptr, nullptr};
  int at(int c, int x, int y) const { return plane[c][size_t(y) * w + x]; }
  double lum(int x, int y) const {
    return 0.299 * at(0, x, y) + 0.587 * at(1, x, y) + 0.114 * at(2, x, y);
  }
};

Image View(const RGB8Image& image) {
  Image v;
  v.w = int(image.width);
  v.h = int(image.height);
  v.plane[0] = image.red;
  v.plane[1] = image.green;
  v.plane[2] = image.blue;
  return v;
}

void Overshoot(const Image& src, const Image& out, double* percent, int* maxExcess,
               double* meanExcess) {
  size_t halo = 0;
  double total = 0;
  int most = 0;
  for (int y = 0; y < src.h; y++) {
    for (int x = 0; x < src.w; x++) {
      bool outside = false;
      for (int c = 0; c < 3; c++) {
        int lo = 255, hi = 0;
        for (int dy = -2; dy <= 2; dy++) {
          for (int dx = -2; dx <= 2; dx++) {
            const int sx = std::min(std::max(x + dx, 0), src.w - 1);
            const int sy = std::min(std::max(y + dy, 0), src.h - 1);
            lo = std::min(lo, src.at(c, sx, sy));
            hi = std::max(hi, src.at(c, sx, sy));
          }
        }
        const int v = out.at(c, x, y);
        const int excess = v > hi ? v - hi : (v < lo ? lo - v : 0);
        total += excess;
        most = std::max(most, excess);
        if (excess > kTolerance) outside = true;
      }
      if (outside) halo++;
    }
  }
  const double pixels = double(src.w) * src.h;
  *percent = 100.0 * halo / pixels;
  *maxExcess = most;
  *meanExcess = total / (3 * pixels);
}

double Gradient(const Image& im, int x, int y) {
  const double gx = im.lum(std::min(x + 1, im.w - 1), y) - im.lum(std::max(x - 1, 0), y);
  const double gy = im.lum(x, std::min(y + 1, im.h - 1)) - im.lum(x, std::max(y - 1, 0));
  return std::hypot(gx, gy) / 2;
}

// Mean of the strongest tenth of an image's gradient magnitudes. Each image
// picks its own strongest pixels: a warp narrows an edge, so its steepest
// pixels need not lie where the source's were.
double StrongGradient(const Image& im) {
  std::vector<double> g;
  g.reserve(size_t(im.w) * im.h);
  for (int y = 0; y < im.h; y++)
    for (int x = 0; x < im.w; x++) g.push_back(Gradient(im, x, y));
  const size_t keep = std::max<size_t>(g.size() / 10, 1);
  std::nth_element(g.begin(), g.begin() + keep - 1, g.end(), std::greater<double>());
  double sum = 0;
  for (size_t i = 0; i < keep; i++) sum += g[i];
  return sum / keep;
}

// First position, interpolated, at which the row's luminance reaches level.
double Crossing(const Image& im, int y, double level) {
  for (int x = 1; x < im.w; x++) {
    const double a = im.lum(x - 1, y), b = im.lum(x, y);
    if (a < level && b >= level) return x - 1 + (level - a) / (b - a);
  }
  return NAN;
}

double Rise(const Image& src, const Image& out) {
  double sum = 0;
  int rows = 0;
  for (int y = src.h / 4; y < src.h * 3 / 4; y++) {
    // The plateaus of the source row set the levels, so overshoot in the
    // result cannot shorten its own rise.
    const double lo = src.lum(0, y), hi = src.lum(src.w - 1, y);
    const double d =
        Crossing(out, y, lo + 0.9 * (hi - lo)) - Crossing(out, y, lo + 0.1 * (hi - lo));
    if (std::isnan(d)) continue;
    sum += d;
    rows++;
  }
  return rows > 0 ? sum / rows : NAN;
}

// Mean of the standard deviations of the two flat quarters, each about its
// own mean, so the step between them does not count as noise.
double FlatDeviation(const Image& im) {
  double deviation = 0;
  for (int side = 0; side < 2; side++) {
    const int x0 = side == 0 ? 0 : im.w * 3 / 4;
    const int x1 = side == 0 ? im.w / 4 : im.w;
    double sum = 0, sum2 = 0;
    size_t n = 0;
    for (int y = 0; y < im.h; y++) {
      for (int x = x0; x < x1; x++) {
        const double v = im.lum(x, y);
        sum += v;
        sum2 += v * v;
        n++;
      }
    }
    const double mean = sum / n;
    deviation += std::sqrt(std::max(sum2 / n - mean * mean, 0.0)) / 2;
  }
  return deviation;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 4 || (argc == 4 && std::strcmp(argv[3], "--step") != 0)) {
    std::fprintf(stderr, "usage: halo_metrics SOURCE RESULT [--step]\n");
    return 2;
  }
  RGB8Image source(argv[1]), result(argv[2]);
  if (!source.IsValid() || !result.IsValid()) {
    std::fprintf(stderr, "halo_metrics: cannot read %s\n", source.IsValid() ? argv[2] : argv[1]);
    return 1;
  }
  if (source.width != result.width || source.height != result.height) {
    std::fprintf(stderr, "halo_metrics: %s and %s differ in size\n", argv[1], argv[2]);
    return 1;
  }
  const Image src = View(source), out = View(result);
  double percent = 0, mean = 0;
  int most = 0;
  Overshoot(src, out, &percent, &most, &mean);
  std::printf("overshoot=%.3f over_max=%d over_mean=%.4f grad_gain=%.3f", percent, most, mean,
              StrongGradient(src) > 0 ? StrongGradient(out) / StrongGradient(src) : NAN);
  if (argc == 4) {
    const double before = FlatDeviation(src);
    std::printf(" rise=%.2f noise_gain=%.2f", Rise(src, out),
                before > 0 ? FlatDeviation(out) / before : NAN);
  }
  std::printf("\n");
  return 0;
}
