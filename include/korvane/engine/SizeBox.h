// The box a result is fitted into (SharpenOptions::size, `--size WxH`).
//
// fit_size gives the result's size, in the image's stored frame, for a
// width x height image whose EXIF orientation is `orientation`: the image
// as a viewer shows it (sides swapped for orientations 5 to 8) is scaled,
// its aspect ratio kept, to the largest size that fits inside the box,
// enlarged when it is smaller. The side that meets the box is exact, the
// other rounded to nearest and at least 1. An empty box (0 x 0) means no
// box: the size stays as it is.
#ifndef KORVANE_ENGINE_SIZEBOX_H
#define KORVANE_ENGINE_SIZEBOX_H

#include <korvane/export.h>
#include <korvane/io/Status.h>

#include <cstdint>

namespace korvane {

struct SizeBox {
  uint32_t width = 0, height = 0;  // both 0: no box
  bool empty() const { return width == 0 && height == 0; }
};

// Largest side of a box.
constexpr uint32_t kMaxBoxSide = uint32_t(1) << 20;

// kInvalidArgument for a box with a side of 0 (but not both) or over
// kMaxBoxSide, and for an empty image.
KORVANE_API Status fit_size(uint32_t width, uint32_t height, int orientation, SizeBox box,
                            uint32_t* outWidth, uint32_t* outHeight);

// The least size a width x height image fitted into the box (either way
// round, as the orientation tag is not known before decoding) may be
// decoded at so that the reduction still low-passes: twice the result's
// sides, for ReadOptions::minWidth and minHeight. 0 x 0 when the image is
// not reduced by more than 2, or the box is empty or invalid.
KORVANE_API void decode_minimum(uint32_t width, uint32_t height, SizeBox box, uint32_t* minWidth,
                                uint32_t* minHeight);

}  // namespace korvane

#endif
