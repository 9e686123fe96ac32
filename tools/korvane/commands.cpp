#include "commands.h"

#include "batch.h"
#include "cpu_share.h"
#include "formats.h"
#include "image_file.h"
#include "input_limits.h"
#include "progress.h"
#include "streams.h"

#include <korvane/engine/Amount.h>
#include <korvane/engine/Sharpen.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>
#include <korvane/io/ImageIO.h>
#include <korvane/io/Orientation.h>
#include <korvane/manager/WarpManager.h>
#include <korvane/output/write_bitmap_file.h>
#include <korvane/platform/SupportDefs.h>
#include <korvane/warp/warp.h>

#include <sys/stat.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_since(Clock::time_point start) {
  char text[32];
  snprintf(text, sizeof text, "%.2f s",
           std::chrono::duration<double>(Clock::now() - start).count());
  return text;
}

// The message line of a failure; `shown` is shown_input() or shown_output().
std::string failure(const std::string& shown, const std::string& reason) {
  return "korvane: " + shown + ": " + reason;
}

// The output format: --format, else the output's extension, else the
// input's (for standard input, the format it was read in: inputFormat).
const OutputFormat* choose_format(const Settings& settings, const std::string& input,
                                  const std::string& output, std::string* reason,
                                  const std::string& inputFormat = "") {
  if (!settings.format.empty()) return find_format(settings.format);
  if (!is_standard_stream(output))
    if (const OutputFormat* f = format_for_path(output)) return f;
  if (is_standard_stream(input)) {
    if (const OutputFormat* f = find_format(inputFormat)) return f;
    *reason = (inputFormat.empty() ? std::string("its format") : inputFormat) +
              " is not written by korvane; use --format";
    return nullptr;
  }
  if (const OutputFormat* f = format_of_file(input)) return f;
  *reason = "cannot tell the output format from the file name; use --format";
  return nullptr;
}

// The output format once the input is known: chosen before reading a file
// (so a bad choice costs nothing), after reading standard input.
bool format_before_reading(const Settings& settings, const std::string& input,
                           const std::string& output, const OutputFormat** format,
                           std::string* reason) {
  *format = nullptr;
  if (is_standard_stream(input) && settings.format.empty() &&
      (is_standard_stream(output) || format_for_path(output) == nullptr))
    return true;
  *format = choose_format(settings, input, output, reason);
  return *format != nullptr;
}

// Refuses a result that no image or no file of the output format (when
// known) can hold. How many pixels it may have is the memory's to say.
bool check_scaled_size(uint32_t width, uint32_t height, float scale, const OutputFormat* format,
                       std::string* reason) {
  const double w = std::floor(double(width) * scale);
  const double h = std::floor(double(height) * scale);
  if (w < 1 || h < 1) {
    *reason = "--scale gives an empty image";
    return false;
  }
  const korvane::FormatInfo* info =
      format != nullptr ? korvane::find_format(format->name) : nullptr;
  const double most = info != nullptr && info->maxSide > 0 ? info->maxSide : 4294967295.0;
  if (w > most || h > most) {
    char what[64] = "the result is";
    if (scale != 1.0f) snprintf(what, sizeof what, "--scale %g gives", double(scale));
    char text[240];
    snprintf(text, sizeof text, "%s %.0f x %.0f pixels, more than %s holds (%.0f a side)", what, w,
             h, info != nullptr ? ("a " + info->name).c_str() : "an image", most);
    *reason = text;
    return false;
  }
  return true;
}

SaveSettings save_settings(const Settings& settings, const OutputFormat* format) {
  SaveSettings save;
  save.format = format;
  save.quality = settings.quality;
  save.compression = settings.compression;
  save.strip = settings.strip;
  save.overwrite = settings.overwrite;
  save.threads = settings.threads;
  return save;
}

// --auto-orient: the pixels upright and the tag reset before anything else.
bool orient(const Settings& settings, korvane::Image* image, std::string* reason) {
  if (!settings.autoOrient) return true;
  korvane::Result<korvane::Image> upright = korvane::auto_orient(*image);
  if (!upright.ok()) {
    *reason = upright.status().message();
    return false;
  }
  *image = std::move(upright).value();
  return true;
}

// Resamples the image (any channels and depth) through a map of its size.
korvane::Result<korvane::Image> warp_through(const korvane::Image& image, const MapImage& map,
                                             float scale, unsigned threads, bool exact) {
  korvane::SharpeningMap positions;
  positions.width = map.width;
  positions.height = map.height;
  const size_t n = size_t(map.width) * map.height;
  positions.x.resize(n);
  positions.y.resize(n);
  // The map holds floats widened to double: narrowing them back is exact.
  for (size_t i = 0; i < n; i++) {
    positions.x[i] = float(map.pixels[i].real());
    positions.y[i] = float(map.pixels[i].imag());
  }
  return korvane::warp(image, positions, scale, threads,
                       exact ? korvane::Resampler::kBilinear : korvane::Resampler::kCubic);
}

// The sharpening settings of the command line, as sharpen and map use them.
korvane::SharpenOptions sharpen_options(const Settings& settings) {
  korvane::SharpenOptions options;
  options.lambda = settings.lambda;
  options.mu = settings.mu;
  options.radius = settings.radius;
  options.nms = settings.nms;
  options.scale = settings.scale;
  if (!settings.size.empty()) parse_size(settings.size, &options.size.width, &options.size.height);
  options.amount = settings.amount;
  options.limitFolds = settings.limitFolds;
  options.exact = settings.exact;
  options.threads = settings.threads;
  options.maxPixels = settings.maxPixels > 0 ? settings.maxPixels : kDefaultMaxPixels;
  return options;
}

bool output_free(const std::string& output, const Settings& settings, std::string* reason) {
  if (is_standard_stream(output)) return true;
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

bool sharpen_one(const Job& job, const Settings& settings, MemoryBudget* budget, Progress* progress,
                 size_t* steps, std::string* reason) {
  std::string why;
  const OutputFormat* format = nullptr;
  InputFile file;
  if (!file.Open(job, reason)) return false;
  const std::string& path = file.Path();  // job.input, or the file opened beneath its walk
  if (!format_before_reading(settings, path, job.output, &format, reason)) return false;
  if (!output_free(job.output, settings, &why)) {
    *reason = shown_output(job.output) + " " + why;
    return false;
  }
  korvane::SharpenOptions options = sharpen_options(settings);
  if (!settings.deblur.empty()) {
    bool automatic = false;
    if (!parse_deblur(settings.deblur, &automatic, &options.deblurSigma)) {
      *reason = "--deblur " + settings.deblur + " is not auto, off or a blur sigma";
      return false;
    }
    options.deblur = automatic                    ? korvane::DeblurMode::kAuto
                     : options.deblurSigma > 0.0f ? korvane::DeblurMode::kSigma
                                                  : korvane::DeblurMode::kOff;
  }

  // The header decides whether the file can be sharpened at all before a
  // pixel is decoded: too many pixels or more memory than the limit fail
  // here, with what the file needs on the path that will run.
  const bool streamed = korvane::sharpen_streams(options) && !is_standard_stream(job.output);
  // Of the encoders, those of JPEG, PNG and TIFF take the rows band by band
  // and hold a few bands; the others keep the whole result, as saving one
  // does (and while the format is not known yet, so is it counted).
  const bool banded =
      streamed && format != nullptr &&
      (format->name == "JPEG image" || format->name == "PNG image" || format->name == "TIFF image");
  CheckedInput source;
  if (!source.Open(path, budget->Limit(), reason)) return false;
  uint64_t need = 0;
  const bool probed = source.Info().width > 0;
  // A JPEG, PNG or TIFF file going to a banded encoder is read by rows as
  // the stages take them (korvane::RowSource): the input is never whole
  // either. (The default's restoration reads the input whole.)
  const std::string& probedFormat = source.Info().format;
  bool byRows =
      banded && options.exact && probed && !source.Stream() &&
      (probedFormat == "JPEG image" || probedFormat == "PNG image" || probedFormat == "TIFF image");
  if (probed) {
    if (!check_scaled_size(source.Info().width, source.Info().height, settings.scale, format,
                           reason))
      return false;
    if (!within_limits(source.Info(), settings, options, banded, budget->Limit(), &need, reason,
                       byRows))
      return false;
    budget->Reserve(need);
  }
  struct Held {
    MemoryBudget* budget;
    uint64_t bytes;
    ~Held() {
      if (bytes > 0) budget->Release(bytes);
    }
  } held{budget, need};  // 0 while the header gave no size

  korvane::Image input;
  std::string inputFormat;
  std::unique_ptr<korvane::RowSource> rows;
  if (byRows) {
    korvane::ReadOptions read;
    read.maxPixels = options.maxPixels;
    read.threads = int(options.threads);
    // A file the decoder gives only whole (an interlaced PNG, a tiled
    // TIFF) is not decoded here: it is sharpened whole below, once the
    // memory that takes has been checked.
    korvane::Result<std::unique_ptr<korvane::RowSource>> opened =
        korvane::RowSource::open_streaming(path, read);
    if (opened.ok())
      rows = std::move(opened.value());
    else if (opened.status().code() != korvane::ErrorCode::kUnsupported) {
      korvane::Result<korvane::Image> failed = opened.status();
      return read_image_file(path, &input, reason, &failed);
    }
    if (rows != nullptr) inputFormat = rows->format();
    // An image to be turned upright is sharpened whole, with the memory
    // that takes.
    const bool turned = rows != nullptr && settings.autoOrient && rows->metadata().orientation > 1;
    if (rows == nullptr || turned) {
      byRows = false;
      uint64_t whole = 0;
      if (!within_limits(source.Info(), settings, options, banded, budget->Limit(), &whole, reason))
        return false;
      budget->Reserve(whole);
      budget->Release(held.bytes);
      held.bytes = whole;
      if (turned) {
        korvane::Result<korvane::Image> image = rows->take_image();
        rows.reset();
        if (!read_image_file(path, &input, reason, &image)) return false;
      }
    } else {
      // A progressive JPEG's decoder takes its coefficients in whole, before
      // the first row.
      uint64_t more = rows->decoderBytes() + rows->decoderBytes() / 8;
      // Metadata goes into a JPEG or TIFF file once it is encoded whole in
      // memory, where Exiv2 writes the new file beside it: at the peak
      // twice the encoded JPEG and 1.2 times the TIFF (48 and 192 MP).
      // Detailed photographs encode to up to a tenth of their samples'
      // bytes in JPEG and 0.6 of them deflated in TIFF (most to half that).
      if (!settings.strip && !rows->metadata().empty() && format->name != "PNG image") {
        const uint64_t samples = uint64_t(rows->rowBytes()) * rows->height();
        const uint64_t embedding = format->name == "TIFF image" ? samples / 4 * 3 : samples / 5;
        more += embedding + embedding / 8;
      }
      if (!fits_memory(source.Info(), settings, held.bytes + more, budget->Limit(), reason))
        return false;
      budget->Reserve(more);
      held.bytes += more;
    }
  }
  if (rows == nullptr && input.empty()) {
    // While the file decodes on this thread, the others get the sharpening
    // memory ready.
    // Only for a file large enough to hold its image (at most 1000 pixels
    // a byte, which only flat images come near), and it stops when the
    // decoder fails: a file that claims a size its data does not hold gets
    // no memory beyond what its decoding time readied. Once the image is
    // decoded the memory is all readied before the stages start (their
    // first touches of fresh pages cost as much, on more threads at once).
    const unsigned threads = options.threads ? options.threads : korvane::available_threads();
    const uint64_t pixels = uint64_t(source.Info().width) * source.Info().height;
    std::atomic<bool> failed{false};
    std::thread prepare;
    if (probed && threads > 1 && pixels / 1000 <= source.Size()) {
      korvane::SharpenOptions o = options;
      o.threads = threads - 1;
      o.progress = [&failed](double) { return !failed.load(); };
      const uint32_t w = source.Info().width, h = source.Info().height;
      try {
        prepare = std::thread([o, w, h] { korvane::prepare_sharpen(w, h, o); });
      } catch (const std::system_error&) {
        // No thread to spare: sharpen() finds its memory itself.
      }
    }
    // At a size, a JPEG much larger than the result is decoded smaller.
    uint32_t minWidth = 0, minHeight = 0;
    if (probed)
      korvane::decode_minimum(source.Info().width, source.Info().height, options.size, &minWidth,
                              &minHeight);
    const bool read = source.Read(options.maxPixels, &input, &inputFormat, reason, options.threads,
                                  minWidth, minHeight);
    if (probed) {
      options.fullWidth = source.Info().width;
      options.fullHeight = source.Info().height;
    }
    if (!read) failed.store(true);
    if (prepare.joinable()) prepare.join();
    if (!read) {
      korvane::release_prepared();
      return false;
    }
  }
  if (source.Info().animated)
    fprintf(stderr, "korvane: %s: animated image; only the first frame is sharpened\n",
            shown_input(job.input).c_str());
  const korvane::Metadata& metadata = rows != nullptr ? rows->metadata() : input.metadata;
  if (!settings.strip)
    for (const std::string& warning : metadata.warnings)
      fprintf(stderr, "korvane: %s: warning: %s\n", shown_input(job.input).c_str(),
              warning.c_str());
  if (!probed) {
    // No header to go by: the decoded image decides.
    korvane::ImageInfo info;
    info.width = input.width();
    info.height = input.height();
    info.channels = input.channels();
    info.bitDepth = input.bitDepth();
    if (!within_limits(info, settings, options, banded, budget->Limit(), &need, reason))
      return false;
    budget->Reserve(need);
    held.bytes = need;
  }
  if (format == nullptr &&
      (format = choose_format(settings, path, job.output, reason, inputFormat)) == nullptr)
    return false;
  if (rows == nullptr) {
    if (!orient(settings, &input, reason)) return false;
    if (!check_scaled_size(input.width(), input.height(), settings.scale, format, reason))
      return false;
  }

  // The stages as the progress line names them: the edges take the first
  // sixth or so, the solve most of the rest, the warp the end.
  int stage = 0;
  const char* const kStages[] = {"edges", "solving", "warping"};
  const double kStarts[] = {0.0, 0.15, 0.9};
  options.progress = [&](double done) {
    while (stage < 3 && done >= kStarts[stage]) {
      progress->Step(shown_input(job.input), kStages[stage++]);
      ++*steps;
    }
    return true;
  };
  if (streamed) {
    // The rows are encoded as they are finished: the result is never whole
    // in memory.
    if (job.makeDirs && !make_parent_dirs(job.output, reason)) return false;
    const SaveSettings save = save_settings(settings, format);
    const korvane::Status done =
        rows != nullptr
            ? korvane::sharpen_to_file(
                  *rows, job.output, options,
                  write_options(shown_output(job.output), rows->channels() % 2 == 0,
                                rows->channels() < 3, save))
            : korvane::sharpen_to_file(input, job.output, options,
                                       write_options(shown_output(job.output), input, save));
    options.progress(1.0);
    if (!done.ok()) {
      if (done.code() == korvane::ErrorCode::kNoMemory)
        *reason = "out of memory";
      else if (done.code() == korvane::ErrorCode::kIO)
        *reason = shown_output(job.output) + ": " + write_failure(done);
      else
        *reason = done.message();
      return false;
    }
    progress->Step(shown_input(job.input), "saving");
    ++*steps;
    return true;
  }
  korvane::Result<korvane::Image> sharp = korvane::sharpen(input, options);
  // Every stage is named, also those a failing call did not reach.
  options.progress(1.0);
  if (!sharp.ok()) {
    *reason = sharp.status().code() == korvane::ErrorCode::kNoMemory ? "out of memory"
                                                                     : sharp.status().message();
    return false;
  }
  progress->Step(shown_input(job.input), "saving");
  ++*steps;
  if (job.makeDirs && !make_parent_dirs(job.output, reason)) return false;
  const SaveSettings save = save_settings(settings, format);
  if (!write_output(job.output, sharp.value(), save, &why)) {
    *reason = shown_output(job.output) + ": " + why;
    return false;
  }
  return true;
}

}  // namespace

bool parse_deblur(const std::string& text, bool* automatic, float* sigma) {
  *automatic = false;
  *sigma = 0;
  if (text == "auto") {
    *automatic = true;
    return true;
  }
  if (text == "off") return true;
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  const double v = strtod(text.c_str(), &end);
  if (errno != 0 || end == text.c_str() || *end != '\0' || !(v > 0) || v > kMaxDeblurSigma)
    return false;
  *sigma = float(v);
  return true;
}

bool parse_size(const std::string& text, uint32_t* width, uint32_t* height) {
  uint64_t sides[2] = {0, 0};
  int count = 0;
  size_t at = 0;
  while (count < 2) {
    const size_t begin = at;
    uint64_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && v <= korvane::kMaxBoxSide)
      v = v * 10 + uint64_t(text[at++] - '0');
    if (at == begin || v == 0 || v > korvane::kMaxBoxSide) return false;
    sides[count++] = v;
    if (at == text.size()) break;
    if (count == 2 || (text[at] != 'x' && text[at] != 'X')) return false;
    ++at;
  }
  if (at != text.size()) return false;
  *width = uint32_t(sides[0]);
  *height = uint32_t(count == 2 ? sides[1] : sides[0]);
  return true;
}

Settings default_settings() {
  WarpManager manager;
  Settings s;
  s.radius = manager.EdgeRadius();
  s.lambda = manager.Lambda();
  s.mu = manager.Mu();
  s.scale = manager.Scale();
  s.nms = manager.UseNonMaximalSupression();
  s.jobs = 0;
  s.threads = 0;
  return s;
}

int run_sharpen(const std::vector<std::string>& inputs, const std::string& output,
                const Settings& settings) {
  const OutputFormat* forced = nullptr;
  if (!settings.format.empty()) forced = find_format(settings.format);

  Plan plan = plan_jobs(inputs, output, forced);
  if (!settings.quiet)
    for (const std::string& e : plan.skipped) fprintf(stderr, "korvane: %s\n", e.c_str());
  for (const std::string& e : plan.errors) fprintf(stderr, "korvane: %s\n", e.c_str());
  const size_t kSteps = 4;
  Progress progress(plan.jobs.size(), kSteps, settings.quiet);
  std::atomic<size_t> failed{plan.errors.size()};

  // Files in parallel times threads per file stays within the CPUs the
  // process may run on unless both are given: one image gets them all, a
  // batch one file per CPU.
  Settings shared = settings;
  share_cpus(korvane::available_threads(), plan.jobs.size(), &shared.jobs, &shared.threads);

  MemoryBudget budget(memory_limit(settings));
  run_parallel(plan.jobs.size(), shared.jobs, [&](size_t i) {
    const Job& job = plan.jobs[i];
    const Clock::time_point start = Clock::now();
    std::string reason;
    size_t steps = 0;
    if (sharpen_one(job, shared, &budget, &progress, &steps, &reason)) {
      progress.Done(shown_input(job.input) + " -> " + shown_output(job.output) + " (" +
                        seconds_since(start) + ")",
                    steps);
    } else {
      failed++;
      progress.Error(failure(shown_input(job.input), reason), steps);
    }
  });
  return failed == 0 ? 0 : 1;
}

int run_edges(const std::string& input, const std::string& output, const Settings& settings) {
  std::string reason;
  const OutputFormat* format = nullptr;
  if (!format_before_reading(settings, input, output, &format, &reason)) {
    fprintf(stderr, "%s\n", failure(shown_input(input), reason).c_str());
    return 1;
  }
  if (!output_free(output, settings, &reason)) {
    fprintf(stderr, "%s\n", failure(shown_output(output), reason).c_str());
    return 1;
  }
  korvane::Image image;
  std::string inputFormat;
  if (!read_within_limits(input, settings, sharpen_options(settings), 0, &image, &inputFormat,
                          &reason) ||
      !orient(settings, &image, &reason) ||
      (format == nullptr &&
       (format = choose_format(settings, input, output, &reason, inputFormat)) == nullptr)) {
    fprintf(stderr, "%s\n", failure(shown_input(input), reason).c_str());
    return 1;
  }
  // The edge strength of the luminance stretched to 0..255, as
  // WarpManager::GetEdgeImage and FloatImage::GetBitmap(true) give it, but
  // without the latter's printout on standard output.
  korvane::Result<korvane::Image> edges = korvane::edges(image, settings.radius, settings.threads);
  if (!edges.ok()) {
    fprintf(stderr, "%s\n", failure(shown_input(input), edges.status().message()).c_str());
    return 1;
  }
  const SaveSettings save = save_settings(settings, format);
  if (!write_output(output, edges.value(), save, &reason)) {
    fprintf(stderr, "%s\n", failure(shown_output(output), reason).c_str());
    return 1;
  }
  return 0;
}

int run_map(const std::string& input, const std::string& output, const Settings& settings) {
  std::string reason;
  if (!output_free(output, settings, &reason)) {
    fprintf(stderr, "%s\n", failure(shown_output(output), reason).c_str());
    return 1;
  }
  // The map sharpen warps through, with the same settings.
  korvane::Image image;
  std::string inputFormat;
  // The solved map (two floats a pixel) and the map file's doubles (two a
  // pixel) on top of what sharpening needs.
  if (!read_within_limits(input, settings, sharpen_options(settings), 24, &image, &inputFormat,
                          &reason) ||
      !orient(settings, &image, &reason)) {
    fprintf(stderr, "%s\n", failure(shown_input(input), reason).c_str());
    return 1;
  }
  korvane::Result<korvane::SharpeningMap> solved =
      korvane::sharpening_map(image, sharpen_options(settings));
  if (!solved.ok()) {
    fprintf(stderr, "%s\n", failure(shown_input(input), solved.status().message()).c_str());
    return 1;
  }
  MapImage map(solved->width, solved->height, solved->x.data(), solved->y.data());
  if (!map.IsValid()) {
    fprintf(stderr, "%s\n", failure(shown_input(input), "out of memory").c_str());
    return 1;
  }
  // The path is used as given: the global prefix stays empty in the tool.
  errno = 0;
  if (!map.SaveAs(output.c_str(), true)) {
    // SaveAs reports only failure; the failing system call left its errno.
    const std::string why = errno != 0
                                ? std::string("cannot write the map file: ") + strerror(errno)
                                : std::string("cannot write the map file");
    fprintf(stderr, "%s\n", failure(shown_output(output), why).c_str());
    return 1;
  }
  return 0;
}

int run_warp(const std::string& input, const std::string& mapPath, const std::string& output,
             const Settings& settings) {
  std::string reason;
  const OutputFormat* format = nullptr;
  korvane::Image image;
  if (!format_before_reading(settings, input, output, &format, &reason)) {
    fprintf(stderr, "%s\n", failure(shown_input(input), reason).c_str());
    return 1;
  }
  if (!output_free(output, settings, &reason)) {
    fprintf(stderr, "%s\n", failure(shown_output(output), reason).c_str());
    return 1;
  }
  std::string inputFormat;
  if (!read_input(input, &image, &inputFormat, &reason) ||
      (format == nullptr &&
       (format = choose_format(settings, input, output, &reason, inputFormat)) == nullptr)) {
    fprintf(stderr, "%s\n", failure(shown_input(input), reason).c_str());
    return 1;
  }
  if (!check_scaled_size(image.width(), image.height(), settings.scale, format, &reason)) {
    fprintf(stderr, "%s\n", failure(shown_input(input), reason).c_str());
    return 1;
  }
  MapImage map(mapPath.c_str());
  if (!map.IsValid()) {
    fprintf(stderr, "%s\n", failure(shown_input(mapPath), "not a readable map file").c_str());
    return 1;
  }
  if (map.width != image.width() || map.height != image.height()) {
    char text[128];
    snprintf(text, sizeof text, "map is %u x %u but the image is %u x %u", map.width, map.height,
             image.width(), image.height());
    fprintf(stderr, "%s\n", failure(shown_input(mapPath), text).c_str());
    return 1;
  }
  korvane::Result<korvane::Image> warped =
      warp_through(image, map, settings.scale, settings.threads, settings.exact);
  if (!warped.ok()) {
    fprintf(stderr, "%s\n", failure(shown_input(input), warped.status().message()).c_str());
    return 1;
  }
  const SaveSettings save = save_settings(settings, format);
  if (!write_output(output, warped.value(), save, &reason)) {
    fprintf(stderr, "%s\n", failure(shown_output(output), reason).c_str());
    return 1;
  }
  return 0;
}

int run_formats() {
  print_formats();
  return 0;
}
