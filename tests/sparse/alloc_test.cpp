// Failed allocations, simulated by replacing the array allocation functions
// of this test program: the n-th array allocation after Arm(n) fails.
#include <korvane/images/FloatImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/sparse/SparseMatrix.h>
#include <korvane/sparse/ccd_sparse.h>
#include <korvane/sparse/sharp_sparse.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <new>

#include "sparse/sparse_test_util.h"

namespace {
// Shared by every array allocation in the program. Once it has counted down to 0 it stays there,
// so all later array allocations fail as well until it is set again.
int g_allocations_left = -1;  // -1: never fail

void* Allocate(std::size_t n) {
  if (g_allocations_left == 0) return nullptr;
  if (g_allocations_left > 0) --g_allocations_left;
  // malloc(0) may return null, which would look like a failed allocation, so at least one byte is
  // asked for.
  return std::malloc(n ? n : 1);
}

// Arms the counter for a scope: n array allocations succeed and the rest fail. The destructor
// lifts the limit, even when an assertion leaves the scope early.
struct FailAfter {
  explicit FailAfter(int n) { g_allocations_left = n; }
  ~FailAfter() { g_allocations_left = -1; }
};
}  // namespace

// The throwing form must not return null, so failure becomes bad_alloc here, while the nothrow
// form hands the null on. Single-object new is not replaced, so std::vector and std::string do not
// use up the count.
void* operator new[](std::size_t n) {
  void* p = Allocate(n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
// Memory from the replaced forms comes from malloc, so each array delete has to end in free.
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// The 2 x 2 matrix with rows (4, -1) and (0, 4); the zero is not stored.
Rows Fixture() { return {{2, 1}, {0, 1, 1}, {4.0f, -1.0f, 4.0f}}; }

TEST(SparseAllocationTest, CopyConstructorsLeaveAnEmptyMatrix) {
  Rows r = Fixture();
  SparseMatrix source = MakeMatrix(r);
  ASSERT_TRUE(source.IsValid());
  // A matrix holds three arrays, so n = 0, 1 and 2 let none, one or two of them succeed before the
  // failure.
  for (int n = 0; n < 3; n++) {
    {
      FailAfter fail(n);
      SparseMatrix copy(source);
      // The copy above has already run the counter down to 0, so this constructor fails at its
      // first array for each n.
      SparseMatrix fromArrays(2, 3, r.n_entry.data(), r.entries.data(), r.data.data());
      EXPECT_FALSE(copy.IsValid()) << n;
      EXPECT_EQ(copy.dimension, 0u) << n;
      EXPECT_EQ(copy.n_entry, nullptr) << n;
      EXPECT_EQ(copy.entries, nullptr) << n;
      EXPECT_EQ(copy.data, nullptr) << n;
      EXPECT_FALSE(fromArrays.IsValid()) << n;
      EXPECT_EQ(fromArrays.entry_count, 0u) << n;
    }
  }
}

TEST(SparseAllocationTest, AssignmentLeavesAnEmptyMatrix) {
  SparseMatrix source = MakeMatrix(Fixture());
  for (int n = 0; n < 3; n++) {
    // The target starts out valid, so the checks show that a failed assignment drops the old
    // contents too.
    SparseMatrix target = MakeMatrix({{1}, {0}, {1.0f}});
    {
      FailAfter fail(n);
      target = source;
    }
    EXPECT_FALSE(target.IsValid()) << n;
    EXPECT_EQ(target.dimension, 0u) << n;
    EXPECT_EQ(target.n_entry, nullptr) << n;
    EXPECT_EQ(target.data, nullptr) << n;
  }
}

// Under the leak checker these also show that nothing stays allocated.
TEST(SparseAllocationTest, AssemblersAndProductReturnNull) {
  FloatImage e(4, 3);
  ASSERT_TRUE(e.IsValid());
  e.SetAllPixels(1.0f);
  RGB8Image rgb(6, 6, true);
  ASSERT_TRUE(rgb.IsValid());
  SparseMatrix m = MakeMatrix(Fixture());
  float x[2] = {1.0f, 1.0f};
  for (int n = 0; n < 3; n++) {
    FailAfter fail(n);
    EXPECT_EQ(SparseMatrix::AssembleSharpMatrix(&e, 0.01f, 0), nullptr) << n;
    // The call before has used up the count, so it is set again; otherwise this one would fail at
    // its first allocation whatever n is.
    g_allocations_left = n;
    EXPECT_EQ(SparseMatrix::AssembleSharpMatrix(&e, &e, 0.01f), nullptr) << n;
    g_allocations_left = n;
    EXPECT_EQ(SparseMatrix::AssembleCCDMatrix(&rgb, false, 1), nullptr) << n;
    g_allocations_left = n;
    EXPECT_EQ(SparseMatrix::AssembleCCDMatrix(&rgb, true, 0), nullptr) << n;
  }
  {
    FailAfter fail(0);
    EXPECT_EQ(m * x, nullptr);
    // A value other than 0, to show that the failing call resets it.
    uint32_t count = 7;
    EXPECT_EQ(ccd_sparse_martix_n_entry(&rgb, 0, count), nullptr);
    EXPECT_EQ(count, 0u);
  }
  // The tolerance form needs no memory of its own.
  float b[2] = {3.0f, 4.0f};
  float start[2] = {0.0f, 0.0f};
  FailAfter fail(0);
  EXPECT_EQ(SparseMatrix::Solve(m, start, b, 1e-3f, 0), 1u);  // residual (-1, 0)
  // From a zero start the off-diagonal -1 adds nothing, so one step gives b over the diagonal: 3 /
  // 4 and 4 / 4.
  EXPECT_EQ(start[0], 0.75f);
  EXPECT_EQ(start[1], 1.0f);
}

}  // namespace
