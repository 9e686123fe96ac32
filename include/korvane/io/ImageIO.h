// Reading and writing image files with everything the file holds: channels,
// bit depth and metadata (EXIF, XMP, IPTC, ICC profile, resolution,
// orientation). The codecs are those of the translator roster; the format
// of an input is told by its content, never by its name.
//
// Metadata (Image::metadata) is read with the image and written with it:
// EXIF, XMP, IPTC, the ICC profile, the resolution and the orientation tag,
// in JPEG, PNG, TIFF and WebP (FormatInfo::metadata), each in the format's
// own container and as far as it holds them (WebP has no IPTC). The XMP
// packet is written as read unless it states a size or orientation the
// pixels no longer have. Written EXIF and XMP get the image's orientation,
// pixel size and resolution; the storage tags of the file the EXIF came from
// are not carried over. A profile that does not fit the samples (a CMYK
// profile on RGB, an RGB one on grey) is dropped on reading and never
// written; an XMP packet over a JPEG segment (64 KB) is left out of a JPEG.
// WriteOptions::metadata false writes none of it.
//
// Every function returns its outcome; nothing is printed or thrown.
// Decoding checks the header against the limits before it allocates, and
// never allocates much more than the file can really hold. Writing to a path
// is atomic: the file appears complete or not at all, an existing file is
// replaced whole, a symbolic link is followed to its target, and a character
// device or FIFO is written in place (never replaced).
#ifndef KORVANE_IO_IMAGEIO_H
#define KORVANE_IO_IMAGEIO_H

#include <korvane/export.h>
#include <korvane/io/Image.h>
#include <korvane/io/Status.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korvane {

// Pixel limit of decoding unless a caller sets another.
constexpr uint64_t kDefaultMaxPixels = uint64_t(1) << 28;

// What a file's header says, read without decoding the pixels.
struct ImageInfo {
  std::string format;  // the format's name, as in FormatInfo::name ("PNG image")
  uint32_t width = 0, height = 0;
  int channels = 0;       // as in Image
  int bitDepth = 0;       // 8 or 16, after decoding (a 1-bit PNG decodes to 8)
  bool animated = false;  // more than one frame; only the first is decoded
};

struct ReadOptions {
  uint64_t maxPixels = kDefaultMaxPixels;  // larger images are kTooLarge
  bool metadata = true;                    // false: skip metadata
  int threads = 0;  // decoders that run in parallel (baseline JPEG): 0 all the process
                    // may use, 1 the calling thread only; same pixels at every count
  // JPEG only: decoded smaller by the codec's DCT scaling (n/8 of each
  // side, n from 1 to 7), to the smallest size whose sides are both at
  // least these; 0 (or a larger request): full size. For a caller that
  // reduces the image anyway (sharpen with a size asks for twice the
  // result's, so that the reduction still does the low-pass).
  uint32_t minWidth = 0, minHeight = 0;
};

struct WriteOptions {
  std::string format;     // a format name or an extension ("png", "JPEG image");
                          // empty: from the path's extension (write_image only)
  int quality = -1;       // lossy formats, 0..100; -1: the format's default
  int compression = -1;   // PNG/TIFF effort 0..9; -1: the format's default
  bool lossless = false;  // WebP, JPEG XL
  bool metadata = true;   // false: write no metadata, no profile
  bool overwrite = true;  // false: kIO when the path exists
  int threads = 0;        // encoders that run in parallel (JPEG): 0 all the process may
                          // use (available_threads()), 1 the calling thread only; the
                          // file is the same at every count
};

struct FormatInfo {
  std::string name;                     // "PNG image"
  std::string mime;                     // "image/png"
  std::vector<std::string> extensions;  // lower case, without the dot; first is preferred
  bool canRead = false, canWrite = false;
  bool alpha = false, grey = false, depth16 = false;  // what its writer keeps
  bool metadata = false;                              // EXIF/XMP/ICC kept when written
  uint32_t maxSide = 0;  // widest or tallest image its writer takes; 0: no limit of its own
};

// Every format the library knows, in roster order.
KORVANE_API std::vector<FormatInfo> formats();
// A format by name or extension, case-insensitive ("jpg", "JPEG", "JPEG image"); null if none.
KORVANE_API const FormatInfo* find_format(const std::string& nameOrExtension);

KORVANE_API Result<ImageInfo> probe_image(const std::string& path);
KORVANE_API Result<ImageInfo> probe_image_memory(const void* data, size_t size);

// A path of a regular file, or a FIFO / character device (read as a stream).
KORVANE_API Result<Image> read_image(const std::string& path, const ReadOptions& options = {});
KORVANE_API Result<Image> read_image_memory(const void* data, size_t size,
                                            const ReadOptions& options = {});

KORVANE_API Status write_image(const std::string& path, const Image& image,
                               const WriteOptions& options = {});
// The encoded file; options.format is required. An image with alpha is
// composited over white for a format that has no alpha (FormatInfo::alpha
// false: JPEG, PPM); a format without grey or 16-bit samples gets the
// image as RGB or reduced to 8 bits (rounded). write_image does the same.
KORVANE_API Result<std::vector<uint8_t>> encode_image(const Image& image,
                                                      const WriteOptions& options);

}  // namespace korvane

#endif
