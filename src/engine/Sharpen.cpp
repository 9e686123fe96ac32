// The fast path's entry points: settings checks, the map, the edge image
// and sharpen itself. The stages live in luminance, edge_weights and
// sweeps; every buffer is released as soon as the next stage has what it
// needs.
#include <korvane/engine/Sharpen.h>

#include <korvane/manager/WarpManager.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <new>
#include <string>

#include "engine/ThreadPool.h"
#include "engine/amount.h"
#include "engine/deblur.h"
#include "engine/edge_weights.h"
#include "engine/luminance.h"
#include "engine/sweeps.h"
#include "engine/warp_image.h"

namespace korvane {

namespace {

// Most threads one call may ask for.
constexpr unsigned kMaxThreads = 1024;

Status invalid(const std::string& reason) { return Status(ErrorCode::kInvalidArgument, reason); }

Status check_input(const Image& input, const SharpenOptions& options) {
  if (input.empty()) return invalid("empty image");
  if (input.channels() < 1 || input.channels() > 4 ||
      (input.bitDepth() != 8 && input.bitDepth() != 16))
    return Status(ErrorCode::kUnsupported, "image layout not handled");
  if (uint64_t(input.width()) * input.height() > options.maxPixels)
    return Status(ErrorCode::kTooLarge, "image of " + std::to_string(input.width()) + " x " +
                                            std::to_string(input.height()) +
                                            " pixels is over the limit of " +
                                            std::to_string(options.maxPixels));
  return Status::Ok();
}

// Serialises the caller's progress callback and remembers a cancel, so
// that every later report fails at once.
class Progress {
 public:
  explicit Progress(const std::function<bool(double)>& fn) : fFn(fn) {}

  // True to go on. fraction is of the whole call.
  bool report(double fraction) {
    if (!fFn) return true;
    std::lock_guard<std::mutex> lock(fLock);
    if (fCancelled) return false;
    if (!fFn(std::min(1.0, std::max(0.0, fraction)))) fCancelled = true;
    return !fCancelled;
  }
  // A reporter for a stage that covers [from, to] of the call.
  std::function<bool(double)> stage(double from, double to) {
    if (!fFn) return {};
    return [this, from, to](double f) { return report(from + (to - from) * f); };
  }

 private:
  const std::function<bool(double)>& fFn;
  std::mutex fLock;
  bool fCancelled = false;
};

Status cancelled() { return Status(ErrorCode::kCancelled, "cancelled"); }

Status out_of_memory(uint32_t w, uint32_t h) {
  return Status(ErrorCode::kNoMemory, "out of memory computing the sharpening map of " +
                                          std::to_string(w) + " x " + std::to_string(h) +
                                          " pixels");
}

// The planes of a call that are kept for its next ones are unmapped when
// it ends (unless a later stage takes them over).
struct PlaneScope {
  bool release = true;
  ~PlaneScope() {
    if (release) detail::release_planes();
  }
};

// Both axes' systems built and solved, in sx and sy.
Status solve_systems(const Image& input, const SharpenOptions& options, detail::ThreadPool& pool,
                     Progress& progress, double share, detail::AxisSystem& sx,
                     detail::AxisSystem& sy) {
  const uint32_t w = input.width(), h = input.height();
  try {
    detail::Plane<float> ex, ey;
    {
      detail::Plane<float> lum;
      detail::luminance_plane(input, pool, lum);
      if (!progress.report(0.02 * share)) return cancelled();
      if (!detail::edge_weights(std::move(lum), w, h, options.lambda, options.radius, options.nms,
                                pool, ex, ey))
        return Status(ErrorCode::kNoMemory, "the edge filters could not be built");
    }
    if (!progress.report(0.15 * share)) return cancelled();
    detail::build_system(std::move(ex), w, h, options.mu, 0, pool, sx);
    detail::build_system(std::move(ey), w, h, options.mu, 1, pool, sy);
    if (!progress.report(0.2 * share)) return cancelled();
    const uint32_t sweeps = WarpManager::SweepCount(options.lambda);
    if (!detail::solve(sx, sy, sweeps, pool, progress.stage(0.2 * share, share)))
      return cancelled();
  } catch (const std::bad_alloc&) {
    return out_of_memory(w, h);
  }
  return Status::Ok();
}

// Settings at the edge of float range (a mu near FLT_MAX) overflow in the
// sweeps; positions that are not finite are no map, and warping through
// them would give a black picture.
Status no_finite_map() {
  return invalid("these settings give no finite sharpening map (mu or lambda too large)");
}

// keepPlanes: the sweeps' plane mappings are kept for the caller's next
// stage, which then unmaps them.
Result<SharpeningMap> compute_map(const Image& input, const SharpenOptions& options,
                                  detail::ThreadPool& pool, Progress& progress, double share,
                                  bool keepPlanes = false) {
  SharpeningMap map;
  PlaneScope planes;
  planes.release = !keepPlanes;
  detail::AxisSystem sx, sy;
  Status solved = solve_systems(input, options, pool, progress, share, sx, sy);
  if (!solved.ok()) return solved;
  try {
    bool finiteX = false, finiteY = false;
    map.x = detail::take_solution(sx, pool, &finiteX, keepPlanes);
    map.y = detail::take_solution(sy, pool, &finiteY, keepPlanes);
    if (!finiteX || !finiteY) return no_finite_map();
    map.width = input.width();
    map.height = input.height();
    detail::apply_amount(map, options.amount, pool, options.limitFolds);
  } catch (const std::bad_alloc&) {
    return out_of_memory(input.width(), input.height());
  }
  return map;
}

// The options, then the input against them.
Status check_call(const Image& input, const SharpenOptions& options) {
  Status status = validate(options);
  if (!status.ok()) return status;
  return check_input(input, options);
}

}  // namespace

Status validate(const SharpenOptions& o) {
  if (!std::isfinite(o.lambda) || o.lambda < 0 || o.lambda > 1000)
    return invalid("lambda must be a number from 0 to 1000");
  if (!std::isfinite(o.mu) || !(o.mu > 0)) return invalid("mu must be a finite number above 0");
  if (o.radius < 1 || o.radius > 100) return invalid("radius must be a whole number from 1 to 100");
  if (!std::isfinite(o.scale) || !(o.scale > 0))
    return invalid("scale must be a finite number above 0");
  if (!(o.amount >= 0 && o.amount <= kMaxAmount))
    return invalid("amount must be a number from 0 to " + std::to_string(int(kMaxAmount)));
  if (o.deblur != DeblurMode::kOff && o.deblur != DeblurMode::kAuto &&
      o.deblur != DeblurMode::kSigma)
    return invalid("unknown deblur mode");
  if (o.resampler != Resampler::kCubic && o.resampler != Resampler::kBilinear)
    return invalid("unknown resampler");
  if (!o.exact && o.deblur == DeblurMode::kSigma &&
      (!std::isfinite(o.deblurSigma) || !(o.deblurSigma > 0)))
    return invalid("the deblur sigma must be a finite number above 0");
  if (o.threads > kMaxThreads)
    return invalid("threads must be at most " + std::to_string(kMaxThreads));
  if (o.maxPixels == 0) return invalid("the pixel limit must be above 0");
  return Status::Ok();
}

Result<SharpeningMap> sharpening_map(const Image& input, const SharpenOptions& options) {
  Status status = check_call(input, options);
  if (!status.ok()) return status;
  detail::ThreadPool pool(options.threads);
  Progress progress(options.progress);
  Result<SharpeningMap> map = compute_map(input, options, pool, progress, 1.0);
  if (map.ok() && !progress.report(1.0)) return cancelled();
  return map;
}

Result<Image> sharpen(const Image& input, const SharpenOptions& options) {
  Status status = check_call(input, options);
  if (!status.ok()) return status;
  detail::ThreadPool pool(options.threads);
  Progress progress(options.progress);
  const double kMapShare = 0.9;
  Result<Image> result = Status::Ok();
  const bool plainMap = options.amount == 1.0f && !options.limitFolds;
  if (options.exact && options.scale == 1.0f && plainMap) {
    // The map as the sweeps leave it is all the warp needs: no copy of it in
    // row order.
    PlaneScope planes;
    detail::AxisSystem sx, sy;
    Status solved = solve_systems(input, options, pool, progress, kMapShare, sx, sy);
    if (!solved.ok()) return solved;
    for (detail::AxisSystem* s : {&sx, &sy}) {
      detail::Plane<float>().swap(s->off);
      detail::Plane<float>().swap(s->diag);
      detail::Plane<float>().swap(s->b);
    }
    detail::release_planes();  // the result is not a plane
    bool finite = false;
    result = detail::warp_solution(input, sx, sy, pool, &finite);
    if (result.ok() && !finite) return no_finite_map();
  } else if (options.exact) {
    Result<SharpeningMap> map = compute_map(input, options, pool, progress, kMapShare);
    if (!map.ok()) return map.status();
    result = detail::warp_image(input, map.value(), options.scale, pool);
  } else if (plainMap) {
    // The map as planes in row order, and the restoration's planes, take
    // over the sweeps' mappings, whose pages the system has cleared
    // already.
    PlaneScope planes;
    detail::AxisSystem sx, sy;
    Status solved = solve_systems(input, options, pool, progress, kMapShare, sx, sy);
    if (!solved.ok()) return solved;
    detail::Plane<float> mapX, mapY;
    bool finiteX = false, finiteY = false;
    try {
      mapX = detail::take_solution_plane(sx, pool, &finiteX);
      mapY = detail::take_solution_plane(sy, pool, &finiteY);
    } catch (const std::bad_alloc&) {
      return out_of_memory(input.width(), input.height());
    }
    if (!finiteX || !finiteY) return no_finite_map();
    result = detail::deblur_image(input, std::move(mapX), std::move(mapY), options, pool);
  } else {
    PlaneScope planes;
    Result<SharpeningMap> map = compute_map(input, options, pool, progress, kMapShare, true);
    if (!map.ok()) return map.status();
    result = detail::deblur_image(input, std::move(map.value()), options, pool);
  }
  if (result.ok() && !progress.report(1.0)) return cancelled();
  return result;
}

Result<Image> edges(const Image& input, uint32_t radius, unsigned threads) {
  SharpenOptions options;
  options.radius = radius;
  options.threads = threads;
  Status status = check_call(input, options);
  if (!status.ok()) return status;
  detail::ThreadPool pool(threads);
  const uint32_t w = input.width(), h = input.height();
  PlaneScope planes;
  try {
    detail::Plane<float> g;
    {
      detail::Plane<float> lum;
      detail::luminance_plane(input, pool, lum);
      if (!detail::edge_magnitude(std::move(lum), w, h, radius, pool, g))
        return Status(ErrorCode::kNoMemory, "the edge filters could not be built");
    }
    Result<Image> created = Image::Create(w, h, 1, 8);
    if (!created.ok()) return created.status();
    Image out = std::move(created.value());
    // Stretched to 0..255 over the range of the values, as the library's
    // stretching render does it (without its printout).
    float lo = g[0], hi = g[0];
    for (float v : g) {
      if (v < lo) lo = v;
      if (v > hi) hi = v;
    }
    const long double range = hi > lo ? (long double)hi - (long double)lo : 1.0L;
    uint8_t* o = out.data();
    pool.parallel_for(g.size(), 1 << 16, [&](size_t begin, size_t end) {
      for (size_t i = begin; i < end; ++i) {
        const long double v = (((long double)g[i] - (long double)lo) * 255.0L) / range;
        o[i] = !(v >= 0.0L) ? 0 : v >= 255.0L ? 255 : uint8_t(int(v));
      }
    });
    out.metadata = input.metadata;
    return out;
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory computing the edge image");
  }
}

void prepare_sharpen(uint32_t width, uint32_t height, const SharpenOptions& options) {
  if (width == 0 || height == 0 || !validate(options).ok()) return;
  if (uint64_t(width) * height > options.maxPixels) return;
  // The planes the sweeps hold at once, four for each axis, the largest
  // of the call; the edge stage's fit in the same. The deblurring takes
  // them over and holds up to ten of the image's size at once (three
  // colour planes warped, the luminance, the gate, the detail and its
  // start, the deconvolution's three).
  const size_t floats = std::max(detail::AxisSystem::plane_size(width, height),
                                 detail::AxisSystem::plane_size(height, width));
  const size_t planes = !options.exact ? 10 : 8;
  try {
    detail::reserve_planes(planes, floats * sizeof(float), options.threads, options.progress);
  } catch (const std::exception&) {
    // Nothing readied: sharpen() maps its planes itself.
  }
}

void release_prepared() { detail::release_planes(); }

uint64_t sharpen_memory_estimate(uint32_t width, uint32_t height, int channels, int bitDepth,
                                 const SharpenOptions& options) {
  const uint64_t n = uint64_t(width) * height;
  const uint64_t bytes = uint64_t(std::max(1, std::min(4, channels))) * (bitDepth > 8 ? 2 : 1);
  const double scale = std::isfinite(options.scale) && options.scale > 0 ? options.scale : 1.0;
  const uint64_t out = uint64_t(double(width) * scale) * uint64_t(double(height) * scale) * bytes;
  // Edge stage: luminance, two derivatives, a filter pass, the magnitude
  // (and its suppressed copy); solve: four floats a pixel for each axis;
  // warp: the float map and the result.
  const uint64_t edgesPeak = n * (options.nms ? 24 : 20);
  const uint64_t solvePeak = n * 32;
  const uint64_t warpPeak = n * 8 + out;
  const uint64_t deblurPeak =
      options.exact ? 0
                    : n * 8 + detail::deblur_memory_estimate(width, height, channels, float(scale));
  return n * bytes + std::max({edgesPeak, solvePeak, warpPeak, deblurPeak});
}

}  // namespace korvane
