/* The C side of the GEGL operation calls the library through this one
 * function, so that the GObject code stays plain C and no C++ exception
 * crosses into GEGL. */
#ifndef KORVANE_GEGL_SHARPEN_BRIDGE_H
#define KORVANE_GEGL_SHARPEN_BRIDGE_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  KORVANE_GEGL_DEBLUR_OFF,
  KORVANE_GEGL_DEBLUR_AUTO,
  KORVANE_GEGL_DEBLUR_SIGMA
} KorvaneGeglDeblur;

typedef struct {
  double lambda, mu, amount, deblur_sigma;
  int radius;
  int nms, limit_folds, exact;
  KorvaneGeglDeblur deblur;
} KorvaneGeglSettings;

/* The largest image the operation takes, as the tool's default --max-pixels. */
uint64_t korvane_gegl_max_pixels(void);

/* Sharpens width x height pixels in place: `channels` is 2 (grey, alpha) or
 * 4 (RGB, alpha), `depth` 8 or 16, samples interleaved without row padding.
 * An image whose alpha is opaque everywhere is sharpened without it, as the
 * tool sharpens a file without alpha. Returns 1, or 0 with the reason in
 * `error` (pixels unchanged). */
int korvane_gegl_sharpen(const KorvaneGeglSettings* settings, void* pixels, uint32_t width,
                         uint32_t height, int channels, int depth, char* error, size_t error_size);

#ifdef __cplusplus
}
#endif

#endif
