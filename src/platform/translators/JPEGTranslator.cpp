// JPEG image translator over libjpeg-turbo.
//
// Decoding: baseline and progressive, grey and colour, give B_RGB32 (alpha
// 255) through libjpeg-turbo's own BGRX output; CMYK and YCCK files are
// converted to RGB here, taking the ink values as stored inverted (the
// Adobe convention that writers of CMYK JPEG follow). A stream that ends
// before the end-of-image marker is an error. libjpeg's memory and the
// number of scans of a progressive file are bounded, so a hostile file can
// neither take unbounded memory nor run for very long.
//
// Encoding: RGB (alpha dropped), 4:4:4 (no chroma subsampling, so colour
// edges stay as sharp as the luminance), the standard Huffman tables, quality
// from the settings' int32 "quality" (default 90, clamped to 0..100).
//
// libjpeg reports errors by longjmp. The functions that call setjmp hold no
// C++ object with a destructor; the bitmap lives as a raw pointer in a state
// owned by the caller, which cleans up afterwards.
#include <korvane/platform/Message.h>

#include <new>

#include "ImageTranslator.h"
#include "JPEGEncoder.h"
#include "JPEGImage.h"
#include "JPEGStreams.h"
#include "decode_guard.h"

namespace korvane_internal {
namespace {

const CodecDescription kJPEGDescription = {
    "JPEG images", "JPEG images", 100, 0x4A504547, "image/jpeg", "JPEG image",
};

constexpr int32 kDefaultQuality = 90;

struct JPEGDecodeState {
  jpeg_decompress_struct cinfo;
  JPEGErrorManager error;
  JPEGSource source;
  jpeg_progress_mgr progress;
  BBitmap* bitmap;
};

// Reads the image into state->bitmap. No C++ object with a destructor may
// live in this frame.
status_t read_jpeg(JPEGDecodeState* state, BPositionIO* io) {
  j_decompress_ptr cinfo = &state->cinfo;
  if (setjmp(state->error.jump)) return state->error.status;

  jpeg_create_decompress(cinfo);
  jpeg_limit_decoder(cinfo, &state->progress);
  jpeg_stream_source(cinfo, &state->source, io);
  jpeg_read_header(cinfo, TRUE);

  const uint32 width = cinfo->image_width;
  const uint32 height = cinfo->image_height;
  if (width == 0 || height == 0) return B_ILLEGAL_DATA;
  if (uint64(width) * uint64(height) > kMaxBitmapPixels) return B_TOO_LARGE;
  if (status_t held = jpeg_check_data_holds(cinfo, io)) return held;

  const bool ink = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  cinfo->out_color_space = ink ? JCS_CMYK : JCS_EXT_BGRX;

  BBitmap* bitmap =
      new (std::nothrow) BBitmap(BRect(0, 0, float(width - 1), float(height - 1)), B_RGB32);
  if (bitmap == nullptr) return B_NO_MEMORY;
  state->bitmap = bitmap;
  if (!bitmap->IsValid()) return bitmap->InitCheck();

  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != width || cinfo->output_height != height ||
      cinfo->output_components != 4) {
    return B_ILLEGAL_DATA;
  }
  JSAMPARRAY inkRow = nullptr;
  if (ink) {
    inkRow = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo), JPOOL_IMAGE,
                                         width * 4, 1);
  }

  uint8* bits = static_cast<uint8*>(bitmap->Bits());
  const size_t stride = size_t(bitmap->BytesPerRow());
  while (cinfo->output_scanline < height) {
    uint8* target = bits + stride * cinfo->output_scanline;
    JSAMPROW row = ink ? inkRow[0] : target;
    // The source never suspends, so no progress means broken data.
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return B_ILLEGAL_DATA;
    if (!ink) continue;
    for (uint32 x = 0; x < width; x++) {
      const uint8* cmyk = row + 4 * x;
      uint8* pixel = target + 4 * x;
      pixel[0] = scale_ink(cmyk[2], cmyk[3]);
      pixel[1] = scale_ink(cmyk[1], cmyk[3]);
      pixel[2] = scale_ink(cmyk[0], cmyk[3]);
      pixel[3] = 255;
    }
  }
  jpeg_finish_decompress(cinfo);
  return B_OK;
}

// Reads the header only, for Probe. No C++ object with a destructor may
// live in this frame.
status_t read_jpeg_header(JPEGDecodeState* state, BPositionIO* io, uint32* width, uint32* height) {
  j_decompress_ptr cinfo = &state->cinfo;
  if (setjmp(state->error.jump)) return state->error.status;
  jpeg_create_decompress(cinfo);
  jpeg_stream_source(cinfo, &state->source, io);
  jpeg_read_header(cinfo, TRUE);
  *width = cinfo->image_width;
  *height = cinfo->image_height;
  return *width == 0 || *height == 0 ? B_ILLEGAL_DATA : B_OK;
}

class JPEGTranslator : public ImageTranslator {
 public:
  JPEGTranslator() : ImageTranslator(kJPEGDescription) {}

  void Describe(korvane::FormatInfo* info) const override {
    ImageTranslator::Describe(info);
    info->maxSide = JPEG_MAX_DIMENSION;
    info->extensions = {"jpg", "jpeg", "jpe", "jfif"};
    info->alpha = false;
    info->grey = info->metadata = true;
  }

  korvane::Status DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                              korvane::Image* out) override {
    return jpeg_decode(source, options, out);
  }
  korvane::Status OpenRows(BPositionIO* source, const korvane::ReadOptions& options,
                           std::unique_ptr<korvane::detail::RowDecoder>* out) override {
    return jpeg_open_rows(source, options, out);
  }
  korvane::Status EncodeImage(const korvane::Image& image, BPositionIO* destination,
                              const korvane::WriteOptions& options) override {
    return jpeg_encode(image, destination, options);
  }
  korvane::Result<std::unique_ptr<korvane::detail::RowSink>> OpenSink(
      const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
      const korvane::WriteOptions& options, BPositionIO* destination) override {
    return jpeg_open_sink(format, metadata, options, destination);
  }

  bool Sniff(BPositionIO* source) override {
    // Start-of-image followed by the first byte of any marker.
    uint8 head[3];
    if (source == nullptr || source->ReadExactly(head, sizeof head) != B_OK) return false;
    return head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF;
  }

  // The size from the frame header, without decoding: what memory budgets
  // are decided on. Colour as Decode gives it (RGB, 8 bits).
  korvane::Status Probe(BPositionIO* source, korvane::ImageInfo* info) override {
    if (source == nullptr || info == nullptr)
      return korvane::Status(korvane::ErrorCode::kInvalidArgument, "nothing to probe");
    auto* state = new (std::nothrow) JPEGDecodeState();
    if (state == nullptr) return status_from(B_NO_MEMORY);
    begin_decode();
    jpeg_silent_errors(reinterpret_cast<j_common_ptr>(&state->cinfo), &state->error);
    uint32 width = 0, height = 0;
    status_t status = read_jpeg_header(state, source, &width, &height);
    const bool grey = status == B_OK && state->cinfo.jpeg_color_space == JCS_GRAYSCALE;
    if (status != B_OK) status = jpeg_decode_failure(state->error, status);
    jpeg_destroy_decompress(&state->cinfo);
    delete state;
    if (status != B_OK) return decode_status(status);
    info->format = Description().formatName;
    info->width = width;
    info->height = height;
    info->channels = grey ? 1 : 3;  // as DecodeImage gives it
    info->bitDepth = 8;
    info->animated = false;
    return korvane::Status::Ok();
  }

  status_t Decode(BPositionIO* source, BBitmap** out) override {
    if (out == nullptr) return B_BAD_VALUE;
    *out = nullptr;
    if (source == nullptr) return B_BAD_VALUE;

    auto* state = new (std::nothrow) JPEGDecodeState();
    if (state == nullptr) return B_NO_MEMORY;
    begin_decode();
    jpeg_silent_errors(reinterpret_cast<j_common_ptr>(&state->cinfo), &state->error);
    status_t status = read_jpeg(state, source);
    if (status != B_OK) status = jpeg_decode_failure(state->error, status);
    jpeg_destroy_decompress(&state->cinfo);
    if (status == B_OK) {
      *out = state->bitmap;
    } else {
      delete state->bitmap;
    }
    delete state;
    return status;
  }

  status_t Encode(const BBitmap* bitmap, BPositionIO* destination,
                  const BMessage* settings) override {
    int32 width = 0;
    int32 height = 0;
    if (status_t s = check_encode_arguments(bitmap, destination, &width, &height)) return s;
    if (width > JPEG_MAX_DIMENSION || height > JPEG_MAX_DIMENSION) return B_TOO_LARGE;
    int32 quality = kDefaultQuality;
    if (settings != nullptr && settings->FindInt32("quality", &quality) != B_OK) {
      quality = kDefaultQuality;
    }
    quality = quality < 0 ? 0 : quality > 100 ? 100 : quality;

    JPEGEncodeJob job;
    job.pixels = static_cast<const uint8_t*>(bitmap->Bits());
    job.stride = size_t(bitmap->BytesPerRow());
    job.width = uint32_t(width);
    job.height = uint32_t(height);
    job.colorSpace = JCS_EXT_BGRX;  // the alpha byte is skipped
    job.components = 4;
    job.quality = int(quality);
    job.xDpi = job.yDpi = 0;
    // On the calling thread: the bitmap calls start no threads of their own.
    const status_t status = jpeg_encode_bands(job, destination, 1);
    return status;
  }
};

}  // namespace

BTranslator* make_jpeg_translator() { return new JPEGTranslator; }

}  // namespace korvane_internal
