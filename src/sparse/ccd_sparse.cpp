#include <korvane/sparse/ccd_sparse.h>

#include <korvane/images/RGB8Image.h>
#include <korvane/sparse/SparseMatrix.h>

#include "sparse/sparse_internal.h"

using korvane_sparse::NewArray;
using korvane_sparse::SystemSize;

namespace {

// A smoothness stencil: its entries as (dx, dy) offsets with their values,
// the centre first, and the frame width that keeps every offset inside.
struct Stencil {
  uint32_t size;
  uint32_t margin;
  int32_t dx[13];
  int32_t dy[13];
  float value[13];
};

// L^2 + D^2 / 4 with L the five-point and D the diagonal Laplacian; the
// (+-1, +-1) terms cancel.
const Stencil k13Point = {
    13,
    2,
    {0, -2, 0, 2, 0, -2, -1, 1, 2, 0, -2, 0, 2},
    {0, -2, -2, -2, -1, 0, 0, 0, 0, 1, 2, 2, 2},
    {25.0f, 0.25f, 1.5f, 0.25f, -8.0f, 1.5f, -8.0f, -8.0f, 1.5f, -8.0f, 0.25f, 1.5f, 0.25f}};

const Stencil k5Point = {5, 1, {0, 0, -1, 1, 0}, {0, -1, 0, 0, 1}, {-4.0f, 1.0f, 1.0f, 1.0f, 1.0f}};

// Mosaic of 2 x 2 cells: even rows green, red, ...; odd rows blue, green.
bool IsSampled(uint32_t x, uint32_t y, uint32_t channel) {
  switch (channel) {
    case 0:
      return y % 2 == 0 && x % 2 == 1;
    case 1:
      return (x + y) % 2 == 0;
    case 2:
      return y % 2 == 1 && x % 2 == 0;
    default:
      return true;
  }
}

uint32_t* Lengths(RGB8Image* image, uint32_t channel, uint32_t& count, const Stencil& s) {
  count = 0;
  if (image == nullptr || !image->IsValid()) return nullptr;
  const uint32_t w = image->width, h = image->height;
  const uint32_t n = SystemSize(w, h);
  if (n == 0) return nullptr;
  uint32_t* n_entry = NewArray<uint32_t>(n);
  if (n_entry == nullptr) return nullptr;
  for (uint32_t k = 0; k < n; k++) n_entry[k] = 1;
  if (w > 2 * s.margin && h > 2 * s.margin) {
    for (uint32_t y = s.margin; y < h - s.margin; y++)
      for (uint32_t x = s.margin; x < w - s.margin; x++)
        if (!IsSampled(x, y, channel)) n_entry[uint64_t(w) * y + x] = s.size;
  }
  uint64_t total = 0;
  for (uint32_t k = 0; k < n; k++) total += n_entry[k];
  if (total > UINT32_MAX) {
    delete[] n_entry;
    return nullptr;
  }
  count = uint32_t(total);
  return n_entry;
}

// Pixel count of the image when the row lengths, read as identity rows
// (length 1) and stencil rows (any other length), fill exactly count
// entries; 0 otherwise, so that no builder writes past its array.
uint32_t CheckedRows(RGB8Image* image, const uint32_t* n_entry, uint32_t count, const Stencil& s) {
  if (image == nullptr || !image->IsValid() || n_entry == nullptr || count == 0) return 0;
  const uint32_t n = SystemSize(image->width, image->height);
  uint64_t total = 0;
  for (uint32_t k = 0; k < n; k++) total += n_entry[k] == 1 ? 1 : s.size;
  return total == count ? n : 0;
}

int32_t* Columns(RGB8Image* image, uint32_t* n_entry, uint32_t count, const Stencil& s) {
  const uint32_t n = CheckedRows(image, n_entry, count, s);
  if (n == 0) return nullptr;
  int32_t* entries = NewArray<int32_t>(count);
  if (entries == nullptr) return nullptr;
  const int64_t w = image->width;
  int32_t offset[13];
  for (uint32_t j = 0; j < s.size; j++) offset[j] = int32_t(s.dy[j] * w + s.dx[j]);
  int32_t* out = entries;
  for (uint32_t k = 0; k < n; k++) {
    if (n_entry[k] == 1) {
      *out++ = int32_t(k);
      continue;
    }
    // Wraps for a stencil length given at the frame; such a matrix has
    // columns out of range, which every operation on it refuses.
    for (uint32_t j = 0; j < s.size; j++) *out++ = int32_t(uint32_t(k) + uint32_t(offset[j]));
  }
  return entries;
}

float* Values(RGB8Image* image, uint32_t* n_entry, uint32_t count, const Stencil& s) {
  const uint32_t n = CheckedRows(image, n_entry, count, s);
  if (n == 0) return nullptr;
  float* data = NewArray<float>(count);
  if (data == nullptr) return nullptr;
  float* out = data;
  for (uint32_t k = 0; k < n; k++) {
    if (n_entry[k] == 1) {
      *out++ = 1.0f;
      continue;
    }
    for (uint32_t j = 0; j < s.size; j++) *out++ = s.value[j];
  }
  return data;
}

}  // namespace

uint32_t* ccd_sparse_martix_n_entry(RGB8Image* image, uint32_t channel, uint32_t& count) {
  return Lengths(image, channel, count, k13Point);
}

uint32_t* ccd_sparse_martix_n_entry1(RGB8Image* image, uint32_t channel, uint32_t& count) {
  return Lengths(image, channel, count, k5Point);
}

int32_t* ccd_sparse_martix_entries(RGB8Image* image, uint32_t* n_entry, uint32_t count) {
  return Columns(image, n_entry, count, k13Point);
}

int32_t* ccd_sparse_martix_entries1(RGB8Image* image, uint32_t* n_entry, uint32_t count) {
  return Columns(image, n_entry, count, k5Point);
}

float* ccd_s_sparse_data(RGB8Image* image, uint32_t* n_entry, uint32_t count) {
  return Values(image, n_entry, count, k13Point);
}

float* ccd_s_sparse_data1(RGB8Image* image, uint32_t* n_entry, uint32_t count) {
  return Values(image, n_entry, count, k5Point);
}

SparseMatrix* SparseMatrix::AssembleCCDMatrix(RGB8Image* image, bool fivePoint, uint32_t channel) {
  if (image == nullptr || !image->IsValid()) return nullptr;
  uint32_t count = 0;
  uint32_t* n_entry;
  int32_t* entries;
  float* data;
  if (fivePoint) {
    n_entry = ccd_sparse_martix_n_entry1(image, channel, count);
    entries = ccd_sparse_martix_entries1(image, n_entry, count);
    data = ccd_s_sparse_data1(image, n_entry, count);
  } else {
    n_entry = ccd_sparse_martix_n_entry(image, channel, count);
    entries = ccd_sparse_martix_entries(image, n_entry, count);
    data = ccd_s_sparse_data(image, n_entry, count);
  }
  SparseMatrix* matrix = nullptr;
  if (n_entry != nullptr && entries != nullptr && data != nullptr)
    matrix = new (std::nothrow)
        SparseMatrix(n_entry, entries, data, image->width * image->height, count);
  if (matrix == nullptr) {
    delete[] n_entry;
    delete[] entries;
    delete[] data;
  }
  return matrix;
}
