#include "streams.h"

#include "unsupported.h"

#include <korvane/io/ImageIO.h>

#include <unistd.h>
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

namespace {

// More than any image within the pixel limit can take in any format.
const uint64_t kMaxInputBytes = uint64_t(4) << 30;

bool read_all(int fd, std::vector<uint8_t>* data, std::string* reason,
              uint64_t limit = kMaxInputBytes) {
  const uint64_t cap = std::min(limit, kMaxInputBytes);
  size_t used = 0;
  try {
    data->resize(size_t(std::min<uint64_t>(1 << 16, cap)));
    for (;;) {
      if (used == data->size()) {
        if (data->size() >= cap) {
          *reason = cap == kMaxInputBytes
                        ? "more than 4 GiB; too large for an image"
                        : "more than " + std::to_string((cap + (1 << 20) - 1) >> 20) +
                              " MB, the memory allowed; too large to read";
          return false;
        }
        data->resize(size_t(std::min<uint64_t>(uint64_t(data->size()) * 2, cap)));
      }
      const ssize_t got = read(fd, data->data() + used, data->size() - used);
      if (got < 0) {
        if (errno == EINTR) continue;
        *reason = std::string("cannot read: ") + strerror(errno);
        return false;
      }
      if (got == 0) break;
      used += size_t(got);
    }
    data->resize(used);
  } catch (const std::bad_alloc&) {
    *reason = "out of memory";
    return false;
  }
  return true;
}

bool write_all(int fd, const uint8_t* data, size_t size, std::string* reason) {
  while (size > 0) {
    const ssize_t put = write(fd, data, size);
    if (put < 0) {
      if (errno == EINTR) continue;
      *reason = std::string("cannot write: ") + strerror(errno);
      return false;
    }
    data += put;
    size -= size_t(put);
  }
  return true;
}

}  // namespace

bool is_standard_stream(const std::string& name) { return name == "-"; }

std::string shown_input(const std::string& name) {
  return is_standard_stream(name) ? "standard input" : name;
}

std::string shown_output(const std::string& name) {
  return is_standard_stream(name) ? "standard output" : name;
}

bool read_stream(int fd, std::vector<uint8_t>* data, std::string* reason, uint64_t limit) {
  if (!read_all(fd, data, reason, limit)) return false;
  if (data->empty()) {
    *reason = "empty";
    return false;
  }
  return true;
}

bool decode_input(const std::vector<uint8_t>& data, const korvane::ReadOptions& options,
                  korvane::Image* image, std::string* formatName, std::string* reason) {
  korvane::Result<korvane::Image> read =
      korvane::read_image_memory(data.data(), data.size(), options);
  if (!read.ok()) {
    switch (read.status().code()) {
      case korvane::ErrorCode::kUnknownFormat:
        *reason = unreadable_reason(data.data(), data.size());
        break;
      case korvane::ErrorCode::kNoMemory:
        *reason = "out of memory";
        break;
      default:
        *reason = "cannot decode: " + read.status().message();
    }
    return false;
  }
  korvane::Result<korvane::ImageInfo> info = korvane::probe_image_memory(data.data(), data.size());
  if (info.ok()) *formatName = info->format;
  *image = std::move(read).value();
  return true;
}

bool read_input(const std::string& name, korvane::Image* image, std::string* formatName,
                std::string* reason) {
  formatName->clear();
  if (!is_standard_stream(name)) return read_image_file(name, image, reason);
  std::vector<uint8_t> data;
  if (!read_stream(STDIN_FILENO, &data, reason)) return false;
  return decode_input(data, korvane::ReadOptions(), image, formatName, reason);
}

bool write_output(const std::string& name, const korvane::Image& image,
                  const SaveSettings& settings, std::string* reason) {
  if (!is_standard_stream(name)) return write_image_file(name, image, settings, reason);
  korvane::WriteOptions options;
  options.format = settings.format->name;
  options.quality = settings.quality;
  options.compression = settings.compression;
  options.metadata = !settings.strip;
  const korvane::FormatInfo* info = korvane::find_format(options.format);
  if (info != nullptr && image.hasAlpha() && !info->alpha)
    fprintf(stderr, "korvane: standard output: %s has no alpha channel; flattened onto white\n",
            info->name.c_str());
  korvane::Result<std::vector<uint8_t>> encoded = korvane::encode_image(image, options);
  if (!encoded.ok()) {
    *reason = "cannot encode: " + encoded.status().message();
    return false;
  }
  return write_all(STDOUT_FILENO, encoded->data(), encoded->size(), reason);
}
