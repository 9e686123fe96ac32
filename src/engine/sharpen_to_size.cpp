#include "engine/sharpen_to_size.h"

#include <korvane/engine/SizeBox.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <string>

#include "engine/resize.h"

namespace korvane {

Status fit_size(uint32_t width, uint32_t height, int orientation, SizeBox box, uint32_t* outWidth,
                uint32_t* outHeight) {
  if (width == 0 || height == 0) return Status(ErrorCode::kInvalidArgument, "empty image");
  if (box.empty()) {
    *outWidth = width;
    *outHeight = height;
    return Status::Ok();
  }
  if (box.width == 0 || box.height == 0 || box.width > kMaxBoxSide || box.height > kMaxBoxSide)
    return Status(ErrorCode::kInvalidArgument,
                  "the size must be from 1 to " + std::to_string(kMaxBoxSide) + " a side");
  // The box as the stored pixels see it.
  const bool turned = orientation >= 5 && orientation <= 8;
  const uint64_t bw = turned ? box.height : box.width, bh = turned ? box.width : box.height;
  // width / height against bw / bh, in integers: the side whose ratio is
  // smaller meets the box.
  uint64_t w, h;
  if (bw * height <= bh * width) {
    w = bw;
    h = (2 * bw * height + width) / (2 * uint64_t(width));
  } else {
    h = bh;
    w = (2 * bh * width + height) / (2 * uint64_t(height));
  }
  *outWidth = uint32_t(std::min(std::max<uint64_t>(w, 1), bw));
  *outHeight = uint32_t(std::min(std::max<uint64_t>(h, 1), bh));
  return Status::Ok();
}

void decode_minimum(uint32_t width, uint32_t height, SizeBox box, uint32_t* minWidth,
                    uint32_t* minHeight) {
  *minWidth = *minHeight = 0;
  uint32_t w1 = 0, h1 = 0, w2 = 0, h2 = 0;
  if (box.empty() || !fit_size(width, height, 1, box, &w1, &h1).ok() ||
      !fit_size(width, height, 6, box, &w2, &h2).ok())
    return;
  const uint64_t w = 2 * uint64_t(std::max(w1, w2)), h = 2 * uint64_t(std::max(h1, h2));
  if (w >= width || h >= height) return;
  *minWidth = uint32_t(w);
  *minHeight = uint32_t(h);
}

namespace detail {

namespace {

// The restoration, on the luminance: the detail above a Gaussian of
// kSigma result pixels, cored by kCore levels, added kGain times where the
// gate lets it, the new luminance clamped to the luminance range of the
// 5 x 5 window of the plain reduction; every colour channel moves by the
// luminance's change, so colours stay as the warp left them. Measured on
// photographs reduced by 2 against a Lanczos-3 reduction
// (bench/size/measure.py): edges a fifth steeper, the finest texture kept,
// and the gate keeps the grain of the flattest parts as it was.
constexpr float kSigma = 1.2f;
constexpr float kGain = 1.6f;
// An enlarged photograph has no detail near the result's Nyquist frequency
// to restore: half the gain steepens its edges without making fur and
// foliage crunchy.
constexpr float kEnlargedGain = 0.8f;
constexpr float kCore = 0.25f;
constexpr double kFlatShare = 0.2, kRisingShare = 0.35;
constexpr int kRange = 2;

// The map's displacements smoothed by [1 2 1] / 4 along each axis. Solved
// on the result's grid, the map's pull along a slanting edge changes from
// pixel to pixel with the edge's phase, which would draw the edge as small
// steps; a third of a pixel's blur of the displacements (not of the image)
// takes them out and keeps nearly all of the pull.
void smooth_map(SharpeningMap& m, ThreadPool& pool) {
  const uint32_t w = m.width, h = m.height;
  const size_t n = size_t(w) * h;
  Plane<float> t(n);
  for (std::vector<float>* v : {&m.x, &m.y}) {
    const bool alongX = v == &m.x;
    std::vector<float>& p = *v;
    // Displacement of pixel (x, y): its position less its own coordinate.
    const auto own = [&](size_t y, size_t x) { return alongX ? float(x) : float(y); };
    pool.parallel_for(h, 64, [&](size_t b, size_t e) {
      for (size_t y = b; y < e; ++y)
        for (size_t x = 0; x < w; ++x) {
          const size_t l = y * w + (x > 0 ? x - 1 : x), r = y * w + (x + 1 < w ? x + 1 : x);
          const float dl = p[l] - own(y, l - y * w), dr = p[r] - own(y, r - y * w);
          t[y * w + x] = 0.25f * dl + 0.5f * (p[y * w + x] - own(y, x)) + 0.25f * dr;
        }
    });
    pool.parallel_for(h, 64, [&](size_t b, size_t e) {
      for (size_t y = b; y < e; ++y) {
        const size_t up = y > 0 ? y - 1 : y, down = y + 1 < h ? y + 1 : y;
        for (size_t x = 0; x < w; ++x)
          p[y * w + x] =
              own(y, x) + 0.25f * t[up * w + x] + 0.5f * t[y * w + x] + 0.25f * t[down * w + x];
      }
    });
  }
}

// Luminance of interleaved planes (the colour channels of C).
void luminance_of(const Plane<float>& planes, int C, size_t n, ThreadPool& pool,
                  Plane<float>& out) {
  out.resize(n);
  pool.parallel_for(n, 1 << 15, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const float* p = planes.data() + i * C;
      out[i] = C >= 3 ? 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2] : p[0];
    }
  });
}

// Separable Gaussian of a plane, the border repeated.
void blur_plane(const Plane<float>& src, uint32_t w, uint32_t h, ThreadPool& pool,
                Plane<float>& tmp, Plane<float>& dst) {
  const int r = int(std::ceil(3 * kSigma));
  std::vector<float> k(size_t(2 * r + 1));
  float sum = 0;
  for (int i = -r; i <= r; ++i)
    sum += k[size_t(i + r)] = std::exp(-0.5f * float(i * i) / (kSigma * kSigma));
  for (float& v : k) v /= sum;
  pool.parallel_for(h, 64, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      const float* row = src.data() + y * w;
      float* o = tmp.data() + y * w;
      for (uint32_t x = 0; x < w; ++x) {
        float acc = 0;
        for (int i = -r; i <= r; ++i)
          acc += k[size_t(i + r)] * row[std::min(std::max(int(x) + i, 0), int(w) - 1)];
        o[x] = acc;
      }
    }
  });
  pool.parallel_for(h, 64, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      float* o = dst.data() + y * w;
      std::fill(o, o + w, 0.0f);
      for (int i = -r; i <= r; ++i) {
        const float* row = tmp.data() + size_t(std::min(std::max(int(y) + i, 0), int(h) - 1)) * w;
        const float kv = k[size_t(i + r)];
        for (uint32_t x = 0; x < w; ++x) o[x] += kv * row[x];
      }
    }
  });
}

// For each pixel of a plane: the smallest and largest of its 5 x 5
// window, and its deviation there. By bands of rows, each with the
// horizontal pass of its rows and their neighbours in buffers of its own.
void window_stats(const Plane<float>& src, uint32_t w, uint32_t h, ThreadPool& pool,
                  Plane<float>& lo, Plane<float>& hi, Plane<float>& dev) {
  constexpr uint32_t kBand = 32;
  const float count = float((2 * kRange + 1) * (2 * kRange + 1));
  const size_t bands = (h + kBand - 1) / kBand;
  pool.parallel_for(bands, 1, [&](size_t b0, size_t b1) {
    const size_t most = size_t(kBand + 2 * kRange) * w;
    std::vector<float> rowLo(most), rowHi(most), rowSum(most), rowSq(most);
    for (size_t band = b0; band < b1; ++band) {
      const int y0 = int(band * kBand), y1 = int(std::min<size_t>(h, (band + 1) * kBand));
      const int top = std::max(y0 - kRange, 0), bottom = std::min(y1 + kRange, int(h));
      for (int y = top; y < bottom; ++y) {
        const float* row = src.data() + size_t(y) * w;
        const size_t at = size_t(y - top) * w;
        for (uint32_t x = 0; x < w; ++x) {
          float mn = row[x], mx = row[x], s1 = 0, s2 = 0;
          for (int i = -kRange; i <= kRange; ++i) {
            const float v = row[std::min(std::max(int(x) + i, 0), int(w) - 1)];
            mn = std::min(mn, v);
            mx = std::max(mx, v);
            s1 += v;
            s2 += v * v;
          }
          rowLo[at + x] = mn;
          rowHi[at + x] = mx;
          rowSum[at + x] = s1;
          rowSq[at + x] = s2;
        }
      }
      for (int y = y0; y < y1; ++y)
        for (uint32_t x = 0; x < w; ++x) {
          float mn = 3.4e38f, mx = -3.4e38f, s1 = 0, s2 = 0;
          for (int j = -kRange; j <= kRange; ++j) {
            const size_t k = size_t(std::min(std::max(y + j, 0), int(h) - 1) - top) * w + x;
            mn = std::min(mn, rowLo[k]);
            mx = std::max(mx, rowHi[k]);
            s1 += rowSum[k];
            s2 += rowSq[k];
          }
          const float m = s1 / count;
          const size_t at = size_t(y) * w + x;
          lo[at] = mn;
          hi[at] = mx;
          dev[at] = std::sqrt(std::max(s2 / count - m * m, 0.0f));
        }
    }
  });
}

// The q1- and q2-quantiles (q1 < q2) of v, from at most 2^18 of its
// values taken at an even stride (the same at any thread count).
void quantiles(const Plane<float>& v, double q1, double q2, float* v1, float* v2) {
  const size_t stride = std::max<size_t>(1, v.size() >> 18);
  std::vector<float> copy;
  copy.reserve(v.size() / stride + 1);
  for (size_t i = 0; i < v.size(); i += stride) copy.push_back(v[i]);
  const size_t k1 = std::min(copy.size() - 1, size_t(q1 * double(copy.size())));
  const size_t k2 = std::min(copy.size() - 1, std::max(k1, size_t(q2 * double(copy.size()))));
  std::nth_element(copy.begin(), copy.begin() + std::ptrdiff_t(k1), copy.end());
  *v1 = copy[k1];
  std::nth_element(copy.begin() + std::ptrdiff_t(k1), copy.begin() + std::ptrdiff_t(k2),
                   copy.end());
  *v2 = copy[k2];
}

// Rounds the planes into the result after the restoration. The gate:
// none of the detail where `base` is flattest (the image's own flattest
// fifth), a rising share over the next 15 %, all of it beyond.
template <typename T>
void finish(const Plane<float>& planes, const Plane<float>& base, int C, int colours, uint32_t w,
            uint32_t h, float unit, float gain, ThreadPool& pool, Image& out) {
  const size_t n = size_t(w) * h;
  Plane<float> lum, blurred(n), lo(n), hi(n), gate(n);
  {
    Plane<float> baseLum;
    luminance_of(base, C, n, pool, baseLum);
    window_stats(baseLum, w, h, pool, lo, hi, gate);
    luminance_of(planes, C, n, pool, lum);
    blur_plane(lum, w, h, pool, baseLum, blurred);  // baseLum is scratch now
  }
  float flat = 0, rising = 0;
  quantiles(gate, kFlatShare, kRisingShare, &flat, &rising);
  const float span = std::max(rising - flat, 1e-3f * unit);
  const float core = kCore * unit, top = unit * 255.0f;
  T* o = reinterpret_cast<T*>(out.data());
  pool.parallel_for(n, 1 << 15, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const float g = std::min(std::max((gate[i] - flat) / span, 0.0f), 1.0f);
      const float d = lum[i] - blurred[i];
      const float cored = d > core ? d - core : d < -core ? d + core : 0.0f;
      const float target = std::min(std::max(lum[i] + gain * g * cored, lo[i]), hi[i]);
      const float change = target - lum[i];
      const float* p = planes.data() + i * C;
      for (int c = 0; c < C; ++c) {
        const float v = c < colours ? p[c] + change : p[c];
        o[i * C + c] = T(std::min(std::max(v, 0.0f), top) + 0.5f);
      }
    }
  });
}

}  // namespace

Result<Image> sharpen_to_size(const Image& input, const SharpenOptions& options, ThreadPool& pool,
                              const std::function<bool(double)>& progress) {
  const auto report = [&](double f) { return !progress || progress(f); };
  const Status cancelled(ErrorCode::kCancelled, "cancelled");
  const uint32_t W = input.width(), H = input.height();
  uint32_t ow = 0, oh = 0;
  // The file's size, for an image decoded smaller: where its sides agree
  // with the image's up to the rounding of the decoder's scaling, as they
  // are or swapped (an image turned upright since); else the image's own.
  uint32_t fw = W, fh = H;
  const auto agrees = [W, H](uint64_t a, uint64_t b) {
    const uint64_t l = uint64_t(W) * b, r = uint64_t(H) * a;
    return a >= W && b >= H && (l > r ? l - r : r - l) <= a + b;
  };
  if (agrees(options.fullWidth, options.fullHeight)) {
    fw = options.fullWidth;
    fh = options.fullHeight;
  } else if (agrees(options.fullHeight, options.fullWidth)) {
    fw = options.fullHeight;
    fh = options.fullWidth;
  }
  Status fitted = fit_size(fw, fh, input.metadata.orientation, options.size, &ow, &oh);
  if (!fitted.ok()) return fitted;
  if (uint64_t(ow) * oh > options.maxPixels)
    return Status(ErrorCode::kTooLarge, "a result of " + std::to_string(ow) + " x " +
                                            std::to_string(oh) + " pixels is over the limit");
  SharpenOptions mapOptions = options;
  mapOptions.size = SizeBox();
  mapOptions.scale = 1.0f;
  mapOptions.deblur = DeblurMode::kOff;
  const bool reducing = uint64_t(ow) * oh < uint64_t(W) * H;
  const double mapShare = 0.7;
  mapOptions.progress = [&](double f) { return report(0.1 + (mapShare - 0.1) * f); };
  try {
    // The plain resize: the luminance the map is solved on, at the
    // result's size, and the range the result is held to.
    Plane<float> planes, base;
    if (reducing)
      reduce_image(input, ow, oh, pool, base);
    else
      resample_enlarged(input, nullptr, ow, oh, pool, base);
    Result<Image> grey = Image::Create(ow, oh, 1, 8);
    if (!grey.ok()) return grey.status();
    uint8_t* g = grey.value().data();
    const int C = input.channels();
    const float toByte = input.bitDepth() == 16 ? 1.0f / 257.0f : 1.0f;
    pool.parallel_for(size_t(ow) * oh, 1 << 15, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const float* p = base.data() + i * C;
        const float v = (C >= 3 ? 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2] : p[0]) * toByte;
        g[i] = uint8_t(std::min(std::max(v, 0.0f), 255.0f) + 0.5f);
      }
    });
    if (!report(0.1)) return cancelled;
    Result<SharpeningMap> map = sharpening_map(grey.value(), mapOptions);
    if (!map.ok()) return map.status();
    smooth_map(map.value(), pool);
    if (reducing)
      resample_reduced(input, map.value(), pool, planes);
    else
      resample_enlarged(input, &map.value(), ow, oh, pool, planes);
    if (!report(0.9)) return cancelled;
    Result<Image> made = Image::Create(ow, oh, input.channels(), input.bitDepth());
    if (!made.ok()) return made.status();
    Image out = std::move(made).value();
    const int colours = input.hasAlpha() ? C - 1 : C;
    const float gain = reducing ? kGain : kEnlargedGain;
    if (input.bitDepth() == 16)
      finish<uint16_t>(planes, base, C, colours, ow, oh, 257.0f, gain, pool, out);
    else
      finish<uint8_t>(planes, base, C, colours, ow, oh, 1.0f, gain, pool, out);
    out.metadata = input.metadata;
    return out;
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory sharpening to " + std::to_string(ow) +
                                            " x " + std::to_string(oh) + " pixels");
  }
}

uint64_t size_memory_estimate(uint32_t width, uint32_t height, int channels, int bitDepth,
                              const SharpenOptions& options) {
  uint32_t ow = 0, oh = 0;
  if (width == 0 || height == 0 || !fit_size(width, height, 0, options.size, &ow, &oh).ok())
    return 0;
  // Either way round, in case the orientation turns the box.
  uint32_t tw = 0, th = 0;
  fit_size(width, height, 6, options.size, &tw, &th);
  const uint64_t out = std::max(uint64_t(ow) * oh, uint64_t(tw) * th);
  const uint64_t c = uint64_t(std::max(1, std::min(4, channels)));
  const uint64_t bytes = c * (bitDepth > 8 ? 2 : 1);
  // The plain resize and the map's solve at the result's size (as
  // sharpen's); then the sampled planes beside the resize, the
  // restoration's planes of one float a pixel, and the result.
  const uint64_t floats = out * 4 * c;
  return floats + std::max(out * 48, floats + out * (40 + bytes));
}

}  // namespace detail
}  // namespace korvane
