// The HEIF container through libheif, shared by the HEIF (HEVC) and AVIF
// (AV1) translators (internal).
//
// Reading gives the primary image with libheif's transformations applied
// (rotation, mirroring, crop), so its pixels are upright: an EXIF
// orientation tag is rewritten to 1 to say so. 8-bit images decode to 8
// bits, 10- and 12-bit ones to 16 bits; alpha is kept, straight. EXIF, XMP
// and an ICC profile come with it. Writing takes 8-bit RGB or RGBA; 16-bit
// images become 10-bit HEIF (AVIF stays 8-bit) and grey is written as RGB. An EXIF orientation
// other than 1 becomes the file's own rotation boxes, so viewers show the image as the source did.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_HEIFCODEC_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_HEIFCODEC_H

#include "ImageTranslator.h"

namespace korvane_internal {

enum class HeifFlavour { kHEVC, kAV1 };

// Which flavour the start of a file (its ftyp box) announces; false when
// it is no HEIF file at all.
bool heif_flavour_of(const uint8_t* head, size_t size, HeifFlavour* flavour);

class HEIFCodec : public ImageTranslator {
 public:
  HEIFCodec(const CodecDescription& description, HeifFlavour flavour);

  void Describe(korvane::FormatInfo* info) const override;
  bool Sniff(BPositionIO* source) override;
  status_t Decode(BPositionIO* source, BBitmap** out) override;
  status_t Encode(const BBitmap* bitmap, BPositionIO* destination,
                  const BMessage* settings) override;

  korvane::Status Probe(BPositionIO* source, korvane::ImageInfo* info) override;
  korvane::Status DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                              korvane::Image* out) override;
  korvane::Status EncodeImage(const korvane::Image& image, BPositionIO* destination,
                              const korvane::WriteOptions& options) override;

 private:
  korvane::Status Read(BPositionIO* source, const korvane::ReadOptions& options, bool wide,
                       bool pixels, korvane::Image* out, korvane::ImageInfo* info);

  HeifFlavour fFlavour;
};

}  // namespace korvane_internal

#endif
