/*
 * Checks SparseMatrix::Solve, which updates x in place, against hand-worked systems and against a
 * plain Gauss-Seidel kept here as reference. A nonzero mode runs a fixed number of sweeps set by
 * the limit; mode 0 sweeps once and reports whether the residual is still at or above the limit.
 * Small matrices are built with MakeMatrix and have exactly representable answers, while the
 * random and photograph systems are compared byte for byte. Because x carries over from one call
 * to the next, a test resets it or keeps a copy of the start before solving again.
 */
#include <korvane/images/FloatImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/sparse/SparseMatrix.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "sparse/sparse_test_util.h"

namespace {

using Vec = std::vector<float>;

// Taking b by value lets callers pass a brace list and still gives Solve the mutable pointer it is
// handed.
uint32_t Solve(const SparseMatrix& A, Vec& x, Vec b, float limit, uint32_t mode = 1) {
  return SparseMatrix::Solve(A, x.data(), b.data(), limit, mode);
}

// Gauss-Seidel written straight from its definition, with row starts
// computed up front and indexed access.
void ReferenceSweeps(const SparseMatrix& A, Vec& x, const Vec& b, int sweeps) {
  // Row i owns the entries from start[i] up to but excluding start[i + 1]; row lengths 3, 1, 1
  // give starts 0, 3, 4, 5.
  std::vector<uint64_t> start(A.dimension + 1, 0);
  for (uint32_t i = 0; i < A.dimension; i++) start[i + 1] = start[i] + A.n_entry[i];
  for (int s = 0; s < sweeps; s++) {
    for (uint32_t i = 0; i < A.dimension; i++) {
      long double sum = b[i];
      long double diagonal = 0.0L;
      for (uint64_t k = start[i]; k < start[i + 1]; k++) {
        const int32_t c = A.entries[k];
        // Assignment rather than addition: with several diagonal entries the last one counts, and
        // none of them reaches the sum.
        if (c == int32_t(i))
          diagonal = A.data[k];
        else
          sum = sum - static_cast<long double>(A.data[k]) * static_cast<long double>(x[c]);
      }
      // Leaves only the current sweep. The next one starts again at row 0, so rows before this one
      // go on changing while this row and those after it keep their values. A row without a
      // diagonal entry still has 0 here and stops the sweep too.
      if (fabsl(diagonal) < 1e-20) break;
      // Rounded to float only on storing; later rows of the same sweep already read the new value.
      x[i] = float(sum / diagonal);
    }
  }
}

float ReferenceResidual(const SparseMatrix& A, const Vec& x, const Vec& b) {
  // The product comes back as a new array, which the unique_ptr frees.
  std::unique_ptr<float[]> r(A * const_cast<float*>(x.data()));
  float sum = 0.0f;
  for (uint32_t i = 0; i < A.dimension; i++) {
    const long double d = static_cast<long double>(r[i]) - b[i];
    // Each step is computed in long double but the running sum is rounded to float after every
    // row. The photograph test needs the exact float this produces, so a wider accumulator could
    // shift its threshold.
    sum = float(d * d + sum);
  }
  return float(std::sqrt(double(sum)));
}

void ExpectSameBytes(const Vec& a, const Vec& b) {
  ASSERT_EQ(a.size(), b.size());
  size_t differing = 0;
  // Comparing bytes tells 0 from -0 and accepts identical NaNs, neither of which == would do.
  for (size_t i = 0; i < a.size(); i++)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) differing++;
  EXPECT_EQ(differing, 0u) << "of " << a.size();
}

SparseMatrix TwoByTwo() { return MakeMatrix({{2, 2}, {0, 1, 1, 0}, {4.0f, -1.0f, 4.0f, -1.0f}}); }

TEST(SolveTest, SmallSystems) {
  SparseMatrix diag = MakeMatrix({{1, 1}, {0, 1}, {2.0f, 4.0f}});
  Vec x = {0.0f, 0.0f};
  EXPECT_EQ(Solve(diag, x, {2.0f, 8.0f}, 1.0f), 1u);
  EXPECT_EQ(x, (Vec{1.0f, 2.0f}));

  SparseMatrix identity = MakeMatrix({{1, 1, 1}, {0, 1, 2}, {1.0f, 1.0f, 1.0f}});
  x = {9.0f, 9.0f, 9.0f};
  Solve(identity, x, {-1.5f, 0.0f, 3.25f}, 1.0f);
  EXPECT_EQ(x, (Vec{-1.5f, 0.0f, 3.25f}));

  SparseMatrix a = TwoByTwo();
  x = {0.0f, 0.0f};
  // Row 0 gives 3 / 4 = 0.75, then row 1 gives (3 + 0.75) / 4 = 0.9375. A second sweep gives (3 +
  // 0.9375) / 4 = 0.984375 and (3 + 0.984375) / 4 = 0.99609375.
  Solve(a, x, {3.0f, 3.0f}, 1.0f);
  EXPECT_EQ(x, (Vec{0.75f, 0.9375f}));  // row 1 already uses the new x[0]
  x = {0.0f, 0.0f};
  EXPECT_EQ(Solve(a, x, {3.0f, 3.0f}, 2.0f), 2u);
  EXPECT_EQ(x, (Vec{0.984375f, 0.99609375f}));
}

// 1 - 2^-54 is exact in long double but rounds to 1 in double, so a row
// sum kept at double (or float) loses the -2^-54 that remains after
// subtracting the 1.
TEST(SolveTest, RowSumStaysInLongDouble) {
  const float t = std::ldexp(1.0f, -27);
  // The entry order in row 0 matters: t * t = 2^-54 is subtracted from 1 before the final 1 is.
  // Rows 1 and 2 merely reproduce their starting values.
  SparseMatrix m = MakeMatrix({{3, 1, 1}, {0, 1, 2, 1, 2}, {1.0f, t, 1.0f, 1.0f, 1.0f}});
  Vec x = {0.0f, t, 1.0f};
  Solve(m, x, {1.0f, t, 1.0f}, 1.0f);
  EXPECT_EQ(x, (Vec{-std::ldexp(1.0f, -54), t, 1.0f}));
}

TEST(SolveTest, LastDiagonalEntryWinsAndIsNotSubtracted) {
  // Only 4 / 2 = 2 is right; subtracting the earlier diagonal entries times x[0] = 5 would change
  // the result.
  SparseMatrix m = MakeMatrix({{3}, {0, 0, 0}, {100.0f, 7.0f, 2.0f}});
  Vec x = {5.0f};
  Solve(m, x, {4.0f}, 1.0f);
  EXPECT_EQ(x[0], 2.0f);
}

TEST(SolveTest, SmallOrMissingDiagonalEndsEverySweep) {
  struct Case {
    const char* what;
    Rows rows;
  } cases[] = {
      {"zero diagonal", {{1, 1, 1}, {0, 1, 2}, {2.0f, 0.0f, 2.0f}}},
      {"diagonal below 1e-20", {{1, 1, 1}, {0, 1, 2}, {2.0f, -9e-21f, 2.0f}}},
      {"no diagonal", {{1, 1, 1}, {0, 0, 2}, {2.0f, 2.0f, 2.0f}}},
      {"empty row", {{1, 0, 1}, {0, 2}, {2.0f, 2.0f}}},
  };
  for (const Case& c : cases) {
    SparseMatrix m = MakeMatrix(c.rows);
    Vec x = {7.0f, 7.0f, 7.0f};
    Solve(m, x, {4.0f, 4.0f, 4.0f}, 5.0f);
    // Row 0 is solved as 4 / 2 and row 1 ends the sweep, so row 2 keeps its 7 although its own
    // diagonal is usable. Further sweeps repeat this.
    EXPECT_EQ(x, (Vec{2.0f, 7.0f, 7.0f})) << c.what;
  }
  // 1e-20 itself is not below the threshold.
  SparseMatrix m = MakeMatrix({{1}, {0}, {float(1e-20)}});
  Vec x = {0.0f};
  Solve(m, x, {float(1e-20)}, 1.0f);
  // The float nearest to 1e-20 may lie on either side of the double, so the expected value depends
  // on that comparison.
  EXPECT_EQ(x[0], float(1e-20) >= 1e-20 ? 1.0f : 0.0f);
}

TEST(SolveTest, FixedCountSweepsAndResult) {
  // x0 = 1 + x1, x1 = x0: after n sweeps from (0, 0) both hold n.
  SparseMatrix counter = MakeMatrix({{2, 2}, {0, 1, 1, 0}, {1.0f, -1.0f, 1.0f, -1.0f}});
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  // The sweep count and the returned value differ for fractional limits: with 2.5 the counts 0, 1
  // and 2 are below the limit, giving three sweeps, yet the result is truncated to 2. A limit of
  // -3.7 runs nothing and returns -3 wrapped to unsigned. NaN and both infinities run nothing and
  // return 0.
  struct Case {
    float limit;
    float sweeps;
    uint32_t result;
  } cases[] = {
      {16.0f, 16, 16},          {2.5f, 3, 2}, {0.1f, 1, 0}, {0.0f, 0, 0}, {-0.5f, 0, 0},
      {-3.7f, 0, uint32_t(-3)}, {nan, 0, 0},  {inf, 0, 0},  {-inf, 0, 0},
  };
  for (const Case& c : cases) {
    Vec x = {0.0f, 0.0f};
    EXPECT_EQ(Solve(counter, x, {1.0f, 0.0f}, c.limit, 1), c.result) << c.limit;
    EXPECT_EQ(x, (Vec{c.sweeps, c.sweeps})) << c.limit;
  }
  // Any mode other than 0 is the fixed-count form.
  Vec x = {0.0f, 0.0f};
  EXPECT_EQ(Solve(counter, x, {1.0f, 0.0f}, 3.0f, 0xFFFFFFFF), 3u);
  EXPECT_EQ(x, (Vec{3.0f, 3.0f}));
}

TEST(SolveTest, ToleranceFormSweepsOnceAndMeasures) {
  SparseMatrix a = TwoByTwo();
  Vec x = {0.0f, 0.0f};
  EXPECT_EQ(Solve(a, x, {3.0f, 3.0f}, 1e30f, 0), 0u);  // below the limit
  EXPECT_EQ(x, (Vec{0.75f, 0.9375f}));
  // The residual after that sweep is |(3 - 0.9375 - 3, 0)| = 0.0625... in
  // row 0 only: 4 * 0.75 - 0.9375 - 3 = -0.9375.
  x = {0.0f, 0.0f};
  // A residual equal to the limit counts as not yet below it and returns 1; the slightly larger
  // limit that follows returns 0.
  EXPECT_EQ(Solve(a, x, {3.0f, 3.0f}, 0.9375f, 0), 1u);
  x = {0.0f, 0.0f};
  EXPECT_EQ(Solve(a, x, {3.0f, 3.0f}, 0.9376f, 0), 0u);

  // b = A x exactly: the residual is 0, which is below any positive limit.
  x = {1.0f, 1.0f};
  EXPECT_EQ(Solve(a, x, {3.0f, 3.0f}, 1e-6f, 0), 0u);
  EXPECT_EQ(x, (Vec{1.0f, 1.0f}));
  EXPECT_EQ(Solve(a, x, {3.0f, 3.0f}, 0.0f, 0), 1u);
  // A NaN residual is not greater or equal.
  x = {1.0f, 1.0f};
  EXPECT_EQ(Solve(a, x, {std::numeric_limits<float>::quiet_NaN(), 3.0f}, 0.0f, 0), 0u);
}

// With a and both vectors usable, either mode would return 1 here: one sweep gives x = (2.25,
// 1.3125), whose residual of 4.6875 is above the limit. A result of 0 therefore shows that the
// input was turned away.
TEST(SolveTest, UnusableInputsChangeNothing) {
  SparseMatrix a = TwoByTwo();
  Vec x = {5.0f, 6.0f}, b = {3.0f, 3.0f};
  for (uint32_t mode : {0u, 1u}) {
    EXPECT_EQ(SparseMatrix::Solve(a, nullptr, b.data(), 1.0f, mode), 0u);
    EXPECT_EQ(SparseMatrix::Solve(a, x.data(), nullptr, 1.0f, mode), 0u);
    EXPECT_EQ(SparseMatrix::Solve(SparseMatrix(), x.data(), b.data(), 1.0f, mode), 0u);
    EXPECT_EQ(x, (Vec{5.0f, 6.0f}));
  }
}

// Rows of random lengths and columns, with duplicates, a few diagonals
// missing from the front and values of mixed magnitude; the last rows hold
// a tiny diagonal that cuts the later sweeps short.
TEST(SolveTest, MatchesReferenceOnIrregularMatrix) {
  std::mt19937 rng(12345);
  const uint32_t n = 500;
  std::uniform_int_distribution<int32_t> column(0, n - 1);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  Rows r;
  for (uint32_t i = 0; i < n; i++) {
    const uint32_t length = 1 + rng() % 7;
    r.n_entry.push_back(length);
    // Guarantees each row at least one diagonal entry; further ones arise at random, also when
    // column(rng) happens to return i.
    const uint32_t diagonalAt = rng() % length;
    for (uint32_t j = 0; j < length; j++) {
      const bool diagonal = j == diagonalAt || (j > 0 && rng() % 9 == 0);
      r.entries.push_back(diagonal ? int32_t(i) : column(rng));
      r.data.push_back(diagonal ? 6.0f + value(rng) : value(rng) * (rng() % 2 ? 1e-3f : 1.0f));
    }
  }
  // As the last entry of the last row, this overrides any earlier diagonal there, so row n - 1 is
  // never updated.
  r.data[r.data.size() - 1] = 1e-21f;
  r.entries[r.entries.size() - 1] = int32_t(n - 1);
  SparseMatrix m = MakeMatrix(r);
  Vec b(n), x0(n);
  for (uint32_t i = 0; i < n; i++) {
    b[i] = value(rng) * 100.0f;
    x0[i] = value(rng);
  }
  for (int sweeps : {1, 7}) {
    Vec x = x0, want = x0;
    Solve(m, x, b, float(sweeps));
    ReferenceSweeps(m, want, b, sweeps);
    ExpectSameBytes(x, want);
    EXPECT_EQ(x[n - 1], x0[n - 1]);
  }
}

// The sharpening systems of a real photograph: edge weights 1 + lambda *
// normalised gradient magnitude along each axis, right-hand sides and
// starting values of the map computation, 16 sweeps.
TEST(SolveTest, MatchesReferenceOnPhotographSystems) {
  RGB8Image photo(KORVANE_SAMPLES "/chelsea.png");
  if (!photo.IsValid()) GTEST_SKIP() << "chelsea.png could not be decoded";
  FloatImage luminance(&photo, false);
  ASSERT_TRUE(luminance.IsValid());
  const uint32_t w = luminance.width, h = luminance.height;
  const float* L = luminance.pixels;
  const float lambda = 10.0f, mu = 0.01f;

  for (int axis = 0; axis < 2; axis++) {
    FloatImage edges(w, h);
    ASSERT_TRUE(edges.IsValid());
    float peak = 0.0f;
    for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
        float g = 0.0f;
        // Central difference along the axis; pixels on the two borders across it have no neighbour
        // on one side and keep g = 0.
        if (axis == 0 && x > 0 && x + 1 < w) g = L[w * y + x + 1] - L[w * y + x - 1];
        if (axis == 1 && y > 0 && y + 1 < h) g = L[w * (y + 1) + x] - L[w * (y - 1) + x];
        edges.pixels[w * y + x] = std::fabs(g);
        peak = std::max(peak, std::fabs(g));
      }
    }
    ASSERT_GT(peak, 0.0f);
    // Maps gradient 0 to weight 1 and the peak to 1 + 10 = 11; the assertion above rules out
    // dividing by zero.
    for (uint32_t k = 0; k < w * h; k++) edges.pixels[k] = 1.0f + lambda * (edges.pixels[k] / peak);

    std::unique_ptr<SparseMatrix> A(SparseMatrix::AssembleSharpMatrix(&edges, mu, 0));
    ASSERT_NE(A, nullptr);
    Vec x(w * h), b(w * h);
    for (uint32_t y = 0; y < h; y++) {
      for (uint32_t xx = 0; xx < w; xx++) {
        const uint32_t k = w * y + xx;
        const float c = float(axis == 0 ? xx : y);
        x[k] = c;
        const bool border = xx == 0 || y == 0 || xx == w - 1 || y == h - 1;
        // Border rows take the coordinate itself. Inside, the product is formed in long double and
        // rounded once: weight 1 at coordinate 100 gives about 0.01 * 4 * 100 = 4.
        b[k] = border ? c : float(static_cast<long double>(mu) * 4.0 * edges.pixels[k] * c);
      }
    }
    Vec want = x;
    const Vec start = x;
    EXPECT_EQ(Solve(*A, x, b, 16.0f), 16u);
    ReferenceSweeps(*A, want, b, 16);
    ExpectSameBytes(x, want);
    EXPECT_NE(x, start);  // the weights are not flat: the sweeps moved pixels

    Vec once = start, wantOnce = start;
    ReferenceSweeps(*A, wantOnce, b, 1);
    const float residual = ReferenceResidual(*A, wantOnce, b);
    ASSERT_GT(residual, 0.0f);
    // The exact residual as limit must give 1, and the next float above it 0, which together pin
    // the residual measured by Solve to a single float value.
    EXPECT_EQ(Solve(*A, once, b, residual, 0), 1u);
    ExpectSameBytes(once, wantOnce);
    once = start;
    EXPECT_EQ(Solve(*A, once, b, std::nextafter(residual, 1e30f), 0), 0u);
  }
}

}  // namespace
