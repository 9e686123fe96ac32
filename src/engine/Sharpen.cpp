// The fast path's entry points: settings checks, the map, the edge image
// and sharpen itself, strung from the stages: decode, luminance, edges,
// systems and sweeps (streamed together by map.cpp), the warp, the
// restoration and encode. The warp takes the map's lines as
// they are final, or the map whole where a later stage needs it so.
#include <korvane/engine/Sharpen.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <new>
#include <string>

#include "engine/ThreadPool.h"
#include "engine/amount.h"
#include "engine/decode.h"
#include "engine/edges.h"
#include "engine/encode.h"
#include "engine/luminance.h"
#include "engine/map.h"
#include "engine/restoration.h"
#include "engine/sharpen_to_size.h"
#include "engine/systems.h"
#include "engine/warp.h"
#include "io/row_sink.h"
#include "io/spill.h"

namespace korvane {

namespace {

// Most threads one call may ask for.
constexpr unsigned kMaxThreads = 1024;

Status invalid(const std::string& reason) { return Status(ErrorCode::kInvalidArgument, reason); }

Status check_layout(uint32_t width, uint32_t height, int channels, int bitDepth,
                    const SharpenOptions& options) {
  if (width == 0 || height == 0) return invalid("empty image");
  if (channels < 1 || channels > 4 || (bitDepth != 8 && bitDepth != 16))
    return Status(ErrorCode::kUnsupported, "image layout not handled");
  if (uint64_t(width) * height > options.maxPixels)
    return Status(ErrorCode::kTooLarge,
                  "image of " + std::to_string(width) + " x " + std::to_string(height) +
                      " pixels is over the limit of " + std::to_string(options.maxPixels));
  return Status::Ok();
}

Status check_input(const Image& input, const SharpenOptions& options) {
  if (input.empty()) return invalid("empty image");
  return check_layout(input.width(), input.height(), input.channels(), input.bitDepth(), options);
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

// The planes of a call that are kept for its next ones are unmapped when
// it ends.
struct PlaneScope {
  ~PlaneScope() { detail::release_planes(); }
};

Result<SharpeningMap> compute_map(const Image& input, const SharpenOptions& options,
                                  detail::ThreadPool& pool, Progress& progress, double share) {
  SharpeningMap map;
  try {
    detail::resize_huge(map.x, input.pixelCount());
    detail::resize_huge(map.y, input.pixelCount());
  } catch (const std::bad_alloc&) {
    return detail::map_out_of_memory(input.width(), input.height());
  }
  Status made = detail::stream_map(input, options, pool, progress.stage(0, share), map.x.data(),
                                   map.y.data());
  if (!made.ok()) return made;
  map.width = input.width();
  map.height = input.height();
  try {
    detail::apply_amount(map, options.amount, pool, options.limitFolds);
  } catch (const std::bad_alloc&) {
    return detail::map_out_of_memory(input.width(), input.height());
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
  if (!o.size.empty()) {
    if (o.size.width == 0 || o.size.height == 0 || o.size.width > kMaxBoxSide ||
        o.size.height > kMaxBoxSide)
      return invalid("the size must be from 1 to " + std::to_string(kMaxBoxSide) + " a side");
    if (o.scale != 1.0f) return invalid("a size and a scale exclude each other");
    if (o.exact) return invalid("exact gives WarpManager's result, which has no size");
  }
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
  PlaneScope planes;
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
  PlaneScope planes;
  Result<Image> result = Status::Ok();
  const bool plainMap = options.amount == 1.0f && !options.limitFolds;
  if (!options.size.empty()) {
    result = detail::sharpen_to_size(input, options, pool, progress.stage(0, 1));
  } else if (options.exact && sharpen_streams(options)) {
    // Each group of lines is warped as soon as its positions are final: no
    // map of the image's size at all.
    Result<Image> made =
        Image::Create(input.width(), input.height(), input.channels(), input.bitDepth());
    if (!made.ok()) return made.status();
    Image out = std::move(made.value());
    out.metadata = input.metadata;
    Status done = detail::stream_solution(
        input, options, pool, progress.stage(0, 1),
        [&](const detail::AxisSystem& x, const detail::AxisSystem& y, uint32_t y0, uint32_t y1) {
          return detail::warp_solution_rows(input, x, y, y0, y1, out.row(y0));
        });
    if (!done.ok()) return done;
    result = std::move(out);
  } else if (options.exact) {
    Result<SharpeningMap> map = compute_map(input, options, pool, progress, kMapShare);
    if (!map.ok()) return map.status();
    result = detail::warp_image(input, map.value(), options.scale, pool);
  } else if (plainMap && options.scale == 1.0f) {
    // The map's lines are warped as they are final: the restoration takes
    // the warped planes, never the map.
    result = detail::sharpen_restored(input, options, pool, progress.stage(0, kMapShare));
  } else {
    Result<SharpeningMap> map = compute_map(input, options, pool, progress, kMapShare);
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
  // At a size the map is solved at the result's, not the input's.
  if (width == 0 || height == 0 || !validate(options).ok() || !options.size.empty()) return;
  if (uint64_t(width) * height > options.maxPixels) return;
  // The exact result streams: its rings are small, and mapping them while
  // the image decodes would only add to the decoder's peak. The
  // restoration of a colour image holds up to six planes of the image's
  // size at once (the three warped colour planes, the luminance and the
  // deconvolution's two; the sweeps' rings and the estimates' planes come
  // before them, in the same mappings).
  if (options.exact) return;
  const size_t bytes = std::max(detail::AxisSystem::plane_size(width, height),
                                detail::AxisSystem::plane_size(height, width)) *
                       sizeof(float);
  const size_t planes = 6;
  try {
    detail::reserve_planes(planes, bytes, options.threads, options.progress);
  } catch (const std::exception&) {
    // Nothing readied: sharpen() maps its planes itself.
  }
}

void release_prepared() { detail::release_planes(); }

bool sharpen_streams(const SharpenOptions& options) {
  return options.scale == 1.0f && options.amount == 1.0f && !options.limitFolds &&
         options.size.empty();
}

namespace {

// The streamed exact result of `input` into a new file at path: each
// group's rows warped as soon as its positions are final, and written in
// order. `produce` as stream_solution takes it.
Status stream_to_file(const detail::SourceRows& input, const Metadata& metadata,
                      const std::string& path, const SharpenOptions& options,
                      const WriteOptions& write, const detail::EdgeRows::Produce& produce,
                      detail::ThreadPool& pool, Progress& progress) {
  const detail::RowFormat format = input.format();
  Result<std::unique_ptr<detail::RowSink>> opened =
      detail::open_file_sink(path, format, metadata, write);
  if (!opened.ok()) return detail::writing_error(opened.status());
  detail::RowSink& sink = *opened.value();
  // Each group's rows are warped into its slot of a ring as large as the
  // sweeps' and written out in order (encode.h).
  const size_t rowBytes = format.rowBytes();
  detail::GroupRing ring;
  if (!ring.allocate(detail::ring_groups(input.width(), input.height(), options, pool.size()),
                     detail::kGroupLines, rowBytes))
    return detail::map_out_of_memory(input.width(), input.height());
  auto slot = [&](uint32_t y0) { return ring.slot(detail::AxisSystem::group_of(y0)); };
  Status written = Status::Ok();
  detail::Buffers windows;
  Status done = detail::stream_solution(
      input, options, pool, progress.stage(0, 1),
      [&](const detail::AxisSystem& x, const detail::AxisSystem& y, uint32_t y0, uint32_t y1) {
        uint8_t* to = slot(y0);
        std::fill(to, to + size_t(y1 - y0) * rowBytes, uint8_t(0));
        return detail::warp_solution_rows(input, x, y, y0, y1, windows, to);
      },
      [&](uint32_t y0, uint32_t y1) {
        written = sink.Write(slot(y0), rowBytes, y1 - y0);
        return written.ok();
      },
      produce);
  if (!written.ok()) return detail::writing_error(written);
  if (!done.ok()) return done;
  if (!progress.report(1.0)) return cancelled();
  return detail::writing_error(sink.Finish());
}

// The default's result of `input` into a new file at path: the
// restoration's rows go to the encoder as they are final.
Status restored_to_file(const Image& input, const std::string& path, const SharpenOptions& options,
                        const WriteOptions& write, detail::ThreadPool& pool, Progress& progress) {
  Result<std::unique_ptr<detail::RowSink>> opened =
      detail::open_file_sink(path, detail::row_format(input), input.metadata, write);
  if (!opened.ok()) return detail::writing_error(opened.status());
  detail::RowSink& sink = *opened.value();
  Status written = Status::Ok();
  Status done =
      detail::sharpen_restored_rows(input, options, pool, progress.stage(0, 0.9),
                                    [&](const uint8_t* rows, size_t stride, uint32_t count) {
                                      written = sink.Write(rows, stride, count);
                                      return written.ok();
                                    });
  if (!written.ok()) return detail::writing_error(written);
  if (!done.ok()) return done;
  if (!progress.report(1.0)) return cancelled();
  return detail::writing_error(sink.Finish());
}

}  // namespace

Status sharpen_to_file(const Image& input, const std::string& path, const SharpenOptions& options,
                       const WriteOptions& write) {
  Status status = check_call(input, options);
  if (!status.ok()) return status;
  if (!sharpen_streams(options)) {
    Result<Image> sharp = sharpen(input, options);
    if (!sharp.ok()) return sharp.status();
    return write_image(path, sharp.value(), write);
  }
  detail::ThreadPool pool(options.threads);
  Progress progress(options.progress);
  PlaneScope planes;
  if (!options.exact) return restored_to_file(input, path, options, write, pool, progress);
  return stream_to_file(input, input.metadata, path, options, write, {}, pool, progress);
}

Status sharpen_to_file(RowSource& input, const std::string& path, const SharpenOptions& options,
                       const WriteOptions& write) {
  Status status = validate(options);
  if (!status.ok()) return status;
  // The default's restoration reads the input whole.
  if (!options.exact || !sharpen_streams(options) || !input.streams() || input.rowsRead() > 0) {
    Result<Image> image = input.take_image();
    if (!image.ok()) return image.status();
    return sharpen_to_file(image.value(), path, options, write);
  }
  status = check_layout(input.width(), input.height(), input.channels(), input.bitDepth(), options);
  if (!status.ok()) return status;
  Result<std::unique_ptr<detail::RowSpill>> spill = detail::RowSpill::create(input.rowBytes());
  if (!spill.ok()) return spill.status();
  detail::RowSpill& rows = *spill.value();
  const detail::RowFormat format{input.width(), input.height(), input.channels(), input.bitDepth()};
  detail::ThreadPool pool(options.threads);
  Progress progress(options.progress);
  PlaneScope planes;
  // The rows are decoded on the pool's first thread, a band at a time, and
  // appended to the spill while the others measure the bands already
  // there; the rest of the stages read them back from it.
  Status decoded = Status::Ok();
  const std::function<bool(double)> report = progress.stage(0, 0.05);
  const detail::EdgeRows::Produce produce = [&](const std::function<void(uint32_t)>& ready) {
    decoded = detail::decode_to_spill(input, rows, ready, report);
    return decoded.ok();
  };
  Status done = stream_to_file(detail::SourceRows(format, rows), input.metadata(), path, options,
                               write, produce, pool, progress);
  if (!decoded.ok()) return decoded;
  return done;
}

namespace {

// The map stages' streamed buffers: the sweeps' rings, and each producing
// thread's edge lines (EdgeRows::rows for a chunk: the luminance and two
// filter passes of the chunk's lines, the one above and below and the
// filter radius beyond; the derivatives, the magnitude, the suppressed
// magnitude and the two edge rows of the chunk's lines and the two beside).
uint64_t streamed_map_bytes(uint32_t width, uint32_t height, const SharpenOptions& o) {
  const uint64_t chunkLines = uint64_t(detail::chunk_groups(o.radius)) * detail::kGroupLines;
  const uint64_t chunks =
      (detail::AxisSystem::groups(height) * detail::kGroupLines + chunkLines - 1) / chunkLines;
  // A third of the threads make edge rows (stream_solution's producers).
  const uint64_t pool = o.threads != 0 ? o.threads : available_threads();
  const uint64_t threads = std::min<uint64_t>(chunks, std::max<uint64_t>(1, (pool + 2) / 3));
  const uint64_t lines = std::min<uint64_t>(height, chunkLines + 2);
  const uint64_t filtered = std::min<uint64_t>(height, lines + 2 * uint64_t(o.radius));
  const uint64_t perLine = filtered * 3 + lines * (o.nms ? 6 : 5);
  return 8 * uint64_t(detail::ring_plane_bytes(width, height, o, unsigned(pool))) +
         threads * perLine * width * sizeof(float);
}

}  // namespace

uint64_t sharpen_rows_memory_estimate(uint32_t width, uint32_t height, int channels, int bitDepth,
                                      const SharpenOptions& options) {
  const uint64_t rowBytes =
      uint64_t(width) * std::max(1, std::min(4, channels)) * (bitDepth > 8 ? 2 : 1);
  const uint64_t pool = options.threads != 0 ? options.threads : available_threads();
  // Two phases that never overlap. First the edge stage's measuring pass:
  // each thread's band (32 lines and the filter radius around them, as
  // samples and three float lines) beside the decoder's band of rows (up
  // to 1 MiB); those lines are freed before the rings are mapped.
  const uint64_t band = (32 + 2 * uint64_t(options.radius)) * (rowBytes + 12 * uint64_t(width));
  const uint64_t measuring = pool * band + (uint64_t(1) << 20);
  // Then the sweeps' rings and the edge rows' lines, the warped groups'
  // ring (as the sweeps'), each thread's window of the source rows a group
  // reaches (a group and some 24 rows beyond it either way, as
  // displacements of photographs go) and the encoder's bands in flight
  // (a band a thread: JPEG's 128 rows, whose output is a fraction of them,
  // or PNG's and TIFF's 1 MiB and its deflated bytes).
  const uint64_t groups =
      uint64_t(detail::ring_groups(width, height, options, unsigned(pool))) * detail::kGroupLines;
  const uint64_t window = (detail::kGroupLines + 48) * rowBytes;
  const uint64_t encoder = pool * std::max<uint64_t>(rowBytes * 128, uint64_t(2) << 20);
  const uint64_t solving =
      streamed_map_bytes(width, height, options) + groups * rowBytes + pool * window + encoder;
  return std::max(measuring, solving);
}

uint64_t sharpen_memory_estimate(uint32_t width, uint32_t height, int channels, int bitDepth,
                                 const SharpenOptions& options) {
  const uint64_t n = uint64_t(width) * height;
  const uint64_t bytes = uint64_t(std::max(1, std::min(4, channels))) * (bitDepth > 8 ? 2 : 1);
  if (!options.size.empty())
    return n * bytes + detail::size_memory_estimate(width, height, channels, bitDepth, options);
  const double scale = std::isfinite(options.scale) && options.scale > 0 ? options.scale : 1.0;
  const uint64_t out = uint64_t(double(width) * scale) * uint64_t(double(height) * scale) * bytes;
  // The map stages stream; the map in row order, where a later stage needs
  // it whole, and the result come on top.
  const SharpenOptions& o = options;
  const uint64_t streamed = streamed_map_bytes(width, height, o);
  const bool whole = o.scale != 1.0f || o.amount != 1.0f || o.limitFolds;
  const uint64_t warpPeak = streamed + (whole ? n * 8 : 0) + out;
  // The restoration: at scale 1 with the map's own amount its map streams
  // into the warped planes (a plane for every channel, and the luminance),
  // else the map is whole until the warp has read it.
  const uint64_t c = uint64_t(std::max(1, std::min(4, channels)));
  const uint64_t restored = detail::deblur_memory_estimate(width, height, channels, float(scale));
  const uint64_t deblurPeak = options.exact ? 0
                              : whole       ? n * 8 + restored
                                            : std::max(streamed + n * 4 * (c + 1), restored);
  return n * bytes + std::max(warpPeak, deblurPeak);
}

}  // namespace korvane
