// The sizes a HEIF or AVIF file announces, read from its boxes before
// libheif or a decoder allocates anything (internal).
//
// A HEIF image states its size in several places: the item's 'ispe' box,
// a grid's or overlay's own description, and the coded stream's headers
// (the HEVC sequence parameter set in 'hvcC' or in the item's data, the AV1
// sequence header in 'av1C' or in the item's data). libheif sizes its
// buffers by the first two and the decoder by the last, so a file whose
// 'ispe' says 96 x 64 while its parameter sets say 32768 x 32768 would have
// the decoder allocate gigabytes before anything notices. Every announced
// size of the images that decoding the primary image touches (the image,
// its grid tiles or overlay inputs, its alpha or depth image) is checked
// here against the pixel limit, and against the others: a coded stream
// whose size contradicts its item's 'ispe', a grid whose description
// contradicts its 'ispe', or a tile larger than the image it builds, is a
// damaged file.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_HEIFSTRUCTURE_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_HEIFSTRUCTURE_H

#include <korvane/io/Status.h>

#include <cstddef>
#include <cstdint>

namespace korvane_internal {

// Ok when every size the file announces for its primary image fits
// maxPixels and agrees with the others; kTooLarge or kCorrupt with the
// sizes named otherwise. A file whose boxes cannot be followed is left to
// libheif to refuse.
korvane::Status check_heif_sizes(const uint8_t* file, size_t size, uint64_t maxPixels);

}  // namespace korvane_internal

#endif
