#include <korvane/sparse/SparseMatrix.h>

#include <cmath>

#include "sparse/sparse_internal.h"

// One Gauss-Seidel sweep in place. The row sum stays in long double for the
// whole row (each float product is exact there), x is read as it stands, so
// earlier rows already carry this sweep's values. A diagonal below 1e-20 in
// magnitude, or a row without one, ends the sweep: that row and the later
// ones keep their values. The caller has checked that A is walkable.
static void Sweep(const SparseMatrix& A, float* x, const float* b) {
  const uint32_t n = A.dimension;
  const uint32_t* length = A.n_entry;
  const int32_t* column = A.entries;
  const float* value = A.data;
  for (uint32_t i = 0; i < n; i++) {
    long double sum = b[i];
    float diagonal = 0.0f;
    for (const int32_t* end = column + length[i]; column != end; ++column, ++value) {
      if (uint32_t(*column) == i)
        diagonal = *value;  // a later diagonal entry replaces an earlier one
      else
        sum -= static_cast<long double>(*value) * x[*column];
    }
    if (std::fabs(static_cast<long double>(diagonal)) < static_cast<long double>(1e-20)) return;
    x[i] = float(sum / diagonal);
  }
}

// The limit truncated through a 64-bit signed integer, keeping the low 32
// bits; NaN and values outside the 64-bit range give the conversion's
// "indefinite" value, whose low half is 0.
static uint32_t TruncatedLimit(float limit) {
  if (!(limit > -9.2233720368547758e18f && limit < 9.2233720368547758e18f)) return 0;
  return uint32_t(uint64_t(int64_t(limit)));
}

uint32_t SparseMatrix::Solve(const SparseMatrix& A, float* x, float* b, float limit,
                             uint32_t mode) {
  if (x == nullptr || b == nullptr || !korvane_sparse::IsWalkable(A)) return 0;

  if (mode != 0) {
    // An infinite count would never end.
    if (std::isinf(limit)) return 0;
    for (uint64_t count = 0; static_cast<long double>(count) < limit; count++) Sweep(A, x, b);
    return TruncatedLimit(limit);
  }

  Sweep(A, x, b);
  // Residual of A x - b, each row's product accumulated in float in stored
  // order exactly as operator* does, without allocating the product vector.
  const uint32_t n = A.dimension;
  const int32_t* column = A.entries;
  const float* value = A.data;
  float squares = 0.0f;
  for (uint32_t i = 0; i < n; i++) {
    float product = 0.0f;
    for (const int32_t* end = column + A.n_entry[i]; column != end; ++column, ++value)
      product = float(static_cast<long double>(*value) * x[*column] + product);
    const long double d = static_cast<long double>(product) - b[i];
    squares = float(d * d + squares);
  }
  const float norm = float(std::sqrt(double(squares)));
  return norm >= limit ? 1 : 0;
}
