// Edge data: per-pixel edge weights from a luminance image.
//
// An edge-image pair is a new[] array of two FloatImage*, the x-edge image
// first. Values are 1.0 off edges and rise to 1 + lambda at the strongest
// edge component of each image; a component without any edge pixel is 1.0
// everywhere. The caller owns the array (delete[]) and both images.
// Failure (null or invalid luminance, non-finite lambda, a radius whose
// filters cannot be built, out of memory) gives null. The derivatives are
// those of derive() with the given radius; magnitudes come from norm().
#ifndef KORVANE_FILTERS_EDGE_DATA_H
#define KORVANE_FILTERS_EDGE_DATA_H

#include <korvane/export.h>

#include <cstdint>

class FloatImage;

// The magnitude where a pixel is a local maximum across its edge (the two
// neighbours along the gradient's 45-degree sector, ties kept), 0.0
// elsewhere. Neighbours outside the image are not compared. All three
// images must have the same size; otherwise null.
KORVANE_API FloatImage* non_maximal_suppression(FloatImage* gx, FloatImage* gy,
                                                FloatImage* magnitude);

// Edge-image pair from the suppressed (nms_) or the thresholded magnitude.
KORVANE_API FloatImage** nms_edge_data(FloatImage* luminance, float lambda, uint32_t radius);
KORVANE_API FloatImage** edge_data(FloatImage* luminance, float lambda, uint32_t radius);

// Single magnitude image for display: suppressed, or thresholded only.
KORVANE_API FloatImage* nms_edge_data(FloatImage* luminance, uint32_t radius);
KORVANE_API FloatImage* edge_data(FloatImage* luminance, uint32_t radius);

#endif
