/*
 * Stores a square sparse matrix row by row: n_entry[i] counts the entries of row i, while entries
 * (columns) and data (values) hold the rows back to back. A row's start is the sum of the counts
 * before it, so readers walk from the front. IsValid tests only for nonzero sizes and non-null
 * arrays; IsWalkable also checks counts and columns, and the product and the float image call it
 * before following them. The matrix owns its arrays and frees them with delete[].
 */
#include <korvane/sparse/SparseMatrix.h>

#include <korvane/images/FloatImage.h>
#include <korvane/platform/SupportDefs.h>

#include <cstring>

#include "sparse/sparse_internal.h"

using korvane_sparse::IsWalkable;
using korvane_sparse::NewArray;

namespace korvane_sparse {

bool IsWalkable(const SparseMatrix& A) {
  if (!A.IsValid()) return false;
  const uint32_t n = A.dimension;
  uint64_t total = 0;
  for (uint32_t i = 0; i < n; i++) total += A.n_entry[i];
  // A smaller total is accepted; the entries after it are then never walked or checked.
  if (total > A.entry_count) return false;
  for (uint64_t k = 0; k < total; k++) {
    if (A.entries[k] < 0 || uint32_t(A.entries[k]) >= n) return false;
  }
  return true;
}

uint32_t SystemSize(uint32_t w, uint32_t h) {
  const uint64_t n = uint64_t(w) * h;
  // Columns are int32_t, so the largest index n - 1 may be INT32_MAX: 65536 x 32768 gives 2^31 and
  // passes, a larger product returns 0.
  if (n == 0 || n > uint64_t(INT32_MAX) + 1) return 0;
  return uint32_t(n);
}

}  // namespace korvane_sparse

SparseMatrix::SparseMatrix()
    : dimension(0), n_entry(nullptr), entry_count(0), entries(nullptr), data(nullptr) {}

// Fills an empty matrix with copies of the given arrays, or leaves it empty
// when any allocation fails: never a half-filled matrix.
static void CopyArrays(SparseMatrix& m, uint32_t dimension, uint32_t entry_count,
                       const uint32_t* n_entry, const int32_t* entries, const float* data) {
  // All three are allocated before m is touched. Arrays m already had would leak, so it must be
  // empty.
  uint32_t* n = NewArray<uint32_t>(dimension);
  int32_t* e = NewArray<int32_t>(entry_count);
  float* d = NewArray<float>(entry_count);
  if (n == nullptr || e == nullptr || d == nullptr) {
    delete[] n;
    delete[] e;
    delete[] d;
    return;
  }
  std::memcpy(n, n_entry, sizeof(uint32_t) * uint64_t(dimension));
  std::memcpy(e, entries, sizeof(int32_t) * uint64_t(entry_count));
  std::memcpy(d, data, sizeof(float) * uint64_t(entry_count));
  m.dimension = dimension;
  m.entry_count = entry_count;
  m.n_entry = n;
  m.entries = e;
  m.data = d;
}

SparseMatrix::SparseMatrix(const SparseMatrix& other) : SparseMatrix() {
  if (other.IsValid())
    CopyArrays(*this, other.dimension, other.entry_count, other.n_entry, other.entries, other.data);
}

// Copies the arrays, which stay the caller's. The next constructor takes the same types in another
// order and adopts the arrays instead, so argument order decides who frees them.
SparseMatrix::SparseMatrix(uint32_t dimension, uint32_t entry_count, uint32_t* n_entry,
                           int32_t* entries, float* data)
    : SparseMatrix() {
  if (dimension == 0 || n_entry == nullptr || entries == nullptr || data == nullptr) return;
  CopyArrays(*this, dimension, entry_count, n_entry, entries, data);
}

// Adopts the pointers without a check; they must come from new[] and belong to the matrix from
// here on.
SparseMatrix::SparseMatrix(uint32_t* n_entry, int32_t* entries, float* data, uint32_t dimension,
                           uint32_t entry_count)
    : dimension(dimension),
      n_entry(n_entry),
      entry_count(entry_count),
      entries(entries),
      data(data) {}

SparseMatrix::~SparseMatrix() {
  delete[] n_entry;
  delete[] entries;
  delete[] data;
}

bool SparseMatrix::IsValid() const {
  return dimension != 0 && entry_count != 0 && n_entry != nullptr && entries != nullptr &&
         data != nullptr;
}

void SparseMatrix::operator=(const SparseMatrix& other) {
  // Self-assignment would free the arrays about to be copied. An invalid source leaves this matrix
  // unchanged.
  if (&other == this || !other.IsValid()) return;
  delete[] n_entry;
  delete[] entries;
  delete[] data;
  // Reset before copying, because CopyArrays leaves the fields alone when an allocation fails; the
  // matrix is then empty instead of holding freed pointers.
  dimension = 0;
  entry_count = 0;
  n_entry = nullptr;
  entries = nullptr;
  data = nullptr;
  CopyArrays(*this, other.dimension, other.entry_count, other.n_entry, other.entries, other.data);
}

// Returns 0 for an entry that is not stored as well as for a refused position; of repeated columns
// the first counts.
float SparseMatrix::operator()(uint32_t row, uint32_t column) {
  if (!IsValid() || row >= dimension || column >= dimension) return 0.0f;
  uint64_t start = 0;
  for (uint32_t r = 0; r < row; r++) start += n_entry[r];
  const uint64_t end = start + n_entry[row];
  if (end > entry_count) return 0.0f;
  for (uint64_t k = start; k < end; k++) {
    if (int64_t(entries[k]) == int64_t(column)) return data[k];
  }
  return 0.0f;
}

// x must hold dimension floats, and the caller frees the result with delete[]. A row with 2 and 3
// in columns 0 and 2 times x = {1, 5, 4} gives 2 * 1 + 3 * 4 = 14.
float* SparseMatrix::operator*(float* x) const {
  if (x == nullptr || !IsWalkable(*this)) return nullptr;
  float* y = NewArray<float>(dimension);
  if (y == nullptr) return nullptr;
  const int32_t* col = entries;
  const float* val = data;
  for (uint32_t i = 0; i < dimension; i++) {
    float sum = 0.0f;
    for (const int32_t* end = col + n_entry[i]; col != end; ++col, ++val) {
      // The float product is exact in long double; only the sum is rounded.
      sum = float(static_cast<long double>(*val) * x[*col] + sum);
    }
    y[i] = sum;
  }
  return y;
}

FloatImage* SparseMatrix::GetFloatImage() const {
  if (!IsWalkable(*this)) return nullptr;
  const uint64_t pixels = uint64_t(dimension) * dimension;
  // Tested before allocating, since a matrix with few entries can still have a huge dense square.
  if (pixels > kMaxBitmapPixels) return nullptr;
  FloatImage* image = new (std::nothrow) FloatImage(dimension, dimension);
  if (image == nullptr) return nullptr;
  if (!image->IsValid()) {
    delete image;
    return nullptr;
  }
  std::memset(image->pixels, 0, sizeof(float) * pixels);
  uint64_t k = 0;
  for (uint32_t r = 0; r < dimension; r++) {
    float* line = image->pixels + uint64_t(r) * dimension;
    // k runs on from row to row; a repeated column keeps its last value.
    for (const uint64_t end = k + n_entry[r]; k < end; k++) line[entries[k]] = data[k];
  }
  return image;
}
