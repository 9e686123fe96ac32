/* korvane:sharpen, the korvane sharpening as a GEGL operation.
 *
 * The sharpening map comes from one linear system per axis over the whole
 * image, so every output pixel depends on every input pixel: the operation
 * asks for the whole input whatever region is wanted, and keeps the whole
 * result in its cache, so that a viewer asking for tiles one at a time
 * computes the image once. The samples go through the library as 8-bit
 * (16-bit for deeper sources) R'G'B'A or Y'A in the source's own colour
 * space, which is what the korvane tool sharpens, so the pixels are the
 * tool's for the same settings. */
#include <gegl-plugin.h>
#include <gegl.h>

#include "sharpen_bridge.h"

#ifdef GEGL_PROPERTIES

/* GEGL's property declarations, one clause a line. */
/* clang-format off */

enum_start (korvane_sharpen_deblur)
  enum_value (KORVANE_SHARPEN_DEBLUR_OFF, "off", "Off")
  enum_value (KORVANE_SHARPEN_DEBLUR_AUTO, "auto", "Measured")
  enum_value (KORVANE_SHARPEN_DEBLUR_SIGMA, "sigma", "Given blur")
enum_end (KorvaneSharpenDeblur)

property_double (lambda, "Edge strength", 10.0)
  description ("How strongly edges attract (lambda); the change peaks near 20")
  value_range (0.0, 1000.0)
  ui_range (0.0, 100.0)
  ui_gamma (2.0)

property_double (mu, "Hold", 0.01)
  description ("Weight holding each pixel at its own position (mu): smaller moves pixels further")
  value_range (0.000001, 1000000.0)
  ui_range (0.001, 1.0)
  ui_gamma (3.0)
  ui_digits (3)

property_int (radius, "Edge radius", 2)
  description ("Radius of the edge filter in pixels: larger reaches wider, softer edges")
  value_range (1, 100)
  ui_range (1, 16)
  ui_meta ("unit", "pixel-distance")

property_boolean (nms, "Thin edges", FALSE)
  description ("Thin the edges by non-maximal suppression first")

property_double (amount, "Amount", 1.0)
  description ("Every pixel's displacement times this: 0 gives the input back, 1 the plain result")
  value_range (0.0, 4.0)

property_boolean (limit_folds, "Limit folds", FALSE)
  description ("Keep the map from folding at amount 1 too (any other amount always does)")

property_boolean (exact, "Exact", FALSE)
  description ("The library's WarpManager result byte for byte: bilinear warp, samples "
               "truncated, no restoration")

property_enum (deblur, "Deblur", KorvaneSharpenDeblur, korvane_sharpen_deblur,
               KORVANE_SHARPEN_DEBLUR_AUTO)
  description ("Restore the warped image: as much as it needs, measured on it (the tool's default), a given blur, or not at all")
  ui_meta ("sensitive", "! exact")

property_double (deblur_sigma, "Blur", 1.0)
  description ("The Gaussian blur to undo, in pixels")
  value_range (0.01, 6.0)
  ui_range (0.3, 6.0)
  ui_meta ("unit", "pixel-distance")
  ui_meta ("visible", "deblur {sigma}")
  ui_meta ("sensitive", "! exact")
/* clang-format on */

#else

#define GEGL_OP_FILTER
#define GEGL_OP_NAME korvane_sharpen
#define GEGL_OP_C_SOURCE korvane_sharpen.c

#include "gegl-op.h"

/* The source's own type and space: deeper than 8 bits is sharpened at 16,
 * and no colour conversion happens on the way in or out. */
static void prepare(GeglOperation* operation) {
  const Babl* source = gegl_operation_get_source_format(operation, "input");
  const Babl* space = source ? babl_format_get_space(source) : NULL;
  gboolean deep = source && babl_format_get_type(source, 0) != babl_type("u8");
  gboolean grey =
      source && (babl_get_model_flags(babl_format_get_model(source)) & BABL_MODEL_FLAG_GRAY);
  const char* encoding;
  const Babl* format;

  if (grey)
    encoding = deep ? "Y'A u16" : "Y'A u8";
  else
    encoding = deep ? "R'G'B'A u16" : "R'G'B'A u8";
  format = babl_format_with_space(encoding, space);

  gegl_operation_set_format(operation, "input", format);
  gegl_operation_set_format(operation, "output", format);
}

static GeglRectangle whole_input(GeglOperation* operation) {
  const GeglRectangle* in = gegl_operation_source_get_bounding_box(operation, "input");
  GeglRectangle none = {0, 0, 0, 0};
  return in ? *in : none;
}

static GeglRectangle get_required_for_output(GeglOperation* operation, const gchar* input_pad,
                                             const GeglRectangle* roi) {
  (void)input_pad;
  (void)roi;
  return whole_input(operation);
}

static GeglRectangle get_invalidated_by_change(GeglOperation* operation, const gchar* input_pad,
                                               const GeglRectangle* input_region) {
  (void)input_pad;
  (void)input_region;
  return whole_input(operation);
}

static GeglRectangle get_cached_region(GeglOperation* operation, const GeglRectangle* roi) {
  (void)roi;
  return whole_input(operation);
}

static gboolean process(GeglOperation* operation, GeglBuffer* input, GeglBuffer* output,
                        const GeglRectangle* result, gint level) {
  GeglProperties* o = GEGL_PROPERTIES(operation);
  const Babl* format = gegl_operation_get_format(operation, "output");
  const GeglRectangle whole = whole_input(operation);
  const gint bpp = babl_format_get_bytes_per_pixel(format);
  const gint n = babl_format_get_n_components(format);
  const gint depth = 8 * bpp / n;
  KorvaneGeglSettings settings;
  char error[256] = "";
  guint64 pixels;
  guchar* samples;

  /* Mipmap levels are not used: the map of a reduced image is not that of
   * the image. */
  (void)level;
  if (whole.width <= 0 || whole.height <= 0) return TRUE;

  pixels = (guint64)whole.width * (guint64)whole.height;
  if (gegl_rectangle_is_infinite_plane(&whole) || pixels > korvane_gegl_max_pixels()) {
    g_warning("korvane:sharpen: the input has %" G_GUINT64_FORMAT
              " pixels, more than the %" G_GUINT64_FORMAT " it takes",
              pixels, korvane_gegl_max_pixels());
    gegl_buffer_copy(input, result, GEGL_ABYSS_NONE, output, result);
    return FALSE;
  }

  samples = g_try_malloc((gsize)pixels * bpp);
  if (samples == NULL) {
    g_warning("korvane:sharpen: no memory for %d x %d pixels", whole.width, whole.height);
    gegl_buffer_copy(input, result, GEGL_ABYSS_NONE, output, result);
    return FALSE;
  }
  gegl_buffer_get(input, &whole, 1.0, format, samples, GEGL_AUTO_ROWSTRIDE, GEGL_ABYSS_NONE);

  settings.lambda = o->lambda;
  settings.mu = o->mu;
  settings.radius = o->radius;
  settings.nms = o->nms;
  settings.amount = o->amount;
  settings.limit_folds = o->limit_folds;
  settings.exact = o->exact;
  settings.deblur = o->deblur == KORVANE_SHARPEN_DEBLUR_AUTO    ? KORVANE_GEGL_DEBLUR_AUTO
                    : o->deblur == KORVANE_SHARPEN_DEBLUR_SIGMA ? KORVANE_GEGL_DEBLUR_SIGMA
                                                                : KORVANE_GEGL_DEBLUR_OFF;
  settings.deblur_sigma = o->deblur_sigma;

  if (!korvane_gegl_sharpen(&settings, samples, whole.width, whole.height, n, depth, error,
                            sizeof error)) {
    /* The input goes through unchanged rather than a half-made image. */
    g_warning("korvane:sharpen: %s", error);
    g_free(samples);
    gegl_buffer_copy(input, result, GEGL_ABYSS_NONE, output, result);
    return FALSE;
  }

  gegl_buffer_set(output, &whole, 0, format, samples, GEGL_AUTO_ROWSTRIDE);
  g_free(samples);
  return TRUE;
}

static void gegl_op_class_init(GeglOpClass* klass) {
  GeglOperationClass* operation_class = GEGL_OPERATION_CLASS(klass);
  GeglOperationFilterClass* filter_class = GEGL_OPERATION_FILTER_CLASS(klass);

  operation_class->prepare = prepare;
  operation_class->get_required_for_output = get_required_for_output;
  operation_class->get_invalidated_by_change = get_invalidated_by_change;
  operation_class->get_cached_region = get_cached_region;
  /* The library runs its own threads over the whole image. */
  operation_class->threaded = FALSE;
  operation_class->opencl_support = FALSE;
  filter_class->process = process;

  /* clang-format off */
  gegl_operation_class_set_keys (operation_class,
    "name",            "korvane:sharpen",
    "title",           "Korvane Sharpen",
    "categories",      "enhance:sharpen",
    "description",     "Sharpens by moving pixels towards the edges instead of "
                       "boosting contrast: no halos and no amplified noise",
    "gimp:menu-path",  "<Image>/Filters/Enhance",
    "gimp:menu-label", "Korvane Sharpen...",
    NULL);
  /* clang-format on */
}

#endif
