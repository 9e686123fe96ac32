#include "engine/resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane {
namespace detail {

namespace {

// Lanczos-3, tabulated: kSteps entries a unit, linearly interpolated.
constexpr int kLobes = 3;
constexpr int kSteps = 1024;

const float* lanczos_table() {
  static const std::vector<float> table = [] {
    std::vector<float> t(kLobes * kSteps + 2, 0.0f);
    const double pi = 3.14159265358979323846;
    t[0] = 1.0f;
    for (int i = 1; i < kLobes * kSteps; ++i) {
      const double x = double(i) / kSteps;
      t[i] = float(kLobes * std::sin(pi * x) * std::sin(pi * x / kLobes) / (pi * pi * x * x));
    }
    return t;
  }();
  return table.data();
}

inline float lanczos(const float* table, float x) {
  const float t = std::fabs(x) * kSteps;
  if (!(t < float(kLobes * kSteps))) return 0.0f;
  const int i = int(t);
  const float f = t - float(i);
  return table[i] + f * (table[i + 1] - table[i]);
}

// The taps of one axis for position u (source coordinates) and a kernel
// stretched by `stretch` (>= 1): indices clamped to the image (the border
// repeated) and weights that sum to 1.
struct Taps {
  std::vector<int> index;
  std::vector<float> weight;
  int count = 0;

  explicit Taps(float stretch) {
    const int most = int(std::ceil(2 * kLobes * stretch)) + 2;
    index.resize(size_t(most));
    weight.resize(size_t(most));
  }

  void set(const float* table, float u, float stretch, float inverse, int size) {
    const float reach = kLobes * stretch;
    const int first = int(std::floor(u - reach)) + 1;
    const int last = int(std::ceil(u + reach)) - 1;
    float sum = 0;
    count = 0;
    for (int i = first; i <= last && count < int(index.size()); ++i) {
      const float w = lanczos(table, (float(i) - u) * inverse);
      if (w == 0.0f) continue;
      index[size_t(count)] = std::min(std::max(i, 0), size - 1);
      weight[size_t(count)] = w;
      sum += w;
      ++count;
    }
    if (count == 0 || sum == 0.0f) {
      index[0] = std::min(std::max(int(std::lround(u)), 0), size - 1);
      weight[0] = 1.0f;
      count = 1;
      return;
    }
    const float scale = 1.0f / sum;
    for (int k = 0; k < count; ++k) weight[size_t(k)] *= scale;
  }
};

// Position of result coordinate p (pixel centres aligned) in the source,
// kept where the kernel can reach the image.
inline float to_source(float p, float factor, int size) {
  const float u = (p + 0.5f) * factor - 0.5f;
  if (!(u > -1.0f)) return -1.0f;  // NaN too
  return u < float(size) ? u : float(size);
}

template <typename T, int C, bool Alpha>
void reduced_rows(const Image& src, const SharpeningMap& map, float* out, size_t y0, size_t y1) {
  const T* s = reinterpret_cast<const T*>(src.data());
  const int W = int(src.width()), H = int(src.height());
  const uint32_t ow = map.width;
  const float fx = float(double(W) / ow), fy = float(double(H) / map.height);
  const float stretchX = std::max(1.0f, fx), stretchY = std::max(1.0f, fy);
  const float* table = lanczos_table();
  Taps tx(stretchX), ty(stretchY);
  for (size_t y = y0; y < y1; ++y) {
    for (uint32_t x = 0; x < ow; ++x) {
      const size_t k = y * ow + x;
      tx.set(table, to_source(map.x[k], fx, W), stretchX, 1.0f / stretchX, W);
      ty.set(table, to_source(map.y[k], fy, H), stretchY, 1.0f / stretchY, H);
      float acc[C] = {};
      for (int j = 0; j < ty.count; ++j) {
        const T* row = s + size_t(ty.index[size_t(j)]) * size_t(W) * C;
        float h[C] = {};
        for (int i = 0; i < tx.count; ++i) {
          const T* p = row + size_t(tx.index[size_t(i)]) * C;
          const float w = tx.weight[size_t(i)];
          if (Alpha) {
            const float wa = w * float(p[C - 1]);
            for (int c = 0; c < C - 1; ++c) h[c] += wa * float(p[c]);
            h[C - 1] += wa;
          } else {
            for (int c = 0; c < C; ++c) h[c] += w * float(p[c]);
          }
        }
        const float w = ty.weight[size_t(j)];
        for (int c = 0; c < C; ++c) acc[c] += w * h[c];
      }
      float* o = out + k * C;
      if (Alpha) {
        // acc holds the premultiplied colour and the alpha.
        const float a = acc[C - 1];
        for (int c = 0; c < C - 1; ++c) o[c] = a > 0.0f ? acc[c] / a : 0.0f;
        o[C - 1] = a;
      } else {
        for (int c = 0; c < C; ++c) o[c] = acc[c];
      }
    }
  }
}

// Catmull-Rom weights of the four samples around fraction t.
inline void catmull_rom(float t, float w[4]) {
  const float t2 = t * t, t3 = t2 * t;
  w[0] = 0.5f * (-t3 + 2 * t2 - t);
  w[1] = 0.5f * (3 * t3 - 5 * t2 + 2);
  w[2] = 0.5f * (-3 * t3 + 4 * t2 + t);
  w[3] = 0.5f * (t3 - t2);
}

template <typename T, int C, bool Alpha>
void enlarged_rows(const Image& src, const SharpeningMap& map, uint32_t ow, uint32_t oh, float* out,
                   size_t y0, size_t y1) {
  const T* s = reinterpret_cast<const T*>(src.data());
  const int W = int(src.width()), H = int(src.height());
  const float fx = float(double(W) / ow), fy = float(double(H) / oh);
  for (size_t y = y0; y < y1; ++y) {
    const float qy = std::min(std::max(to_source(float(y), fy, H), 0.0f), float(H - 1));
    const int my0 = std::min(int(qy), H - 1), my1 = std::min(my0 + 1, H - 1);
    const float ty = qy - float(my0);
    for (uint32_t x = 0; x < ow; ++x) {
      const float qx = std::min(std::max(to_source(float(x), fx, W), 0.0f), float(W - 1));
      const int mx0 = std::min(int(qx), W - 1), mx1 = std::min(mx0 + 1, W - 1);
      const float tx = qx - float(mx0);
      // The map at the pixel's centre.
      const size_t a = size_t(my0) * W + mx0, b = size_t(my0) * W + mx1;
      const size_t c0 = size_t(my1) * W + mx0, d = size_t(my1) * W + mx1;
      const float px = (1 - ty) * ((1 - tx) * map.x[a] + tx * map.x[b]) +
                       ty * ((1 - tx) * map.x[c0] + tx * map.x[d]);
      const float py = (1 - ty) * ((1 - tx) * map.y[a] + tx * map.y[b]) +
                       ty * ((1 - tx) * map.y[c0] + tx * map.y[d]);
      const float cx = std::min(std::max(std::isfinite(px) ? px : 0.0f, 0.0f), float(W - 1));
      const float cy = std::min(std::max(std::isfinite(py) ? py : 0.0f, 0.0f), float(H - 1));
      const int ix = std::min(int(cx), W - 1), iy = std::min(int(cy), H - 1);
      float wx[4], wy[4];
      catmull_rom(cx - float(ix), wx);
      catmull_rom(cy - float(iy), wy);
      int xs[4], ys[4];
      for (int t = 0; t < 4; ++t) {
        xs[t] = std::min(std::max(ix - 1 + t, 0), W - 1);
        ys[t] = std::min(std::max(iy - 1 + t, 0), H - 1);
      }
      float acc[C] = {}, lo[C], hi[C];
      for (int c = 0; c < C; ++c) {
        lo[c] = 1e30f;
        hi[c] = -1e30f;
      }
      for (int j = 0; j < 4; ++j) {
        const T* row = s + size_t(ys[j]) * size_t(W) * C;
        float h[C] = {};
        for (int i = 0; i < 4; ++i) {
          const T* p = row + size_t(xs[i]) * C;
          const bool inner = (i == 1 || i == 2) && (j == 1 || j == 2);
          if (Alpha) {
            const float wa = wx[i] * float(p[C - 1]);
            for (int c = 0; c < C - 1; ++c) h[c] += wa * float(p[c]);
            h[C - 1] += wa;
          } else {
            for (int c = 0; c < C; ++c) h[c] += wx[i] * float(p[c]);
          }
          if (inner)
            for (int c = 0; c < C; ++c) {
              // The premultiplied colour's range, for alpha images.
              const float v = Alpha && c < C - 1 ? float(p[c]) * float(p[C - 1]) : float(p[c]);
              lo[c] = std::min(lo[c], v);
              hi[c] = std::max(hi[c], v);
            }
        }
        for (int c = 0; c < C; ++c) acc[c] += wy[j] * h[c];
      }
      for (int c = 0; c < C; ++c) acc[c] = std::min(std::max(acc[c], lo[c]), hi[c]);
      float* o = out + (y * ow + x) * C;
      if (Alpha) {
        const float al = acc[C - 1];
        for (int c = 0; c < C - 1; ++c) o[c] = al > 0.0f ? acc[c] / al : 0.0f;
        o[C - 1] = al;
      } else {
        for (int c = 0; c < C; ++c) o[c] = acc[c];
      }
    }
  }
}

using ReducedFn = void (*)(const Image&, const SharpeningMap&, float*, size_t, size_t);
using EnlargedFn = void (*)(const Image&, const SharpeningMap&, uint32_t, uint32_t, float*, size_t,
                            size_t);

template <typename T>
ReducedFn reduced_for(int channels) {
  switch (channels) {
    case 1:
      return &reduced_rows<T, 1, false>;
    case 2:
      return &reduced_rows<T, 2, true>;
    case 3:
      return &reduced_rows<T, 3, false>;
    default:
      return &reduced_rows<T, 4, true>;
  }
}

template <typename T>
EnlargedFn enlarged_for(int channels) {
  switch (channels) {
    case 1:
      return &enlarged_rows<T, 1, false>;
    case 2:
      return &enlarged_rows<T, 2, true>;
    case 3:
      return &enlarged_rows<T, 3, false>;
    default:
      return &enlarged_rows<T, 4, true>;
  }
}

size_t row_grain(uint32_t width, size_t work) {
  const size_t perRow = std::max<size_t>(1, size_t(width) * work);
  return std::max<size_t>(1, (size_t(1) << 16) / perRow);
}

}  // namespace

void resample_reduced(const Image& src, const SharpeningMap& map, ThreadPool& pool,
                      Plane<float>& out) {
  out.resize(size_t(map.width) * map.height * size_t(src.channels()));
  const ReducedFn fn = src.bitDepth() == 16 ? reduced_for<uint16_t>(src.channels())
                                            : reduced_for<uint8_t>(src.channels());
  const size_t taps = size_t(36.0 * src.width() / map.width * src.height() / map.height) + 1;
  float* o = out.data();
  pool.parallel_for(map.height, row_grain(map.width, taps),
                    [&](size_t b, size_t e) { fn(src, map, o, b, e); });
}

void resample_enlarged(const Image& src, const SharpeningMap& map, uint32_t outWidth,
                       uint32_t outHeight, ThreadPool& pool, Plane<float>& out) {
  out.resize(size_t(outWidth) * outHeight * size_t(src.channels()));
  const EnlargedFn fn = src.bitDepth() == 16 ? enlarged_for<uint16_t>(src.channels())
                                             : enlarged_for<uint8_t>(src.channels());
  float* o = out.data();
  pool.parallel_for(outHeight, row_grain(outWidth, 16),
                    [&](size_t b, size_t e) { fn(src, map, outWidth, outHeight, o, b, e); });
}

namespace {

// The separable reduction of C interleaved channels; get(y, x, c) reads
// the source (premultiplied where there is alpha).
template <typename Get>
void reduce_channels(Get get, int C, uint32_t w, uint32_t h, uint32_t ow, uint32_t oh,
                     ThreadPool& pool, Plane<float>& out) {
  const float* table = lanczos_table();
  const float fx = float(double(w) / ow), fy = float(double(h) / oh);
  const float stretchX = std::max(1.0f, fx), stretchY = std::max(1.0f, fy);
  // Along the rows first, into ow x h, with the taps of every column
  // worked out once; then down the columns.
  const int most = int(std::ceil(2 * kLobes * stretchX)) + 2;
  std::vector<int> index(size_t(ow) * most);
  std::vector<float> weight(size_t(ow) * most);
  std::vector<int> count(ow);
  {
    Taps t(stretchX);
    for (uint32_t x = 0; x < ow; ++x) {
      t.set(table, to_source(float(x), fx, int(w)), stretchX, 1.0f / stretchX, int(w));
      count[x] = t.count;
      std::copy(t.index.begin(), t.index.begin() + t.count, index.begin() + size_t(x) * most);
      std::copy(t.weight.begin(), t.weight.begin() + t.count, weight.begin() + size_t(x) * most);
    }
  }
  const size_t rowFloats = size_t(ow) * C;
  Plane<float> across(rowFloats * h);
  pool.parallel_for(h, row_grain(ow, size_t(most) * C), [&](size_t b, size_t e) {
    for (size_t y = b; y < e; ++y) {
      float* o = across.data() + y * rowFloats;
      for (uint32_t x = 0; x < ow; ++x) {
        const int* ix = index.data() + size_t(x) * most;
        const float* wx = weight.data() + size_t(x) * most;
        for (int c = 0; c < C; ++c) {
          float sum = 0;
          for (int i = 0; i < count[x]; ++i) sum += wx[i] * get(y, size_t(ix[i]), c);
          o[size_t(x) * C + c] = sum;
        }
      }
    }
  });
  out.resize(rowFloats * oh);
  pool.parallel_for(oh, row_grain(ow, size_t(6 * stretchY) * C + 1), [&](size_t b, size_t e) {
    Taps t(stretchY);
    for (size_t y = b; y < e; ++y) {
      t.set(table, to_source(float(y), fy, int(h)), stretchY, 1.0f / stretchY, int(h));
      float* o = out.data() + y * rowFloats;
      std::fill(o, o + rowFloats, 0.0f);
      for (int j = 0; j < t.count; ++j) {
        const float* row = across.data() + size_t(t.index[size_t(j)]) * rowFloats;
        const float wgt = t.weight[size_t(j)];
        for (size_t x = 0; x < rowFloats; ++x) o[x] += wgt * row[x];
      }
    }
  });
}

template <typename T>
void reduce_typed(const Image& src, uint32_t ow, uint32_t oh, ThreadPool& pool, Plane<float>& out) {
  const T* s = reinterpret_cast<const T*>(src.data());
  const int C = src.channels();
  const size_t stride = size_t(src.width()) * C;
  if (src.hasAlpha()) {
    reduce_channels(
        [&](size_t y, size_t x, int c) {
          const T* p = s + y * stride + x * C;
          return c == C - 1 ? float(p[c]) : float(p[c]) * float(p[C - 1]);
        },
        C, src.width(), src.height(), ow, oh, pool, out);
    const size_t n = size_t(ow) * oh;
    for (size_t i = 0; i < n; ++i) {
      float* p = out.data() + i * C;
      const float a = p[C - 1];
      for (int c = 0; c < C - 1; ++c) p[c] = a > 0.0f ? p[c] / a : 0.0f;
    }
    return;
  }
  reduce_channels([&](size_t y, size_t x, int c) { return float(s[y * stride + x * C + c]); }, C,
                  src.width(), src.height(), ow, oh, pool, out);
}

}  // namespace

void reduce_image(const Image& src, uint32_t ow, uint32_t oh, ThreadPool& pool, Plane<float>& out) {
  if (src.bitDepth() == 16)
    reduce_typed<uint16_t>(src, ow, oh, pool, out);
  else
    reduce_typed<uint8_t>(src, ow, oh, pool, out);
}

}  // namespace detail
}  // namespace korvane
