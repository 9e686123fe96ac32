#include <korvane/sparse/SparseMatrix.h>

#include <cmath>

#include "sparse/solve_internal.h"
#include "sparse/sparse_internal.h"

using korvane_sparse::SweepRows;

static void Sweep(const SparseMatrix& A, float* x, const float* b) {
  const int32_t* column = A.entries;
  const float* value = A.data;
  SweepRows(A.n_entry, column, value, x, b, 0, A.dimension);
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
    // The sweep counter runs while it is below the limit: ceil(limit)
    // sweeps. Counts this large never finish anyway; they keep the plain
    // counting loop.
    if (limit < 4294967296.0f) {
      const uint64_t sweeps = limit > 0.0f ? uint64_t(std::ceil(limit)) : 0;
      korvane_sparse::FixedCountSweeps(A, x, b, sweeps);
    } else {
      for (uint64_t count = 0; static_cast<long double>(count) < limit; count++) Sweep(A, x, b);
    }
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
