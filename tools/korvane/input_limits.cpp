#include "input_limits.h"

#include "commands.h"
#include "image_file.h"
#include "streams.h"

#include <korvane/engine/Sharpen.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

// The "<key>: <n> kB" line's n in a /proc file (of the format given);
// 0 when the file or the line is missing.
uint64_t proc_kib(const char* path, const char* format) {
  uint64_t kib = 0;
  if (FILE* f = fopen(path, "r")) {
    char line[128];
    while (fgets(line, sizeof line, f)) {
      unsigned long long value;
      if (sscanf(line, format, &value) == 1) {
        kib = value;
        break;
      }
    }
    fclose(f);
  }
  return kib;
}

uint64_t available_memory() {
  const uint64_t kib = proc_kib("/proc/meminfo", "MemAvailable: %llu kB");
  return kib == 0 ? UINT64_MAX : kib / 10 * 8 * 1024;
}

// What the address-space limit leaves: the limit less what is mapped now.
uint64_t address_space_left() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return UINT64_MAX;
  const uint64_t mapped = proc_kib("/proc/self/status", "VmSize: %llu kB") * 1024;
  const uint64_t cap = uint64_t(limit.rlim_cur);
  return cap > mapped ? cap - mapped : 0;
}

// Why a file that needs `need` bytes is refused under `limit`; `limitIs`
// says what the limit is (" available", ...).
std::string too_much_memory(const korvane::ImageInfo& info, uint64_t need, uint64_t limit,
                            const char* limitIs) {
  return "needs about " + megabytes(need) + " of memory for " + std::to_string(info.width) + " x " +
         std::to_string(info.height) + " pixels, more than the " + megabytes(limit) + limitIs;
}

// How a message names the memory limit.
const char* limit_named(const Settings& settings) {
  return settings.memoryMB > 0 ? " allowed (--memory)" : " available (see --memory)";
}

}  // namespace

uint64_t memory_limit(const Settings& settings) {
  if (settings.memoryMB > 0) return uint64_t(settings.memoryMB) << 20;
  return std::min(address_space_left(), available_memory());
}

uint64_t sharpen_need(const korvane::ImageInfo& info, const korvane::SharpenOptions& options,
                      bool streamed, bool rows) {
  const int channels = std::max(1, std::min(4, info.channels));
  const int depth = info.bitDepth > 8 ? 16 : 8;
  const uint64_t pixels = uint64_t(info.width) * info.height;
  if (rows && streamed) {
    // Rows from the decoder to the encoder: the stages' windows only.
    const uint64_t windows =
        korvane::sharpen_rows_memory_estimate(info.width, info.height, channels, depth, options);
    return windows + windows / 8;
  }
  // Decoding holds the codec's 32-bit bitmap (and, for progressive JPEG,
  // its coefficients) beside the image it makes.
  const uint64_t decoding = pixels * (10 + uint64_t(channels) * depth / 8);
  // The input, the stages' buffers and the result (for a streamed output,
  // the rows the encoder holds at most), as the library counts them.
  const uint64_t sharpening =
      korvane::sharpen_memory_estimate(info.width, info.height, channels, depth, options);
  // Saving a whole result holds the input and the result, the encoder's
  // 32-bit bitmap and the encoded bytes (up to the raw size, in buffers
  // that grow by doubling and are copied once more on their way to the
  // file). A streamed output is encoded band by band as rows are finished
  // and written to its file as it goes: nothing of the sort is held.
  uint64_t saving = 0;
  if (!streamed) {
    const double scale = options.scale > 0 ? double(options.scale) : 1.0;
    const uint64_t out = uint64_t(double(pixels) * scale * scale);
    const uint64_t sampleBytes = uint64_t(channels) * depth / 8;
    saving = pixels * sampleBytes + out * (4 * sampleBytes + 4);
  }
  // What the process holds besides (code, libraries, some 20 MB) is not
  // the file's: the limit of the files together leaves it out.
  // An eighth more for what the stages hold beside their main buffers
  // (codec rows, the metadata, thread stacks, allocator slack): measured
  // peaks run up to 5 % over the sum of the buffers.
  const uint64_t buffers = std::max({decoding, sharpening, saving});
  return buffers + buffers / 8;
}

bool within_limits(const korvane::ImageInfo& info, const Settings& settings,
                   const korvane::SharpenOptions& options, bool streamed, uint64_t limit,
                   uint64_t* need, std::string* reason, bool rows) {
  const uint64_t pixels = uint64_t(info.width) * info.height;
  const uint64_t maxPixels = options.maxPixels > 0 ? options.maxPixels : kDefaultMaxPixels;
  if (pixels > maxPixels) {
    *reason = std::to_string(info.width) + " x " + std::to_string(info.height) + " is " +
              std::to_string(pixels) + " pixels, more than the limit of " +
              std::to_string(maxPixels) + " (--max-pixels)";
    return false;
  }
  *need = sharpen_need(info, options, streamed, rows);
  return fits_memory(info, settings, *need, limit, reason);
}

bool fits_memory(const korvane::ImageInfo& info, const Settings& settings, uint64_t need,
                 uint64_t limit, std::string* reason) {
  if (need <= limit) return true;
  *reason = too_much_memory(info, need, limit, limit_named(settings));
  return false;
}

bool read_within_limits(const std::string& name, const Settings& settings,
                        const korvane::SharpenOptions& options, uint64_t extraPerPixel,
                        korvane::Image* image, std::string* formatName, std::string* reason) {
  const uint64_t limit = memory_limit(settings);
  CheckedInput source;
  if (!source.Open(name, limit, reason)) return false;
  uint64_t need = 0;
  korvane::ImageInfo info = source.Info();
  if (info.width > 0) {
    if (!within_limits(info, settings, options, false, limit, &need, reason)) return false;
    const uint64_t pixels = uint64_t(info.width) * info.height;
    if (need + pixels * extraPerPixel > limit) {
      *reason = too_much_memory(info, need + pixels * extraPerPixel, limit, limit_named(settings));
      return false;
    }
  }
  return source.Read(options.maxPixels, image, formatName, reason, options.threads);
}

void fit_allocator_to_address_limit() {
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) mallopt(M_ARENA_MAX, 2);
}

std::string megabytes(uint64_t bytes) {
  return std::to_string((bytes + (1u << 20) - 1) >> 20) + " MB";
}

bool CheckedInput::Open(const std::string& name, uint64_t maxBytes, std::string* reason) {
  fName = name;
  fStandard = is_standard_stream(name);
  struct stat info;
  if (!fStandard && stat(name.c_str(), &info) != 0) {
    *reason = strerror(errno);
    return false;
  }
  fStream = fStandard || S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode);
  korvane::Result<korvane::ImageInfo> probed = korvane::Status::Ok();
  if (fStream) {
    int fd = STDIN_FILENO;
    if (!fStandard && (fd = open(name.c_str(), O_RDONLY | O_CLOEXEC)) < 0) {
      *reason = strerror(errno);
      return false;
    }
    // An image file holds at most about 8 bytes a pixel (16-bit RGBA,
    // uncompressed) while sharpening a pixel needs over 30, so a stream of
    // more than a quarter of the memory allowed holds no image that fits.
    const uint64_t kFloor = uint64_t(64) << 20;
    const uint64_t cap = std::min(maxBytes, std::max(maxBytes / 4, kFloor));
    const bool read = read_stream(fd, &fBytes, reason, cap);
    if (!fStandard) close(fd);
    if (!read) return false;
    probed = korvane::probe_image_memory(fBytes.data(), fBytes.size());
    fSize = fBytes.size();
  } else {
    probed = korvane::probe_image(name);
    fSize = uint64_t(info.st_size);
  }
  if (probed.ok()) fInfo = probed.value();
  return true;
}

bool CheckedInput::Read(uint64_t maxPixels, korvane::Image* image, std::string* formatName,
                        std::string* reason, unsigned threads, uint32_t minWidth,
                        uint32_t minHeight) {
  formatName->clear();
  korvane::ReadOptions options;
  options.maxPixels = maxPixels;
  options.threads = int(threads);
  options.minWidth = minWidth;
  options.minHeight = minHeight;
  bool ok;
  if (fStandard) {
    ok = decode_input(fBytes, options, image, formatName, reason);
  } else {
    korvane::Result<korvane::Image> decoded =
        fStream ? korvane::read_image_memory(fBytes.data(), fBytes.size(), options)
                : korvane::read_image(fName, options);
    ok = read_image_file(fName, image, reason, &decoded);
  }
  std::vector<uint8_t>().swap(fBytes);
  return ok;
}
