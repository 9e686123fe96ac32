/*
 * Builds maps that hold an x and a y edge weight for each pixel, from the same Gradients images
 * the edge-data functions use. The normalised maps divide each component by its largest value, so
 * their scale follows the image; the scan maps multiply by a fixed factor, so equal gradients get
 * equal weights in different images. Both kinds come with or without non-maximal suppression, and
 * every weight is 1 where there is no edge. A failure at any step gives null.
 */
#include <korvane/filters/edge_map.h>

#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>
#include <korvane/numeric/complex.h>

#include <cmath>
#include <new>

#include "filters/edge_common.h"

using korvane_internal::edge_components;
using korvane_internal::Gradients;
using korvane_internal::normalise_component;

namespace {

// 0.15 as the single-precision constant it has always been.
constexpr float kScanDivisor = 0.15f;

// Takes over the map: an invalid one is deleted here, so callers see either a usable map or null.
MapImage* valid_or_null(MapImage* map) {
  if (map != nullptr && !map->IsValid()) {
    delete map;
    map = nullptr;
  }
  return map;
}

// Normalised map: the weights of edge_data, computed in single precision
// and widened to double when stored in the map.
MapImage* normalised_map(FloatImage* luminance, float lambda, uint32_t radius, bool suppress) {
  if (luminance == nullptr || !luminance->IsValid() || !std::isfinite(lambda)) return nullptr;
  Gradients gr;
  if (!gr.Compute(luminance, radius, suppress)) return nullptr;
  const uint32_t w = gr.g->width, h = gr.g->height;
  const size_t n = size_t(w) * h;
  float* X = new (std::nothrow) float[n];
  float* Y = new (std::nothrow) float[n];
  // Either allocation may have failed alone; delete[] on the null one does nothing.
  if (X == nullptr || Y == nullptr) {
    delete[] X;
    delete[] Y;
    return nullptr;
  }
  edge_components(gr, suppress, X, Y);
  normalise_component(X, n, lambda);
  normalise_component(Y, n, lambda);
  MapImage* map = new (std::nothrow) MapImage(w, h, X, Y);
  delete[] X;
  delete[] Y;
  return valid_or_null(map);
}

// Fixed-scale map, computed in double precision throughout.
MapImage* scan_map(FloatImage* luminance, float lambda, uint32_t radius, bool suppress) {
  if (luminance == nullptr || !luminance->IsValid() || !std::isfinite(lambda)) return nullptr;
  Gradients gr;
  if (!gr.Compute(luminance, radius, suppress)) return nullptr;
  const uint32_t w = gr.g->width, h = gr.g->height;
  const size_t n = size_t(w) * h;
  complex* values = new (std::nothrow) complex[n];
  if (values == nullptr) return nullptr;
  // The divisor is the float 0.15 widened to double, which differs slightly from the double 0.15,
  // so changing its type would change the results. With lambda = 0.3, s is about 2 and a
  // derivative of 0.5 gives a weight of about 2.
  const double s = double(lambda) / double(kScanDivisor);
  const float* gx = gr.gx->pixels;
  const float* gy = gr.gy->pixels;
  const float* g = gr.g->pixels;
  for (size_t i = 0; i < n; ++i) {
    complex v(0.0, 0.0);
    if (suppress) {
      const float m = gr.m->pixels[i];
      if (m != 0.0f) {
        // Here the quotient comes first and the product second, the reverse of edge_components, so
        // the last bits may differ. For gx = 3, gy = 4 and g = m = 5 this gives (0.6, 0.8) and
        // then (3, 4).
        v = complex(std::fabs(double(gx[i])) / g[i], std::fabs(double(gy[i])) / g[i]);
        v *= double(m);
      }
    } else if (g[i] != 0.0f) {
      v = complex(std::fabs(double(gx[i])), std::fabs(double(gy[i])));
    }
    values[i] = complex(1.0, 1.0) + v * s;
  }
  MapImage* map = new (std::nothrow) MapImage(w, h, values);
  // The array is freed here only if no map object was created; otherwise it is left to the map,
  // and freeing it here too would pull it from under the map.
  if (map == nullptr) delete[] values;
  return valid_or_null(map);
}

}  // namespace

MapImage* nms_edge_map(FloatImage* luminance, float lambda, uint32_t radius) {
  return normalised_map(luminance, lambda, radius, true);
}

MapImage* edge_map(FloatImage* luminance, float lambda, uint32_t radius) {
  return normalised_map(luminance, lambda, radius, false);
}

MapImage* nms_scan_edge_map(FloatImage* luminance, float lambda, uint32_t radius) {
  return scan_map(luminance, lambda, radius, true);
}

MapImage* scan_edge_map(FloatImage* luminance, float lambda, uint32_t radius) {
  return scan_map(luminance, lambda, radius, false);
}
