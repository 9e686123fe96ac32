// The PNG codec's faithful face (internal): korvane::Image in its own
// channels and depth, with the resolution and the metadata chunks.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_PNGIMAGE_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_PNGIMAGE_H

#include "ImageTranslator.h"

namespace korvane_internal {

// zlib level when WriteOptions::compression is -1.
constexpr int kDefaultPNGLevel = 6;

korvane::Status png_decode(BPositionIO* source, const korvane::ReadOptions& options,
                           korvane::Image* out);
korvane::Status png_encode(const korvane::Image& image, BPositionIO* destination,
                           const korvane::WriteOptions& options);

}  // namespace korvane_internal

#endif
