// Edge weights of a luminance plane (internal): the x and y edge images of
// edge_data / nms_edge_data, and the magnitude image of edge_data(image, r).
//
// Window: a line of edge weights needs the luminance within the filter
// radius above and below it (and with suppression one line more), and the
// largest derivatives and components of the whole image (EdgeRows::measure).
#ifndef KORVANE_SRC_ENGINE_EDGES_H
#define KORVANE_SRC_ENGINE_EDGES_H

#include <korvane/io/Image.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "engine/ThreadPool.h"
#include "engine/buffer.h"
#include "engine/decode.h"

namespace korvane {
namespace detail {

// Consumes the luminance. False when the filters of this radius cannot be
// built. Throws std::bad_alloc only.
bool edge_weights(Plane<float>&& luminance, uint32_t w, uint32_t h, float lambda, uint32_t radius,
                  bool nms, ThreadPool& pool, Plane<float>& ex, Plane<float>& ey);

// The thresholded gradient magnitude.
bool edge_magnitude(Plane<float>&& luminance, uint32_t w, uint32_t h, uint32_t radius,
                    ThreadPool& pool, Plane<float>& magnitude);

// The same edge images by bands of lines, for the streamed solve. The
// threshold of the magnitude and the normalisation need the largest
// derivatives and edge components of the whole image: measure() finds them
// in two passes over bands, and then rows() makes any band on its own,
// from the luminance of the lines within the filter radius (and one more
// with suppression). Nothing of the size of the image is kept.
class EdgeRows {
 public:
  // A thread's working lines, reused from band to band.
  struct Scratch {
    std::vector<float> lum, hd, hg, gx, gy, mag, keep;
    std::vector<uint8_t> bytes;  // source rows read from a spill
  };
  // Makes the source's rows readable in order while measure() runs, on one
  // of the pool's threads: calls ready(y) whenever rows [0, y) are, and
  // returns false to stop (a decoding failure).
  using Produce = std::function<bool(const std::function<void(uint32_t)>& ready)>;

  EdgeRows(const SourceRows& source, float lambda, uint32_t radius, bool nms);
  // False when the filters of this radius cannot be built.
  bool valid() const { return fValid; }
  // The two passes, over the pool; with `produce`, the first pass measures
  // each band as soon as the rows it reads are there. False when produce
  // stopped. Throws std::bad_alloc only.
  bool measure(ThreadPool& pool, const Produce& produce = {});
  // Lines [y0, y1) of the normalised x and y edge images into ex and ey
  // (w floats a line). Throws std::bad_alloc only.
  void rows(uint32_t y0, uint32_t y1, Scratch& s, float* ex, float* ey) const;

 private:
  enum class Pass { kDerivatives, kComponents, kNormalised };
  struct Extremes {
    float a, b;
  };
  // Lines [y0, y1) of gx and gy (s.gx, s.gy hold lines from `first` on).
  void derivatives(uint32_t y0, uint32_t y1, Scratch& s) const;
  Extremes band(Pass pass, uint32_t y0, uint32_t y1, Scratch& s, float* ex, float* ey) const;

  SourceRows fSource;
  uint32_t fW, fH, fRadius;
  float fLambda;
  bool fNms, fValid = false, fZero = false;
  std::vector<float> fD, fG;  // the derivative and smoothing kernels, centre first
  double fThreshold = 0;
  float fMaxX = 0, fMaxY = 0;  // largest edge components
};

}  // namespace detail
}  // namespace korvane

#endif
