// Encoding and decoding a photograph through korvane's image I/O: PNG at
// each compression level (bytes written as a counter), and the other
// formats at their defaults. For a side-by-side figure with libvips:
//   hyperfine -N 'vips copy big.png out.png'
// against the PngCopy case on the same file (KORVANE_BENCH_IMAGE=big.png).
#include <benchmark/benchmark.h>
#include <korvane/io/ImageIO.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

const korvane::Image& Photo() {
  static const korvane::Image image = [] {
    const char* path = std::getenv("KORVANE_BENCH_IMAGE");
    auto r = korvane::read_image(path != nullptr ? path : KORVANE_SAMPLES "/chelsea.png");
    return r.ok() ? std::move(r).value() : korvane::Image();
  }();
  return image;
}

// Encodes the photograph with `options` as often as the benchmark asks,
// and reports the file's size.
void EncodeWith(benchmark::State& state, const korvane::WriteOptions& options) {
  const korvane::Image& image = Photo();
  size_t bytes = 0;
  for (auto _ : state) {
    auto encoded = korvane::encode_image(image, options);
    bytes = encoded.ok() ? encoded->size() : 0;
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["bytes"] = double(bytes);
}

void PngEncode(benchmark::State& state) {
  korvane::WriteOptions options;
  options.format = "png";
  options.compression = int(state.range(0));
  EncodeWith(state, options);
  state.SetItemsProcessed(int64_t(state.iterations()) * Photo().pixelCount());
}
BENCHMARK(PngEncode)->Arg(-1)->Arg(0)->Arg(1)->Arg(4)->Arg(6)->Arg(9)->Unit(
    benchmark::kMillisecond);

void Encode(benchmark::State& state, const char* format) {
  const korvane::Image& image = Photo();
  korvane::WriteOptions options;
  options.format = format;
  for (auto _ : state) benchmark::DoNotOptimize(korvane::encode_image(image, options));
}

// JPEG at 1 thread and at every CPU (0): the encoder splits the image in
// bands of 128 rows, so a 12 MP photograph has 23 of them.
void JpegEncode(benchmark::State& state) {
  korvane::WriteOptions options;
  options.format = "jpeg";
  options.threads = int(state.range(0));
  EncodeWith(state, options);
}
BENCHMARK(JpegEncode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// PNG, TIFF and WebP at their defaults at 1 thread and at every CPU (0):
// PNG and TIFF compress bands of about a megabyte each on threads of their
// own, WebP converts its bands to YUV so and encodes with libwebp's threads.
void BandEncode(benchmark::State& state, const char* format) {
  korvane::WriteOptions options;
  options.format = format;
  options.threads = int(state.range(0));
  EncodeWith(state, options);
}
BENCHMARK_CAPTURE(BandEncode, png, "png")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BandEncode, tiff, "tiff")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(BandEncode, webp, "webp")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The file of KORVANE_BENCH_IMAGE itself decoded at 1 thread and at every
// CPU (0): a JPEG whose restart intervals are whole MCU rows is decoded in
// bands, any other one serially at both.
void FileDecode(benchmark::State& state) {
  const char* path = std::getenv("KORVANE_BENCH_IMAGE");
  std::ifstream in(path != nullptr ? path : KORVANE_SAMPLES "/rocket.jpg", std::ios::binary);
  const std::vector<char> file((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
  korvane::ReadOptions options;
  options.threads = int(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(korvane::read_image_memory(file.data(), file.size(), options));
}
BENCHMARK(FileDecode)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void Decode(benchmark::State& state, const char* format) {
  korvane::WriteOptions options;
  options.format = format;
  auto encoded = korvane::encode_image(Photo(), options);
  if (!encoded.ok()) {
    state.SkipWithError("cannot encode");
    return;
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(korvane::read_image_memory(encoded->data(), encoded->size()));
}

BENCHMARK_CAPTURE(Encode, jpeg, "jpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, tiff, "tiff")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Encode, webp, "webp")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, png, "png")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, jpeg, "jpeg")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, tiff, "tiff")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(Decode, webp, "webp")->Unit(benchmark::kMillisecond);

}  // namespace
