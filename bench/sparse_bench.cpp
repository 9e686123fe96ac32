// Sharpening systems of a 600 x 400 image: matrix assembly and the 16
// Gauss-Seidel sweeps that the default lambda asks for.
#include <korvane/korvane.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr uint32_t kWidth = 600, kHeight = 400;
constexpr float kLambda = 10.0f, kMu = 0.01f;

// Edge-like weights: 1 off edges, up to 1 + lambda across the rims of a few
// discs and bars, softened over a pixel or two as a gradient filter would.
std::unique_ptr<FloatImage> EdgeWeights() {
  auto e = std::make_unique<FloatImage>(kWidth, kHeight);
  for (uint32_t y = 0; y < kHeight; y++) {
    for (uint32_t x = 0; x < kWidth; x++) {
      float strength = 0.0f;
      const float cx[3] = {150, 330, 480}, cy[3] = {200, 120, 280}, r[3] = {90, 60, 70};
      for (int i = 0; i < 3; i++) {
        const float d = std::hypot(x - cx[i], y - cy[i]) - r[i];
        strength = std::max(strength, std::exp(-d * d / 2.0f));
      }
      if (x % 97 < 3) strength = std::max(strength, 0.6f);
      e->pixels[kWidth * y + x] = 1.0f + kLambda * strength;
    }
  }
  return e;
}

struct System {
  std::unique_ptr<SparseMatrix> A;
  std::vector<float> start, b;
};

System MakeSystem(FloatImage* e) {
  System s;
  s.A.reset(SparseMatrix::AssembleSharpMatrix(e, kMu, 0));
  s.start.resize(kWidth * kHeight);
  s.b.resize(kWidth * kHeight);
  for (uint32_t y = 0; y < kHeight; y++) {
    for (uint32_t x = 0; x < kWidth; x++) {
      const uint32_t k = kWidth * y + x;
      const bool border = x == 0 || y == 0 || x == kWidth - 1 || y == kHeight - 1;
      s.start[k] = float(x);
      s.b[k] = border ? float(x) : float(kMu * 4.0L * e->pixels[k] * x);
    }
  }
  return s;
}

void BM_AssembleSharpMatrix(benchmark::State& state) {
  auto e = EdgeWeights();
  for (auto _ : state) {
    std::unique_ptr<SparseMatrix> A(SparseMatrix::AssembleSharpMatrix(e.get(), kMu, 0));
    benchmark::DoNotOptimize(A->data);
  }
  state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
}
BENCHMARK(BM_AssembleSharpMatrix)->Unit(benchmark::kMillisecond);

void BM_Solve16Sweeps(benchmark::State& state) {
  auto e = EdgeWeights();
  System s = MakeSystem(e.get());
  std::vector<float> x;
  for (auto _ : state) {
    x = s.start;
    SparseMatrix::Solve(*s.A, x.data(), s.b.data(), 16.0f, 1);
    benchmark::DoNotOptimize(x.data());
  }
  state.SetItemsProcessed(state.iterations() * 16 * kWidth * kHeight);
}
BENCHMARK(BM_Solve16Sweeps)->Unit(benchmark::kMillisecond);

void BM_AssembleAndSolve(benchmark::State& state) {
  auto e = EdgeWeights();
  System s = MakeSystem(e.get());
  std::vector<float> x;
  for (auto _ : state) {
    std::unique_ptr<SparseMatrix> A(SparseMatrix::AssembleSharpMatrix(e.get(), kMu, 0));
    x = s.start;
    SparseMatrix::Solve(*A, x.data(), s.b.data(), 16.0f, 1);
    benchmark::DoNotOptimize(x.data());
  }
}
BENCHMARK(BM_AssembleAndSolve)->Unit(benchmark::kMillisecond);

}  // namespace
