// Reference JPEG files for the codec tests, written by plain libjpeg into
// memory.
#ifndef KORVANE_TESTS_PLATFORM_LIBJPEG_WRITER_H
#define KORVANE_TESTS_PLATFORM_LIBJPEG_WRITER_H

#include <cstdio>
#include <cstdlib>
#include <functional>

#include <jpeglib.h>

#include "codec_test_util.h"

namespace codec_test {

// A width x height file of `components` samples a pixel in `space`:
// `configure` sets what it needs after jpeg_set_defaults, `row(y)` gives
// row y's samples.
inline Bytes libjpeg_compress(uint32_t width, uint32_t height, int components,
                              J_COLOR_SPACE space,
                              const std::function<void(jpeg_compress_struct&)>& configure,
                              const std::function<const uint8_t*(uint32_t)>& row) {
  jpeg_compress_struct cinfo;
  jpeg_error_mgr err;
  cinfo.err = jpeg_std_error(&err);
  jpeg_create_compress(&cinfo);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&cinfo, &buffer, &size);
  cinfo.image_width = width;
  cinfo.image_height = height;
  cinfo.input_components = components;
  cinfo.in_color_space = space;
  jpeg_set_defaults(&cinfo);
  configure(cinfo);
  jpeg_start_compress(&cinfo, TRUE);
  while (cinfo.next_scanline < height) {
    JSAMPROW rows[1] = {const_cast<JSAMPROW>(row(cinfo.next_scanline))};
    jpeg_write_scanlines(&cinfo, rows, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  Bytes out(buffer, buffer + size);
  std::free(buffer);
  return out;
}

}  // namespace codec_test

#endif
