// libjpeg glue for the JPEG translator (internal): a silent error manager
// that longjmps, and a data source over BPositionIO (the encoder writes to
// memory of its own, JPEGEncoder.h).
//
// Errors never print: a fatal libjpeg error, an I/O failure or the end of
// the input jumps to JPEGErrorManager::jump with the reason in status (the
// first one recorded wins), and a one-line reason in `reason` ("truncated",
// "corrupt data at row 120: bad Huffman code", "unsupported: 12-bit JPEG").
// Warnings that mean damaged image data (a segment cut short, a bad
// Huffman code, a lost restart marker, a broken progression) are errors
// too; the others are dropped. The source treats the end of the stream as
// an error instead of padding the data with a fake end marker, so a cut
// file is refused rather than decoded half grey.
//
// All of these are plain structs: they live in the frame of the caller of
// the setjmp function and hold no C++ object with a destructor.
#ifndef KORVANE_PLATFORM_TRANSLATORS_JPEGSTREAMS_H
#define KORVANE_PLATFORM_TRANSLATORS_JPEGSTREAMS_H

#include <korvane/platform/DataIO.h>

#include <csetjmp>
#include <cstddef>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

namespace korvane_internal {

struct JPEGErrorManager {
  jpeg_error_mgr pub;
  jmp_buf jump;
  status_t status;   // B_OK until something failed
  bool truncated;    // the failure was the data ending early
  bool unsupported;  // a variant the library does not decode
  char reason[JMSG_LENGTH_MAX + 64];
};

// Sets up a silent manager and attaches it to cinfo (before jpeg_create_*).
void jpeg_silent_errors(j_common_ptr cinfo, JPEGErrorManager* manager);

// Records status (if none yet) and jumps out; never returns.
[[noreturn]] void jpeg_fail(j_common_ptr cinfo, status_t status);

// Records the failure `status` of a decode with the reason the manager
// noted, for read_image's message; returns status.
status_t jpeg_decode_failure(const JPEGErrorManager& manager, status_t status);

constexpr size_t kJPEGBufferSize = 16384;

struct JPEGSource {
  jpeg_source_mgr pub;
  BPositionIO* io;
  JOCTET buffer[kJPEGBufferSize];
};

// Attach the stream to cinfo (after jpeg_create_decompress).
void jpeg_stream_source(j_decompress_ptr cinfo, JPEGSource* source, BPositionIO* io);

// The bounds every decode runs under, set after jpeg_create_decompress:
// the decoder's memory (enough for the coefficient buffer of a progressive
// image at the pixel limit with full-resolution chroma, about 6 bytes a
// pixel, and its rows) and the number of scans (real progressive files
// have ten to twenty; each walks the whole coefficient buffer, so a file
// of thousands of tiny scans would run for minutes). progress must live as
// long as cinfo.
void jpeg_limit_decoder(j_decompress_ptr cinfo, jpeg_progress_mgr* progress);

// After jpeg_read_header: Huffman coding spends at least one bit on every
// block of a component (its DC code), so a stream too short for the
// smallest component's blocks cannot hold the image its header claims
// (check_data_holds' "truncated" failure), refused before the pixels and
// the coefficient buffers are allocated. Arithmetic coding can go below a
// bit a block and is left to the decoder's memory bound (B_OK).
status_t jpeg_check_data_holds(j_decompress_ptr cinfo, BPositionIO* io);

// A colour channel of a CMYK or YCCK decode times its ink, both as stored
// inverted: value * ink / 255, rounded.
inline uint8 scale_ink(unsigned value, unsigned ink) { return uint8((value * ink + 127) / 255); }

// A row of `width` inverted CMYK pixels as RGB, each colour scaled by its
// pixel's black.
inline void ink_to_rgb(const uint8* cmyk, uint8* rgb, uint32 width) {
  for (uint32 x = 0; x < width; x++, cmyk += 4, rgb += 3) {
    rgb[0] = scale_ink(cmyk[0], cmyk[3]);
    rgb[1] = scale_ink(cmyk[1], cmyk[3]);
    rgb[2] = scale_ink(cmyk[2], cmyk[3]);
  }
}

}  // namespace korvane_internal

#endif
