// Sharpening systems of a 600 x 400 and a 4000 x 3000 (12-megapixel) image:
// matrix assembly and the 16 Gauss-Seidel sweeps that the default lambda
// asks for. Run with KORVANE_SOLVE_THREADS=1 for the sequential solve.
#include <korvane/classic.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr float kLambda = 10.0f, kMu = 0.01f;

// Edge-like weights: 1 off edges, up to 1 + lambda across the rims of a few
// discs and bars, softened over a pixel or two as a gradient filter would.
// The shapes scale with the image.
std::unique_ptr<FloatImage> EdgeWeights(uint32_t w, uint32_t h) {
  auto e = std::make_unique<FloatImage>(w, h);
  const float sx = w / 600.0f, sy = h / 400.0f;
  const float cx[3] = {150 * sx, 330 * sx, 480 * sx}, cy[3] = {200 * sy, 120 * sy, 280 * sy};
  const float r[3] = {90 * sy, 60 * sy, 70 * sy};
  const uint32_t barPeriod = std::max<uint32_t>(97, uint32_t(97 * sx));
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      float strength = 0.0f;
      for (int i = 0; i < 3; i++) {
        const float d = std::hypot(x - cx[i], y - cy[i]) - r[i];
        strength = std::max(strength, std::exp(-d * d / 2.0f));
      }
      if (x % barPeriod < 3) strength = std::max(strength, 0.6f);
      e->pixels[uint64_t(w) * y + x] = 1.0f + kLambda * strength;
    }
  }
  return e;
}

struct System {
  std::unique_ptr<FloatImage> e;
  std::unique_ptr<SparseMatrix> A;
  std::vector<float> start, b;
};

System MakeSystem(uint32_t w, uint32_t h) {
  System s;
  s.e = EdgeWeights(w, h);
  s.A.reset(SparseMatrix::AssembleSharpMatrix(s.e.get(), kMu, 0));
  s.start.resize(uint64_t(w) * h);
  s.b.resize(uint64_t(w) * h);
  for (uint32_t y = 0; y < h; y++) {
    for (uint32_t x = 0; x < w; x++) {
      const uint64_t k = uint64_t(w) * y + x;
      const bool border = x == 0 || y == 0 || x == w - 1 || y == h - 1;
      s.start[k] = float(x);
      s.b[k] = border ? float(x) : float(kMu * 4.0L * s.e->pixels[k] * x);
    }
  }
  return s;
}

void BM_AssembleSharpMatrix(benchmark::State& state) {
  auto e = EdgeWeights(uint32_t(state.range(0)), uint32_t(state.range(1)));
  for (auto _ : state) {
    std::unique_ptr<SparseMatrix> A(SparseMatrix::AssembleSharpMatrix(e.get(), kMu, 0));
    benchmark::DoNotOptimize(A->data);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_AssembleSharpMatrix)->Args({600, 400})->Unit(benchmark::kMillisecond);

// Items are row updates (pixels times sweeps).
void BM_Solve16Sweeps(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  System s = MakeSystem(w, h);
  std::vector<float> x;
  for (auto _ : state) {
    state.PauseTiming();
    x = s.start;
    state.ResumeTiming();
    SparseMatrix::Solve(*s.A, x.data(), s.b.data(), 16.0f, 1);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * 16 * int64_t(w) * h);
}
BENCHMARK(BM_Solve16Sweeps)
    ->Args({600, 400})
    ->Args({4000, 3000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AssembleAndSolve(benchmark::State& state) {
  const uint32_t w = uint32_t(state.range(0)), h = uint32_t(state.range(1));
  System s = MakeSystem(w, h);
  std::vector<float> x;
  for (auto _ : state) {
    std::unique_ptr<SparseMatrix> A(SparseMatrix::AssembleSharpMatrix(s.e.get(), kMu, 0));
    x = s.start;
    SparseMatrix::Solve(*A, x.data(), s.b.data(), 16.0f, 1);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_AssembleAndSolve)->Args({600, 400})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
