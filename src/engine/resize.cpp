#include "engine/resize.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace korvane {
namespace detail {

namespace {

// Lanczos kernels, tabulated: kSteps entries a unit, linearly
// interpolated.
constexpr int kSteps = 1024;

struct Kernel {
  int lobes;
  const float* table;
};

std::vector<float> lanczos_values(int lobes) {
  std::vector<float> t(size_t(lobes * kSteps + 2), 0.0f);
  const double pi = 3.14159265358979323846;
  t[0] = 1.0f;
  for (int i = 1; i < lobes * kSteps; ++i) {
    const double x = double(i) / kSteps;
    t[size_t(i)] = float(lobes * std::sin(pi * x) * std::sin(pi * x / lobes) / (pi * pi * x * x));
  }
  return t;
}

// Lanczos-3 for the plain reduction, as the usual reference resizers have
// it; Lanczos-2 for the sampling through the map, which needs a kernel at
// every pixel (the result is held to the plain reduction's range anyway).
Kernel lanczos3() {
  static const std::vector<float> table = lanczos_values(3);
  return {3, table.data()};
}
Kernel lanczos2() {
  static const std::vector<float> table = lanczos_values(2);
  return {2, table.data()};
}

inline float lanczos(const Kernel& k, float x) {
  const float t = std::fabs(x) * kSteps;
  if (!(t < float(k.lobes * kSteps))) return 0.0f;
  const int i = int(t);
  const float f = t - float(i);
  return k.table[i] + f * (k.table[i + 1] - k.table[i]);
}

// The taps of one axis for position u (source coordinates) and a kernel
// stretched by `stretch` (>= 1): indices clamped to the image (the border
// repeated) and weights that sum to 1.
struct Taps {
  std::vector<int> index;
  std::vector<float> weight;
  int count = 0;

  Taps(const Kernel& k, float stretch) {
    const int most = int(std::ceil(2 * k.lobes * stretch)) + 2;
    index.resize(size_t(most));
    weight.resize(size_t(most));
  }

  void set(const Kernel& k, float u, float stretch, float inverse, int size) {
    const float reach = float(k.lobes) * stretch;
    const int from = int(std::floor(u - reach)) + 1;
    const int last = int(std::ceil(u + reach)) - 1;
    float sum = 0;
    count = 0;
    for (int i = from; i <= last && count < int(index.size()); ++i) {
      const float w = lanczos(k, (float(i) - u) * inverse);
      if (w == 0.0f && count == 0) continue;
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
    for (int j = 0; j < count; ++j) weight[size_t(j)] *= scale;
  }
};

// Position of result coordinate p (pixel centres aligned) in the source,
// kept where the kernel can reach the image.
inline float to_source(float p, float factor, int size) {
  const float u = (p + 0.5f) * factor - 0.5f;
  if (!(u > -1.0f)) return -1.0f;  // NaN too
  return u < float(size) ? u : float(size);
}

// The taps of a stretched kernel for every phase of a position between
// two samples (kPhases of them): the kernel at each pixel of the sampling
// through the map is a lookup, not kernel evaluations. Positions are thus
// rounded to 1/256 of a source pixel.
struct Phases {
  static constexpr int kPhases = 256;
  int span = 0;                    // most taps of a phase
  std::vector<float> weight;       // kPhases x span, each phase's summing to 1
  std::vector<int> offset, count;  // of the first tap from the sample below u; taps

  Phases(const Kernel& k, float stretch) {
    const float reach = float(k.lobes) * stretch, inverse = 1.0f / stretch;
    span = int(std::ceil(2 * reach)) + 2;
    weight.assign(size_t(kPhases) * span, 0.0f);
    offset.assign(kPhases, 0);
    count.assign(kPhases, 1);
    for (int p = 0; p < kPhases; ++p) {
      const float f = float(p) / kPhases;
      const int from = int(std::floor(f - reach)) + 1, to = int(std::ceil(f + reach)) - 1;
      float* w = weight.data() + size_t(p) * span;
      int n = 0, first = 0;
      float sum = 0;
      for (int i = from; i <= to && n < span; ++i) {
        const float v = lanczos(k, (float(i) - f) * inverse);
        if (v == 0.0f && n == 0) continue;
        if (n == 0) first = i;
        w[n++] = v;
        sum += v;
      }
      while (n > 1 && w[n - 1] == 0.0f) --n;
      if (n == 0 || sum == 0.0f) {
        w[0] = 1.0f;
        first = 0;
        n = 1;
        sum = 1.0f;
      }
      for (int i = 0; i < n; ++i) w[i] /= sum;
      offset[size_t(p)] = first;
      count[size_t(p)] = n;
    }
  }

  // The taps for position u: the first source index (unclamped), their
  // count and weights.
  const float* at(float u, int* first, int* n) const {
    float below = std::floor(u);
    int p = int((u - below) * kPhases + 0.5f);
    if (p == kPhases) {
      p = 0;
      below += 1.0f;
    }
    *first = int(below) + offset[size_t(p)];
    *n = count[size_t(p)];
    return weight.data() + size_t(p) * span;
  }
};

template <typename T, int C, bool Alpha>
void reduced_rows(const Image& src, const SharpeningMap& map, float* out, size_t y0, size_t y1) {
  const T* s = reinterpret_cast<const T*>(src.data());
  const int W = int(src.width()), H = int(src.height());
  const uint32_t ow = map.width;
  const float fx = float(double(W) / ow), fy = float(double(H) / map.height);
  const Kernel kernel = lanczos2();
  const Phases px(kernel, std::max(1.0f, fx)), py(kernel, std::max(1.0f, fy));
  std::vector<int> ix(size_t(px.span)), iy(size_t(py.span));
  std::vector<float> column(size_t(px.span) * C);
  const size_t stride = size_t(W) * C;
  for (size_t y = y0; y < y1; ++y) {
    for (uint32_t x = 0; x < ow; ++x) {
      const size_t k = y * ow + x;
      int x0 = 0, nx = 0, yfirst = 0, ny = 0;
      const float* wx = px.at(to_source(map.x[k], fx, W), &x0, &nx);
      const float* wy = py.at(to_source(map.y[k], fy, H), &yfirst, &ny);
      const bool inside = x0 >= 0 && x0 + nx <= W;
      if (!inside)
        for (int i = 0; i < nx; ++i) ix[size_t(i)] = std::min(std::max(x0 + i, 0), W - 1) * C;
      for (int j = 0; j < ny; ++j) iy[size_t(j)] = std::min(std::max(yfirst + j, 0), H - 1);
      float acc[C] = {};
      if (!Alpha && inside) {
        // Away from the borders the taps of a row are one run of samples:
        // down the rows first, sample by sample (which vectorises), then
        // across with the column weights.
        const int n = nx * C;
        float* sum = column.data();
        std::fill(sum, sum + n, 0.0f);
        for (int j = 0; j < ny; ++j) {
          const T* run = s + size_t(iy[size_t(j)]) * stride + size_t(x0) * C;
          const float w = wy[j];
          for (int i = 0; i < n; ++i) sum[i] += w * float(run[i]);
        }
        for (int i = 0; i < nx; ++i)
          for (int c = 0; c < C; ++c) acc[c] += wx[i] * sum[i * C + c];
        float* o = out + k * C;
        for (int c = 0; c < C; ++c) o[c] = acc[c];
        continue;
      }
      for (int j = 0; j < ny; ++j) {
        const T* row = s + size_t(iy[size_t(j)]) * stride;
        const T* run = row + (inside ? size_t(x0) * C : 0);
        float h[C] = {};
        for (int i = 0; i < nx; ++i) {
          const T* p = inside ? run + size_t(i) * C : row + ix[size_t(i)];
          const float w = wx[i];
          if (Alpha) {
            const float wa = w * float(p[C - 1]);
            for (int c = 0; c < C - 1; ++c) h[c] += wa * float(p[c]);
            h[C - 1] += wa;
          } else {
            for (int c = 0; c < C; ++c) h[c] += w * float(p[c]);
          }
        }
        const float w = wy[j];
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
void enlarged_rows(const Image& src, const SharpeningMap* map, uint32_t ow, uint32_t oh, float* out,
                   size_t y0, size_t y1) {
  const T* s = reinterpret_cast<const T*>(src.data());
  const int W = int(src.width()), H = int(src.height());
  const float fx = float(double(W) / ow), fy = float(double(H) / oh);
  for (size_t y = y0; y < y1; ++y) {
    for (uint32_t x = 0; x < ow; ++x) {
      // The map's position, in the result's coordinates, carried to the
      // source's.
      const size_t k = y * ow + x;
      const float px = to_source(map != nullptr ? map->x[k] : float(x), fx, W);
      const float py = to_source(map != nullptr ? map->y[k] : float(y), fy, H);
      const float cx = std::min(std::max(px, 0.0f), float(W - 1));
      const float cy = std::min(std::max(py, 0.0f), float(H - 1));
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
using EnlargedFn = void (*)(const Image&, const SharpeningMap*, uint32_t, uint32_t, float*, size_t,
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

void resample_enlarged(const Image& src, const SharpeningMap* map, uint32_t outWidth,
                       uint32_t outHeight, ThreadPool& pool, Plane<float>& out) {
  out.resize(size_t(outWidth) * outHeight * size_t(src.channels()));
  const EnlargedFn fn = src.bitDepth() == 16 ? enlarged_for<uint16_t>(src.channels())
                                             : enlarged_for<uint8_t>(src.channels());
  float* o = out.data();
  pool.parallel_for(outHeight, row_grain(outWidth, 16),
                    [&](size_t b, size_t e) { fn(src, map, outWidth, outHeight, o, b, e); });
}

namespace {

// The separable reduction, a result row at a time (no plane of result
// width x input height is made). With alpha, whose premultiplied samples
// are made as they are read, in bands of result rows: each band runs the
// horizontal pass over just the input rows its vertical taps reach, into a
// buffer of its own, while they are in the cache.
template <typename T, int C, bool Alpha>
void reduce_typed(const Image& src, uint32_t ow, uint32_t oh, ThreadPool& pool, Plane<float>& out) {
  const T* s = reinterpret_cast<const T*>(src.data());
  const uint32_t w = src.width(), h = src.height();
  const Kernel kernel = lanczos3();
  const float fx = float(double(w) / ow), fy = float(double(h) / oh);
  const float stretchX = std::max(1.0f, fx), stretchY = std::max(1.0f, fy);
  // The taps of every column and of every row, worked out once.
  const auto all_taps = [&](uint32_t count, float factor, float stretch, uint32_t size,
                            std::vector<int>& index, std::vector<float>& weight,
                            std::vector<int>& counts) {
    Taps t(kernel, stretch);
    const size_t most = t.index.size();
    index.assign(count * most, 0);
    weight.assign(count * most, 0.0f);
    counts.assign(count, 0);
    for (uint32_t i = 0; i < count; ++i) {
      t.set(kernel, to_source(float(i), factor, int(size)), stretch, 1.0f / stretch, int(size));
      counts[i] = t.count;
      std::copy(t.index.begin(), t.index.begin() + t.count, index.begin() + i * most);
      std::copy(t.weight.begin(), t.weight.begin() + t.count, weight.begin() + i * most);
    }
    return most;
  };
  std::vector<int> xIndex, xCount, yIndex, yCount;
  std::vector<float> xWeight, yWeight;
  const size_t xMost = all_taps(ow, fx, stretchX, w, xIndex, xWeight, xCount);
  const size_t yMost = all_taps(oh, fy, stretchY, h, yIndex, yWeight, yCount);
  const size_t rowFloats = size_t(ow) * C, stride = size_t(w) * C;
  out.resize(rowFloats * oh);
  if (!Alpha) {
    // Without alpha, down the columns first, sample by sample over whole
    // rows (which vectorises), then along the one row that gives: the
    // strided horizontal sums are made once a result row, not once a
    // source row.
    pool.parallel_for(oh, row_grain(ow, yMost * C * w / ow + xMost * C), [&](size_t b, size_t e) {
      std::vector<float> down(stride);
      for (size_t r = b; r < e; ++r) {
        std::fill(down.begin(), down.end(), 0.0f);
        for (int j = 0; j < yCount[r]; ++j) {
          const T* in = s + size_t(yIndex[r * yMost + size_t(j)]) * stride;
          const float wy = yWeight[r * yMost + size_t(j)];
          for (size_t k = 0; k < stride; ++k) down[k] += wy * float(in[k]);
        }
        float* o = out.data() + r * rowFloats;
        for (uint32_t x = 0; x < ow; ++x) {
          const int* ix = xIndex.data() + x * xMost;
          const float* wx = xWeight.data() + x * xMost;
          float sum[C] = {};
          for (int i = 0; i < xCount[x]; ++i)
            for (int c = 0; c < C; ++c) sum[c] += wx[i] * down[size_t(ix[i]) * C + c];
          for (int c = 0; c < C; ++c) o[size_t(x) * C + c] = sum[c];
        }
      }
    });
    return;
  }
  constexpr uint32_t kBand = 16;
  const size_t bands = (oh + kBand - 1) / kBand;
  pool.parallel_for(bands, 1, [&](size_t b0, size_t b1) {
    std::vector<float> rows;
    for (size_t band = b0; band < b1; ++band) {
      const uint32_t r0 = uint32_t(band * kBand), r1 = std::min(oh, r0 + kBand);
      int lo = int(h), hi = -1;
      for (uint32_t r = r0; r < r1; ++r)
        for (int j = 0; j < yCount[r]; ++j) {
          lo = std::min(lo, yIndex[r * yMost + size_t(j)]);
          hi = std::max(hi, yIndex[r * yMost + size_t(j)]);
        }
      rows.resize(size_t(hi - lo + 1) * rowFloats);
      for (int y = lo; y <= hi; ++y) {
        const T* in = s + size_t(y) * stride;
        float* o = rows.data() + size_t(y - lo) * rowFloats;
        for (uint32_t x = 0; x < ow; ++x) {
          const int* ix = xIndex.data() + x * xMost;
          const float* wx = xWeight.data() + x * xMost;
          float sum[C] = {};
          for (int i = 0; i < xCount[x]; ++i) {
            const T* p = in + size_t(ix[i]) * C;
            if (Alpha) {
              const float wa = wx[i] * float(p[C - 1]);
              for (int c = 0; c < C - 1; ++c) sum[c] += wa * float(p[c]);
              sum[C - 1] += wa;
            } else {
              for (int c = 0; c < C; ++c) sum[c] += wx[i] * float(p[c]);
            }
          }
          for (int c = 0; c < C; ++c) o[size_t(x) * C + c] = sum[c];
        }
      }
      for (uint32_t r = r0; r < r1; ++r) {
        float* o = out.data() + size_t(r) * rowFloats;
        std::fill(o, o + rowFloats, 0.0f);
        for (int j = 0; j < yCount[r]; ++j) {
          const float* in = rows.data() + size_t(yIndex[r * yMost + size_t(j)] - lo) * rowFloats;
          const float wy = yWeight[r * yMost + size_t(j)];
          for (size_t x = 0; x < rowFloats; ++x) o[x] += wy * in[x];
        }
        if (Alpha)
          for (uint32_t x = 0; x < ow; ++x) {
            float* p = o + size_t(x) * C;
            const float a = p[C - 1];
            for (int c = 0; c < C - 1; ++c) p[c] = a > 0.0f ? p[c] / a : 0.0f;
          }
      }
    }
  });
}

template <typename T>
void reduce_any(const Image& src, uint32_t ow, uint32_t oh, ThreadPool& pool, Plane<float>& out) {
  switch (src.channels()) {
    case 1:
      return reduce_typed<T, 1, false>(src, ow, oh, pool, out);
    case 2:
      return reduce_typed<T, 2, true>(src, ow, oh, pool, out);
    case 3:
      return reduce_typed<T, 3, false>(src, ow, oh, pool, out);
    default:
      return reduce_typed<T, 4, true>(src, ow, oh, pool, out);
  }
}

}  // namespace

void reduce_image(const Image& src, uint32_t ow, uint32_t oh, ThreadPool& pool, Plane<float>& out) {
  if (src.bitDepth() == 16)
    reduce_any<uint16_t>(src, ow, oh, pool, out);
  else
    reduce_any<uint8_t>(src, ow, oh, pool, out);
}

}  // namespace detail
}  // namespace korvane
