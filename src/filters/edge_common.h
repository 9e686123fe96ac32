// Internal: the derivative and magnitude images shared by the edge-data
// and edge-map functions, and the normalisation of one edge component.
#ifndef KORVANE_FILTERS_EDGE_COMMON_H
#define KORVANE_FILTERS_EDGE_COMMON_H

#include <cstddef>
#include <cstdint>

class FloatImage;

namespace korvane_internal {

// gx, gy, their thresholded magnitude g and, when asked for, the suppressed
// magnitude m. Whatever was computed is deleted with the object.
struct Gradients {
  FloatImage* gx = nullptr;
  FloatImage* gy = nullptr;
  FloatImage* g = nullptr;
  FloatImage* m = nullptr;

  Gradients() = default;
  Gradients(const Gradients&) = delete;
  Gradients& operator=(const Gradients&) = delete;
  ~Gradients();

  // Computes the images from a valid luminance image; true when every
  // image needed (g, and m when suppress is set) exists and holds pixels.
  bool Compute(FloatImage* luminance, uint32_t radius, bool suppress);
};

// The edge components ex = |gx| * k / g and ey = |gy| * k / g of every
// pixel, k being m (suppress) or g itself; 0.0 where k is 0. Product first,
// then the quotient, in double precision, rounded to float.
void edge_components(const Gradients& gr, bool suppress, float* ex, float* ey);

// Every v of the n values becomes lambda * v / max + 1, max being the
// largest value, in extended precision and rounded to float once. A component without a usable
// largest value (0: no edge pixel at all, or not finite) has no edges to weigh and becomes 1.0
// everywhere, so the weights stay finite and the systems built from them
// solvable.
void normalise_component(float* values, size_t n, float lambda);

}  // namespace korvane_internal

#endif
