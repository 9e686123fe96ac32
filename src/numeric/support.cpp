/*
 * Allocates, copies, clears and scans plain numeric arrays and matrices. Allocation failure and
 * zero sizes both come back as null, and the caller owns whatever is returned. Matrices have two
 * layouts that must not be mixed: separate rows, whose free functions need the row count, and the
 * single block of new_matrix, which free_matrix releases without one.
 */
#include <korvane/numeric/complex.h>
#include <korvane/numeric/support.h>

#include <cstddef>
#include <new>

namespace {

// Separate-rows matrix: a pointer array and one array per row. Any failed
// allocation releases what was made and gives null.
template <typename T>
T** new_rows(uint32_t rows, uint32_t cols) {
  if (rows == 0 || cols == 0) return nullptr;
  T** m = new (std::nothrow) T*[rows];
  if (m == nullptr) return nullptr;
  for (uint32_t i = 0; i < rows; ++i) {
    m[i] = new (std::nothrow) T[cols];
    if (m[i] == nullptr) {
      // Only the rows before i exist: a failure at i = 3 frees rows 0, 1 and 2.
      for (uint32_t j = 0; j < i; ++j) delete[] m[j];
      delete[] m;
      return nullptr;
    }
  }
  return m;
}

template <typename T>
void free_rows(T** m, uint32_t rows) {
  // rows must be the count used at allocation; a smaller one leaks rows, a larger one reads past
  // the pointer array.
  if (m == nullptr) return;
  for (uint32_t i = 0; i < rows; ++i) delete[] m[i];
  delete[] m;
}

template <typename T>
T* copy_array(const T* a, uint32_t n) {
  if (a == nullptr || n == 0) return nullptr;
  T* c = new (std::nothrow) T[n];
  if (c == nullptr) return nullptr;
  for (uint32_t i = 0; i < n; ++i) c[i] = a[i];
  return c;
}

template <typename T>
T largest(const T* a, uint32_t n) {
  // An empty array gives 0, which a caller cannot tell from a real maximum of 0.
  if (a == nullptr || n == 0) return T(0);
  T result = a[0];
  for (uint32_t i = 1; i < n; ++i)
    if (result < a[i]) result = a[i];
  return result;
}

}  // namespace

double** new_dmatrix(uint32_t rows, uint32_t cols) { return new_rows<double>(rows, cols); }

double** clear_dmatrix(uint32_t rows, uint32_t cols) {
  double** m = new_dmatrix(rows, cols);
  if (m == nullptr) return nullptr;
  for (uint32_t i = 0; i < rows; ++i)
    for (uint32_t j = 0; j < cols; ++j) m[i][j] = 0.0;
  return m;
}

void free_dmatrix(double** m, uint32_t rows) { free_rows(m, rows); }

float** new_matrix(uint32_t rows, uint32_t cols) {
  if (rows == 0 || cols == 0) return nullptr;
  uint64_t count = uint64_t(rows) * cols;
  // The count is formed in 64 bits, because 65536 x 65536 would wrap to 0 in 32; this test then
  // keeps the byte size within size_t.
  if (count > SIZE_MAX / sizeof(float)) return nullptr;
  float** m = new (std::nothrow) float*[rows];
  if (m == nullptr) return nullptr;
  float* block = new (std::nothrow) float[size_t(count)];
  if (block == nullptr) {
    delete[] m;
    return nullptr;
  }
  // Rows are views into the block: with cols = 4, row 2 starts at element 8.
  for (uint32_t i = 0; i < rows; ++i) m[i] = block + size_t(i) * cols;
  return m;
}

float** clear_matrix(uint32_t rows, uint32_t cols) {
  float** m = new_matrix(rows, cols);
  if (m == nullptr) return nullptr;
  uint64_t count = uint64_t(rows) * cols;
  // One run from m[0] reaches every row, which holds only for the single-block layout.
  for (uint64_t i = 0; i < count; ++i) m[0][i] = 0.0f;
  return m;
}

void free_matrix(float** m) {
  if (m == nullptr) return;
  // m[0] must still point at the start of the block, so callers must not reorder the row pointers.
  delete[] m[0];
  delete[] m;
}

float** new_fmatrix(uint32_t rows, uint32_t cols) { return new_rows<float>(rows, cols); }
void free_fmatrix(float** m, uint32_t rows) { free_rows(m, rows); }

int32_t** new_imatrix(uint32_t rows, uint32_t cols) { return new_rows<int32_t>(rows, cols); }
void free_imatrix(int32_t** m, uint32_t rows) { free_rows(m, rows); }

float* copy(float* a, uint32_t n) { return copy_array(a, n); }
int32_t* copy(int32_t* a, uint32_t n) { return copy_array(a, n); }

float* clear_float(uint32_t n) {
  if (n == 0) return nullptr;
  float* a = new (std::nothrow) float[n];
  if (a == nullptr) return nullptr;
  for (uint32_t i = 0; i < n; ++i) a[i] = 0.0f;
  return a;
}

void min_max(float* a, float& lo, float& hi, uint32_t n) {
  // The bounds start inverted, so a null or empty array returns with lo above hi.
  lo = 3.4028234663852886e+38f;
  hi = -3.4028234663852886e+38f;
  if (a == nullptr) return;
  // Two independent strict tests: NaN passes neither, and among equal
  // values (-0.0 against +0.0) the first one seen stays.
  for (uint32_t i = 0; i < n; ++i) {
    if (a[i] < lo) lo = a[i];
    if (a[i] > hi) hi = a[i];
  }
}

float fmax(float* a, uint32_t n) { return largest(a, n); }
int32_t imax(int32_t* a, uint32_t n) { return largest(a, n); }

void complex2float(complex* c, float* re, float* im, uint32_t n) {
  // With any null pointer the outputs stay untouched; otherwise each needs room for n floats.
  if (c == nullptr || re == nullptr || im == nullptr) return;
  for (uint32_t i = 0; i < n; ++i) {
    re[i] = float(c[i].real());
    im[i] = float(c[i].imag());
  }
}
