/*
 * Tests the matrices that AssembleSharpMatrix builds from an edge image, in two modes or with a
 * second image that supplies the diagonal term. A border pixel gets a single 1, and an interior
 * pixel gets five entries: itself, right, left, below, above. Mode 0 uses the reciprocals of the
 * neighbours and mode 1 the neighbours themselves. Small helpers make an image and cut one row out
 * of a matrix, and most expected values are worked out by hand and compared exactly.
 */
#include <korvane/images/FloatImage.h>
#include <korvane/sparse/SparseMatrix.h>
#include <korvane/sparse/sharp_sparse.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using Matrix = std::unique_ptr<SparseMatrix>;

// A single value fills the whole image; otherwise values must hold w * h numbers, row by row from
// the top.
std::unique_ptr<FloatImage> Image(uint32_t w, uint32_t h, std::vector<float> values) {
  auto image = std::make_unique<FloatImage>(w, h);
  for (uint32_t i = 0; i < w * h; i++)
    image->pixels[i] = values.size() == 1 ? values[0] : values[i];
  return image;
}

// Only row lengths are stored, so the start is found by adding up those before it. The row must
// not lie beyond the matrix.
uint32_t RowStart(const SparseMatrix& m, uint32_t row) {
  uint32_t start = 0;
  for (uint32_t r = 0; r < row; r++) start += m.n_entry[r];
  return start;
}

std::vector<int32_t> Columns(const SparseMatrix& m, uint32_t row) {
  const uint32_t s = RowStart(m, row);
  return std::vector<int32_t>(m.entries + s, m.entries + s + m.n_entry[row]);
}

std::vector<float> Values(const SparseMatrix& m, uint32_t row) {
  const uint32_t s = RowStart(m, row);
  return std::vector<float>(m.data + s, m.data + s + m.n_entry[row]);
}

TEST(SharpMatrixTest, RowLayoutForEveryShape) {
  // The entries come to w * h + 4 * (w - 2) * (h - 2) once both sides are at least 3: 12 + 4 * 2 =
  // 20 for 4 x 3. Smaller shapes have no interior and keep one entry per pixel.
  struct Case {
    uint32_t w, h, entries;
  } cases[] = {{3, 3, 13}, {4, 3, 20}, {5, 4, 20 + 4 * 6}, {2, 2, 4},
               {1, 1, 1},  {1, 7, 7},  {7, 1, 7},          {2, 5, 10}};
  for (const Case& c : cases) {
    auto e = Image(c.w, c.h, {1.0f});
    Matrix m(SparseMatrix::AssembleSharpMatrix(e.get(), 0.01f, 0));
    ASSERT_NE(m, nullptr) << c.w << "x" << c.h;
    ASSERT_TRUE(m->IsValid());
    EXPECT_EQ(m->dimension, c.w * c.h);
    EXPECT_EQ(m->entry_count, c.entries) << c.w << "x" << c.h;
    for (uint32_t y = 0; y < c.h; y++) {
      for (uint32_t x = 0; x < c.w; x++) {
        const int32_t k = int32_t(c.w * y + x);
        const bool border = x == 0 || y == 0 || x == c.w - 1 || y == c.h - 1;
        std::vector<int32_t> want = {k};
        // The width is cast so that the subtraction stays signed like the column indices.
        if (!border) want = {k, k + 1, k - 1, k + int32_t(c.w), k - int32_t(c.w)};
        EXPECT_EQ(Columns(*m, k), want) << c.w << "x" << c.h << " pixel " << k;
        if (border) {
          EXPECT_EQ(Values(*m, k), std::vector<float>{1.0f});
        }
      }
    }
  }
  auto e = Image(3, 3, {1.0f});
  Matrix m(SparseMatrix::AssembleSharpMatrix(e.get(), 0.01f, 0));
  // The same order in plain numbers, so that it does not rest on the formula in the loop.
  EXPECT_EQ(Columns(*m, 4), (std::vector<int32_t>{4, 5, 3, 7, 1}));
}

TEST(SharpMatrixTest, ConstantEdgeImages) {
  // The diagonal is 4 * mu * e plus the sum over the neighbours: with e = 2 that is 0.08 + 4 * 0.5
  // in mode 0 and 0.08 + 4 * 2 in mode 1. The casts matter because 0.01f is not exactly 0.01 and
  // the sum is rounded to float only once.
  struct Case {
    float e;
    uint32_t mode;
    float diagonal, neighbour;
  } cases[] = {
      {1.0f, 0, 4.04f, -1.0f},
      {2.0f, 0, float(8 * static_cast<long double>(0.01f) + 2), -0.5f},
      {2.0f, 1, float(8 * static_cast<long double>(0.01f) + 8), -2.0f},
  };
  for (const Case& c : cases) {
    auto e = Image(3, 3, {c.e});
    Matrix m(SparseMatrix::AssembleSharpMatrix(e.get(), 0.01f, c.mode));
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(Values(*m, 4),
              (std::vector<float>{c.diagonal, c.neighbour, c.neighbour, c.neighbour, c.neighbour}))
        << c.e << " mode " << c.mode;
  }
}

// Distinct, inexact reciprocals show which neighbour lands where; these
// values also give a different diagonal when it is rounded to float after
// each addition instead of once.
TEST(SharpMatrixTest, NeighbourValuesAndEvaluationOrder) {
  const float c = 18.46f, R = 1.4f, L = 1.25f, D = 13.69f, U = 12.64f;
  // The corners are 9.0, a value that must not turn up in any result, since only the four direct
  // neighbours count.
  auto e = Image(3, 3, {9.0f, U, 9.0f, L, c, R, 9.0f, D, 9.0f});
  auto d = Image(3, 3, {5.0f});
  const float mu = 0.37f;
  const long double w = static_cast<long double>(mu) * 4.0;

  Matrix m0(SparseMatrix::AssembleSharpMatrix(e.get(), mu, 0));
  Matrix m1(SparseMatrix::AssembleSharpMatrix(e.get(), mu, 1));
  Matrix md(SparseMatrix::AssembleSharpMatrix(e.get(), d.get(), mu));
  ASSERT_TRUE(m0 && m1 && md);
  const long double reciprocals = 1.0L / R + 1.0L / L + 1.0L / D + 1.0L / U;
  const float off[4] = {float(-1.0L / R), float(-1.0L / L), float(-1.0L / D), float(-1.0L / U)};
  EXPECT_EQ(Values(*m0, 4),
            (std::vector<float>{float(w * c + reciprocals), off[0], off[1], off[2], off[3]}));
  // With a second image the weight multiplies its centre, 5.0, instead of that of e, while the
  // neighbours still come from e.
  EXPECT_EQ(Values(*md, 4),
            (std::vector<float>{float(w * 5.0f + reciprocals), off[0], off[1], off[2], off[3]}));
  EXPECT_EQ(Values(*m1, 4), (std::vector<float>{float(w * c + R + L + D + U), -R, -L, -D, -U}));

  // The diagonal as it would be if rounded to float after each addition. It has to differ from the
  // real one, or the exact comparisons above could not tell the two ways apart.
  float stepwise = float(w * c);
  for (float n : {R, L, D, U}) stepwise += 1.0f / n;
  EXPECT_NE(Values(*m0, 4)[0], stepwise);
}

TEST(SharpMatrixTest, StencilValuesOfSSparseData) {
  const std::vector<float> f = {0, 2.0f, 0, 5.0f, 1.5f, 17.0f, 0, -3.0f, 0};
  auto image = Image(3, 3, f);
  std::unique_ptr<float[]> data(s_sparse_data(image.get()));
  ASSERT_NE(data, nullptr);
  // Four border rows, the centre row, then four border rows. The centre is -4 * 1.5, and each
  // neighbour gets 1.5 plus or minus a quarter of the difference across its axis: (17 - 5) / 4 = 3
  // gives 4.5 to the right and -1.5 to the left. The differences cancel, so the row sums to zero.
  const float want[13] = {1,
                          1,
                          1,
                          1,
                          -6.0f,
                          1.5f + (17.0f - 5.0f) / 4,
                          1.5f + (5.0f - 17.0f) / 4,
                          1.5f + (-3.0f - 2.0f) / 4,
                          1.5f + (2.0f + 3.0f) / 4,
                          1,
                          1,
                          1,
                          1};
  for (int i = 0; i < 13; i++) EXPECT_EQ(data[i], want[i]) << i;
}

TEST(SharpMatrixTest, UnusableInputsGiveNull) {
  FloatImage empty;
  auto e = Image(4, 3, {1.0f});
  // It has 12 pixels just like e, so comparing pixel counts would not be enough; the sides
  // themselves must match.
  auto other = Image(3, 4, {1.0f});
  EXPECT_EQ(SparseMatrix::AssembleSharpMatrix(nullptr, 0.01f, 0), nullptr);
  EXPECT_EQ(SparseMatrix::AssembleSharpMatrix(&empty, 0.01f, 0), nullptr);
  // Only modes 0 and 1 exist.
  EXPECT_EQ(SparseMatrix::AssembleSharpMatrix(e.get(), 0.01f, 2), nullptr);
  EXPECT_EQ(SparseMatrix::AssembleSharpMatrix(e.get(), nullptr, 0.01f), nullptr);
  EXPECT_EQ(SparseMatrix::AssembleSharpMatrix(nullptr, e.get(), 0.01f), nullptr);
  EXPECT_EQ(SparseMatrix::AssembleSharpMatrix(e.get(), &empty, 0.01f), nullptr);
  EXPECT_EQ(SparseMatrix::AssembleSharpMatrix(e.get(), other.get(), 0.01f), nullptr);
  EXPECT_EQ(sparse_data_sharp(e.get(), 0.01f, 7), nullptr);
  EXPECT_EQ(sparse_data_sharp(&empty, 0.01f, 0), nullptr);
  EXPECT_EQ(sparse_data_sharp(e.get(), other.get(), 0.01f), nullptr);
  EXPECT_EQ(s_sparse_data(nullptr), nullptr);
  EXPECT_EQ(s_sparse_data(&empty), nullptr);
}

TEST(SharpMatrixTest, SizesBeyondThirtyTwoBitCountsAreRefused) {
  // 46341 squared is 2147488281, just over the largest int32_t, 2147483647. 46340 squared is
  // 2147395600 and fits, but about five times that many entries do not fit a 32-bit count. The
  // products must therefore be checked in a wider type before anything is allocated.
  struct Case {
    uint32_t w, h;
  } cases[] = {
      {0, 5},         {5, 0}, {65536, 65536},  // w * h wraps to 0 in 32 bits
      {46341, 46341},                          // pixels past the largest signed column index
      {46340, 46340},                          // pixels fit, five entries per interior pixel do not
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s_sparse_matrix_n_entry(c.w, c.h), nullptr) << c.w << "x" << c.h;
    EXPECT_EQ(s_sparse_martix_entries(c.w, c.h), nullptr) << c.w << "x" << c.h;
  }
}

}  // namespace
