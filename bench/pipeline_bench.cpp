// The whole sharpening pipeline of WarpManager, and each of its stages, on
// the bundled photographs and on a ~12 megapixel image made from one of
// them. Every result carries "Mpixel": input megapixels per second of wall
// time (the solver may run threads of its own, which CPU time would miss).
//
// Stages, each timed with everything before it cached in the manager:
//   edges     the edge-image pair (edge_data, as _ComputeEdgeImages makes it)
//   edges+mat _ComputeEdgeImages: the pair and both system matrices
//   matrices  _ComputeSparseMatrices with the edge images cached
//   solve     _ComputeSharpMap with the matrices cached (both axes)
//   warp      GetWarpedImage with the map cached
#include <korvane/filters/edge_data.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/manager/WarpManager.h>
#include <korvane/warp/resample.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

namespace {

const double kLargePixels = 12.0e6;

std::unique_ptr<RGB8Image> LoadSample(const char* name) {
  std::unique_ptr<RGB8Image> image(
      new RGB8Image((std::string(KORVANE_SAMPLES) + "/" + name).c_str()));
  if (!image->IsValid()) image.reset();
  return image;
}

// Bilinear upscaling of a real photograph keeps its colours and the layout
// of its edges, which is what the solver's work depends on; noise-like
// synthetic content would give edge images unlike any photograph's.
std::unique_ptr<RGB8Image> MakeLarge() {
  std::unique_ptr<RGB8Image> coffee = LoadSample("coffee.png");
  if (!coffee) return nullptr;
  const double pixels = double(coffee->width) * coffee->height;
  const float factor = float(std::sqrt(kLargePixels / pixels));
  return std::unique_ptr<RGB8Image>(scale_bilinear(coffee.get(), factor));
}

// Inputs are decoded once per process and shared by every benchmark.
RGB8Image* Input(const std::string& name) {
  static std::unique_ptr<RGB8Image> chelsea = LoadSample("chelsea.png");
  static std::unique_ptr<RGB8Image> coffee = LoadSample("coffee.png");
  if (name == "chelsea") return chelsea.get();
  if (name == "coffee") return coffee.get();
  static std::unique_ptr<RGB8Image> large = MakeLarge();
  return large.get();
}

void Describe(benchmark::State& state, const RGB8Image* image) {
  const double mp = double(image->width) * image->height / 1e6;
  state.counters["MP"] = mp;
  state.counters["Mpixel"] = benchmark::Counter(mp, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(image->width) + "x" + std::to_string(image->height));
}

// A manager holding the input, with the default settings the tool uses.
std::unique_ptr<WarpManager> Ready(benchmark::State& state, RGB8Image* image) {
  std::unique_ptr<WarpManager> manager(new WarpManager());
  if (image == nullptr || !manager->SetInputImage(image)) {
    state.SkipWithError("input image could not be made");
    return nullptr;
  }
  return manager;
}

void BM_Pipeline(benchmark::State& state, const char* name) {
  RGB8Image* image = Input(name);
  if (!Ready(state, image)) return;
  for (auto _ : state) {
    WarpManager manager;
    manager.SetInputImage(image);
    std::unique_ptr<RGB8Image> out(manager.GetWarpedImage());
    if (!out) {
      state.SkipWithError("GetWarpedImage failed");
      return;
    }
    benchmark::DoNotOptimize(out->red);
  }
  Describe(state, image);
}

void BM_StageEdges(benchmark::State& state, const char* name) {
  RGB8Image* image = Input(name);
  std::unique_ptr<WarpManager> m = Ready(state, image);
  if (!m) return;
  for (auto _ : state) {
    FloatImage** pair = edge_data(m->luminance, m->Lambda(), m->EdgeRadius());
    benchmark::DoNotOptimize(pair);
    if (pair != nullptr) {
      delete pair[0];
      delete pair[1];
      delete[] pair;
    }
  }
  Describe(state, image);
}

void BM_StageEdgesAndMatrices(benchmark::State& state, const char* name) {
  RGB8Image* image = Input(name);
  std::unique_ptr<WarpManager> m = Ready(state, image);
  if (!m) return;
  for (auto _ : state) {
    m->_ComputeEdgeImages(m->luminance);
    benchmark::DoNotOptimize(m->sharpMatrixY);
  }
  Describe(state, image);
}

void BM_StageMatrices(benchmark::State& state, const char* name) {
  RGB8Image* image = Input(name);
  std::unique_ptr<WarpManager> m = Ready(state, image);
  if (!m) return;
  m->_ComputeEdgeImages(m->luminance);
  for (auto _ : state) {
    m->_ComputeSparseMatrices(m->luminance);
    benchmark::DoNotOptimize(m->sharpMatrixY);
  }
  Describe(state, image);
}

void BM_StageSolve(benchmark::State& state, const char* name) {
  RGB8Image* image = Input(name);
  std::unique_ptr<WarpManager> m = Ready(state, image);
  if (!m) return;
  m->_ComputeEdgeImages(m->luminance);
  for (auto _ : state) {
    m->_ComputeSharpMap(m->luminance);
    if (m->sharpMap == nullptr) {
      state.SkipWithError("no sharpening map");
      return;
    }
  }
  state.counters["sweeps"] = WarpManager::SweepCount(m->Lambda());
  Describe(state, image);
}

void BM_StageWarp(benchmark::State& state, const char* name) {
  RGB8Image* image = Input(name);
  std::unique_ptr<WarpManager> m = Ready(state, image);
  if (!m) return;
  m->_ComputeSharpMap(m->luminance);
  for (auto _ : state) {
    std::unique_ptr<RGB8Image> out(m->GetWarpedImage());
    if (!out) {
      state.SkipWithError("GetWarpedImage failed");
      return;
    }
    benchmark::DoNotOptimize(out->red);
  }
  Describe(state, image);
}

}  // namespace

#define KORVANE_PIPELINE_BENCH(fn)                                                         \
  BENCHMARK_CAPTURE(fn, chelsea, "chelsea")->Unit(benchmark::kMillisecond)->UseRealTime(); \
  BENCHMARK_CAPTURE(fn, coffee, "coffee")->Unit(benchmark::kMillisecond)->UseRealTime();   \
  BENCHMARK_CAPTURE(fn, large12mp, "large")->Unit(benchmark::kMillisecond)->UseRealTime()

KORVANE_PIPELINE_BENCH(BM_Pipeline);
KORVANE_PIPELINE_BENCH(BM_StageEdges);
KORVANE_PIPELINE_BENCH(BM_StageEdgesAndMatrices);
KORVANE_PIPELINE_BENCH(BM_StageMatrices);
KORVANE_PIPELINE_BENCH(BM_StageSolve);
KORVANE_PIPELINE_BENCH(BM_StageWarp);
