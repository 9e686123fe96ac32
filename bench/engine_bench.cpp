// The fast path (korvane::sharpen) and each of its stages on a ~12
// megapixel photograph (coffee.png upscaled bilinearly), at one thread and
// at every thread the process may use. Rates ("Mpixel") are input
// megapixels per second of wall time.
//
// Stages, each from the output of the one before:
//   luminance  the float luminance of the RGB image
//   edges      derivatives, magnitude, components and normalisation
//   systems    off-diagonals, diagonals and right-hand sides of both axes
//   solve      the sweeps of both axes (16 each at the default lambda)
//   warp       resampling the image through the float map
//   sharpen    all of it, as the tool calls it
#include <korvane/engine/Sharpen.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/warp/resample.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <string>

#include "engine/ThreadPool.h"
#include "engine/edges.h"
#include "engine/luminance.h"
#include "engine/sweeps.h"
#include "engine/warp.h"

namespace {

using korvane::Image;
namespace detail = korvane::detail;

const Image& Large() {
  static const Image image = [] {
    Image out;
    RGB8Image coffee((std::string(KORVANE_SAMPLES) + "/coffee.png").c_str());
    if (!coffee.IsValid()) return out;
    const float factor = float(std::sqrt(12.0e6 / (double(coffee.width) * coffee.height)));
    std::unique_ptr<RGB8Image> big(scale_bilinear(&coffee, factor));
    if (!big) return out;
    out = std::move(Image::Create(big->width, big->height, 3, 8).value());
    for (size_t i = 0; i < out.pixelCount(); ++i) {
      out.data()[3 * i] = big->red[i];
      out.data()[3 * i + 1] = big->green[i];
      out.data()[3 * i + 2] = big->blue[i];
    }
    return out;
  }();
  return image;
}

unsigned Threads(const benchmark::State& state) {
  return state.range(0) == 0 ? korvane::available_threads() : unsigned(state.range(0));
}

void Describe(benchmark::State& state, const Image& image) {
  const double mp = double(image.pixelCount()) / 1e6;
  state.counters["threads"] = Threads(state);
  state.counters["Mpixel"] = benchmark::Counter(mp, benchmark::Counter::kIsIterationInvariantRate);
  state.SetLabel(std::to_string(image.width()) + "x" + std::to_string(image.height()));
}

struct Stages {
  detail::Plane<float> lum, ex, ey;
  detail::AxisSystem x, y;
};

// Runs the stages up to (not including) `stop`.
void Prepare(const Image& in, detail::ThreadPool& pool, Stages& s, int stop) {
  const uint32_t w = in.width(), h = in.height();
  detail::luminance_plane(in, pool, s.lum);
  if (stop <= 1) return;
  detail::edge_weights(std::move(s.lum), w, h, 10.0f, 2, false, pool, s.ex, s.ey);
  if (stop <= 2) return;
  detail::build_system(std::move(s.ex), w, h, 0.01f, 0, pool, s.x);
  detail::build_system(std::move(s.ey), w, h, 0.01f, 1, pool, s.y);
}

void BM_Luminance(benchmark::State& state) {
  const Image& in = Large();
  detail::ThreadPool pool(Threads(state));
  detail::Plane<float> lum;
  for (auto _ : state) detail::luminance_plane(in, pool, lum);
  Describe(state, in);
}

// The image, a pool and the stages before the one timed.
struct StageFixture {
  const Image& in = Large();
  detail::ThreadPool pool;
  Stages s;
  StageFixture(const benchmark::State& state, int stop) : pool(Threads(state)) {
    Prepare(in, pool, s, stop);
  }
};

// Times run() in each iteration, after an untimed reset() that restores
// what run() consumes.
template <typename Reset, typename Run>
void Timed(benchmark::State& state, const Image& in, Reset reset, Run run) {
  for (auto _ : state) {
    state.PauseTiming();
    reset();
    state.ResumeTiming();
    run();
  }
  Describe(state, in);
}

void BM_Edges(benchmark::State& state) {
  StageFixture f(state, 1);
  detail::Plane<float> lum;
  Timed(
      state, f.in, [&] { lum = f.s.lum; },
      [&] {
        detail::edge_weights(std::move(lum), f.in.width(), f.in.height(), 10.0f, 2, false, f.pool,
                             f.s.ex, f.s.ey);
      });
}

void BM_Systems(benchmark::State& state) {
  StageFixture f(state, 2);
  detail::Plane<float> ex, ey;
  Timed(
      state, f.in,
      [&] {
        ex = f.s.ex;
        ey = f.s.ey;
      },
      [&] {
        detail::build_system(std::move(ex), f.in.width(), f.in.height(), 0.01f, 0, f.pool, f.s.x);
        detail::build_system(std::move(ey), f.in.width(), f.in.height(), 0.01f, 1, f.pool, f.s.y);
      });
}

void BM_Solve(benchmark::State& state) {
  StageFixture f(state, 3);
  const detail::Plane<float> ux = f.s.x.u, uy = f.s.y.u;
  Timed(
      state, f.in,
      [&] {
        f.s.x.u = ux;
        f.s.y.u = uy;
      },
      [&] { detail::solve(f.s.x, f.s.y, 16, f.pool, {}); });
}

void BM_Warp(benchmark::State& state) {
  const Image& in = Large();
  korvane::SharpenOptions o;
  o.threads = Threads(state);
  auto map = korvane::sharpening_map(in, o);
  if (!map.ok()) return state.SkipWithError(map.status().message().c_str());
  detail::ThreadPool pool(Threads(state));
  for (auto _ : state) benchmark::DoNotOptimize(detail::warp_image(in, map.value(), 1.0f, pool));
  Describe(state, in);
}

void BM_Sharpen(benchmark::State& state) {
  const Image& in = Large();
  korvane::SharpenOptions o;
  o.threads = Threads(state);
  for (auto _ : state) benchmark::DoNotOptimize(korvane::sharpen(in, o));
  Describe(state, in);
}

// 1: one thread; 0: every thread of the affinity mask.
#define STAGE(fn) \
  BENCHMARK(fn)->Arg(1)->Arg(4)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
STAGE(BM_Luminance);
STAGE(BM_Edges);
STAGE(BM_Systems);
STAGE(BM_Solve);
STAGE(BM_Warp);
STAGE(BM_Sharpen);

}  // namespace
