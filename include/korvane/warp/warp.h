// Warps of a colour image through a position map.
//
// canonical_warp_b pulls every result pixel from the source position that
// the map gives for it (bilinear in the source, black where that position
// lies outside the source); canonical_warp_f pushes source samples to where
// the map says they land, keeping per result pixel the sample that lands
// closest to its centre (black where none lands within half a pixel).
//
// Both only read their arguments and return a new RGB8Image that the caller
// owns and deletes, or null for a null, invalid or mismatched argument, a
// scale or size that is not positive, or a result or sample grid of more
// than kMaxBitmapPixels. Map vectors that are NaN, infinite or far outside
// the image give black pixels. Nothing is printed and nothing throws.
#ifndef KORVANE_WARP_WARP_H
#define KORVANE_WARP_WARP_H

#include <korvane/export.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>

#include <cstdint>

// Result of (W * scale) x (H * scale), both truncated; map must be W x H.
// At scale 1 map pixel (x, y) is read directly; otherwise the map is sampled
// bilinearly at (x / scale, y / scale). With reverse, each position p found
// for result pixel c is mirrored to 2c - p.
KORVANE_API RGB8Image* canonical_warp_b(RGB8Image* image, MapImage& map, float scale, bool reverse);

// Result of newWidth x newHeight; map must have the size of image and holds
// where each source position lands in the result. oversampling samples per
// source pixel along each axis; 0 takes the single sample at (0, 0). The
// grid of samples, about ((W - 1) * oversampling + 1) by
// ((H - 1) * oversampling + 1), may hold at most kMaxBitmapPixels samples.
KORVANE_API RGB8Image* canonical_warp_f(RGB8Image* image, MapImage& map, uint32_t newWidth,
                                        uint32_t newHeight, uint32_t oversampling);

#endif
