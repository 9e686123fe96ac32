// The PNG codec's faithful face (internal): korvane::Image in its own
// channels and depth, with the resolution and the metadata chunks.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_PNGIMAGE_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_PNGIMAGE_H

#include "ImageTranslator.h"

namespace korvane_internal {

// zlib level when WriteOptions::compression is -1. Level 4 with libpng's
// adaptive filters: on a 2560 x 1708 photograph a copy takes 0.49 s for a
// 2.7 MB file, where `vips copy` takes 0.69 s for 4.5 MB and our level 6
// 1.03 s for 2.6 MB (bench/io_bench.cpp; hyperfine for vips).
constexpr int kDefaultPNGLevel = 4;

korvane::Status png_decode(BPositionIO* source, const korvane::ReadOptions& options,
                           korvane::Image* out);
korvane::Status png_encode(const korvane::Image& image, BPositionIO* destination,
                           const korvane::WriteOptions& options);

}  // namespace korvane_internal

#endif
