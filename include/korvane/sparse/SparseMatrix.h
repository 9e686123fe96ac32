// SparseMatrix: a square float matrix that stores only its non-zero entries,
// row after row (row lengths, column indices, values), with assembly of the
// sharpening and colour-mosaic systems and Gauss-Seidel solving.
//
// The matrix owns its three arrays (new[] / delete[]), also those handed in
// through the adopting constructor. An empty matrix has counts 0 and null
// arrays and is not valid. Matrices, products and images returned by pointer
// are new and owned by the caller. Failure shows as null, 0.0 or an empty
// matrix; nothing throws and nothing is printed. Operations that walk the
// whole matrix refuse (null / 0) a matrix whose row lengths overrun
// entry_count or whose column indices lie outside 0 .. dimension - 1.
#ifndef KORVANE_SPARSE_SPARSEMATRIX_H
#define KORVANE_SPARSE_SPARSEMATRIX_H

#include <korvane/export.h>

#include <cstdint>

class FloatImage;
class RGB8Image;

class KORVANE_API SparseMatrix {
 public:
  uint32_t dimension;    // rows, also columns
  uint32_t* n_entry;     // dimension row lengths
  uint32_t entry_count;  // length of entries and data
  int32_t* entries;      // column of each stored entry
  float* data;           // value of each stored entry

  SparseMatrix();
  // Deep copy; a copy of an invalid matrix, or one whose allocation fails,
  // is empty.
  SparseMatrix(const SparseMatrix& other);
  // Copies the caller's arrays. Empty when dimension is 0, an array is null
  // or an allocation fails.
  SparseMatrix(uint32_t dimension, uint32_t entry_count, uint32_t* n_entry, int32_t* entries,
               float* data);
  // Adopts the three arrays as given, without copying or checking.
  SparseMatrix(uint32_t* n_entry, int32_t* entries, float* data, uint32_t dimension,
               uint32_t entry_count);
  virtual ~SparseMatrix();

  bool IsValid() const;

  // Ignored for self-assignment or an invalid source. If an allocation
  // fails the matrix is left empty.
  void operator=(const SparseMatrix& other);

  // Value of the first stored entry of (row, column); 0.0 when there is none
  // or either index is out of range.
  float operator()(uint32_t row, uint32_t column);

  // New array of dimension floats holding A * x (float accumulation in
  // stored order; duplicate columns add up). Null for a null x or an
  // unusable matrix.
  float* operator*(float* x) const;

  // New dimension x dimension image of the coefficients (a column stored
  // twice shows its later value). Null for an unusable matrix or one whose
  // image would exceed kMaxBitmapPixels.
  FloatImage* GetFloatImage() const;

  // Matrix of the sharpening system of edge image e: mode 0 reciprocal
  // weights, mode 1 direct weights; any other mode gives null.
  static SparseMatrix* AssembleSharpMatrix(FloatImage* e, float mu, uint32_t mode);
  // The same with the data term taken from d (same size as e, else null).
  static SparseMatrix* AssembleSharpMatrix(FloatImage* e, FloatImage* d, float mu);

  // Colour-mosaic interpolation matrix for one channel (0 red, 1 green,
  // 2 blue) of an image of the given size: the 5-point stencil when
  // fivePoint is true, else the 13-point one.
  static SparseMatrix* AssembleCCDMatrix(RGB8Image* image, bool fivePoint, uint32_t channel);

  // Gauss-Seidel on A x = b, x updated in place. mode != 0: sweeps while
  // the sweep counter is below limit and returns limit truncated toward
  // zero. mode 0: one sweep, then 1 when the residual norm |A x - b| is at
  // least limit, else 0. A sweep stops at the first row whose diagonal has
  // magnitude below 1e-20. Null x or b, an unusable A or an infinite sweep
  // count do nothing and return 0.
  // The fixed-count form may run consecutive sweeps on several threads of
  // its own (min(hardware threads, sweeps, 8) for systems of 65536 rows or
  // more with a narrow band); the result is the same bytes as one thread
  // gives. The environment variable KORVANE_SOLVE_THREADS (1 to 32, read
  // once per process) sets the thread count instead; 1 keeps every solve
  // on the caller's thread. Solve is reentrant.
  static uint32_t Solve(const SparseMatrix& A, float* x, float* b, float limit, uint32_t mode);
};

#endif
