// The wavefront sweeps against the plain Gauss-Seidel loop in row order on
// systems large enough for many groups, blocks and sweeps in flight, at
// thread counts from one to more than the machine has. Coefficients come
// from random edge weights over the whole range the edge stage gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "engine/ThreadPool.h"
#include "engine/sweeps.h"

namespace {

using korvane::detail::AxisSystem;
using korvane::detail::Plane;
using korvane::detail::Simd;
using korvane::detail::ThreadPool;

Plane<float> random_edges(uint32_t w, uint32_t h, unsigned seed, float lambda) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> weight(1.0f, 1.0f + lambda);
  Plane<float> e(size_t(w) * h);
  for (float& v : e) v = rng() % 3 == 0 ? 1.0f : weight(rng);
  return e;
}

// A system's planes in row order.
struct Rows {
  std::vector<float> off, diag, b, u;
};

Rows rows_of(const AxisSystem& s) {
  Rows r;
  for (uint32_t y = 0; y < s.h; ++y)
    for (uint32_t x = 0; x < s.w; ++x) {
      const size_t k = s.index(x, y);
      r.off.push_back(s.off[k]);
      r.diag.push_back(s.diag[k]);
      r.b.push_back(s.b[k]);
      r.u.push_back(s.u[k]);
    }
  return r;
}

// The library's sweep, row after row, written out plainly.
void plain_sweeps(Rows& s, uint32_t w, uint32_t h, uint32_t sweeps) {
  for (uint32_t n = 0; n < sweeps; ++n)
    for (uint32_t y = 1; y + 1 < h; ++y)
      for (uint32_t x = 1; x + 1 < w; ++x) {
        const size_t k = size_t(w) * y + x;
        long double sum = s.b[k];
        sum -= static_cast<long double>(s.off[k + 1]) * s.u[k + 1];
        sum -= static_cast<long double>(s.off[k - 1]) * s.u[k - 1];
        sum -= static_cast<long double>(s.off[k + w]) * s.u[k + w];
        sum -= static_cast<long double>(s.off[k - w]) * s.u[k - w];
        s.u[k] = float(sum / s.diag[k]);
      }
}

// Every kind of step (AVX-512 and AVX2 where the processor has them, and
// long double rows) against the plain loop. The sizes cover one line group and many,
// groups of 1 to 8 lines, narrow and wide lines, steps at both ends of a
// line, and settings from lambda 0 to 1000 and mu 1e-6 to 10.
TEST(Wavefront, SameBytesAsRowOrderAtAnyThreadCount) {
  struct Size {
    uint32_t w, h, sweeps;
    float lambda, mu;
  } sizes[] = {{700, 90, 12, 1000, 1e-3f}, {3, 200, 9, 10, 0.01f}, {1000, 5, 20, 10, 0.01f},
               {197, 61, 40, 0, 1e-6f},    {12, 18, 30, 5, 10.0f}, {9, 10, 7, 1000, 1e-6f}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
    ThreadPool one(1);
    AxisSystem x0, y0;
    korvane::detail::build_system(random_edges(size.w, size.h, 1, size.lambda), size.w, size.h,
                                  size.mu, 0, one, x0);
    korvane::detail::build_system(random_edges(size.w, size.h, 2, 10), size.w, size.h, 0.01f, 1,
                                  one, y0);
    Rows rx = rows_of(x0), ry = rows_of(y0);
    plain_sweeps(rx, size.w, size.h, size.sweeps);
    plain_sweeps(ry, size.w, size.h, size.sweeps);
    for (Simd simd : {Simd::kAvx512, Simd::kAvx2, Simd::kNone})
      for (unsigned threads : {1u, 2u, 5u, 16u, 33u}) {
        if (korvane::detail::simd_up_to(simd) != simd) continue;
        SCOPED_TRACE(std::to_string(threads) + " threads, instructions " +
                     std::to_string(int(simd)));
        ThreadPool pool(threads);
        AxisSystem x = x0, y = y0;
        ASSERT_TRUE(korvane::detail::solve(x, y, size.sweeps, pool, {}, simd));
        bool finite = false;
        const std::vector<float> ux = korvane::detail::take_solution(x, pool, &finite);
        EXPECT_TRUE(finite);
        const std::vector<float> uy = korvane::detail::take_solution(y, pool, &finite);
        EXPECT_TRUE(finite);
        EXPECT_EQ(std::memcmp(ux.data(), rx.u.data(), ux.size() * sizeof(float)), 0);
        EXPECT_EQ(std::memcmp(uy.data(), ry.u.data(), uy.size() * sizeof(float)), 0);
      }
  }
}

// Awkward sizes against the plain loop with every instruction set: no
// interior (1 x 1, 1 x N, N x 1, 2 x 2), one interior pixel, lines too short
// for a full step (tiny diagonals), widths that are no multiple of 8 or 16,
// and heights where the last group is partial or alone, so that the tasks
// the wavefront runs two at a time meet every kind of edge.
TEST(Wavefront, AwkwardSizesSameBytesAsRowOrder) {
  const std::pair<uint32_t, uint32_t> sizes[] = {{1, 1},   {1, 40},   {40, 1},  {2, 2},   {3, 3},
                                                 {4, 30},  {9, 19},   {10, 18}, {17, 26}, {33, 35},
                                                 {23, 82}, {250, 17}, {131, 67}};
  for (const auto& [w, h] : sizes) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    ThreadPool one(1);
    AxisSystem x0, y0;
    korvane::detail::build_system(random_edges(w, h, 11, 10), w, h, 0.01f, 0, one, x0);
    korvane::detail::build_system(random_edges(w, h, 12, 100), w, h, 1e-3f, 1, one, y0);
    Rows rx = rows_of(x0), ry = rows_of(y0);
    plain_sweeps(rx, w, h, 16);
    plain_sweeps(ry, w, h, 16);
    for (Simd simd : {Simd::kAvx512, Simd::kAvx2, Simd::kNone})
      for (unsigned threads : {1u, 3u, 8u}) {
        if (korvane::detail::simd_up_to(simd) != simd) continue;
        SCOPED_TRACE(std::to_string(threads) + " threads, instructions " +
                     std::to_string(int(simd)));
        ThreadPool pool(threads);
        AxisSystem x = x0, y = y0;
        ASSERT_TRUE(korvane::detail::solve(x, y, 16, pool, {}, simd));
        bool finite = false;
        EXPECT_EQ(korvane::detail::take_solution(x, pool, &finite), rx.u);
        EXPECT_EQ(korvane::detail::take_solution(y, pool, &finite), ry.u);
      }
  }
}

// Equal floats, bit for bit, or both NaN.
bool same_floats(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i])))
      return false;
  return true;
}

// Rows the vector steps cannot prove, which take the long double update:
// off-diagonals above zero, right-hand sides and starting values below it,
// negative diagonals, terms that cancel, an infinity and a NaN.
TEST(Wavefront, UnprovedRowsSameBytesAsRowOrder) {
  const uint32_t w = 75, h = 60;
  ThreadPool one(1);
  AxisSystem x0, y0;
  korvane::detail::build_system(random_edges(w, h, 21, 10), w, h, 0.01f, 0, one, x0);
  korvane::detail::build_system(random_edges(w, h, 22, 10), w, h, 0.01f, 1, one, y0);
  std::mt19937 rng(23);
  for (AxisSystem* s : {&x0, &y0}) {
    for (int n = 0; n < 60; ++n) {
      const size_t k = s->index(1 + rng() % (w - 2), 1 + rng() % (h - 2));
      const unsigned kind = rng() % 5;
      if (kind == 0) s->off[k] = -s->off[k];
      if (kind == 1) s->b[k] = -s->b[k];
      if (kind == 2) s->u[k] = -s->u[k] - 1.0f;
      if (kind == 3) s->diag[k] = -s->diag[k];
      if (kind == 4) s->off[k] *= 3.0f;
    }
    // Terms of mixed signs that cancel: 0 + 1 - 2^60 + 2^60 is 1 in long
    // double, but 0 when the double sum takes the large terms first. The
    // one above zero is the lower neighbour's at (20, 1) (a step's first
    // lane) and at (1, 8) (a last lane, whose lower neighbour is the next
    // group's), the upper one's at (40, 1); the one that cancels it is a
    // border pixel's or one the sweep has not reached.
    const float big = 1073741824.0f;  // 2^30
    struct Cancel {
      uint32_t x, y, posX, posY, negX, negY, zeroX, zeroY;
    };
    for (const Cancel& c : {Cancel{20, 1, 20, 2, 20, 0, 19, 1}, Cancel{1, 8, 1, 9, 0, 8, 1, 7},
                            Cancel{40, 1, 40, 0, 40, 2, 39, 1}}) {
      s->b[s->index(c.x, c.y)] = 0.0f;
      s->diag[s->index(c.x, c.y)] = 1.0f;
      s->off[s->index(c.x + 1, c.y)] = -1.0f;
      s->u[s->index(c.x + 1, c.y)] = 1.0f;
      s->off[s->index(c.posX, c.posY)] = big;
      s->u[s->index(c.posX, c.posY)] = big;
      s->off[s->index(c.negX, c.negY)] = -big;
      s->u[s->index(c.negX, c.negY)] = big;
      s->off[s->index(c.zeroX, c.zeroY)] = 0.0f;
    }
    s->b[s->index(66, 58)] = std::numeric_limits<float>::infinity();
    s->u[s->index(73, 58)] = std::numeric_limits<float>::quiet_NaN();
  }
  // One sweep shows the cancelling rows (later ones swamp them), six the
  // rest.
  for (uint32_t sweeps : {1u, 6u}) {
    Rows rx = rows_of(x0), ry = rows_of(y0);
    plain_sweeps(rx, w, h, sweeps);
    plain_sweeps(ry, w, h, sweeps);
    for (Simd simd : {Simd::kAvx512, Simd::kAvx2})
      for (unsigned threads : {1u, 4u}) {
        if (korvane::detail::simd_up_to(simd) != simd) continue;
        SCOPED_TRACE(std::to_string(sweeps) + " sweeps, " + std::to_string(threads) +
                     " threads, instructions " + std::to_string(int(simd)));
        ThreadPool pool(threads);
        AxisSystem x = x0, y = y0;
        ASSERT_TRUE(korvane::detail::solve(x, y, sweeps, pool, {}, simd));
        bool finite = true;
        EXPECT_TRUE(same_floats(korvane::detail::take_solution(x, pool, &finite), rx.u));
        EXPECT_TRUE(same_floats(korvane::detail::take_solution(y, pool, &finite), ry.u));
      }
  }
}

// The systems built with AVX2 and with long double only are the same
// floats, for edge weights over the whole range, mu from 1e-30 to 10, lines
// that do and do not fill a vector, and weights that are not above zero
// (which no edge stage gives, but which the building must not mistake).
TEST(Systems, VectorAndLongDoubleBuildTheSameFloats) {
  struct Case {
    uint32_t w, h;
    float lambda, mu;
  } cases[] = {{301, 37, 1000, 1e-30f}, {7, 9, 10, 0.01f}, {64, 3, 0, 10.0f}, {5, 40, 20, 1e-3f}};
  ThreadPool pool(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + " x " + std::to_string(c.h));
    for (int axis : {0, 1}) {
      Plane<float> e = random_edges(c.w, c.h, 7 + axis, c.lambda);
      if (c.w == 5) e[size_t(c.w) * 20 + 2] = -1.0f;
      AxisSystem v, l;
      korvane::detail::build_system(Plane<float>(e), c.w, c.h, c.mu, axis, pool, v, Simd::kAvx2);
      korvane::detail::build_system(std::move(e), c.w, c.h, c.mu, axis, pool, l, Simd::kNone);
      const Rows rv = rows_of(v), rl = rows_of(l);
      EXPECT_EQ(rv.off, rl.off);
      EXPECT_EQ(rv.diag, rl.diag);
      EXPECT_EQ(rv.b, rl.b);
      EXPECT_EQ(rv.u, rl.u);
    }
  }
}

// The streamed solve through a ring of fewer slots than groups: every
// group's solution as the plain loop leaves it, taken once and handed on
// in order, at thread counts from one to more than the machine has; and a
// produce that fails stops it.
TEST(Wavefront, StreamedThroughARingSameBytesAsRowOrder) {
  struct Size {
    uint32_t w, h, sweeps, chunk;
  } sizes[] = {{40, 700, 16, 4}, {301, 500, 9, 1}, {5, 900, 30, 3}, {2, 90, 16, 4}, {64, 3, 16, 4}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
    const Plane<float> ex = random_edges(size.w, size.h, 5, 10);
    const Plane<float> ey = random_edges(size.w, size.h, 6, 10);
    ThreadPool one(1);
    AxisSystem x0, y0;
    korvane::detail::build_system(Plane<float>(ex), size.w, size.h, 0.01f, 0, one, x0);
    korvane::detail::build_system(Plane<float>(ey), size.w, size.h, 0.01f, 1, one, y0);
    Rows rx = rows_of(x0), ry = rows_of(y0);
    plain_sweeps(rx, size.w, size.h, size.sweeps);
    plain_sweeps(ry, size.w, size.h, size.sweeps);
    const uint32_t groups = AxisSystem::groups(size.h);
    const uint32_t slots = korvane::detail::ring_slots(size.w, size.h, size.sweeps, size.chunk);
    for (unsigned threads : {1u, 2u, 5u, 16u}) {
      SCOPED_TRACE(std::to_string(threads) + " threads");
      ThreadPool pool(threads);
      AxisSystem x, y;
      x.allocate(size.w, size.h, slots);
      y.allocate(size.w, size.h, slots);
      std::vector<float> ux(size_t(size.w) * size.h), uy(ux.size());
      std::vector<int> taken(groups, 0);
      std::vector<uint32_t> emitted;
      korvane::detail::SolveStream stream;
      stream.chunk = size.chunk;
      stream.producers = 2;
      stream.produce = [&](uint32_t g0, uint32_t g1, unsigned) {
        const uint32_t l0 = AxisSystem::first_line(g0);
        const uint32_t l1 = std::min(size.h, AxisSystem::first_line(g1));
        korvane::detail::build_lines(ex.data(), 0, l0, l1, 0.01f, 0, x);
        korvane::detail::build_lines(ey.data(), 0, l0, l1, 0.01f, 1, y);
        return true;
      };
      stream.consume = [&](uint32_t g, unsigned) {
        ++taken[g];
        for (uint32_t l = AxisSystem::first_line(g);
             l < std::min(size.h, AxisSystem::first_line(g + 1)); ++l)
          for (uint32_t c = 0; c < size.w; ++c) {
            ux[size_t(size.w) * l + c] = x.u[x.index(c, l)];
            uy[size_t(size.w) * l + c] = y.u[y.index(c, l)];
          }
        return true;
      };
      stream.emit = [&](uint32_t g) {
        emitted.push_back(g);
        return true;
      };
      ASSERT_TRUE(korvane::detail::solve_streamed(x, y, size.sweeps, pool, stream, {}));
      EXPECT_EQ(taken, std::vector<int>(groups, 1));
      ASSERT_EQ(emitted.size(), groups);
      for (uint32_t g = 0; g < groups; ++g) EXPECT_EQ(emitted[g], g);
      EXPECT_EQ(std::memcmp(ux.data(), rx.u.data(), ux.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(uy.data(), ry.u.data(), uy.size() * sizeof(float)), 0);
    }
    if (slots < groups) {
      ThreadPool pool(4);
      AxisSystem x, y;
      x.allocate(size.w, size.h, slots);
      y.allocate(size.w, size.h, slots);
      korvane::detail::SolveStream failing;
      failing.chunk = size.chunk;
      failing.produce = [](uint32_t g0, uint32_t, unsigned) { return g0 < 8; };
      failing.consume = [](uint32_t, unsigned) { return true; };
      EXPECT_FALSE(korvane::detail::solve_streamed(x, y, size.sweeps, pool, failing, {}));
    }
  }
}

// A cancel from the progress callback stops the sweeps on every thread.
TEST(Wavefront, ProgressCanStopIt) {
  ThreadPool pool(4);
  AxisSystem x, y;
  korvane::detail::build_system(random_edges(400, 300, 3, 10), 400, 300, 0.01f, 0, pool, x);
  korvane::detail::build_system(random_edges(400, 300, 4, 10), 400, 300, 0.01f, 1, pool, y);
  int calls = 0;
  EXPECT_FALSE(korvane::detail::solve(x, y, 200, pool, [&](double) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

}  // namespace
