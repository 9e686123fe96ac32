// The automatic blur estimate against known blurs.
//
//   blur_estimate [--crop N] [--noise S] FILE[@X,Y]...
//
// Takes three N x N crops of each photograph (at the places
// bench/quality/quality.py takes them; N = 160 by default, 0 for the whole
// image; FILE@X,Y takes the one crop at X, Y), blurs each with a Gaussian of sigma 1.0, 1.5 and 2.0
// (sampled, cut at 4 sigma, mirrored borders, rounded to 8 bits, optionally with Gaussian noise of
// S levels) and prints the estimate for every crop and blur, then the mean and the worst error per
// blur.
#include <korvane/io/ImageIO.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/ThreadPool.h"
#include "engine/restoration.h"

namespace {

// Mirrors with the edge sample repeated: for n = 5, -1 maps to 0, -2 to 1 and 5 to 4. The loop
// matters when the kernel reaches further than the plane is wide: for n = 1, 3 goes to -2, then 1,
// then -1, then 0. n must be positive.
int reflect(int i, int n) {
  while (i < 0 || i >= n) i = i < 0 ? -i - 1 : 2 * n - 1 - i;
  return i;
}

// scipy.ndimage.gaussian_filter(mode="reflect", truncate=4) on one plane.
void blur(std::vector<double>& p, int w, int h, double sigma) {
  // Truncation after adding one half gives radii 4, 6 and 8 for sigma 1.0, 1.5 and 2.0.
  const int r = int(4 * sigma + 0.5);
  std::vector<double> k(size_t(2 * r + 1));
  double sum = 0;
  for (int i = -r; i <= r; ++i) sum += k[size_t(i + r)] = std::exp(-0.5 * i * i / (sigma * sigma));
  // Dividing by the sum makes the cut-off kernel total 1, so a flat area keeps its level.
  for (double& v : k) v /= sum;
  // The horizontal pass writes to t and the vertical one reads only t, so p can be overwritten in
  // place without mixing blurred and unblurred samples.
  std::vector<double> t(p.size());
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = -r; i <= r; ++i) s += k[size_t(i + r)] * p[size_t(y) * w + reflect(x + i, w)];
      t[size_t(y) * w + x] = s;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = -r; i <= r; ++i) s += k[size_t(i + r)] * t[size_t(reflect(y + i, h)) * w + x];
      p[size_t(y) * w + x] = s;
    }
}

}  // namespace

int main(int argc, char** argv) {
  int crop = 160;
  double noise = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--crop") && i + 1 < argc)
      crop = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--noise") && i + 1 < argc)
      noise = std::atof(argv[++i]);
    else
      files.push_back(argv[i]);
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: blur_estimate [--crop N] [--noise S] FILE...\n");
    return 2;
  }
  const double sigmas[] = {1.0, 1.5, 2.0};
  double sumErr[3] = {0, 0, 0}, sumEst[3] = {0, 0, 0}, worst[3] = {0, 0, 0};
  int count = 0;
  double seconds = 0;
  korvane::detail::ThreadPool pool(4);
  // The fixed seed makes runs repeatable. One generator serves all crops in turn, so the noise a
  // crop gets depends on the files and crops before it.
  std::mt19937 rng(20261222);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (std::string file : files) {
    // FILE@X,Y: that one crop.
    int atX = -1, atY = -1;
    const size_t sep = file.rfind('@');
    if (sep != std::string::npos && std::sscanf(file.c_str() + sep + 1, "%d,%d", &atX, &atY) == 2)
      file.resize(sep);
    korvane::Result<korvane::Image> read = korvane::read_image(file);
    if (!read.ok()) {
      std::fprintf(stderr, "%s: %s\n", file.c_str(), read.status().message().c_str());
      return 1;
    }
    const korvane::Image& im = read.value();
    const int W = int(im.width()), H = int(im.height()), C = im.channels();
    const int cw = crop > 0 ? std::min(crop, W) : W, ch = crop > 0 ? std::min(crop, H) : H;
    std::vector<std::pair<int, int>> at;
    if (atX >= 0) {
      // Pulls the corner back so that the crop ends inside the image: with W = 600 and cw = 160, X
      // = 500 becomes 440.
      at.emplace_back(std::min(atX, W - cw), std::min(atY, H - ch));
    } else if (crop > 0) {
      // The fractions apply to the room left beside the crop, not to the image: W = 600 and cw =
      // 160 give x0 = 110, 220 and 330.
      for (auto f :
           {std::make_pair(0.25, 0.3), std::make_pair(0.5, 0.5), std::make_pair(0.75, 0.7)})
        at.emplace_back(int((W - cw) * f.first), int((H - ch) * f.second));
    } else {
      at.emplace_back(0, 0);
    }
    for (auto [x0, y0] : at) {
      std::printf("%-28s %4d %4d:", file.substr(file.rfind('/') + 1).c_str(), x0, y0);
      for (int s = 0; s < 3; ++s) {
        // Refilled from the image for each sigma, because blur() works in place and the blurs
        // would otherwise add up.
        std::vector<std::vector<double>> planes(3, std::vector<double>(size_t(cw) * ch));
        for (int c = 0; c < 3; ++c) {
          for (int y = 0; y < ch; ++y)
            for (int x = 0; x < cw; ++x) {
              // Samples are interleaved by channel. With fewer than three channels, the first one
              // fills all three planes; a fourth is never read.
              const size_t i = (size_t(y0 + y) * W + x0 + x) * C + (C >= 3 ? c : 0);
              // 65535 / 257 = 255, which brings 16-bit samples to the 8-bit scale.
              planes[c][size_t(y) * cw + x] =
                  im.bitDepth() == 16 ? im.data16()[i] / 257.0 : double(im.data()[i]);
            }
          blur(planes[c], cw, ch, sigmas[s]);
        }
        std::vector<float> lum(size_t(cw) * ch);
        for (size_t i = 0; i < lum.size(); ++i) {
          double v[3];
          // Each channel gets its own noise and is rounded and clamped before the luminance is
          // formed, as in a stored 8-bit image.
          for (int c = 0; c < 3; ++c)
            v[c] = std::min(255.0, std::max(0.0, std::round(planes[c][i] + noise * gauss(rng))));
          lum[i] = float(0.299 * v[0] + 0.587 * v[1] + 0.114 * v[2]);
        }
        // Only the estimate is timed, not the blurring or the noise.
        const auto t0 = std::chrono::steady_clock::now();
        const double est =
            korvane::detail::estimate_blur(lum.data(), uint32_t(cw), uint32_t(ch), pool);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("  %.2f", est);
        sumEst[s] += est;
        sumErr[s] += std::fabs(est - sigmas[s]);
        worst[s] = std::max(worst[s], std::fabs(est - sigmas[s]));
      }
      std::printf("\n");
      // Counts crops, not estimates: each crop adds one estimate per sigma, hence the division by
      // count below and by 3 * count for the time.
      ++count;
    }
  }
  for (int s = 0; s < 3; ++s)
    std::printf("sigma %.1f: mean estimate %.3f, mean error %.3f, worst %.3f\n", sigmas[s],
                sumEst[s] / count, sumErr[s] / count, worst[s]);
  std::printf("%.1f ms per estimate\n", 1000 * seconds / (3 * count));
  return 0;
}
