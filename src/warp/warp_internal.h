// Helpers shared by the warp and resampling sources; not part of the API.
#ifndef KORVANE_SRC_WARP_WARP_INTERNAL_H
#define KORVANE_SRC_WARP_WARP_INTERNAL_H

#include <korvane/images/RGB8Image.h>
#include <korvane/platform/SupportDefs.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korvane_warp {

// 255 above 255, truncation toward zero above 0, else 0; NaN fails both
// tests and so gives 0 without ever reaching the integer conversion.
template <typename T>
inline unsigned char ToByte(T v) {
  if (v > T(255)) return 255;
  if (v > T(0)) return static_cast<unsigned char>(static_cast<int>(v));
  return 0;
}

// The size of an image of w x h scaled by `scale`: each side the product at
// extended precision truncated toward zero. False when scale is not
// positive (NaN included), a side would be 0 or not fit 32 bits, or the
// pixel count exceeds maxPixels (the bitmaps' limit unless given).
inline bool ScaledSize(uint32_t w, uint32_t h, float scale, uint32_t* outW, uint32_t* outH,
                       uint64_t maxPixels = kMaxBitmapPixels) {
  if (!(scale > 0.0f)) return false;
  const long double fw = static_cast<long double>(w) * scale;
  const long double fh = static_cast<long double>(h) * scale;
  // Also catches an infinite scale: the tests fail rather than convert.
  if (!(fw < 4294967296.0L) || !(fh < 4294967296.0L)) return false;
  const uint32_t sw = static_cast<uint32_t>(fw);
  const uint32_t sh = static_cast<uint32_t>(fh);
  if (sw == 0 || sh == 0) return false;
  if (static_cast<uint64_t>(sw) * sh > maxPixels) return false;
  *outW = sw;
  *outH = sh;
  return true;
}

inline bool FitsPixelLimit(uint32_t w, uint32_t h) {
  return w != 0 && h != 0 && static_cast<uint64_t>(w) * h <= kMaxBitmapPixels;
}

// Number of binary digits after the point of a float f with |f| <= 1,
// that is the least q with f a multiple of 2^-q (0 for 0 and +-1).
inline int FractionBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  const int biased = static_cast<int>(bits >> 23 & 0xFF);
  uint32_t mantissa = bits & 0x7FFFFF;
  if (biased != 0) mantissa |= 0x800000;
  if (mantissa == 0) return 0;
  const int q = 150 - (biased != 0 ? biased : 1) - __builtin_ctz(mantissa);
  return q > 0 ? q : 0;
}

// Exactness of the double shortcuts below. With fx a multiple of 2^-qx and
// fy of 2^-qy, q = qx + qy:
// - q <= 51: 1 - fx, 1 - fy and every weight product are multiples of 2^-q
//   below 4, at most 53 bits, so exact in double as in extended precision;
//   rounding the same exact value to float gives the same weight.
// - The weights sum in magnitude to at most about 9, so with the bytes the
//   terms and partial sums stay below 2^12. If every weight is a multiple
//   of 2^-41 (true when q <= 41, and for any float weight that is 0 or of
//   magnitude 2^-18 or more) they fit 53 bits: the double sum is exact, and
//   so equal to the extended-precision sum.
inline bool WeightOnGrid(float w) { return w == 0.0f || w >= 0x1p-18f || w <= -0x1p-18f; }

// The result's planes, copied out of the image so that the byte stores,
// which may alias anything, do not force the pointers to be reloaded.
struct Planes {
  unsigned char* red;
  unsigned char* green;
  unsigned char* blue;
};

struct Source {
  const unsigned char* red;
  const unsigned char* green;
  const unsigned char* blue;
  uint32_t width;
  uint32_t height;
};

// Result of a sum known to be finite: the byte rule without branches
// (clamp, then truncate), since min and max never see a NaN here.
inline unsigned char FiniteToByte(double v) {
  const double lo = v > 0.0 ? v : 0.0;
  return static_cast<unsigned char>(static_cast<int>(lo < 255.0 ? lo : 255.0));
}

// The source cell of a bilinear sample: the four pixels (indices into a
// row-major image) and their weights, rounded to float as the warps use
// them. sumInDouble says that, for byte samples, a double sum of the four
// products equals the extended-precision one (see the note above).
struct Cell {
  size_t i0, i1, i2, i3;
  float w0, w1, w2, w3;
  bool sumInDouble;
};

// Finds the cell of source position (px, py) in a width x height image;
// false when the position is outside it (NaN and infinities included).
__attribute__((always_inline)) inline bool Locate(uint32_t width, uint32_t height, double px,
                                                  double py, Cell* cell) {
  // The cell is the position truncated toward zero, so (-1, W) maps to
  // columns 0 .. W - 1. Testing the double first keeps NaN, infinities and
  // values beyond 32 bits away from the integer conversion.
  if (!(px > -1.0 && px < static_cast<double>(width) && py > -1.0 &&
        py < static_cast<double>(height)))
    return false;
  // int64_t rather than int32_t: a source wider than 2^31 still truncates.
  const int64_t ix = static_cast<int64_t>(px);
  const int64_t iy = static_cast<int64_t>(py);
  const float fx = static_cast<float>(px - static_cast<double>(ix));
  const float fy = static_cast<float>(py - static_cast<double>(iy));
  const int q = FractionBits(fx) + FractionBits(fy);
  if (q <= 51) {
    const double gx = 1.0 - fx;
    const double gy = 1.0 - fy;
    cell->w0 = static_cast<float>(gx * gy);
    cell->w1 = static_cast<float>(fx * gy);
    cell->w2 = static_cast<float>(gx * fy);
    cell->w3 = static_cast<float>(static_cast<double>(fx) * fy);
  } else {
    const long double gx = 1.0L - fx;
    const long double gy = 1.0L - fy;
    cell->w0 = static_cast<float>(gx * gy);
    cell->w1 = static_cast<float>(fx * gy);
    cell->w2 = static_cast<float>(gx * fy);
    cell->w3 = static_cast<float>(static_cast<long double>(fx) * fy);
  }

  const size_t ux = static_cast<size_t>(ix);
  const size_t uy = static_cast<size_t>(iy);
  const size_t x1 = ux + 1 < width ? ux + 1 : width - 1;
  const size_t y1 = uy + 1 < height ? uy + 1 : height - 1;
  const size_t row0 = width * uy;
  const size_t row1 = width * y1;
  cell->i0 = row0 + ux;
  cell->i1 = row0 + x1;
  cell->i2 = row1 + ux;
  cell->i3 = row1 + x1;
  cell->sumInDouble = q <= 41 || (WeightOnGrid(cell->w0) && WeightOnGrid(cell->w1) &&
                                  WeightOnGrid(cell->w2) && WeightOnGrid(cell->w3));
  return true;
}

// Writes the colour at source position (px, py), bilinear in the three
// planes, to pixel o of out, or leaves that (black) pixel alone when the
// cell is outside. Weights are rounded to float and summed at extended
// precision, or in double where that gives the same bytes.
__attribute__((always_inline)) inline void Interpolate(const Source& s, double px, double py,
                                                       const Planes out, size_t o) {
  Cell c;
  if (!Locate(s.width, s.height, px, py, &c)) return;
  const size_t i0 = c.i0, i1 = c.i1, i2 = c.i2, i3 = c.i3;
  if (c.sumInDouble) {
    const double d0 = c.w0, d1 = c.w1, d2 = c.w2, d3 = c.w3;
    out.red[o] = FiniteToByte(d0 * s.red[i0] + d1 * s.red[i1] + d2 * s.red[i2] + d3 * s.red[i3]);
    out.green[o] =
        FiniteToByte(d0 * s.green[i0] + d1 * s.green[i1] + d2 * s.green[i2] + d3 * s.green[i3]);
    out.blue[o] =
        FiniteToByte(d0 * s.blue[i0] + d1 * s.blue[i1] + d2 * s.blue[i2] + d3 * s.blue[i3]);
    return;
  }
  const long double l0 = c.w0, l1 = c.w1, l2 = c.w2, l3 = c.w3;
  out.red[o] = ToByte(l0 * s.red[i0] + l1 * s.red[i1] + l2 * s.red[i2] + l3 * s.red[i3]);
  out.green[o] = ToByte(l0 * s.green[i0] + l1 * s.green[i1] + l2 * s.green[i2] + l3 * s.green[i3]);
  out.blue[o] = ToByte(l0 * s.blue[i0] + l1 * s.blue[i1] + l2 * s.blue[i2] + l3 * s.blue[i3]);
}

}  // namespace korvane_warp

#endif
