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

// The restoration: detail above a Gaussian of kSigma result pixels, cored
// by kCore levels, added kGain times where the gate lets it, clamped to
// the 5 x 5 range of the plain reduction.
// Measured on photographs reduced by 2 against a Lanczos-3 reduction
// (bench/size/measure.py): a Gaussian of 1.2 result pixels and a core of
// 0.4 levels steepen edges by a fifth and keep the finest texture, the
// gate keeps the flattest parts' grain as it was.
constexpr float kSigma = 1.2f;
constexpr float kGain = 1.6f;
constexpr float kCore = 0.4f;
constexpr double kFlatShare = 0.2, kRisingShare = 0.35;
constexpr int kRange = 2;

// Separable Gaussian of one channel of interleaved planes (stride C), the
// border repeated, into dst (one value a pixel).
void blur_channel(const float* src, int C, int c, uint32_t w, uint32_t h, ThreadPool& pool,
                  Plane<float>& tmp, Plane<float>& dst) {
  const int r = int(std::ceil(3 * kSigma));
  std::vector<float> k(size_t(2 * r + 1));
  float sum = 0;
  for (int i = -r; i <= r; ++i)
    sum += k[size_t(i + r)] = std::exp(-0.5f * i * i / (kSigma * kSigma));
  for (float& v : k) v /= sum;
  pool.parallel_for(h, 64, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      const float* row = src + y * w * C + c;
      float* o = tmp.data() + y * w;
      for (uint32_t x = 0; x < w; ++x) {
        float s = 0;
        for (int i = -r; i <= r; ++i) {
          const int xi = std::min(std::max(int(x) + i, 0), int(w) - 1);
          s += k[size_t(i + r)] * row[size_t(xi) * C];
        }
        o[x] = s;
      }
    }
  });
  pool.parallel_for(h, 64, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      float* o = dst.data() + y * w;
      std::fill(o, o + w, 0.0f);
      for (int i = -r; i <= r; ++i) {
        const int yi = std::min(std::max(int(y) + i, 0), int(h) - 1);
        const float* row = tmp.data() + size_t(yi) * w;
        const float kv = k[size_t(i + r)];
        for (uint32_t x = 0; x < w; ++x) o[x] += kv * row[x];
      }
    }
  });
}

// Smallest and largest of the (2 kRange + 1)^2 window of one channel.
void range_channel(const float* src, int C, int c, uint32_t w, uint32_t h, ThreadPool& pool,
                   Plane<float>& tmpLo, Plane<float>& tmpHi, Plane<float>& lo, Plane<float>& hi) {
  pool.parallel_for(h, 64, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      const float* row = src + y * w * C + c;
      for (uint32_t x = 0; x < w; ++x) {
        const int x0 = std::max(int(x) - kRange, 0), x1 = std::min(int(x) + kRange, int(w) - 1);
        float mn = row[size_t(x0) * C], mx = mn;
        for (int i = x0 + 1; i <= x1; ++i) {
          mn = std::min(mn, row[size_t(i) * C]);
          mx = std::max(mx, row[size_t(i) * C]);
        }
        tmpLo[y * w + x] = mn;
        tmpHi[y * w + x] = mx;
      }
    }
  });
  pool.parallel_for(h, 64, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      const int y0 = std::max(int(y) - kRange, 0), y1 = std::min(int(y) + kRange, int(h) - 1);
      float* l = lo.data() + y * w;
      float* u = hi.data() + y * w;
      std::copy(tmpLo.data() + size_t(y0) * w, tmpLo.data() + size_t(y0 + 1) * w, l);
      std::copy(tmpHi.data() + size_t(y0) * w, tmpHi.data() + size_t(y0 + 1) * w, u);
      for (int j = y0 + 1; j <= y1; ++j) {
        const float* a = tmpLo.data() + size_t(j) * w;
        const float* z = tmpHi.data() + size_t(j) * w;
        for (uint32_t x = 0; x < w; ++x) {
          l[x] = std::min(l[x], a[x]);
          u[x] = std::max(u[x], z[x]);
        }
      }
    }
  });
}

// Local deviation of the luminance of `base` over 5 x 5, one value a pixel.
void deviation(const Plane<float>& base, int C, uint32_t w, uint32_t h, ThreadPool& pool,
               Plane<float>& out) {
  const size_t n = size_t(w) * h;
  Plane<float> lum(n), sum(n), sq(n);
  pool.parallel_for(n, 1 << 15, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i) {
      const float* p = base.data() + i * C;
      lum[i] = C >= 3 ? 0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2] : p[0];
    }
  });
  // Box sums along the rows, then down the columns.
  pool.parallel_for(h, 64, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        float s1 = 0, s2 = 0;
        for (int i = -kRange; i <= kRange; ++i) {
          const float v = lum[y * w + size_t(std::min(std::max(int(x) + i, 0), int(w) - 1))];
          s1 += v;
          s2 += v * v;
        }
        sum[y * w + x] = s1;
        sq[y * w + x] = s2;
      }
  });
  const float count = float((2 * kRange + 1) * (2 * kRange + 1));
  out.resize(n);
  pool.parallel_for(h, 64, [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        float s1 = 0, s2 = 0;
        for (int j = -kRange; j <= kRange; ++j) {
          const size_t k = size_t(std::min(std::max(int(y) + j, 0), int(h) - 1)) * w + x;
          s1 += sum[k];
          s2 += sq[k];
        }
        const float m = s1 / count;
        out[y * w + x] = std::sqrt(std::max(s2 / count - m * m, 0.0f));
      }
  });
}

// The q-quantile of v (a copy is sorted partly).
float quantile(const Plane<float>& v, double q) {
  std::vector<float> copy(v.begin(), v.end());
  const size_t k = std::min(copy.size() - 1, size_t(q * double(copy.size())));
  std::nth_element(copy.begin(), copy.begin() + std::ptrdiff_t(k), copy.end());
  return copy[k];
}

// Rounds the planes into the result, restoring each colour channel first:
// the detail is gated off where `base` is flattest (the image's own
// flattest tenth gets none, a fifth beyond it a rising share), and the
// result is clamped to the 5 x 5 range of `base` (the plain reduction), so
// neither the warp nor the restoration leaves it.
template <typename T>
void finish(Plane<float>& planes, const Plane<float>& base, int C, int colours, uint32_t w,
            uint32_t h, float unit, ThreadPool& pool, Image& out) {
  const size_t n = size_t(w) * h;
  Plane<float> gate;
  deviation(base, C, w, h, pool, gate);
  const float flat = quantile(gate, kFlatShare), rising = quantile(gate, kRisingShare);
  const float span = std::max(rising - flat, 1e-3f * unit);
  pool.parallel_for(n, 1 << 15, [&](size_t b, size_t e) {
    for (size_t i = b; i < e; ++i)
      gate[i] = std::min(std::max((gate[i] - flat) / span, 0.0f), 1.0f);
  });
  Plane<float> blurred(n), tmp(n), tmp2(n), lo(n), hi(n);
  const float core = kCore * unit, top = unit * 255.0f;
  T* o = reinterpret_cast<T*>(out.data());
  for (int c = 0; c < colours; ++c) {
    blur_channel(planes.data(), C, c, w, h, pool, tmp, blurred);
    range_channel(base.data(), C, c, w, h, pool, tmp, tmp2, lo, hi);
    pool.parallel_for(n, 1 << 15, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i) {
        const float v = planes[i * C + c];
        const float d = v - blurred[i];
        const float cored = d > core ? d - core : d < -core ? d + core : 0.0f;
        float r = std::min(std::max(v + kGain * gate[i] * cored, lo[i]), hi[i]);
        r = std::min(std::max(r, 0.0f), top);
        o[i * C + c] = T(r + 0.5f);
      }
    });
  }
  for (int c = colours; c < C; ++c)
    pool.parallel_for(n, 1 << 15, [&](size_t b, size_t e) {
      for (size_t i = b; i < e; ++i)
        o[i * C + c] = T(std::min(std::max(planes[i * C + c], 0.0f), top) + 0.5f);
    });
}

}  // namespace

Result<Image> sharpen_to_size(const Image& input, const SharpenOptions& options, ThreadPool& pool,
                              const std::function<bool(double)>& progress) {
  const auto report = [&](double f) { return !progress || progress(f); };
  const Status cancelled(ErrorCode::kCancelled, "cancelled");
  const uint32_t W = input.width(), H = input.height();
  uint32_t ow = 0, oh = 0;
  const bool full = options.fullWidth >= W && options.fullHeight >= H;
  Status fitted = fit_size(full ? options.fullWidth : W, full ? options.fullHeight : H,
                           input.metadata.orientation, options.size, &ow, &oh);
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
    Plane<float> planes, base;
    if (reducing) {
      // The plain reduction: the luminance the map is solved on, and the
      // range the result is held to.
      reduce_image(input, ow, oh, pool, base);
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
      resample_reduced(input, map.value(), pool, planes);
    } else {
      Result<SharpeningMap> map = sharpening_map(input, mapOptions);
      if (!map.ok()) return map.status();
      resample_enlarged(input, map.value(), ow, oh, pool, planes);
      base = planes;
    }
    if (!report(0.9)) return cancelled;
    Result<Image> made = Image::Create(ow, oh, input.channels(), input.bitDepth());
    if (!made.ok()) return made.status();
    Image out = std::move(made).value();
    const int C = input.channels(), colours = input.hasAlpha() ? C - 1 : C;
    if (input.bitDepth() == 16)
      finish<uint16_t>(planes, base, C, colours, ow, oh, 257.0f, pool, out);
    else
      finish<uint8_t>(planes, base, C, colours, ow, oh, 1.0f, pool, out);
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
  const uint64_t n = uint64_t(width) * height;
  const uint64_t c = uint64_t(std::max(1, std::min(4, channels)));
  const uint64_t bytes = c * (bitDepth > 8 ? 2 : 1);
  const bool reducing = out < n;
  // Reducing: the luminance and its first pass, then the map's solve at
  // the result's size (as sharpen's); enlarging: the map of the input.
  // Then the float planes, four restoration planes and the result.
  const uint64_t mapPeak = reducing ? std::max(n * 8, out * 40) : n * 40;
  return std::max(mapPeak, out * (8 + 4 * c)) + out * (4 * c + 20 + bytes);
}

}  // namespace detail
}  // namespace korvane
