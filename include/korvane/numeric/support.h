// Array helpers: allocation, filling, copying and scanning of plain arrays.
//
// Every returned array is allocated with new[] and owned by the caller:
// vectors are released with delete[], matrices with the matching free_...
// function. Zero sizes and null inputs give null (or no effect). Matrices
// are addressed m[row][col]; new_matrix keeps all rows in one block that
// row pointer 0 points at, the others allocate each row separately.
#ifndef KORVANE_NUMERIC_SUPPORT_H
#define KORVANE_NUMERIC_SUPPORT_H

#include <korvane/export.h>

#include <cstdint>

KORVANE_API double** new_dmatrix(uint32_t rows, uint32_t cols);
KORVANE_API double** clear_dmatrix(uint32_t rows, uint32_t cols);
KORVANE_API void free_dmatrix(double** m, uint32_t rows);

KORVANE_API float** new_matrix(uint32_t rows, uint32_t cols);
KORVANE_API float** clear_matrix(uint32_t rows, uint32_t cols);
KORVANE_API void free_matrix(float** m);

KORVANE_API float** new_fmatrix(uint32_t rows, uint32_t cols);
KORVANE_API void free_fmatrix(float** m, uint32_t rows);

KORVANE_API int32_t** new_imatrix(uint32_t rows, uint32_t cols);
KORVANE_API void free_imatrix(int32_t** m, uint32_t rows);

KORVANE_API float* copy(float* a, uint32_t n);
KORVANE_API int32_t* copy(int32_t* a, uint32_t n);
KORVANE_API float* clear_float(uint32_t n);  // n zeros; null when n is 0 or out of memory

// lo, hi = smallest and largest element; NaN elements are skipped. A null
// array or n = 0 gives lo = FLT_MAX, hi = -FLT_MAX.
KORVANE_API void min_max(float* a, float& lo, float& hi, uint32_t n);
// Largest element by strict comparison, starting from a[0]. n = 0 or a
// null array gives 0.
KORVANE_API float fmax(float* a, uint32_t n);
KORVANE_API int32_t imax(int32_t* a, uint32_t n);

#endif
