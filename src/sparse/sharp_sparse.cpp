/*
 * Builds a sparse five-point system over an image, one matrix row per pixel in row-major order, as
 * three arrays: row lengths, column indices and values. Separate functions build the arrays, and
 * they fit together only because each walks the pixels in the same order and writes an interior
 * row as diagonal, right, left, down, up. A change to that order or to the border rule must reach
 * all of them. The AssembleSharpMatrix overloads build the three arrays and pass them to Adopt,
 * which hands them to a SparseMatrix or frees them.
 */
#include <korvane/sparse/sharp_sparse.h>

#include <korvane/images/FloatImage.h>
#include <korvane/sparse/SparseMatrix.h>

#include "sparse/sparse_internal.h"

using korvane_sparse::NewArray;
using korvane_sparse::SystemSize;

// Rows and entries of the sharpening system of a w x h image: one entry per
// border pixel, five per interior pixel. False when the size is 0 or does
// not fit the 32-bit counts and signed column indices.
static bool SharpCounts(uint32_t w, uint32_t h, uint32_t& rows, uint32_t& entries) {
  rows = SystemSize(w, h);
  if (rows == 0) return false;
  uint64_t total = rows;
  // Four neighbours per interior pixel come on top of the one entry per pixel already counted: 3 x
  // 3 gives 9 + 4 = 13, 4 x 3 gives 12 + 8 = 20. The guard keeps the unsigned w - 2 and h - 2 from
  // wrapping, and the 64-bit product lets the check below see a total that is too large.
  if (w >= 3 && h >= 3) total += 4 * (uint64_t(w) - 2) * (h - 2);
  if (total > UINT32_MAX) return false;
  entries = uint32_t(total);
  return true;
}

// Needs w and h of at least 1, since the unsigned w - 1 would wrap at 0; callers run SharpCounts
// first. When a side is below 3, every pixel counts as border.
static bool IsBorder(uint32_t x, uint32_t y, uint32_t w, uint32_t h) {
  return x == 0 || y == 0 || x == w - 1 || y == h - 1;
}

// The caller owns the returned array and releases it with delete[]. Its lengths add up to the
// entry count from SharpCounts, by which the column and value arrays are sized.
uint32_t* s_sparse_matrix_n_entry(uint32_t w, uint32_t h) {
  uint32_t rows, count;
  if (!SharpCounts(w, h, rows, count)) return nullptr;
  uint32_t* n_entry = NewArray<uint32_t>(rows);
  if (n_entry == nullptr) return nullptr;
  uint32_t* out = n_entry;
  for (uint32_t y = 0; y < h; y++)
    for (uint32_t x = 0; x < w; x++) *out++ = IsBorder(x, y, w, h) ? 1 : 5;
  return n_entry;
}

int32_t* s_sparse_martix_entries(uint32_t w, uint32_t h) {
  uint32_t rows, count;
  if (!SharpCounts(w, h, rows, count)) return nullptr;
  int32_t* entries = NewArray<int32_t>(count);
  if (entries == nullptr) return nullptr;
  int32_t* out = entries;
  const int32_t stride = int32_t(w);
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      const int32_t k = int32_t(uint64_t(w) * y + x);
      *out++ = k;
      // A border row ends with its diagonal, so the neighbour columns below are formed only where
      // all four exist. In a 3 x 3 image the centre pixel, k = 4, stores columns 4, 5, 3, 7, 1.
      if (IsBorder(x, y, w, h)) continue;
      *out++ = k + 1;
      *out++ = k - 1;
      *out++ = k + stride;
      *out++ = k - stride;
    }
  }
  return entries;
}

// Shared walk of the value builders: 1.0 for every border row; interior
// rows get the five values that row(k, R, L, D, U, out) writes.
template <typename Row>
static float* BuildValues(uint32_t w, uint32_t h, Row row) {
  uint32_t rows, count;
  if (!SharpCounts(w, h, rows, count)) return nullptr;
  float* data = NewArray<float>(count);
  if (data == nullptr) return nullptr;
  float* out = data;
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      if (IsBorder(x, y, w, h)) {
        *out++ = 1.0f;
        continue;
      }
      const uint64_t k = uint64_t(w) * y + x;
      // The callback gets a copy of out, so it fills the five slots but cannot advance the cursor;
      // the next line does that.
      row(k, k + 1, k - 1, k + w, k - w, out);
      out += 5;
    }
  }
  return data;
}

float* s_sparse_data(FloatImage* f) {
  if (f == nullptr || !f->IsValid()) return nullptr;
  const float* p = f->pixels;
  return BuildValues(f->width, f->height,
                     [p](uint64_t k, uint64_t R, uint64_t L, uint64_t D, uint64_t U, float* out) {
                       // Before rounding, the four neighbour values add up to 4c and cancel the
                       // diagonal, because the differences come in opposite pairs. With c = 10, R
                       // = 14, L = 6 and D = U = 10 the row is -40, 12, 8, 10, 10.
                       const long double c = p[k];
                       out[0] = float(c * -4.0L);
                       out[1] = float((static_cast<long double>(p[R]) - p[L]) * 0.25L + c);
                       out[2] = float((static_cast<long double>(p[L]) - p[R]) * 0.25L + c);
                       out[3] = float((static_cast<long double>(p[D]) - p[U]) * 0.25L + c);
                       out[4] = float((static_cast<long double>(p[U]) - p[D]) * 0.25L + c);
                     });
}

// Reciprocal coupling: diagonal ((mu * 4) * data) + 1/e[R] + 1/e[L] + 1/e[D]
// + 1/e[U], added in that order at long double, neighbours -1/e[n]. Every
// pixel's reciprocal serves up to four rows, so it is divided once into a
// rolling window of three image rows (-(1/v) is exactly -1/v).
static float* ReciprocalValues(const FloatImage* e, const float* dataTerm, float mu) {
  const uint32_t w = e->width, h = e->height;
  // Without an interior the callback never runs and the result is all ones. The code below relies
  // on this exit: its fill(1) would read past a one-row image.
  if (w < 3 || h < 3)
    return BuildValues(w, h, [](uint64_t, uint64_t, uint64_t, uint64_t, uint64_t, float*) {});
  uint32_t rows, count;
  if (!SharpCounts(w, h, rows, count)) return nullptr;
  float* data = NewArray<float>(count);
  long double* window = NewArray<long double>(3 * uint64_t(w));
  // One allocation may succeed while the other fails; delete[] on a null pointer does nothing, so
  // both can be released unconditionally.
  if (data == nullptr || window == nullptr) {
    delete[] data;
    delete[] window;
    return nullptr;
  }
  const float* p = e->pixels;
  auto fill = [&](uint32_t y) {
    long double* line = window + uint64_t(y % 3) * w;
    const float* source = p + uint64_t(w) * y;
    for (uint32_t x = 0; x < w; x++) line[x] = 1.0L / source[x];
  };
  fill(0);
  fill(1);
  const long double weight = static_cast<long double>(mu) * 4.0L;
  float* out = data;
  for (uint32_t x = 0; x < w; x++) *out++ = 1.0f;
  for (uint32_t y = 1; y + 1 < h; y++) {
    // Has to run before the reads below. Rows y - 1 and y are already in the window, and row y + 1
    // takes the slot of row y - 2, which is no longer needed: at y = 2, row 3 replaces row 0 in
    // slot 0.
    fill(y + 1);
    const long double* up = window + uint64_t((y - 1) % 3) * w;
    const long double* mid = window + uint64_t(y % 3) * w;
    const long double* down = window + uint64_t((y + 1) % 3) * w;
    const float* term = dataTerm + uint64_t(w) * y;
    *out++ = 1.0f;
    for (uint32_t x = 1; x + 1 < w; x++) {
      // With mu = 0.5, a data term of 3 and four neighbours of 2, the diagonal is 2 * 3 + 4 * 0.5
      // = 8 and each neighbour entry is -0.5.
      long double diagonal = weight * term[x];
      diagonal += mid[x + 1];
      diagonal += mid[x - 1];
      diagonal += down[x];
      diagonal += up[x];
      out[0] = float(diagonal);
      out[1] = float(-mid[x + 1]);
      out[2] = float(-mid[x - 1]);
      out[3] = float(-down[x]);
      out[4] = float(-up[x]);
      out += 5;
    }
    *out++ = 1.0f;
  }
  for (uint32_t x = 0; x < w; x++) *out++ = 1.0f;
  delete[] window;
  return data;
}

float* sparse_data_sharp(FloatImage* e, float mu, uint32_t mode) {
  if (e == nullptr || !e->IsValid()) return nullptr;
  // Mode 0 uses the image both as data term and as source of the reciprocals.
  if (mode == 0) return ReciprocalValues(e, e->pixels, mu);
  if (mode != 1) return nullptr;
  const float* p = e->pixels;
  const long double weight = static_cast<long double>(mu) * 4.0L;
  return BuildValues(
      e->width, e->height,
      [p, weight](uint64_t k, uint64_t R, uint64_t L, uint64_t D, uint64_t U, float* out) {
        // Mode 1 couples by the neighbour pixels themselves, not their reciprocals: mu = 0.5, a
        // centre of 3 and neighbours of 2 give 2 * 3 + 8 = 14 and four entries of -2.
        long double diagonal = weight * p[k];
        diagonal += p[R];
        diagonal += p[L];
        diagonal += p[D];
        diagonal += p[U];
        out[0] = float(diagonal);
        out[1] = -p[R];
        out[2] = -p[L];
        out[3] = -p[D];
        out[4] = -p[U];
      });
}

float* sparse_data_sharp(FloatImage* e, FloatImage* d, float mu) {
  if (e == nullptr || d == nullptr || !e->IsValid() || !d->IsValid()) return nullptr;
  // ReciprocalValues indexes the data term with the width and height of e, so both images must
  // have the same shape.
  if (d->width != e->width || d->height != e->height) return nullptr;
  return ReciprocalValues(e, d->pixels, mu);
}

// Joins the three arrays into a matrix, or releases those that were built
// when any is missing.
static SparseMatrix* Adopt(uint32_t w, uint32_t h, uint32_t* n_entry, int32_t* entries,
                           float* data) {
  uint32_t rows = 0, count = 0;
  if (n_entry == nullptr || entries == nullptr || data == nullptr ||
      !SharpCounts(w, h, rows, count)) {
    delete[] n_entry;
    delete[] entries;
    delete[] data;
    return nullptr;
  }
  SparseMatrix* matrix = new (std::nothrow) SparseMatrix(n_entry, entries, data, rows, count);
  // No matrix exists to take the arrays over, so they are still owned here.
  if (matrix == nullptr) {
    delete[] n_entry;
    delete[] entries;
    delete[] data;
  }
  return matrix;
}

SparseMatrix* SparseMatrix::AssembleSharpMatrix(FloatImage* e, float mu, uint32_t mode) {
  if (e == nullptr || !e->IsValid()) return nullptr;
  const uint32_t w = e->width, h = e->height;
  uint32_t* n_entry = s_sparse_matrix_n_entry(w, h);
  int32_t* entries = s_sparse_martix_entries(w, h);
  // An unsupported mode gives null here, and Adopt then frees the two index arrays already built.
  float* data = sparse_data_sharp(e, mu, mode);
  return Adopt(w, h, n_entry, entries, data);
}

SparseMatrix* SparseMatrix::AssembleSharpMatrix(FloatImage* e, FloatImage* d, float mu) {
  if (e == nullptr || d == nullptr || !e->IsValid() || !d->IsValid()) return nullptr;
  const uint32_t w = e->width, h = e->height;
  uint32_t* n_entry = s_sparse_matrix_n_entry(w, h);
  int32_t* entries = s_sparse_martix_entries(w, h);
  float* data = sparse_data_sharp(e, d, mu);
  return Adopt(w, h, n_entry, entries, data);
}
