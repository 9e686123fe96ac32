// WarpManager: the warp-sharpening pipeline with its intermediate results.
//
// The manager records the caller's input image (never owned), makes its
// luminance, and on GetWarpedImage computes and caches the x/y edge images,
// the two sparse system matrices and the sharpening map. A setting change
// discards exactly the results that depend on it; a change of scale
// discards nothing. A new input of another width or height discards every
// cached result, since none of them fits it. A map handed in through
// SetSharpMap stays the caller's and is never deleted by the manager.
// GetWarpedImage and GetEdgeImage return new images owned by the caller, or
// null. Nothing prints or throws.
#ifndef KORVANE_MANAGER_WARPMANAGER_H
#define KORVANE_MANAGER_WARPMANAGER_H

#include <korvane/export.h>

#include <cstdint>

class FloatImage;
class MapImage;
class RGB8Image;
class SparseMatrix;

class KORVANE_API WarpManager {
 public:
  uint32_t edgeRadius;
  float lambda;
  float mu;
  float scale;
  bool useTwoComponents;
  bool useNonMaximalSupression;
  RGB8Image* inputImage;
  FloatImage* luminance;
  FloatImage** edgeImages;
  MapImage* sharpMap;
  SparseMatrix* sharpMatrixX;
  SparseMatrix* sharpMatrixY;
  bool ownsSharpMap;

  WarpManager();
  virtual ~WarpManager();

  WarpManager(const WarpManager&) = delete;
  WarpManager& operator=(const WarpManager&) = delete;

  bool IsValid() const;
  void MakeEmpty();

  void SetEdgeRadius(uint32_t radius);
  void SetLambda(float value);
  void SetMu(float value);
  void SetScale(float value);
  void SetUseTwoComponents(bool value);
  void SetUseNonMaximalSupression(bool value);

  uint32_t EdgeRadius() const { return edgeRadius; }
  float Lambda() const { return lambda; }
  float Mu() const { return mu; }
  float Scale() const { return scale; }
  bool UseTwoComponents() const { return useTwoComponents; }
  bool UseNonMaximalSupression() const { return useNonMaximalSupression; }
  // The map in use (the manager's own or the caller's), or null; not a copy.
  const MapImage* SharpMap() const { return sharpMap; }

  bool SetSharpMap(MapImage* map);
  bool SetInputImage(RGB8Image* image);
  void UnsetInputImage();

  RGB8Image* GetWarpedImage();
  FloatImage* GetEdgeImage();

  // Pipeline steps; each leaves its outcome in the fields above.
  void _ComputeEdgeImages(FloatImage* image);
  void _ComputeSparseMatrices(FloatImage* image);
  void _ComputeSharpMap(FloatImage* image);
  void _ComputeInitial(float* x, float* y, uint32_t width, uint32_t height);
  void _ComputeRightHand(float* x, float* y, float mu, FloatImage* ex, FloatImage* ey);

  // Gauss-Seidel sweeps per axis for a lambda: trunc(lambda / 10 * 8 + 8),
  // 0 for lambda at or below -10 (and NaN), capped at 2^24 (the largest
  // count that Solve's float limit holds exactly).
  static uint32_t SweepCount(float lambda);

 private:
  void _DeleteEdgeImages();
  void _DeleteMapImage();
  void _DeleteSparseMatrices();
};

#endif
