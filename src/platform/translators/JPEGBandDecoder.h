// Decoding a JPEG in parallel by bands of rows (internal).
//
// A baseline file whose one scan holds every component and whose restart
// intervals are whole MCU rows can be cut at its restart markers: at each
// one the decoder starts afresh (DC predictions zero, a new byte), exactly
// as at the start of an image. Each band of intervals is decoded as an
// image of its own: the file's tables and frame header with the band's
// height, its intervals with the restart markers numbered from 0, an end
// marker. Where chroma is subsampled vertically, the upsampling of a row
// reads the chroma rows beside it, so a band is decoded with the interval
// before and after it and only its own rows are kept.
//
// Other baseline files of one scan are decoded by a decoder per band that
// reads the whole file and passes over the rows before its band with
// jpeg_skip_scanlines: the later bands do more of that entropy decoding, so
// the wall time is a little under half a serial decode's, for more CPU time.
//
// Either way the pixels are those of one decoder reading the whole file.
// Anything else (progressive or arithmetic coding, several scans, CMYK,
// images under a megapixel) is left to the serial decoder, and so is any
// band that fails: the serial decoder then reports the damage as it always
// does.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_JPEGBANDDECODER_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_JPEGBANDDECODER_H

#include <korvane/platform/DataIO.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

namespace korvane_internal {

// header: a decoder after jpeg_read_header on `file` (neither is changed;
// the file is read with ReadAt). Writes the image into pixels (rows of
// width * output components bytes, colour space `space`: JCS_RGB or
// JCS_GRAYSCALE) on up to `threads` threads (0: available_threads()) and
// returns true; false when the file is not of that kind or a band failed
// (pixels then hold no promise).
// `scale`: decoded at scale / 8 of each side by the codec's DCT scaling
// (8: full size); the image then has libjpeg's scaled dimensions, and
// the bands are cut by skipping.
bool jpeg_decode_in_bands(j_decompress_ptr header, BPositionIO* file, J_COLOR_SPACE space,
                          uint8_t* pixels, unsigned threads, unsigned scale = 8);

// Stores a zero at the start of every page of `pixels` (fresh samples,
// which the serial decoder overwrites next) on up to `threads` threads (0:
// available_threads()), so that the decoder does not take the page faults
// one after another: at 12 MP they are about a fifth of a decode's time.
// Small buffers and one thread are left alone.
void jpeg_fault_in(uint8_t* pixels, size_t size, unsigned threads);

}  // namespace korvane_internal

#endif
