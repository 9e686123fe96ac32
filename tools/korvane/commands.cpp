#include "commands.h"

#include "batch.h"
#include "formats.h"
#include "image_file.h"
#include "progress.h"

#include <korvane/engine/Amount.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>
#include <korvane/manager/WarpManager.h>
#include <korvane/output/write_bitmap_file.h>
#include <korvane/platform/SupportDefs.h>
#include <korvane/warp/warp.h>

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_since(Clock::time_point start) {
  char text[32];
  snprintf(text, sizeof text, "%.2f s",
           std::chrono::duration<double>(Clock::now() - start).count());
  return text;
}

std::string failure(const std::string& file, const std::string& reason) {
  return "korvane: " + file + ": " + reason;
}

// The output format: --format, else the output's extension, else the input's.
const OutputFormat* choose_format(const Settings& settings, const std::string& input,
                                  const std::string& output, std::string* reason) {
  if (!settings.format.empty()) return find_format(settings.format);
  if (const OutputFormat* f = format_for_path(output)) return f;
  if (const OutputFormat* f = format_of_file(input)) return f;
  *reason = "cannot tell the output format from the file name; use --format";
  return nullptr;
}

// Refuses a scale whose result would exceed the pixel limit.
bool check_scaled_size(const RGB8Image& image, float scale, std::string* reason) {
  const double w = double(image.width) * scale;
  const double h = double(image.height) * scale;
  if (w < 1 || h < 1) {
    *reason = "--scale gives an empty image";
    return false;
  }
  if (w * h > double(kMaxBitmapPixels)) {
    char text[160];
    snprintf(text, sizeof text, "--scale %g gives %.0f x %.0f pixels, more than the limit of %llu",
             double(scale), w, h, (unsigned long long)kMaxBitmapPixels);
    *reason = text;
    return false;
  }
  return true;
}

// Warps an alpha plane (held in all three planes) through the map. The warp
// truncates its blends, so a constant 255 can come out as 254, which would
// turn opaque areas slightly transparent. The inverted plane errs the other
// way; the mean of the two rounds to nearest and keeps fully opaque areas
// exact, and the plain warp tells where the result is fully transparent.
RGB8Image* warp_alpha(RGB8Image* alpha, MapImage& map, float scale) {
  std::unique_ptr<RGB8Image> plain(canonical_warp_b(alpha, map, scale, false));
  RGB8Image inverted(*alpha);
  if (!plain || !inverted.IsValid()) return nullptr;
  const size_t n = size_t(alpha->width) * alpha->height;
  for (size_t k = 0; k < n; k++)
    inverted.red[k] = inverted.green[k] = inverted.blue[k] = 255 - alpha->red[k];
  std::unique_ptr<RGB8Image> result(canonical_warp_b(&inverted, map, scale, false));
  if (!result) return nullptr;
  const size_t m = size_t(result->width) * result->height;
  for (size_t k = 0; k < m; k++) {
    const int low = plain->red[k];
    const int high = 255 - result->red[k];
    const unsigned char a = low == 0 ? 0 : (unsigned char)((low + high + 1) / 2);
    result->red[k] = result->green[k] = result->blue[k] = a;
  }
  return result.release();
}

SaveSettings save_settings(const Settings& settings, const OutputFormat* format) {
  SaveSettings save;
  save.format = format;
  save.quality = settings.quality;
  save.overwrite = settings.overwrite;
  return save;
}

void configure(WarpManager* manager, const Settings& settings) {
  manager->SetEdgeRadius(settings.radius);
  manager->SetLambda(settings.lambda);
  manager->SetMu(settings.mu);
  manager->SetScale(settings.scale);
  manager->SetUseNonMaximalSupression(settings.nms);
}

// Scales the solved map's displacements by --amount; at 1 the map stays
// exactly as solved.
bool scale_map(MapImage* map, float amount, std::string* reason) {
  if (amount == 1.0f) return true;
  korvane::SharpeningMap m;
  m.width = map->width;
  m.height = map->height;
  const size_t n = size_t(map->width) * map->height;
  m.x.resize(n);
  m.y.resize(n);
  // The solved positions are floats widened to double; nothing is lost.
  for (size_t k = 0; k < n; k++) {
    m.x[k] = float(map->pixels[k].real());
    m.y[k] = float(map->pixels[k].imag());
  }
  const korvane::Status s = korvane::apply_amount(m, amount);
  if (!s.ok()) {
    *reason = s.message();
    return false;
  }
  for (size_t k = 0; k < n; k++) map->pixels[k] = complex(m.x[k], m.y[k]);
  return true;
}

bool output_free(const std::string& output, const Settings& settings, std::string* reason) {
  struct stat info;
  if (stat(output.c_str(), &info) != 0) return true;
  // A device or FIFO is written in place: nothing is replaced.
  if (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode)) return true;
  if (S_ISDIR(info.st_mode)) {
    *reason = "is a directory";
    return false;
  }
  if (!settings.overwrite) {
    *reason = "exists (use --overwrite to replace it)";
    return false;
  }
  return true;
}

// Sharpens one file; false with a reason on failure.
// What sharpening one image holds at its peak, per pixel: the luminance, the
// edge images and the two sparse systems (five entries of a float and a
// column index per row), the solver's vectors and the map of doubles.
const uint64_t kPipelineBytesPerPixel = 140;

bool sharpen_one(const Job& job, const Settings& settings, MemoryBudget* budget, Progress* progress,
                 size_t* steps, std::string* reason) {
  std::string why;
  const OutputFormat* format = choose_format(settings, job.input, job.output, reason);
  if (format == nullptr) return false;
  if (!output_free(job.output, settings, &why)) {
    *reason = job.output + " " + why;
    return false;
  }
  LoadedImage image;
  if (!load_image(job.input, &image, reason)) return false;
  if (!check_scaled_size(*image.colour, settings.scale, reason)) return false;

  const uint64_t pixels = uint64_t(image.colour->width) * image.colour->height;
  const uint64_t scaled = uint64_t(double(pixels) * settings.scale * settings.scale);
  const uint64_t need = pixels * kPipelineBytesPerPixel + scaled * 6;
  budget->Reserve(need);
  struct Held {
    MemoryBudget* budget;
    uint64_t bytes;
    ~Held() { budget->Release(bytes); }
  } held{budget, need};

  WarpManager manager;
  configure(&manager, settings);
  if (!manager.SetInputImage(image.colour.get())) {
    *reason = "out of memory";
    return false;
  }
  progress->Step(job.input, "edges");
  ++*steps;
  manager._ComputeEdgeImages(manager.luminance);
  progress->Step(job.input, "solving");
  ++*steps;
  manager._ComputeSharpMap(manager.luminance);
  if (manager.sharpMap != nullptr && !scale_map(manager.sharpMap, settings.amount, reason))
    return false;
  progress->Step(job.input, "warping");
  ++*steps;
  std::unique_ptr<RGB8Image> sharp(manager.GetWarpedImage());
  std::unique_ptr<RGB8Image> alpha;
  if (sharp && image.alpha)
    alpha.reset(warp_alpha(image.alpha.get(), *manager.sharpMap, settings.scale));
  if (!sharp || (image.alpha && !alpha)) {
    *reason = "out of memory";
    return false;
  }
  progress->Step(job.input, "saving");
  ++*steps;
  if (job.makeDirs && !make_parent_dirs(job.output, reason)) return false;
  const SaveSettings save = save_settings(settings, format);
  if (!save_image(job.output, *sharp, alpha.get(), save, &why)) {
    *reason = job.output + ": " + why;
    return false;
  }
  return true;
}

}  // namespace

Settings default_settings() {
  WarpManager manager;
  Settings s;
  s.radius = manager.EdgeRadius();
  s.lambda = manager.Lambda();
  s.mu = manager.Mu();
  s.scale = manager.Scale();
  s.nms = manager.UseNonMaximalSupression();
  s.jobs = std::max(1u, std::thread::hardware_concurrency());
  return s;
}

int run_sharpen(const std::vector<std::string>& inputs, const std::string& output,
                const Settings& settings) {
  const OutputFormat* forced = nullptr;
  if (!settings.format.empty()) forced = find_format(settings.format);

  Plan plan = plan_jobs(inputs, output, forced);
  for (const std::string& e : plan.errors) fprintf(stderr, "korvane: %s\n", e.c_str());
  const size_t kSteps = 4;
  Progress progress(plan.jobs.size(), kSteps, settings.quiet);
  std::atomic<size_t> failed{plan.errors.size()};

  // Files in parallel and the solver's own threads share the cores: one
  // large image gets them all for its solve, a batch one per file.
  const size_t parallel = std::max<size_t>(1, std::min<size_t>(settings.jobs, plan.jobs.size()));
  if (getenv("KORVANE_SOLVE_THREADS") == nullptr) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const std::string share = std::to_string(std::max<size_t>(1, cores / parallel));
    setenv("KORVANE_SOLVE_THREADS", share.c_str(), 0);
  }

  MemoryBudget budget(settings.memoryMB > 0 ? uint64_t(settings.memoryMB) << 20
                                            : MemoryBudget::Available());
  run_parallel(plan.jobs.size(), settings.jobs, [&](size_t i) {
    const Job& job = plan.jobs[i];
    const Clock::time_point start = Clock::now();
    std::string reason;
    size_t steps = 0;
    if (sharpen_one(job, settings, &budget, &progress, &steps, &reason)) {
      progress.Done(job.input + " -> " + job.output + " (" + seconds_since(start) + ")", steps);
    } else {
      failed++;
      progress.Error(failure(job.input, reason), steps);
    }
  });
  return failed == 0 ? 0 : 1;
}

int run_edges(const std::string& input, const std::string& output, const Settings& settings) {
  std::string reason;
  const OutputFormat* format = choose_format(settings, input, output, &reason);
  LoadedImage image;
  if (format == nullptr || !load_image(input, &image, &reason)) {
    fprintf(stderr, "%s\n", failure(input, reason).c_str());
    return 1;
  }
  if (!output_free(output, settings, &reason)) {
    fprintf(stderr, "%s\n", failure(output, reason).c_str());
    return 1;
  }
  WarpManager manager;
  configure(&manager, settings);
  manager.SetInputImage(image.colour.get());
  std::unique_ptr<FloatImage> edges(manager.GetEdgeImage());
  std::unique_ptr<BBitmap> bitmap(edges ? edges->GetBitmap(true) : nullptr);
  if (!bitmap) {
    fprintf(stderr, "%s\n", failure(input, "out of memory").c_str());
    return 1;
  }
  const SaveSettings save = save_settings(settings, format);
  if (!save_bitmap_file(output, bitmap.get(), save, &reason)) {
    fprintf(stderr, "%s\n", failure(output, reason).c_str());
    return 1;
  }
  return 0;
}

int run_map(const std::string& input, const std::string& output, const Settings& settings) {
  std::string reason;
  LoadedImage image;
  if (!output_free(output, settings, &reason)) {
    fprintf(stderr, "%s\n", failure(output, reason).c_str());
    return 1;
  }
  if (!load_image(input, &image, &reason)) {
    fprintf(stderr, "%s\n", failure(input, reason).c_str());
    return 1;
  }
  WarpManager manager;
  configure(&manager, settings);
  manager.SetInputImage(image.colour.get());
  manager._ComputeSharpMap(manager.luminance);
  if (manager.sharpMap == nullptr) {
    fprintf(stderr, "%s\n", failure(input, "out of memory").c_str());
    return 1;
  }
  if (!scale_map(manager.sharpMap, settings.amount, &reason)) {
    fprintf(stderr, "%s\n", failure(input, reason).c_str());
    return 1;
  }
  // The path is used as given: the global prefix stays empty in the tool.
  errno = 0;
  if (!manager.sharpMap->SaveAs(output.c_str(), true)) {
    // SaveAs reports only failure; the failing system call left its errno.
    const std::string why = errno != 0
                                ? std::string("cannot write the map file: ") + strerror(errno)
                                : std::string("cannot write the map file");
    fprintf(stderr, "%s\n", failure(output, why).c_str());
    return 1;
  }
  return 0;
}

int run_warp(const std::string& input, const std::string& mapPath, const std::string& output,
             const Settings& settings) {
  std::string reason;
  const OutputFormat* format = choose_format(settings, input, output, &reason);
  LoadedImage image;
  if (format == nullptr || !output_free(output, settings, &reason)) {
    fprintf(stderr, "%s\n", failure(format == nullptr ? input : output, reason).c_str());
    return 1;
  }
  if (!load_image(input, &image, &reason) ||
      !check_scaled_size(*image.colour, settings.scale, &reason)) {
    fprintf(stderr, "%s\n", failure(input, reason).c_str());
    return 1;
  }
  MapImage map(mapPath.c_str());
  if (!map.IsValid()) {
    fprintf(stderr, "%s\n", failure(mapPath, "not a readable map file").c_str());
    return 1;
  }
  if (map.width != image.colour->width || map.height != image.colour->height) {
    char text[128];
    snprintf(text, sizeof text, "map is %u x %u but the image is %u x %u", map.width, map.height,
             image.colour->width, image.colour->height);
    fprintf(stderr, "%s\n", failure(mapPath, text).c_str());
    return 1;
  }
  std::unique_ptr<RGB8Image> warped(
      canonical_warp_b(image.colour.get(), map, settings.scale, false));
  std::unique_ptr<RGB8Image> alpha;
  if (warped && image.alpha) alpha.reset(warp_alpha(image.alpha.get(), map, settings.scale));
  if (!warped || (image.alpha && !alpha)) {
    fprintf(stderr, "%s\n", failure(input, "out of memory").c_str());
    return 1;
  }
  const SaveSettings save = save_settings(settings, format);
  if (!save_image(output, *warped, alpha.get(), save, &reason)) {
    fprintf(stderr, "%s\n", failure(output, reason).c_str());
    return 1;
  }
  return 0;
}

int run_formats() {
  print_formats();
  return 0;
}
