// Pieces shared by the translators whose codec libraries decode into
// memory of their own (HEIF, AVIF, JPEG XL, GIF) (internal).
//
// These codecs do their real work on korvane::Image: the bitmap face of
// the translator (Decode, Encode) converts to and from it here, and their
// errors travel as korvane::Status with the library's own reason, turned
// into a status code only where the bitmap interface needs one.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_CODEC_SUPPORT_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_CODEC_SUPPORT_H

#include <korvane/io/Image.h>
#include <korvane/io/Status.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/DataIO.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "ImageTranslator.h"

namespace korvane_internal {

// The status code that stands for a korvane::Status in the bitmap interface.
status_t status_code(const korvane::Status& status);

// Refusal of an image whose header claims more pixels than allowed (or a
// zero size), before anything is allocated for it.
korvane::Status check_image_size(uint64_t width, uint64_t height, uint64_t maxPixels);

// The rest of the stream from its position, at most limit bytes (more is
// kTooLarge, checked against the stream's size first when it knows it).
korvane::Status read_stream(BPositionIO* source, uint64_t limit, std::vector<uint8_t>* out);

// An 8-bit image of any layout as a new B_RGB32 bitmap, or B_RGBA32 when
// it has alpha; *out is null on error.
status_t bitmap_from_image(const korvane::Image& image, BBitmap** out);

// The bitmap face's Decode for a codec that decodes into korvane::Image:
// read(options, image) with at most kMaxBitmapPixels pixels and no
// metadata, then the image as a bitmap (bitmap_from_image).
status_t decode_bitmap(
    BPositionIO* source, BBitmap** out,
    const std::function<korvane::Status(const korvane::ReadOptions&, korvane::Image*)>& read);

// The bitmap face's Encode for a codec that encodes korvane::Image: the
// argument checks, the bitmap as an image, then translator.EncodeImage with
// the settings' "quality" (int32) and "lossless" (bool) when given.
status_t encode_bitmap(ImageTranslator& translator, const BBitmap* bitmap,
                       BPositionIO* destination, const BMessage* settings);

// A B_RGB32 or B_RGBA32 bitmap (already checked by check_encode_arguments)
// as an 8-bit RGB or RGBA image.
korvane::Result<korvane::Image> image_from_bitmap(const BBitmap& bitmap);

// The image in another layout: channels 1..4 (grey is taken from the
// first colour channel's luma, alpha added as opaque or dropped) and depth
// 8 or 16 (16 to 8 rounds to nearest). Metadata is copied.
korvane::Result<korvane::Image> convert_image(const korvane::Image& image, int channels,
                                              int bitDepth);

// EXIF orientation (1..8) in a TIFF-structured EXIF block, 0 when it has
// none; set_exif_orientation rewrites an existing tag in place and reports
// whether there was one.
int exif_orientation(const std::vector<uint8_t>& exif);
bool set_exif_orientation(std::vector<uint8_t>* exif, int orientation);

// The TIFF-structured part of an EXIF payload that may start with
// "Exif\0\0"; empty when it holds no TIFF header.
std::vector<uint8_t> exif_tiff_part(const uint8_t* data, size_t size);

}  // namespace korvane_internal

#endif
