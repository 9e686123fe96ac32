// Colour spaces and the colour record of the platform layer.
#ifndef KORVANE_PLATFORM_GRAPHICSDEFS_H
#define KORVANE_PLATFORM_GRAPHICSDEFS_H

#include <korvane/export.h>
#include <korvane/platform/SupportDefs.h>

enum color_space : uint32 {
  B_NO_COLOR_SPACE = 0x0000,
  B_GRAY1 = 0x0001,
  B_GRAY8 = 0x0002,
  B_RGB24 = 0x0003,
  B_CMAP8 = 0x0004,
  B_RGB16 = 0x0005,
  B_RGB15 = 0x0010,
  B_RGB32 = 0x0008,
  B_RGBA15 = 0x2010,
  B_RGBA32 = 0x2008,
  B_RGB32_BIG = 0x1008,
  B_RGBA32_BIG = 0x3008,
  B_RGB24_BIG = 0x1003,
};

struct rgb_color {
  uint8 red;
  uint8 green;
  uint8 blue;
  uint8 alpha;
};

// Bytes taken by one pixel of the colour space, 0 when a pixel is smaller
// than a byte (B_GRAY1) or the space is unknown.
KORVANE_API int32 bytes_per_pixel(color_space space);

#endif
