// Rescaling and blending of colour images, and comparison of two maps.
//
// scale_bilinear and both combine forms return a new RGB8Image that the
// caller owns and deletes, or null for a null or invalid image, a pixel-count
// mismatch, a scale that is not positive, or a result that would be empty or
// hold more than kMaxBitmapPixels. Channel values become bytes by truncation
// toward zero, limited to 0..255 (NaN gives 0). mapdiff works in place and
// leaves both maps untouched when it refuses them. Nothing is printed.
#ifndef KORVANE_WARP_RESAMPLE_H
#define KORVANE_WARP_RESAMPLE_H

#include <korvane/export.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>

// Bilinear resize to (W * scale) x (H * scale); result pixel (x, y) samples
// the source at (x / scale, y / scale), neighbours limited to the last
// column and row, so reducing picks pixels rather than averaging them.
KORVANE_API RGB8Image* scale_bilinear(RGB8Image* image, float scale);

// Per channel (1 + amount) * image - amount * other. Only the pixel counts
// must match; the result has image's width and height.
KORVANE_API RGB8Image* combine(RGB8Image* image, RGB8Image* other, float amount);

// Per channel image + amount * (to - from); from and to must hold as many
// pixels as image.
KORVANE_API RGB8Image* combine(RGB8Image* image, RGB8Image* from, RGB8Image* to, float amount);

// map becomes |map - other| per component, each component scaled so that
// its largest value is 255 (a component that never differs stays 0). Does
// nothing when either map is invalid or the sizes differ.
KORVANE_API void mapdiff(MapImage& map, const MapImage& other);

#endif
