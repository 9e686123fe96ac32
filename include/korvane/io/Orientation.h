// Turning an image upright according to its EXIF orientation tag.
//
// auto_orient returns a new image whose pixels are as a viewer that honours
// the tag would show them, with orientation 1 (0 stays 0: no tag) and the
// resolution's axes swapped where the sides swap. Orientations outside
// 1..8 are left as they are. The input is not changed.
#ifndef KORVANE_IO_ORIENTATION_H
#define KORVANE_IO_ORIENTATION_H

#include <korvane/export.h>
#include <korvane/io/Image.h>
#include <korvane/io/Status.h>

namespace korvane {

KORVANE_API Result<Image> auto_orient(const Image& image);

}  // namespace korvane

#endif
