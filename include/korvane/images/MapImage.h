// MapImage: a row-major field of 2-D vectors (complex, x real, y imaginary).
//
// As a position map the vector at (x, y) is the source position that pixel
// (x, y) of a warped image is taken from; the identity holds (x, y). The
// map owns its array (new[] / delete[]), including one handed to the
// adopting constructor. Images returned by pointer are owned by the caller.
//
// Map files: SaveAs and MapImage(const char*) write and read a gzip stream
// holding the text line "<width> <height>\n" followed by width * height
// records of two little-endian doubles. File names are joined to the global
// prefix `mapdir` by plain concatenation; a joined path of 1024 characters
// or more is refused. SaveAs returns false when anything fails, writing
// through a temporary file so no partial map is left; a file that cannot be
// read completely gives an empty map.
#ifndef KORVANE_IMAGES_MAPIMAGE_H
#define KORVANE_IMAGES_MAPIMAGE_H

#include <korvane/export.h>
#include <korvane/numeric/complex.h>

#include <cstdint>

class FloatImage;

// Prefix of every map file name; initially "". Must always point to a text.
extern KORVANE_API const char* mapdir;

class KORVANE_API MapImage {
 public:
  uint32_t width;
  uint32_t height;
  complex* pixels;

  MapImage();
  MapImage(uint32_t w, uint32_t h, complex* adopted);
  MapImage(const MapImage& other);
  MapImage(uint32_t w, uint32_t h, double* xs, double* ys);
  MapImage(uint32_t w, uint32_t h, float* xs, float* ys);
  explicit MapImage(const char* name);
  virtual ~MapImage();

  bool IsValid() const;
  MapImage& operator=(const MapImage& other);

  // Bilinear sample at a real position. Positions outside the map (NaN
  // included) are clamped to its nearest edge; an invalid map gives (0, 0).
  complex operator()(const complex& position);

  FloatImage* GetFloatImage(bool imaginary) const;
  FloatImage* ABS() const;
  // mode 0: multiply the vectors by factor; mode 1: enlarge the grid.
  void Scale(int32_t factor, uint32_t mode);
  void Movement();
  bool SaveAs(const char* name, bool overwrite) const;
};

#endif
