// What one input may take: its pixel count (--max-pixels) and the memory
// sharpening it needs (--memory, else the address-space limit or the
// memory available), both decided from the header before any pixel is
// decoded, so a file that cannot fit fails at once with what it needs
// while the others go on.
#ifndef KORVANE_TOOL_INPUT_LIMITS_H
#define KORVANE_TOOL_INPUT_LIMITS_H

#include <korvane/engine/Sharpen.h>
#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>

#include <cstdint>
#include <string>
#include <vector>

struct Settings;

// --max-pixels when none is given: 2^28 (268435456, 16384 x 16384).
constexpr uint64_t kDefaultMaxPixels = korvane::kDefaultMaxPixels;

// Bytes the files in parallel may use together: --memory when given,
// otherwise the smaller of the address-space limit (RLIMIT_AS, less what
// the process already maps) and 80 % of the memory available.
uint64_t memory_limit(const Settings& settings);

// Peak bytes reading and sharpening this image with these options take;
// `streamed`: the result goes to its file row band by row band
// (korvane::sharpen_to_file where korvane::sharpen_streams, to an encoder
// that compresses bands as they come), never whole.
// `rows`: besides, the input comes from the decoder by rows
// (korvane::sharpen_to_file from a RowSource that streams), never whole.
uint64_t sharpen_need(const korvane::ImageInfo& info, const korvane::SharpenOptions& options,
                      bool streamed, bool rows = false);

// False with a reason when the image has more pixels than options.maxPixels
// or needs more than `limit` bytes; *need receives what it needs.
bool within_limits(const korvane::ImageInfo& info, const Settings& settings,
                   const korvane::SharpenOptions& options, bool streamed, uint64_t limit,
                   uint64_t* need, std::string* reason, bool rows = false);

// False with the reason within_limits gives when `need` bytes are more
// than `limit`.
bool fits_memory(const korvane::ImageInfo& info, const Settings& settings, uint64_t need,
                 uint64_t limit, std::string* reason);

// An input opened for the checks: a regular file is probed where it is;
// standard input ("-"), a FIFO or a device is read whole first (it can be
// read only once), so the header and the pixels come from the same bytes.
class CheckedInput {
 public:
  // False with a reason when a stream cannot be read; a file that cannot
  // be probed is left for Read to report.
  // A stream holding more than maxBytes is refused.
  bool Open(const std::string& name, uint64_t maxBytes, std::string* reason);
  // The header's description; width 0 when the probe failed.
  const korvane::ImageInfo& Info() const { return fInfo; }
  // The file's size in bytes.
  uint64_t Size() const { return fSize; }
  // Standard input, a FIFO or a device, read whole by Open.
  bool Stream() const { return fStream; }
  // Decodes the pixels (after the checks passed), as read_input does, on up
  // to `threads` threads where the format allows (0: all).
  // minWidth, minHeight: a JPEG may be decoded smaller, down to these
  // (korvane::ReadOptions).
  bool Read(uint64_t maxPixels, korvane::Image* image, std::string* formatName, std::string* reason,
            unsigned threads = 0, uint32_t minWidth = 0, uint32_t minHeight = 0);

 private:
  std::string fName;
  bool fStandard = false;  // standard input
  bool fStream = false;    // read into fBytes
  std::vector<uint8_t> fBytes;
  uint64_t fSize = 0;
  korvane::ImageInfo fInfo;
};

// Reads one input for a command that works on it alone (edges, map): the
// header is checked against --max-pixels and the memory limit as sharpen
// does, `extraPerPixel` bytes a pixel counted on top of what sharpening
// needs, then the pixels are decoded. False with a reason on failure.
bool read_within_limits(const std::string& name, const Settings& settings,
                        const korvane::SharpenOptions& options, uint64_t extraPerPixel,
                        korvane::Image* image, std::string* formatName, std::string* reason);

// Under an address-space limit (ulimit -v), glibc's malloc reserves 64 MB
// of address space for each thread's arena, which the limit counts though
// nothing uses it; the arenas are capped at two then, so that what the
// budget admits also fits the limit. Call before any thread starts.
void fit_allocator_to_address_limit();

// A size in mebibytes for messages ("1234 MB").
std::string megabytes(uint64_t bytes);

#endif
