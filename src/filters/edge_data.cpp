/*
 * Turns a luminance image into edge images: the thresholded gradient magnitude, or a pair of
 * per-axis weights scaled by lambda. Every entry point runs Gradients::Compute, which filters the
 * derivatives, joins them into a magnitude and optionally suppresses it. The pair functions then
 * split that magnitude into x and y components and normalise each by its own maximum; the
 * single-image functions detach the magnitude from the Gradients object and return it unscaled.
 * Results are allocated with new and belong to the caller, and null reports failure.
 */
#include <korvane/filters/edge_data.h>

#include <korvane/filters/gradient.h>
#include <korvane/images/FloatImage.h>
#include <korvane/numeric/support.h>

#include <cmath>
#include <new>
#include <system_error>
#include <thread>

#include "filters/edge_common.h"
#include "numeric/edge_direction.h"

namespace korvane_internal {

// Members that Compute never reached are still null, which delete accepts. An image handed to a
// caller must be set to null here first.
Gradients::~Gradients() {
  delete gx;
  delete gy;
  delete g;
  delete m;
}

bool Gradients::Compute(FloatImage* luminance, uint32_t radius, bool suppress) {
  // The two derivatives are independent; on large images the y derivative
  // is filtered on a second thread. The images are the same either way.
  const uint64_t kThreadedPixels = 1u << 18;
  // Declared outside the try block so that joinable() later tells whether the y derivative was
  // really started elsewhere.
  std::thread other;
  // The product is taken in 64 bits so it cannot wrap. A 512 x 512 image has exactly 262144 pixels
  // and already takes the threaded path.
  if (luminance != nullptr && luminance->IsValid() &&
      uint64_t(luminance->width) * luminance->height >= kThreadedPixels) {
    try {
      other = std::thread([&] { gy = derive(luminance, 1, radius); });
    } catch (const std::system_error&) {
      // No thread to be had: filter both here.
    }
  }
  gx = derive(luminance, 0, radius);
  // The join must come before norm reads gy. The other branch serves both small images and a
  // thread that failed to start.
  if (other.joinable()) {
    other.join();
  } else {
    gy = derive(luminance, 1, radius);
  }
  // norm returns null for a missing or invalid derivative or for differing sizes, so a valid g
  // also vouches for gx and gy.
  g = norm(gx, gy);
  if (g == nullptr || !g->IsValid()) return false;
  if (!suppress) return true;
  m = non_maximal_suppression(gx, gy, g);
  return m != nullptr && m->IsValid();
}

// Needs a Compute that returned true with the same suppress value, and room for one float per
// pixel in ex and ey.
void edge_components(const Gradients& gr, bool suppress, float* ex, float* ey) {
  const size_t n = size_t(gr.g->width) * gr.g->height;
  const float* gx = gr.gx->pixels;
  const float* gy = gr.gy->pixels;
  const float* g = gr.g->pixels;
  const float* k = suppress ? gr.m->pixels : g;
  for (size_t i = 0; i < n; ++i) {
    // Skipping these pixels also avoids 0 / 0 when k is g. Otherwise, with gx = 3, gy = -4 and k =
    // g = 5, the components are 3 and 4.
    if (k[i] == 0.0f) {
      ex[i] = ey[i] = 0.0f;
    } else {
      ex[i] = float(std::fabs(double(gx[i])) * k[i] / g[i]);
      ey[i] = float(std::fabs(double(gy[i])) * k[i] / g[i]);
    }
  }
}

void normalise_component(float* values, size_t n, float lambda) {
  float lo, hi;
  min_max(values, lo, hi, uint32_t(n));
  const long double emax = hi;
  // Written as a negated comparison so that a NaN maximum lands here too.
  if (!(emax > 0.0L) || !std::isfinite(hi)) {
    for (size_t i = 0; i < n; ++i) values[i] = 1.0f;
    return;
  }
  // Rounded once, to float: a quotient and sum rounded to double first can
  // land half way between two floats and then round the wrong way.
  const long double l = lambda;
  // With lambda = 4 and a maximum of 10, the values 0, 5 and 10 become 1, 3 and 5.
  for (size_t i = 0; i < n; ++i) values[i] = float(l * values[i] / emax + 1.0L);
}

}  // namespace korvane_internal

using korvane_internal::suppressed;
using korvane_internal::edge_components;
using korvane_internal::Gradients;
using korvane_internal::normalise_component;

namespace {

bool same_size(const FloatImage* a, const FloatImage* b) {
  return a->width == b->width && a->height == b->height;
}

// The edge-image pair, masked by m (suppress) or by g.
FloatImage** make_pair(const Gradients& gr, bool suppress, float lambda) {
  const uint32_t w = gr.g->width, h = gr.g->height;
  const size_t n = size_t(w) * h;
  FloatImage** pair = new (std::nothrow) FloatImage*[2];
  if (pair == nullptr) return nullptr;
  pair[0] = new (std::nothrow) FloatImage(w, h);
  pair[1] = pair[0] != nullptr ? new (std::nothrow) FloatImage(w, h) : nullptr;
  // pair[1] is null when pair[0] could not be allocated, so the same deletes cover each partial
  // failure.
  if (pair[0] == nullptr || pair[1] == nullptr || !pair[0]->IsValid() || !pair[1]->IsValid()) {
    delete pair[0];
    delete pair[1];
    delete[] pair;
    return nullptr;
  }
  edge_components(gr, suppress, pair[0]->pixels, pair[1]->pixels);
  normalise_component(pair[0]->pixels, n, lambda);
  normalise_component(pair[1]->pixels, n, lambda);
  return pair;
}

FloatImage** pair_from(FloatImage* luminance, float lambda, uint32_t radius, bool suppress) {
  // An infinite lambda would turn a zero component into NaN, as infinity times 0 has no value.
  if (luminance == nullptr || !luminance->IsValid() || !std::isfinite(lambda)) return nullptr;
  Gradients gr;
  if (!gr.Compute(luminance, radius, suppress)) return nullptr;
  return make_pair(gr, suppress, lambda);
}

}  // namespace

FloatImage* non_maximal_suppression(FloatImage* gx, FloatImage* gy, FloatImage* magnitude) {
  if (gx == nullptr || gy == nullptr || magnitude == nullptr) return nullptr;
  if (!gx->IsValid() || !gy->IsValid() || !magnitude->IsValid()) return nullptr;
  if (!same_size(gx, gy) || !same_size(gx, magnitude)) return nullptr;
  const size_t w = gx->width, h = gx->height;
  // The result gets its own image so that each suppression test sees the original magnitudes, not
  // ones already set by earlier pixels.
  FloatImage* result = new (std::nothrow) FloatImage(gx->width, gx->height);
  if (result == nullptr) return nullptr;
  if (!result->IsValid()) {
    delete result;
    return nullptr;
  }
  const float* mag = magnitude->pixels;
  const float* ga = gx->pixels;
  const float* gb = gy->pixels;
  float* out = result->pixels;
  for (size_t y = 0; y < h; ++y) {
    for (size_t x = 0; x < w; ++x) {
      const size_t i = w * y + x;
      out[i] = suppressed(mag, w, h, x, y, ga[i], gb[i]);
    }
  }
  return result;
}

FloatImage** nms_edge_data(FloatImage* luminance, float lambda, uint32_t radius) {
  return pair_from(luminance, lambda, radius, true);
}

FloatImage** edge_data(FloatImage* luminance, float lambda, uint32_t radius) {
  return pair_from(luminance, lambda, radius, false);
}

FloatImage* nms_edge_data(FloatImage* luminance, uint32_t radius) {
  if (luminance == nullptr || !luminance->IsValid()) return nullptr;
  Gradients gr;
  if (!gr.Compute(luminance, radius, true)) return nullptr;
  FloatImage* m = gr.m;
  // Without this the destructor of gr would delete the image being returned; the other images are
  // still freed there.
  gr.m = nullptr;
  return m;
}

FloatImage* edge_data(FloatImage* luminance, uint32_t radius) {
  if (luminance == nullptr || !luminance->IsValid()) return nullptr;
  Gradients gr;
  if (!gr.Compute(luminance, radius, false)) return nullptr;
  FloatImage* g = gr.g;
  gr.g = nullptr;
  return g;
}
