// Backward and forward warps of a 600 x 400 image through a smooth map.
#include <benchmark/benchmark.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/warp/warp.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace {

const uint32_t kWidth = 600;
const uint32_t kHeight = 400;

// Gradients with a little pseudo-random texture, so no plane is constant.
std::unique_ptr<RGB8Image> TestImage() {
  std::unique_ptr<RGB8Image> image(new RGB8Image(kWidth, kHeight, false));
  uint32_t state = 12345;
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      state = state * 1664525u + 1013904223u;
      const size_t i = static_cast<size_t>(kWidth) * y + x;
      image->red[i] = static_cast<unsigned char>(x * 255 / kWidth + (state >> 29));
      image->green[i] = static_cast<unsigned char>(y * 255 / kHeight + (state >> 28 & 7));
      image->blue[i] = static_cast<unsigned char>((x + y) / 4 + (state >> 27 & 7));
    }
  return image;
}

// Up to about 1.5 pixels of wavy displacement. The sharpening solver
// delivers positions as float; a map of full double positions takes the
// slower exact path for part of its pixels, so both are measured.
MapImage SmoothMap(bool floatPositions) {
  complex* pixels = new complex[static_cast<size_t>(kWidth) * kHeight];
  for (uint32_t y = 0; y < kHeight; ++y)
    for (uint32_t x = 0; x < kWidth; ++x) {
      double px = x + 1.3 * std::sin(x / 11.0) * std::cos(y / 17.0);
      double py = y + 1.1 * std::sin(y / 9.0 + 1.0) * std::cos(x / 23.0);
      if (floatPositions) {
        px = static_cast<float>(px);
        py = static_cast<float>(py);
      }
      pixels[static_cast<size_t>(kWidth) * y + x] = complex(px, py);
    }
  return MapImage(kWidth, kHeight, pixels);
}

// Arguments: scale, 1 for a float-valued map or 0 for a double-valued one.
void BM_WarpBackward(benchmark::State& state) {
  const float scale = static_cast<float>(state.range(0));
  std::unique_ptr<RGB8Image> image = TestImage();
  MapImage map = SmoothMap(state.range(1) != 0);
  for (auto _ : state) {
    std::unique_ptr<RGB8Image> out(canonical_warp_b(image.get(), map, scale, false));
    benchmark::DoNotOptimize(out.get());
  }
  const double pixels = static_cast<double>(kWidth) * kHeight * scale * scale;
  state.counters["Mpixel/s"] =
      benchmark::Counter(pixels * 1e-6, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_WarpBackward)->Args({1, 1})->Args({1, 0})->Args({2, 1})->Unit(benchmark::kMillisecond);

void BM_WarpForward(benchmark::State& state) {
  const uint32_t oversampling = static_cast<uint32_t>(state.range(0));
  std::unique_ptr<RGB8Image> image = TestImage();
  MapImage map = SmoothMap(true);
  for (auto _ : state) {
    std::unique_ptr<RGB8Image> out(
        canonical_warp_f(image.get(), map, kWidth, kHeight, oversampling));
    benchmark::DoNotOptimize(out.get());
  }
}
BENCHMARK(BM_WarpForward)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace
