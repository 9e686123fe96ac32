// The wavefront sweeps against the plain Gauss-Seidel loop in row order on
// systems large enough for many groups, blocks and sweeps in flight, at
// thread counts from one to more than the machine has. Coefficients come
// from random edge weights over the whole range the edge stage gives.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "engine/ThreadPool.h"
#include "engine/sweeps.h"

namespace {

using korvane::detail::AxisSystem;
using korvane::detail::Plane;
using korvane::detail::ThreadPool;

Plane<float> random_edges(uint32_t w, uint32_t h, unsigned seed, float lambda) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> weight(1.0f, 1.0f + lambda);
  Plane<float> e(size_t(w) * h);
  for (float& v : e) v = rng() % 3 == 0 ? 1.0f : weight(rng);
  return e;
}

// The library's sweep, row after row, written out plainly.
void plain_sweeps(AxisSystem& s, uint32_t w, uint32_t h, uint32_t sweeps) {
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

TEST(Wavefront, SameBytesAsRowOrderAtAnyThreadCount) {
  struct Size {
    uint32_t w, h, sweeps;
  } sizes[] = {{700, 90, 12}, {3, 200, 9}, {1000, 5, 20}, {197, 61, 40}};
  for (const Size& size : sizes) {
    SCOPED_TRACE(std::to_string(size.w) + " x " + std::to_string(size.h));
    ThreadPool one(1);
    AxisSystem rx, ry;
    korvane::detail::build_system(random_edges(size.w, size.h, 1, 1000), size.w, size.h, 1e-3f, 0,
                                  one, rx);
    korvane::detail::build_system(random_edges(size.w, size.h, 2, 10), size.w, size.h, 0.01f, 1,
                                  one, ry);
    const AxisSystem x0 = rx, y0 = ry;
    plain_sweeps(rx, size.w, size.h, size.sweeps);
    plain_sweeps(ry, size.w, size.h, size.sweeps);
    for (unsigned threads : {1u, 2u, 5u, 16u, 33u}) {
      ThreadPool pool(threads);
      AxisSystem x = x0, y = y0;
      ASSERT_TRUE(korvane::detail::solve(x, y, size.w, size.h, size.sweeps, pool, {}));
      EXPECT_EQ(std::memcmp(x.u.data(), rx.u.data(), x.u.size() * sizeof(float)), 0) << threads;
      EXPECT_EQ(std::memcmp(y.u.data(), ry.u.data(), y.u.size() * sizeof(float)), 0) << threads;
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
  EXPECT_FALSE(
      korvane::detail::solve(x, y, 400, 300, 200, pool, [&](double) { return ++calls < 3; }));
  EXPECT_EQ(calls, 3);
}

}  // namespace
