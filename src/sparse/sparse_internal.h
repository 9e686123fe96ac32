// Helpers shared by the sparse sources; not part of the library's API.
#ifndef KORVANE_SPARSE_SPARSE_INTERNAL_H
#define KORVANE_SPARSE_SPARSE_INTERNAL_H

#include <korvane/sparse/SparseMatrix.h>

#include <cstdint>
#include <new>

namespace korvane_sparse {

// True when A is valid, its row lengths stay within entry_count and every
// stored column lies in 0 .. dimension - 1, so that a walk over all rows
// reads and writes only inside the arrays. The adopting constructor and the
// public fields let callers build matrices that break these rules.
bool IsWalkable(const SparseMatrix& A);

// Pixel count of a w x h system, or 0 when it is empty or its unknowns
// cannot all be named by the 32-bit signed column indices.
uint32_t SystemSize(uint32_t w, uint32_t h);

template <typename T>
T* NewArray(uint64_t n) {
  return new (std::nothrow) T[n];
}

}  // namespace korvane_sparse

#endif
