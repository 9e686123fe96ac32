/*
 * Tests SparseMatrix on small hand-written matrices: who owns the arrays, lookup, product,
 * conversion to an image, and refusal of malformed contents. Entries are stored row after row,
 * with only the length of each row kept, so a row starts at the sum of the lengths before it. A
 * column may be stored twice in a row, and the operations treat that differently: lookup takes the
 * first entry, the product adds both, and the image shows the last.
 */
#include <korvane/images/FloatImage.h>
#include <korvane/sparse/SparseMatrix.h>

#include <gtest/gtest.h>

#include <memory>

#include "sparse/sparse_test_util.h"

namespace {

// 3 x 3: row 0 stores column 1 twice (1.0 then 2.0) and its diagonal,
// row 1 is empty, row 2 stores its diagonal and column 0.
Rows Fixture() { return {{3, 0, 2}, {1, 0, 1, 2, 0}, {1.0f, 5.0f, 2.0f, 7.0f, -3.0f}}; }

// The empty state means null arrays and zero counts together, not just IsValid() being false.
void ExpectEmpty(const SparseMatrix& m) {
  EXPECT_FALSE(m.IsValid());
  EXPECT_EQ(m.dimension, 0u);
  EXPECT_EQ(m.entry_count, 0u);
  EXPECT_EQ(m.n_entry, nullptr);
  EXPECT_EQ(m.entries, nullptr);
  EXPECT_EQ(m.data, nullptr);
}

TEST(SparseMatrixTest, DefaultIsEmptyAndEveryOperationFails) {
  SparseMatrix m;
  ExpectEmpty(m);
  float x[1] = {1.0f};
  // Failure shows as a null pointer from the product and the image, but as a plain 0 from lookup,
  // which can't be told from an entry that is not stored.
  EXPECT_EQ(m * x, nullptr);
  EXPECT_EQ(m.GetFloatImage(), nullptr);
  EXPECT_EQ(m(0, 0), 0.0f);
  ExpectEmpty(SparseMatrix(m));
}

TEST(SparseMatrixTest, CopyingConstructorRefusesBadArguments) {
  uint32_t n[1] = {1};
  int32_t e[1] = {0};
  float d[1] = {2.0f};
  // One argument is bad in each call, so each check is tried alone.
  ExpectEmpty(SparseMatrix(0, 1, n, e, d));
  ExpectEmpty(SparseMatrix(1, 1, nullptr, e, d));
  ExpectEmpty(SparseMatrix(1, 1, n, nullptr, d));
  ExpectEmpty(SparseMatrix(1, 1, n, e, nullptr));
  EXPECT_FALSE(SparseMatrix(1, 0, n, e, d).IsValid());
}

TEST(SparseMatrixTest, CopiesOwnTheirArrays) {
  Rows r = Fixture();
  SparseMatrix a = MakeMatrix(r);
  ASSERT_TRUE(a.IsValid());
  // Different addresses show a real copy. The vectors in r free their own storage, so the matrix
  // must not hold on to it.
  EXPECT_NE(a.entries, r.entries.data());
  r.data[0] = 99.0f;  // the caller's arrays stay the caller's
  EXPECT_EQ(a(0, 1), 1.0f);

  SparseMatrix b(a);
  ASSERT_TRUE(b.IsValid());
  // Two matrices sharing one array would both free it.
  EXPECT_NE(b.data, a.data);
  EXPECT_EQ(b.dimension, 3u);
  EXPECT_EQ(b.entry_count, 5u);
  Rows got = RowsOf(b);
  Rows want = Fixture();
  EXPECT_EQ(got.n_entry, want.n_entry);
  EXPECT_EQ(got.entries, want.entries);
  EXPECT_EQ(got.data, want.data);
}

TEST(SparseMatrixTest, AssignmentCopiesAndIgnoresSelfAndInvalid) {
  SparseMatrix a = MakeMatrix(Fixture());
  SparseMatrix one = MakeMatrix({{1}, {0}, {2.0f}});
  one = a;
  ASSERT_TRUE(one.IsValid());
  EXPECT_EQ(one.dimension, 3u);
  EXPECT_NE(one.data, a.data);
  EXPECT_EQ(RowsOf(one).data, Fixture().data);

  float* before = one.data;
  SparseMatrix& same = one;
  // An operator= that freed its arrays before copying would read freed memory here. The unchanged
  // pointer shows that nothing was allocated anew.
  one = same;
  EXPECT_EQ(one.data, before);
  EXPECT_EQ(RowsOf(one).entries, Fixture().entries);

  // Assigning an invalid matrix leaves the target as it was.
  one = SparseMatrix();
  EXPECT_TRUE(one.IsValid());
  EXPECT_EQ(one.data, before);
}

TEST(SparseMatrixTest, LookupTakesFirstStoredEntry) {
  SparseMatrix m = MakeMatrix(Fixture());
  // A row or column outside the matrix gives 0 like an entry that is not stored, and must not lead
  // to a read outside the arrays.
  struct Case {
    uint32_t row, column;
    float want;
  } cases[] = {
      {0, 1, 1.0f},                                        // first of the duplicate pair
      {0, 0, 5.0f},          {0, 2, 0.0f},                 // not stored
      {1, 1, 0.0f},                                        // empty row
      {2, 2, 7.0f},          {2, 0, -3.0f}, {3, 0, 0.0f},  // row == dimension
      {0, 3, 0.0f},                                        // column == dimension
      {UINT32_MAX, 0, 0.0f},
  };
  for (const Case& c : cases) EXPECT_EQ(m(c.row, c.column), c.want) << c.row << "," << c.column;
}

TEST(SparseMatrixTest, ProductAddsDuplicatesAndLeavesEmptyRowsZero) {
  SparseMatrix m = MakeMatrix(Fixture());
  float x[3] = {0.5f, 3.0f, -2.0f};
  std::unique_ptr<float[]> y(m * x);
  ASSERT_NE(y, nullptr);
  // 3 + 2.5 + 6 = 11.5, with column 1 counted twice. These numbers are exact in binary, so
  // comparing for equality is sound; row 2 gives -14 - 1.5 = -15.5.
  EXPECT_EQ(y[0], 1.0f * 3.0f + 5.0f * 0.5f + 2.0f * 3.0f);
  EXPECT_EQ(y[1], 0.0f);
  EXPECT_EQ(y[2], 7.0f * -2.0f + -3.0f * 0.5f);
  EXPECT_EQ(m * static_cast<float*>(nullptr), nullptr);

  SparseMatrix single = MakeMatrix({{1}, {0}, {2.0f}});
  float three[1] = {3.0f};
  std::unique_ptr<float[]> six(single * three);
  ASSERT_NE(six, nullptr);
  EXPECT_EQ(six[0], 6.0f);
}

TEST(SparseMatrixTest, ProductRoundsToFloatAfterEachEntryInStoredOrder) {
  // 1 + 2^-24 rounds back to 1 in float, so the order of the additions
  // shows: (1e0 + 2^-24) + 2^-24 stays 1, a long double sum would not.
  const float tiny = 1.0f / 16777216.0f;
  // A 1 x 1 matrix whose single row stores column 0 three times. Summed in a wider type the result
  // would be 1 + 2^-23, which float can hold and which differs from 1.
  SparseMatrix m = MakeMatrix({{3}, {0, 0, 0}, {1.0f, tiny, tiny}});
  float x[1] = {1.0f};
  std::unique_ptr<float[]> y(m * x);
  ASSERT_NE(y, nullptr);
  EXPECT_EQ(y[0], 1.0f);
}

TEST(SparseMatrixTest, ImageShowsLastDuplicateAndZerosElsewhere) {
  SparseMatrix m = MakeMatrix(Fixture());
  std::unique_ptr<FloatImage> image(m.GetFloatImage());
  ASSERT_NE(image, nullptr);
  ASSERT_TRUE(image->IsValid());
  ASSERT_EQ(image->width, 3u);
  ASSERT_EQ(image->height, 3u);
  // Row by row from the top, so entry (row, column) is at row * 3 + column. Place 1 shows the
  // later 2.0 of the duplicate pair, and the empty row stays zero.
  const float want[9] = {5.0f, 2.0f, 0.0f, 0.0f, 0.0f, 0.0f, -3.0f, 0.0f, 7.0f};
  for (int i = 0; i < 9; i++) EXPECT_EQ(image->pixels[i], want[i]) << i;

  SparseMatrix diagonal = MakeMatrix({{1, 1, 1}, {0, 1, 2}, {1.0f, 2.0f, 3.0f}});
  std::unique_ptr<FloatImage> d(diagonal.GetFloatImage());
  ASSERT_NE(d, nullptr);
  // In a 3 x 3 image the diagonal is at 0, 4 and 8.
  for (int i = 0; i < 9; i++) EXPECT_EQ(d->pixels[i], i % 4 == 0 ? float(i / 4 + 1) : 0.0f) << i;
}

// Matrices that the adopting constructor or the public fields let a caller
// build: nothing may read or write outside the arrays.
TEST(SparseMatrixTest, MalformedMatricesAreRefusedNotWalked) {
  struct Case {
    const char* what;
    Rows rows;
    // Kept apart from the rows so that it can contradict them: in the last case the lengths add up
    // to 4 while the matrix claims 3 entries.
    uint32_t entry_count;
  } cases[] = {
      {"column past the end", {{1, 1}, {0, 2}, {1.0f, 1.0f}}, 2},
      {"negative column", {{1, 1}, {-1, 1}, {1.0f, 1.0f}}, 2},
      {"rows longer than entry_count", {{2, 2}, {0, 1, 0, 1}, {1, 1, 1, 1}}, 3},
  };
  for (Case& c : cases) {
    SparseMatrix m = MakeMatrix(c.rows);
    // Set through the public field after building, so no constructor gets to check it.
    m.entry_count = c.entry_count;
    float x[2] = {1.0f, 1.0f}, b[2] = {1.0f, 1.0f};
    EXPECT_EQ(m * x, nullptr) << c.what;
    EXPECT_EQ(m.GetFloatImage(), nullptr) << c.what;
    // A return of 0 means that no step was taken, and the start vector must be left as it was.
    EXPECT_EQ(SparseMatrix::Solve(m, x, b, 3.0f, 1), 0u) << c.what;
    EXPECT_EQ(x[0], 1.0f) << c.what;
  }
  // Lookup needs only the rows to stay inside the arrays.
  SparseMatrix m = MakeMatrix({{1, 1}, {0, 1}, {4.0f, 5.0f}});
  // Row 1 now claims nine entries where one is left, so it reads as 0 although 5.0 is stored
  // there. Row 0 ends inside the arrays and still answers.
  m.n_entry[1] = 9;
  EXPECT_EQ(m(1, 1), 0.0f);
  EXPECT_EQ(m(0, 0), 4.0f);
}

TEST(SparseMatrixTest, ImageLargerThanThePixelLimitIsRefused) {
  // 16385^2 > 2^28 pixels: refused before any image is made.
  const uint32_t n = 16385;
  // The parentheses set all lengths to zero, so with the single entry in row 0 the matrix is well
  // formed and only its size is at fault.
  uint32_t* lengths = new uint32_t[n]();
  lengths[0] = 1;
  // This constructor takes over the arrays, which the test therefore does not free. Its arguments
  // run arrays first, then dimension and entry count, the reverse of the copying one.
  SparseMatrix m(lengths, new int32_t[1]{0}, new float[1]{1.0f}, n, 1);
  EXPECT_EQ(m.GetFloatImage(), nullptr);
}

}  // namespace
