// EXIF, XMP, IPTC and ICC profiles in JPEG, PNG, TIFF and WebP files, read
// and written with Exiv2 (internal).
//
// Reading fills what a codec left empty in a Metadata; a damaged or
// unreadable block is skipped, never an error of the image, since the
// pixels are what the file is for. Writing puts an image's metadata into
// an encoded file of one of those formats, bringing the fields that describe
// the pixels up to date: the orientation, the EXIF pixel dimensions and
// resolution, the same in XMP; a profile whose colour space does not fit the
// written pixels (a CMYK profile on RGB, an RGB one on grey) is left out.
#ifndef KORVANE_SRC_IO_METADATA_H
#define KORVANE_SRC_IO_METADATA_H

#include <korvane/io/Image.h>
#include <korvane/io/Status.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace korvane {
namespace detail {

// True for the formats (by name, "JPEG image") whose metadata Exiv2 handles.
bool metadata_format(const std::string& formatName);

// From an encoded file in memory, or from a file by path.
void read_metadata(const uint8_t* data, size_t size, Metadata* meta);
void read_metadata_file(const std::string& path, Metadata* meta);

// Whether an ICC profile is whole and describes `grey` or RGB samples.
bool profile_fits(const std::vector<uint8_t>& icc, bool grey);

// The metadata as it is to be written for an image of width x height
// (grey: the file holds grey samples): EXIF and XMP with their orientation,
// size and resolution fields brought up to date and the storage tags of
// another file removed; the profile only when it fits. For codecs that
// write the blocks themselves.
Metadata prepare_metadata(const Metadata& meta, uint32_t width, uint32_t height, bool grey);

// The XMP packet with the orientation and pixel size it states (if any)
// brought to meta.orientation and width x height: for codecs that write the
// blocks themselves and store a turn in the file's own boxes, so that the
// packet says what the EXIF block does.
std::vector<uint8_t> updated_xmp(const Metadata& meta, uint32_t width, uint32_t height);

// The white point (x, y) and primary chromaticities (red, green, blue x, y)
// an EXIF block states, as a TIFF holds them in its own tags; false for each
// when it states none.
struct Colorimetry {
  bool hasWhite = false, hasPrimaries = false;
  float white[2] = {0, 0};
  float primaries[6] = {0, 0, 0, 0, 0, 0};
};
Colorimetry exif_colorimetry(const std::vector<uint8_t>& exif);

// Writes the metadata of an image of width x height (grey: the file holds
// grey samples) into data[0, size), the encoded file in format
// `formatName`, and gives the file that results to `take` (bytes valid
// during the call only; they may be `data` itself). `release`, when given,
// is called as soon as `data` is no longer read, before `take`, so that the
// caller can free it: the file is then held once, not twice.
using TakeBytes = std::function<Status(const uint8_t* bytes, size_t size)>;
Status embed_metadata(const std::string& formatName, const Metadata& meta, uint32_t width,
                      uint32_t height, bool grey, const uint8_t* data, size_t size,
                      const std::function<void()>& release, const TakeBytes& take);

}  // namespace detail
}  // namespace korvane

#endif
