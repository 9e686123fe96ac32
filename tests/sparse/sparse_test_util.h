// Small helpers shared by the sparse tests.
#ifndef KORVANE_TESTS_SPARSE_SPARSE_TEST_UTIL_H
#define KORVANE_TESTS_SPARSE_SPARSE_TEST_UTIL_H

#include <korvane/sparse/SparseMatrix.h>

#include <cstdint>
#include <vector>

struct Rows {
  std::vector<uint32_t> n_entry;
  std::vector<int32_t> entries;
  std::vector<float> data;
};

// Copies the rows into a new matrix through the copying constructor.
inline SparseMatrix MakeMatrix(Rows r) {
  return SparseMatrix(uint32_t(r.n_entry.size()), uint32_t(r.entries.size()), r.n_entry.data(),
                      r.entries.data(), r.data.data());
}

inline Rows RowsOf(const SparseMatrix& m) {
  Rows r;
  r.n_entry.assign(m.n_entry, m.n_entry + m.dimension);
  r.entries.assign(m.entries, m.entries + m.entry_count);
  r.data.assign(m.data, m.data + m.entry_count);
  return r;
}

#endif
