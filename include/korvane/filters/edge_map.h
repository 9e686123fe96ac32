// Edge maps: the edge weights of edge_data packed into one MapImage, the x
// weight in the real part and the y weight in the imaginary part.
//
// nms_edge_map and edge_map normalise each component as edge_data does
// (1 + lambda at the strongest component; a component without edge pixels
// is 1.0 everywhere). The scan maps use the fixed scale s = lambda / 0.15:
// an edge pixel holds 1 + s * |gx| and 1 + s * |gy| (scaled by the
// suppressed magnitude over the magnitude in nms_scan_edge_map), so their
// weights are not bounded by 1 + lambda. Non-edge pixels hold (1, 1).
// The map is new and owned by the caller; failure (null or invalid
// luminance, non-finite lambda, a radius whose filters cannot be built,
// out of memory) gives null.
#ifndef KORVANE_FILTERS_EDGE_MAP_H
#define KORVANE_FILTERS_EDGE_MAP_H

#include <korvane/export.h>

#include <cstdint>

class FloatImage;
class MapImage;

KORVANE_API MapImage* nms_edge_map(FloatImage* luminance, float lambda, uint32_t radius);
KORVANE_API MapImage* edge_map(FloatImage* luminance, float lambda, uint32_t radius);
KORVANE_API MapImage* nms_scan_edge_map(FloatImage* luminance, float lambda, uint32_t radius);
KORVANE_API MapImage* scan_edge_map(FloatImage* luminance, float lambda, uint32_t radius);

#endif
