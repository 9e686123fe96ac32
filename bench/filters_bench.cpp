// Edge data of a real photograph: the derivative filters, the magnitude and
// the normalised edge-image pair, as the sharpening driver computes them.
#include <korvane/filters/edge_data.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/RGB8Image.h>

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Shared body of both benchmarks: suppress selects nms_edge_data instead of edge_data, and the
// benchmark's argument is the radius. Decoding and the luminance conversion happen before the
// loop, so they are not timed.
void run_edge_data(benchmark::State& state, const char* name, bool suppress) {
  RGB8Image rgb((std::string(KORVANE_SAMPLES) + "/" + name).c_str());
  FloatImage lum(&rgb, false);
  if (!lum.IsValid()) {
    state.SkipWithError("sample could not be decoded");
    return;
  }
  const uint32_t radius = uint32_t(state.range(0));
  for (auto _ : state) {
    FloatImage** pair =
        suppress ? nms_edge_data(&lum, 10.0f, radius) : edge_data(&lum, 10.0f, radius);
    benchmark::DoNotOptimize(pair);
    // The caller owns both images and the array holding them. They are freed in every iteration to
    // keep memory flat, so the timing includes the release.
    if (pair != nullptr) {
      delete pair[0];
      delete pair[1];
      delete[] pair;
    }
  }
  // Counting pixels as items makes the reported rate pixels per second.
  state.SetItemsProcessed(int64_t(state.iterations()) * lum.width * lum.height);
  state.counters["pixels"] = double(lum.width) * lum.height;
}

void BM_edge_data_chelsea(benchmark::State& state) { run_edge_data(state, "chelsea.png", false); }
void BM_nms_edge_data_chelsea(benchmark::State& state) {
  run_edge_data(state, "chelsea.png", true);
}

}  // namespace

// The arguments are radii, so 2 against 8 shows how the cost grows with the radius.
BENCHMARK(BM_edge_data_chelsea)->Arg(2)->Arg(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_nms_edge_data_chelsea)->Arg(2)->Unit(benchmark::kMillisecond);
