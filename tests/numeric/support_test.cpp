/*
 * Checks helpers that allocate, copy, scan and convert raw arrays. Matrices come in two kinds:
 * new_matrix and clear_matrix put all rows in one block that free_matrix releases without a row
 * count, while the d, f and i variants are released by functions that need the number of rows.
 * Arrays from copy and clear_float belong to the caller, who frees them with delete[]. Empty or
 * null input is an ordinary case with a defined result in each group.
 */
#include <korvane/numeric/complex.h>
#include <korvane/numeric/support.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// The largest finite float. min_max reports it as the minimum, and its negative as the maximum,
// when no element counts.
const float kFltMax = 3.4028234663852886e+38f;

TEST(Matrix, BlockMatrixRowsLieInOneBlock) {
  float** m = clear_matrix(3, 4);
  ASSERT_NE(m, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(m[i], m[0] + 4 * i);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(m[0][i], 0.0f);
  // Row 2, column 3 of a four-column matrix is element 2*4 + 3 = 11 of the block.
  m[2][3] = 5.0f;
  EXPECT_EQ(m[0][11], 5.0f);
  free_matrix(m);

  float** n = new_matrix(3, 4);
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n[1], n[0] + 4);
  free_matrix(n);
}

TEST(Matrix, ZeroSizesGiveNull) {
  // One zero dimension is enough for a null result, so {3, 0} must not return a table of three
  // empty rows.
  struct Case {
    uint32_t rows, cols;
  } cases[] = {{0, 3}, {3, 0}, {0, 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(new_dmatrix(c.rows, c.cols), nullptr);
    EXPECT_EQ(clear_dmatrix(c.rows, c.cols), nullptr);
    EXPECT_EQ(new_matrix(c.rows, c.cols), nullptr);
    EXPECT_EQ(clear_matrix(c.rows, c.cols), nullptr);
    EXPECT_EQ(new_fmatrix(c.rows, c.cols), nullptr);
    EXPECT_EQ(new_imatrix(c.rows, c.cols), nullptr);
  }
}

TEST(Matrix, SeparateRowsAndClearing) {
  double** d = clear_dmatrix(2, 3);
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 3; ++j) EXPECT_EQ(d[i][j], 0.0);
  free_dmatrix(d, 2);

  float** f = new_fmatrix(2, 5);
  ASSERT_NE(f, nullptr);
  f[1][4] = 1.0f;
  free_fmatrix(f, 2);

  int32_t** m = new_imatrix(3, 2);
  ASSERT_NE(m, nullptr);
  m[2][1] = -7;
  EXPECT_EQ(m[2][1], -7);
  free_imatrix(m, 3);
}

TEST(Matrix, FreeAcceptsNullAndNullRows) {
  free_dmatrix(nullptr, 4);
  free_fmatrix(nullptr, 4);
  free_imatrix(nullptr, 4);
  free_matrix(nullptr);

  // Row 1 is released by hand and set to null, so the free function must skip it and still release
  // rows 0 and 2 and the row table.
  double** d = new_dmatrix(3, 2);
  ASSERT_NE(d, nullptr);
  delete[] d[1];
  d[1] = nullptr;
  free_dmatrix(d, 3);  // leak or double free shows under the sanitizers

  float** m = new_matrix(2, 2);
  ASSERT_NE(m, nullptr);
  // m[0] owns the whole block, so after this m[1] dangles and free_matrix must not touch it.
  delete[] m[0];
  m[0] = nullptr;
  free_matrix(m);
}

TEST(Vector, CopyAndClear) {
  float a[] = {1.5f, -2.0f, 3.25f};
  float* c = copy(a, 3);
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, a);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c[i], a[i]);
  delete[] c;

  // INT32_MAX has no exact float value, so a copy that passed through float would be caught.
  int32_t b[] = {INT32_MIN, 0, INT32_MAX};
  int32_t* d = copy(b, 3);
  ASSERT_NE(d, nullptr);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(d[i], b[i]);
  delete[] d;

  EXPECT_EQ(copy(a, 0), nullptr);
  // The cast selects the overload, as a bare nullptr would fit both pointer types.
  EXPECT_EQ(copy(static_cast<float*>(nullptr), 5), nullptr);
  EXPECT_EQ(copy(b, 0), nullptr);
  EXPECT_EQ(copy(static_cast<int32_t*>(nullptr), 5), nullptr);

  float* z = clear_float(1);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z[0], 0.0f);
  delete[] z;
  EXPECT_EQ(clear_float(0), nullptr);
}

TEST(Scan, MinMax) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> values;
    float lo, hi;
  } cases[] = {
      {{3, -1, 7}, -1, 7}, {{}, kFltMax, -kFltMax},    {{nan, 2}, 2, 2}, {{2, nan}, 2, 2},
      {{4}, 4, 4},         {{nan}, kFltMax, -kFltMax},
  };
  for (const Case& c : cases) {
    float lo = 0, hi = 0;
    min_max(const_cast<float*>(c.values.data()), lo, hi, uint32_t(c.values.size()));
    EXPECT_EQ(lo, c.lo);
    EXPECT_EQ(hi, c.hi);
  }
  float lo = 0, hi = 0;
  // A null array counts as empty whatever the length says, and both outputs are still written.
  min_max(nullptr, lo, hi, 3);
  EXPECT_EQ(lo, kFltMax);
  EXPECT_EQ(hi, -kFltMax);

  // Strict tests: the first of -0.0 and +0.0 stays, for both ends.
  float zeros[] = {-0.0f, 0.0f};
  min_max(zeros, lo, hi, 2);
  // The two zeros compare equal, so only the sign bit can tell which one was kept.
  EXPECT_TRUE(std::signbit(lo));
  EXPECT_TRUE(std::signbit(hi));
}

TEST(Scan, LargestElement) {
  float a[] = {1, 5, 5, 2};
  EXPECT_EQ(fmax(a, 4), 5.0f);
  float one[] = {-8};
  EXPECT_EQ(fmax(one, 1), -8.0f);
  // Unlike min_max, the scan starts from the first element. A leading NaN therefore stays, because
  // 9 > NaN is false, while a later NaN is passed over.
  float nanFirst[] = {std::nanf(""), 9};
  EXPECT_TRUE(std::isnan(fmax(nanFirst, 2)));
  float nanLater[] = {1, std::nanf(""), 3};
  EXPECT_EQ(fmax(nanLater, 3), 3.0f);
  // With only negative elements, a scan that started from zero would wrongly return 0.
  int32_t b[] = {-3, -7};
  EXPECT_EQ(imax(b, 2), -3);
  int32_t c[] = {INT32_MIN, INT32_MAX, 0};
  EXPECT_EQ(imax(c, 3), INT32_MAX);
  EXPECT_EQ(fmax(nullptr, 0), 0.0f);
  EXPECT_EQ(imax(nullptr, 0), 0);
}

TEST(Complex2Float, SplitsAndRoundsToNearest) {
  // 1e300 is past the float range and becomes infinity.
  complex c[] = {complex(1.0 / 3.0, -2.5), complex(1e300, 0.1)};
  float re[2] = {0, 0}, im[2] = {0, 0};
  complex2float(c, re, im, 2);
  EXPECT_EQ(re[0], float(1.0 / 3.0));
  EXPECT_EQ(im[0], -2.5f);
  EXPECT_TRUE(std::isinf(re[1]));
  EXPECT_EQ(im[1], 0.1f);

  float keep[1] = {42};
  // Any one null pointer makes the call do nothing, so the 42 survives all three calls.
  complex2float(nullptr, keep, keep, 1);
  complex2float(c, nullptr, keep, 1);
  complex2float(c, keep, nullptr, 1);
  EXPECT_EQ(keep[0], 42.0f);
}

}  // namespace
