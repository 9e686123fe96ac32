// Gradient operators on FloatImage: Gaussian-derivative filters, the
// thresholded gradient magnitude, cropping and border replication.
//
// No function changes its input (except add_margin when asked to delete
// it). Every result is a new FloatImage owned by the caller, or null on
// failure: a null or invalid input, images of different sizes, a radius
// whose kernel cannot be built, or a result that cannot be allocated.
#ifndef KORVANE_FILTERS_GRADIENT_H
#define KORVANE_FILTERS_GRADIENT_H

#include <korvane/export.h>

#include <cstdint>

class FloatImage;

// Separable derivative of a Gaussian sampled over 2 * radius + 1 pixels
// across the derivative's direction and a Gaussian along the other.
// Correlation sign: where the image grows to the right (dx_op) or
// downwards (dy_op) the result is negative. A frame of width radius stays
// 0.0; radius 0 gives an all-zero image.
KORVANE_API FloatImage* dx_op(FloatImage* image, uint32_t radius);
KORVANE_API FloatImage* dy_op(FloatImage* image, uint32_t radius);
// dx_op for direction 0, dy_op for any other direction.
KORVANE_API FloatImage* derive(FloatImage* image, uint32_t direction, uint32_t radius);

// The threshold norm() compares squared magnitudes with: (a + b) / 512,
// formed in double and rounded to float. norm() passes the largest gx and
// the largest gy.
KORVANE_API float default_norm_threshold(float a, float b);

// sqrt(gx^2 + gy^2) where gx^2 + gy^2 exceeds (max gx + max gy) / 512,
// 0.0 elsewhere. gx and gy must have the same size.
KORVANE_API FloatImage* norm(FloatImage* gx, FloatImage* gy);

// Columns x0 .. x1 - 1 and rows y0 .. y1 - 1. Null unless x0 < x1 < width
// and y0 < y1 < height (the last column and row are never reachable).
KORVANE_API FloatImage* box(FloatImage* image, uint32_t x0, uint32_t x1, uint32_t y0, uint32_t y1);

// The image grown by one replicated pixel on every side. When delete_input
// is true the input is deleted, but only if a result is returned.
KORVANE_API FloatImage* add_margin(FloatImage* image, bool delete_input);

#endif
