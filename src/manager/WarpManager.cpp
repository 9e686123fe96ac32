#include <korvane/manager/WarpManager.h>

#include <korvane/filters/edge_data.h>
#include <korvane/images/FloatImage.h>
#include <korvane/images/MapImage.h>
#include <korvane/images/RGB8Image.h>
#include <korvane/numeric/support.h>
#include <korvane/sparse/SparseMatrix.h>
#include <korvane/warp/warp.h>

#include "numeric/sweep_count.h"

#include <cmath>
#include <system_error>
#include <thread>

namespace {

bool same_size(const FloatImage* image, uint32_t w, uint32_t h) {
  return image != nullptr && image->width == w && image->height == h;
}

// The two systems are independent; on large images the y system is
// assembled on a second thread (most of the time goes to touching fresh
// memory). The matrices are the same either way.
void assemble_matrices(FloatImage** edges, float mu, SparseMatrix** x, SparseMatrix** y) {
  const uint64_t kThreadedPixels = 1u << 18;
  std::thread other;
  if (uint64_t(edges[1]->width) * edges[1]->height >= kThreadedPixels) {
    try {
      other = std::thread([=] { *y = SparseMatrix::AssembleSharpMatrix(edges[1], mu, 0); });
    } catch (const std::system_error&) {
      // No thread to be had: assemble both here.
    }
  }
  *x = SparseMatrix::AssembleSharpMatrix(edges[0], mu, 0);
  if (other.joinable()) {
    other.join();
  } else {
    *y = SparseMatrix::AssembleSharpMatrix(edges[1], mu, 0);
  }
}

bool all_finite(const float* values, uint64_t n) {
  for (uint64_t i = 0; i < n; i++) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

}  // namespace

WarpManager::WarpManager()
    : edgeRadius(2),
      lambda(10.0f),
      mu(0.01f),
      scale(1.0f),
      useTwoComponents(false),
      useNonMaximalSupression(false),
      inputImage(nullptr),
      luminance(nullptr),
      edgeImages(nullptr),
      sharpMap(nullptr),
      sharpMatrixX(nullptr),
      sharpMatrixY(nullptr),
      ownsSharpMap(true) {}

WarpManager::~WarpManager() { MakeEmpty(); }

bool WarpManager::IsValid() const { return edgeRadius != 0; }

void WarpManager::MakeEmpty() {
  inputImage = nullptr;
  delete luminance;
  luminance = nullptr;
  _DeleteEdgeImages();
  _DeleteMapImage();
  _DeleteSparseMatrices();
}

void WarpManager::_DeleteEdgeImages() {
  if (edgeImages != nullptr) {
    delete edgeImages[0];
    delete edgeImages[1];
    delete[] edgeImages;
  }
  edgeImages = nullptr;
}

void WarpManager::_DeleteMapImage() {
  if (ownsSharpMap) delete sharpMap;
  sharpMap = nullptr;
}

void WarpManager::_DeleteSparseMatrices() {
  delete sharpMatrixX;
  delete sharpMatrixY;
  sharpMatrixX = nullptr;
  sharpMatrixY = nullptr;
}

// The matrices are built from the edge images: a setting that discards the
// edge images discards them too, instead of keeping a stale pair (about
// 44 bytes a pixel each) alive until the next computation.
void WarpManager::SetEdgeRadius(uint32_t radius) {
  if (radius == 0 || radius == edgeRadius) return;
  edgeRadius = radius;
  _DeleteEdgeImages();
  _DeleteMapImage();
  _DeleteSparseMatrices();
}

void WarpManager::SetLambda(float value) {
  if (value == lambda) return;
  lambda = value;
  _DeleteMapImage();
  _DeleteEdgeImages();
  _DeleteSparseMatrices();
}

void WarpManager::SetMu(float value) {
  if (value == mu) return;
  mu = value;
  _DeleteMapImage();
  _DeleteSparseMatrices();
}

void WarpManager::SetScale(float value) { scale = value; }

void WarpManager::SetUseTwoComponents(bool value) {
  if (value == useTwoComponents) return;
  useTwoComponents = value;
  _DeleteMapImage();
}

void WarpManager::SetUseNonMaximalSupression(bool value) {
  if (value == useNonMaximalSupression) return;
  useNonMaximalSupression = value;
  _DeleteMapImage();
  _DeleteEdgeImages();
  _DeleteSparseMatrices();
}

bool WarpManager::SetSharpMap(MapImage* map) {
  if (map == nullptr || !map->IsValid()) return false;
  if (inputImage != nullptr && inputImage->IsValid() &&
      (map->width != inputImage->width || map->height != inputImage->height))
    return false;
  // The map already held: discarding it first would delete it (when it is
  // the manager's own) and keep a dangling pointer, so nothing changes.
  if (map == sharpMap) return true;
  _DeleteMapImage();
  ownsSharpMap = false;
  sharpMap = map;
  return true;
}

bool WarpManager::SetInputImage(RGB8Image* image) {
  if (image == nullptr || !image->IsValid()) return false;

  // Cached results of another size can never serve this image: the systems
  // would be solved over arrays of the wrong length.
  const uint32_t w = image->width;
  const uint32_t h = image->height;
  if (edgeImages != nullptr &&
      !(same_size(edgeImages[0], w, h) && same_size(edgeImages[1], w, h))) {
    _DeleteEdgeImages();
    _DeleteSparseMatrices();
  }
  const uint64_t n = uint64_t(w) * h;
  if ((sharpMatrixX != nullptr && sharpMatrixX->dimension != n) ||
      (sharpMatrixY != nullptr && sharpMatrixY->dimension != n))
    _DeleteSparseMatrices();
  if (sharpMap != nullptr && (sharpMap->width != w || sharpMap->height != h))
    _DeleteMapImage();

  delete luminance;
  inputImage = image;
  luminance = new FloatImage(image, false);
  if (luminance->IsValid()) return true;
  if (ownsSharpMap) MakeEmpty();
  return false;
}

void WarpManager::UnsetInputImage() { inputImage = nullptr; }

RGB8Image* WarpManager::GetWarpedImage() {
  if (sharpMap == nullptr) _ComputeSharpMap(luminance);
  if (sharpMap == nullptr || inputImage == nullptr) return nullptr;
  return canonical_warp_b(inputImage, *sharpMap, scale, false);
}

FloatImage* WarpManager::GetEdgeImage() {
  if (luminance == nullptr) return nullptr;
  return edge_data(luminance, edgeRadius);
}

void WarpManager::_ComputeEdgeImages(FloatImage* image) {
  if (image == nullptr || !image->IsValid()) return;
  _DeleteEdgeImages();
  edgeImages = useNonMaximalSupression ? nms_edge_data(image, lambda, edgeRadius)
                                       : edge_data(image, lambda, edgeRadius);
  _DeleteSparseMatrices();
  if (edgeImages != nullptr) assemble_matrices(edgeImages, mu, &sharpMatrixX, &sharpMatrixY);
}

void WarpManager::_ComputeSparseMatrices(FloatImage* image) {
  _DeleteSparseMatrices();
  if (edgeImages == nullptr) {
    _ComputeEdgeImages(image);
    return;
  }
  assemble_matrices(edgeImages, mu, &sharpMatrixX, &sharpMatrixY);
}

uint32_t WarpManager::SweepCount(float value) { return korvane_internal::sweep_count(value); }

void WarpManager::_ComputeSharpMap(FloatImage* image) {
  if (image == nullptr || !image->IsValid()) return;
  _DeleteMapImage();

  const uint32_t w = image->width;
  const uint32_t h = image->height;
  const uint64_t n = uint64_t(w) * h;
  if (n > UINT32_MAX) return;
  // A weight that is not a number or infinite has no solution to give:
  // no map, as for a lambda that gives no edge images.
  if (!std::isfinite(mu)) return;
  const uint32_t sweeps = SweepCount(lambda);

  float* xs = clear_float(uint32_t(n));
  float* ys = clear_float(uint32_t(n));
  float* bx = clear_float(uint32_t(n));
  float* by = clear_float(uint32_t(n));

  if (sharpMatrixX == nullptr || sharpMatrixY == nullptr || edgeImages == nullptr)
    _ComputeSparseMatrices(image);

  const bool ready = sharpMatrixX != nullptr && sharpMatrixY != nullptr &&
                     edgeImages != nullptr && same_size(edgeImages[0], w, h) &&
                     same_size(edgeImages[1], w, h) && sharpMatrixX->IsValid() &&
                     sharpMatrixY->IsValid() && sharpMatrixX->dimension == n &&
                     sharpMatrixY->dimension == n;
  if (ready && xs && ys && bx && by) {
    _ComputeInitial(xs, ys, w, h);
    _ComputeRightHand(bx, by, mu, edgeImages[0], edgeImages[1]);
    SparseMatrix::Solve(*sharpMatrixX, xs, bx, float(sweeps), 1);
    SparseMatrix::Solve(*sharpMatrixY, ys, by, float(sweeps), 1);
    // Settings at the edge of float range (a huge mu or lambda) can
    // overflow in the sweeps; a position that is not finite is no map.
    MapImage* map = all_finite(xs, n) && all_finite(ys, n) ? new MapImage(w, h, xs, ys) : nullptr;
    if (map != nullptr && map->IsValid()) {
      ownsSharpMap = true;
      sharpMap = map;
    } else {
      delete map;
    }
  }
  delete[] xs;
  delete[] ys;
  delete[] bx;
  delete[] by;
}

void WarpManager::_ComputeInitial(float* x, float* y, uint32_t width, uint32_t height) {
  if (x == nullptr || y == nullptr) return;
  for (uint32_t row = 0; row < height; row++) {
    for (uint32_t col = 0; col < width; col++) {
      const uint64_t k = uint64_t(width) * row + col;
      x[k] = float(col);
      y[k] = float(row);
    }
  }
}

void WarpManager::_ComputeRightHand(float* x, float* y, float m, FloatImage* ex, FloatImage* ey) {
  if (x == nullptr || y == nullptr || ex == nullptr || ey == nullptr || !ex->IsValid() ||
      !ey->IsValid() || ex->width != ey->width || ex->height != ey->height)
    return;
  const uint32_t w = ex->width;
  const uint32_t h = ex->height;
  const long double weight = (long double)m * 4.0;
  for (uint32_t row = 0; row < h; row++) {
    for (uint32_t col = 0; col < w; col++) {
      const uint64_t k = uint64_t(w) * row + col;
      if (col == 0 || row == 0 || col == w - 1 || row == h - 1) {
        x[k] = float(col);
        y[k] = float(row);
      } else {
        x[k] = float(weight * ex->pixels[k] * col);
        y[k] = float(weight * ey->pixels[k] * row);
      }
    }
  }
}
