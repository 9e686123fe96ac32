/*
 * Carries images between the standard streams and memory, and passes other names on to the file
 * functions. For "-", read_input collects the bytes through read_stream and read_all, then
 * decode_input turns them into an image; write_output encodes in memory and sends the result
 * through write_all. Failures travel back as false with a reason filled in at the step that
 * failed.
 */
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

// Reads until end of stream. A limit above kMaxInputBytes is lowered to it, and *data stays
// untouched until the whole stream has been read.
bool read_all(int fd, std::vector<uint8_t>* data, std::string* reason,
              uint64_t limit = kMaxInputBytes) {
  const uint64_t cap = std::min(limit, kMaxInputBytes);
  // Read in blocks and joined once at the end: a stream refused at the cap
  // has held the cap and no more, and one that fits is copied once rather
  // than at every doubling.
  const size_t kBlock = size_t(8) << 20;
  std::vector<std::vector<uint8_t>> blocks;
  uint64_t total = 0;
  try {
    for (;;) {
      // A block is full when its size reaches its capacity, so the read below has room for at
      // least one byte and a result of 0 can only mean end of stream.
      if (blocks.empty() || blocks.back().size() == blocks.back().capacity()) {
        if (total >= cap) {
          // One byte more tells a stream of exactly the cap from a longer one.
          uint8_t probe;
          ssize_t more;
          do more = read(fd, &probe, 1);
          while (more < 0 && errno == EINTR);
          // The size in the message is rounded up: a cap of 1500000 bytes is shown as 2 MB.
          if (more == 0) break;
          *reason = cap == kMaxInputBytes
                        ? "more than 4 GiB; too large for an image"
                        : "more than " + std::to_string((cap + (1 << 20) - 1) >> 20) +
                              " MB, more than an image within the memory allowed can take";
          return false;
        }
        blocks.emplace_back();
        // The last block shrinks to what the cap leaves: a 20 MiB cap asks for 8, 8 and then 4
        // MiB.
        blocks.back().reserve(size_t(std::min<uint64_t>(kBlock, cap - total)));
      }
      std::vector<uint8_t>& block = blocks.back();
      const size_t room = block.capacity() - block.size();
      const size_t used = block.size();
      // read needs existing elements to write into. Growing only to the capacity moves nothing,
      // and the size is cut back afterwards to the bytes that really arrived.
      block.resize(block.capacity());
      const ssize_t got = read(fd, block.data() + used, room);
      if (got < 0) {
        block.resize(used);
        if (errno == EINTR) continue;
        *reason = std::string("cannot read: ") + strerror(errno);
        return false;
      }
      block.resize(used + size_t(got));
      if (got == 0) break;
      total += uint64_t(got);
    }
    data->clear();
    data->reserve(size_t(total));
    for (std::vector<uint8_t>& block : blocks) {
      data->insert(data->end(), block.begin(), block.end());
      // Swapping with an empty vector gives the block's memory back at once; clear() would keep it
      // until the end.
      std::vector<uint8_t>().swap(block);
    }
  } catch (const std::bad_alloc&) {
    *reason = "out of memory";
    return false;
  }
  return true;
}

// write may take only part of the data, as a pipe often does, so the loop goes on from the first
// byte not yet taken. A size of 0 succeeds without a write.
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

std::string shown_name(const std::string& path) {
  std::string shown;
  shown.reserve(path.size());
  for (const char c : path) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test below;
    // as unsigned they are copied as they are, which keeps UTF-8 names readable.
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      // The backslash is doubled so that a name holding a backslash and an n differs from one
      // holding a newline.
      case '\\':
        shown += "\\\\";
        break;
      case '\n':
        shown += "\\n";
        break;
      case '\r':
        shown += "\\r";
        break;
      case '\t':
        shown += "\\t";
        break;
      default:
        // An escape byte, 0x1b, comes out as the four characters \x1b.
        if (u < 0x20 || u == 0x7f) {
          char hex[8];
          snprintf(hex, sizeof hex, "\\x%02x", u);
          shown += hex;
        } else {
          shown += c;
        }
    }
  }
  return shown;
}

std::string shown_input(const std::string& name) {
  return is_standard_stream(name) ? "standard input" : shown_name(name);
}

std::string shown_output(const std::string& name) {
  return is_standard_stream(name) ? "standard output" : shown_name(name);
}

bool read_stream(int fd, std::vector<uint8_t>* data, std::string* reason, uint64_t limit) {
  if (!read_all(fd, data, reason, limit)) return false;
  // read_all counts a stream that ends at once as a success, so emptiness is caught here.
  if (data->empty()) {
    *reason = "empty";
    return false;
  }
  return true;
}

// *image and *formatName are written only after a successful decode.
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
  // The decoded image is not asked for its format; a second look at the same bytes supplies the
  // name. If that fails, the name stays as it was and the decode still counts.
  korvane::Result<korvane::ImageInfo> info = korvane::probe_image_memory(data.data(), data.size());
  if (info.ok()) *formatName = info->format;
  *image = std::move(read).value();
  return true;
}

bool read_input(const std::string& name, korvane::Image* image, std::string* formatName,
                std::string* reason) {
  // Cleared before anything can fail, so a file, or a failed read, leaves no name from an earlier
  // call.
  formatName->clear();
  if (!is_standard_stream(name)) return read_image_file(name, image, reason);
  std::vector<uint8_t> data;
  if (!read_stream(STDIN_FILENO, &data, reason)) return false;
  return decode_input(data, korvane::ReadOptions(), image, formatName, reason);
}

bool write_output(const std::string& name, const korvane::Image& image,
                  const SaveSettings& settings, std::string* reason) {
  if (!is_standard_stream(name)) return write_image_file(name, image, settings, reason);
  korvane::Result<std::vector<uint8_t>> encoded =
      korvane::encode_image(image, write_options(shown_output(name), image, settings));
  // Encoding is complete before the first byte goes out, so a failure here leaves standard output
  // untouched; a failure in write_all may come after part of the image was sent.
  if (!encoded.ok()) {
    *reason = "cannot encode: " + encoded.status().message();
    return false;
  }
  return write_all(STDOUT_FILENO, encoded->data(), encoded->size(), reason);
}
