// Builders of the three arrays of a sharpening-system matrix for a w x h
// image: one identity row per border pixel, and per interior pixel a row of
// five entries, diagonal first, then right, left, next row, previous row.
//
// Every array is new[] and owned by the caller (SparseMatrix adopts them).
// Null when an image is null, invalid or of the wrong size, when the size
// is 0 or too large for 32-bit entry counts and column indices, or when the
// allocation fails.
#ifndef KORVANE_SPARSE_SHARP_SPARSE_H
#define KORVANE_SPARSE_SHARP_SPARSE_H

#include <korvane/export.h>

#include <cstdint>

class FloatImage;

// w * h row lengths, 1 or 5.
KORVANE_API uint32_t* s_sparse_matrix_n_entry(uint32_t w, uint32_t h);
// Column indices of all rows.
KORVANE_API int32_t* s_sparse_martix_entries(uint32_t w, uint32_t h);
// Values -4 f[k] at the diagonal and f[k] plus a quarter of the opposing
// difference at the neighbours.
KORVANE_API float* s_sparse_data(FloatImage* f);
// Values of the sharpening rows: mode 0 couples by 1/e, mode 1 by e; other
// modes give null.
KORVANE_API float* sparse_data_sharp(FloatImage* e, float mu, uint32_t mode);
// Mode-0 values with the data term 4 mu d[k]; d must match e in size.
KORVANE_API float* sparse_data_sharp(FloatImage* e, FloatImage* d, float mu);

#endif
