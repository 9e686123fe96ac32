// The library's codecs in roster order (one list, so that the roster and
// the faithful image functions always know the same formats).
#include "ImageTranslator.h"

namespace korvane_internal {

std::vector<BTranslator*> make_library_translators() {
  return {make_tga_translator(), make_png_translator(), make_jpeg_translator(),
          make_bmp_translator(), make_ppm_translator(), make_tiff_translator(),
          make_webp_translator(), make_heif_translator(), make_avif_translator(),
          make_jxl_translator(), make_gif_translator()};
}

}  // namespace korvane_internal
