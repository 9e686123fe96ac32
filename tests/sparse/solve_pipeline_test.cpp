// The fixed-count solve, pipelined over threads, against a plain sequential
// Gauss-Seidel: every thread count and block size must give the same bytes.
#include <korvane/filters/edge_data.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/sparse/SparseMatrix.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sparse/solve_internal.h"
#include "sparse/sparse_test_util.h"

namespace {

using Vec = std::vector<float>;

// Sweeps while a counter, starting at 0, is below the limit; each sweep
// visits the rows in order and stops at the first row whose last diagonal
// entry is below 1e-20 in magnitude (or that has none).
void Reference(const SparseMatrix& A, Vec& x, const Vec& b, float limit) {
  std::vector<uint64_t> start(A.dimension + 1, 0);
  for (uint32_t i = 0; i < A.dimension; i++) start[i + 1] = start[i] + A.n_entry[i];
  for (double count = 0; count < limit; count++) {
    for (uint32_t i = 0; i < A.dimension; i++) {
      long double sum = b[i];
      long double diagonal = 0.0L;
      for (uint64_t k = start[i]; k < start[i + 1]; k++) {
        if (A.entries[k] == int32_t(i))
          diagonal = A.data[k];
        else
          sum = sum - static_cast<long double>(A.data[k]) * x[A.entries[k]];
      }
      if (fabsl(diagonal) < 1e-20) break;
      x[i] = float(sum / diagonal);
    }
  }
}

uint32_t BandOf(const Rows& r) {
  uint32_t band = 0;
  size_t k = 0;
  for (uint32_t i = 0; i < r.n_entry.size(); i++)
    for (uint32_t j = 0; j < r.n_entry[i]; j++, k++)
      band = std::max<uint32_t>(band, uint32_t(std::abs(int64_t(r.entries[k]) - int64_t(i))));
  return band;
}

// Index of the first differing element, or -1.
long FirstDifference(const Vec& a, const Vec& b) {
  if (a.size() != b.size()) return 0;
  for (size_t i = 0; i < a.size(); i++)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) return long(i);
  return -1;
}

// What cuts every sweep short, at row `at`.
enum class Cut { kNone, kTinyDiagonal, kMissingDiagonal, kEmptyRow, kTinyLastOfTwo };

struct RandomCase {
  const char* name;
  uint32_t n, band;
  Cut cut;
  uint32_t at;
};

// Rows of 1 to 8 entries in random order, columns within `band` of the row
// (one row reaches exactly that far), some rows with two diagonal entries
// of which the later counts, values of mixed magnitude, diagonals large
// enough that the sweeps stay finite.
Rows RandomRows(const RandomCase& c, std::mt19937& rng) {
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  Rows r;
  for (uint32_t i = 0; i < c.n; i++) {
    const int64_t lo = std::max<int64_t>(0, int64_t(i) - c.band);
    const int64_t hi = std::min<int64_t>(c.n - 1, int64_t(i) + c.band);
    std::uniform_int_distribution<int64_t> column(lo, hi);
    uint32_t length = 1 + rng() % 8;
    if (c.cut == Cut::kEmptyRow && i == c.at) length = 0;
    const uint32_t diagonalAt = length == 0 ? 0 : rng() % length;
    const bool twoDiagonals = length >= 2 && rng() % 5 == 0;
    const uint32_t secondAt = twoDiagonals ? (diagonalAt + 1 + rng() % (length - 1)) % length : 0;
    for (uint32_t j = 0; j < length; j++) {
      const bool diagonal = j == diagonalAt || (twoDiagonals && j == secondAt);
      int32_t col = int32_t(column(rng));
      if (!diagonal && col == int32_t(i)) col = int32_t(i == lo ? hi : lo);
      if (i == c.n / 2 && j == 0 && !diagonal) col = int32_t(i + c.band < c.n ? i + c.band : lo);
      r.entries.push_back(diagonal ? int32_t(i) : col);
      r.data.push_back(diagonal ? 9.0f + 2.0f * unit(rng)
                                : unit(rng) * (rng() % 3 == 0 ? 1e-4f : 1.0f));
    }
    r.n_entry.push_back(length);
    const size_t first = r.entries.size() - length;
    if (i != c.at || length == 0) continue;
    // Locate the diagonal entries of the cut row.
    std::vector<size_t> diagonals;
    for (size_t k = first; k < r.entries.size(); k++)
      if (r.entries[k] == int32_t(i)) diagonals.push_back(k);
    switch (c.cut) {
      case Cut::kTinyDiagonal:
        for (size_t k : diagonals) r.data[k] = (rng() % 2 ? 1 : -1) * 9.9e-21f;
        break;
      case Cut::kMissingDiagonal:
        for (size_t k : diagonals) r.entries[k] = int32_t(i == lo ? hi : lo);
        break;
      case Cut::kTinyLastOfTwo:
        // A large diagonal followed by a tiny one: the tiny one counts.
        r.entries[first] = int32_t(i);
        r.data[first] = 5.0f;
        r.n_entry.back() = std::max<uint32_t>(length, 2);
        if (length < 2) {
          r.entries.push_back(int32_t(i));
          r.data.push_back(0.0f);
        } else {
          r.entries.back() = int32_t(i);
          r.data.back() = 1e-30f;
        }
        break;
      default:
        break;
    }
  }
  return r;
}

TEST(SolvePipelineTest, RandomMatricesMatchSequentialForEveryThreadCount) {
  const RandomCase cases[] = {
      {"narrow band", 6000, 40, Cut::kNone, 0},
      {"band 1", 3000, 1, Cut::kNone, 0},
      {"wide band", 4000, 1500, Cut::kNone, 0},
      {"full width", 1500, 1499, Cut::kNone, 0},
      {"tiny diagonal mid-way", 6000, 40, Cut::kTinyDiagonal, 3333},
      {"missing diagonal mid-way", 6000, 25, Cut::kMissingDiagonal, 2900},
      {"empty row mid-way", 5000, 60, Cut::kEmptyRow, 4100},
      {"later tiny diagonal wins", 5000, 33, Cut::kTinyLastOfTwo, 1777},
      {"tiny diagonal in last row", 4000, 30, Cut::kTinyDiagonal, 3999},
      {"tiny diagonal in first block", 4000, 30, Cut::kTinyDiagonal, 5},
  };
  const uint32_t sweepCounts[] = {1, 2, 3, 16, 17};
  const uint32_t threadCounts[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 16, korvane_sparse::kMaxSolveThreads};
  std::mt19937 rng(20240611);
  for (const RandomCase& c : cases) {
    const Rows rows = RandomRows(c, rng);
    const SparseMatrix A = MakeMatrix(rows);
    ASSERT_TRUE(A.IsValid()) << c.name;
    const uint32_t band = BandOf(rows);
    ASSERT_EQ(korvane_sparse::Bandwidth(A), band) << c.name;
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    Vec b(c.n), start(c.n);
    for (uint32_t i = 0; i < c.n; i++) {
      b[i] = 50.0f * unit(rng);
      start[i] = unit(rng);
    }
    const uint32_t blocks[] = {1, 7, band + 3, 0};
    for (uint32_t sweeps : sweepCounts) {
      Vec want = start;
      Reference(A, want, b, float(sweeps));
      if (c.cut != Cut::kNone) {
        // The cut row and every row after it keep their starting values.
        ASSERT_EQ(FirstDifference(Vec(want.begin() + c.at, want.end()),
                                  Vec(start.begin() + c.at, start.end())),
                  -1)
            << c.name;
      }
      ASSERT_NE(want, start) << c.name;
      for (uint32_t threads : threadCounts) {
        for (uint32_t block : blocks) {
          Vec x = start;
          const uint32_t ran =
              korvane_sparse::PipelinedSweeps(A, x.data(), b.data(), sweeps, threads, band, block);
          EXPECT_EQ(ran, std::min(threads, sweeps));
          EXPECT_EQ(FirstDifference(x, want), -1)
              << c.name << ": " << sweeps << " sweeps, " << threads << " threads, block " << block;
        }
      }
    }
  }
}

struct PhotoSystem {
  std::unique_ptr<SparseMatrix> A;
  Vec start, b;
};

// The two sharpening systems of a photograph as the map computation builds
// them: edge weights from edge_data, the matrix of AssembleSharpMatrix, the
// identity as starting values and the data term on the right.
std::vector<PhotoSystem> PhotographSystems(uint32_t& width) {
  std::vector<PhotoSystem> systems;
  RGB8Image photo(KORVANE_SAMPLES "/chelsea.png");
  if (!photo.IsValid()) return systems;
  FloatImage luminance(&photo, false);
  const float lambda = 10.0f, mu = 0.01f;
  FloatImage** edges = edge_data(&luminance, lambda, 2);
  if (edges == nullptr) return systems;
  const uint32_t w = luminance.width, h = luminance.height;
  width = w;
  for (int axis = 0; axis < 2; axis++) {
    PhotoSystem s;
    s.A.reset(SparseMatrix::AssembleSharpMatrix(edges[axis], mu, 0));
    s.start.resize(uint64_t(w) * h);
    s.b.resize(uint64_t(w) * h);
    for (uint32_t y = 0; y < h; y++) {
      for (uint32_t x = 0; x < w; x++) {
        const uint64_t k = uint64_t(w) * y + x;
        const float c = float(axis == 0 ? x : y);
        const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
        s.start[k] = c;
        s.b[k] =
            border ? c : float(static_cast<long double>(mu) * 4.0L * edges[axis]->pixels[k] * c);
      }
    }
    if (s.A != nullptr) systems.push_back(std::move(s));
  }
  delete edges[0];
  delete edges[1];
  delete[] edges;
  return systems;
}

TEST(SolvePipelineTest, PhotographSystemsMatchSequential) {
  uint32_t w = 0;
  const std::vector<PhotoSystem> systems = PhotographSystems(w);
  if (systems.empty()) GTEST_SKIP() << "chelsea.png could not be made into a system";
  ASSERT_EQ(systems.size(), 2u);
  for (size_t axis = 0; axis < systems.size(); axis++) {
    const PhotoSystem& s = systems[axis];
    const uint32_t band = korvane_sparse::Bandwidth(*s.A);
    ASSERT_EQ(band, w);
    // Through Solve, as the map computation calls it: pipelined on a
    // machine with threads to spare (the system is large enough).
    for (float limit : {1.0f, 2.0f, 2.5f, 16.0f, 17.0f}) {
      Vec want = s.start, x = s.start;
      Reference(*s.A, want, s.b, limit);
      ASSERT_NE(want, s.start);
      Vec b = s.b;
      EXPECT_EQ(SparseMatrix::Solve(*s.A, x.data(), b.data(), limit, 1), uint32_t(limit));
      EXPECT_EQ(FirstDifference(x, want), -1) << "axis " << axis << ", limit " << limit;
      if (limit != 16.0f && limit != 2.0f) continue;
      for (uint32_t threads = 1; threads <= 8; threads++) {
        for (uint32_t block : {0u, w / 3, 5 * w}) {
          x = s.start;
          EXPECT_EQ(korvane_sparse::PipelinedSweeps(*s.A, x.data(), s.b.data(), uint64_t(limit),
                                                    threads, band, block),
                    std::min(threads, uint32_t(limit)));
          EXPECT_EQ(FirstDifference(x, want), -1) << "axis " << axis << ", " << limit << " sweeps, "
                                                  << threads << " threads, block " << block;
        }
      }
    }
  }
}

// Several solves at once, each with its own vector, as a batch of images
// would run them: each gets the sequential bytes.
TEST(SolvePipelineTest, ConcurrentSolvesAreIndependent) {
  uint32_t w = 0;
  const std::vector<PhotoSystem> systems = PhotographSystems(w);
  if (systems.empty()) GTEST_SKIP() << "chelsea.png could not be made into a system";
  Vec want[2];
  for (int axis = 0; axis < 2; axis++) {
    want[axis] = systems[axis].start;
    Reference(*systems[axis].A, want[axis], systems[axis].b, 16.0f);
  }
  constexpr int kSolves = 4;
  Vec x[kSolves];
  std::thread solvers[kSolves];
  for (int i = 0; i < kSolves; i++) {
    x[i] = systems[i % 2].start;
    solvers[i] = std::thread([&, i] {
      const PhotoSystem& s = systems[i % 2];
      if (i < 2) {
        Vec b = s.b;
        SparseMatrix::Solve(*s.A, x[i].data(), b.data(), 16.0f, 1);
      } else {
        korvane_sparse::PipelinedSweeps(*s.A, x[i].data(), s.b.data(), 16, 3 + i, w, 0);
      }
    });
  }
  for (std::thread& t : solvers) t.join();
  for (int i = 0; i < kSolves; i++) EXPECT_EQ(FirstDifference(x[i], want[i % 2]), -1) << i;
}

}  // namespace
