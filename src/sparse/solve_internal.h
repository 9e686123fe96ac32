// Gauss-Seidel pieces shared by the sequential and the pipelined fixed-count
// solve, and the entry point the tests use to force a thread count.
#ifndef KORVANE_SPARSE_SOLVE_INTERNAL_H
#define KORVANE_SPARSE_SOLVE_INTERNAL_H

#include <korvane/sparse/SparseMatrix.h>

#include <cmath>
#include <cstdint>

namespace korvane_sparse {

// Updates rows row .. end - 1 of one sweep in place. column and value point
// at the first entry of row and are left after the last row done. The row
// sum stays in long double for the whole row (each float product is exact
// there); x is read as it stands, so earlier rows already carry this
// sweep's values. Returns false at a row whose diagonal is below 1e-20 in
// magnitude, or that has none: that row is left as it was and the sweep is
// over. Both solve paths run exactly this code, which is what keeps their
// results byte-identical.
inline bool SweepRows(const uint32_t* length, const int32_t*& column, const float*& value, float* x,
                      const float* b, uint32_t row, uint32_t end) {
  const int32_t* c = column;
  const float* v = value;
  for (uint32_t i = row; i < end; i++) {
    long double sum = b[i];
    float diagonal = 0.0f;
    for (const int32_t* stop = c + length[i]; c != stop; ++c, ++v) {
      if (uint32_t(*c) == i)
        diagonal = *v;  // a later diagonal entry replaces an earlier one
      else
        sum -= static_cast<long double>(*v) * x[*c];
    }
    if (std::fabs(static_cast<long double>(diagonal)) < static_cast<long double>(1e-20)) {
      column = c;
      value = v;
      return false;
    }
    x[i] = float(sum / diagonal);
  }
  column = c;
  value = v;
  return true;
}

// Largest |column - row| over the stored entries of a walkable matrix.
uint32_t Bandwidth(const SparseMatrix& A);

// Most threads a pipelined solve uses.
constexpr uint32_t kMaxSolveThreads = 32;

// Runs `sweeps` whole sweeps of A x = b on min(threads, sweeps,
// kMaxSolveThreads) threads, whatever the size of the system, sweep s + 1
// following sweep s at a distance of at least `band` rows, in blocks of
// blockRows rows (0 picks the default). A must be walkable and band at
// least its Bandwidth. Returns the number of threads that ran; when no
// extra thread could be started (or one was asked for) that is 1 and the
// sweeps ran sequentially. The result is the same bytes in every case.
uint32_t PipelinedSweeps(const SparseMatrix& A, float* x, const float* b, uint64_t sweeps,
                         uint32_t threads, uint32_t band, uint32_t blockRows);

// The fixed-count solve as Solve runs it: pipelined for large systems with
// a narrow band when the machine has threads to spare, sequential otherwise.
void FixedCountSweeps(const SparseMatrix& A, float* x, const float* b, uint64_t sweeps);

}  // namespace korvane_sparse

#endif
