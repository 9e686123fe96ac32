// PNG image translator over libpng.
//
// Every PNG form is decoded to 8-bit blue, green, red, alpha: palettes and
// low-depth grey are expanded, grey is widened to RGB, and 16-bit samples
// are scaled to 8 bits with rounding (png_set_scale_16, so 0xFFFF -> 0xFF and
// v16 -> round(v16 / 257)). A file with an alpha channel or a tRNS chunk
// gives B_RGBA32, any other B_RGB32 with alpha 255.
//
// libpng reports errors by longjmp. The functions that call setjmp hold no
// C++ object with a destructor; what they allocate (the bitmap) lives as a
// raw pointer in a context owned by the caller, which cleans up afterwards.
#include <png.h>

#include <csetjmp>
#include <cstring>
#include <new>
#include <string>

#include "ImageTranslator.h"
#include "PNGImage.h"
#include "decode_guard.h"

namespace korvane_internal {
namespace {

const CodecDescription kPNGDescription = {
    "PNG images", "PNG images", 100, 0x504E4720, "image/png", "PNG image",
};

// Signature, IHDR length and type, width and height: read before libpng
// starts, so an oversized image is refused as too large rather than as
// whatever libpng makes of it.
constexpr size_t kHeadSize = 24;

struct PNGContext {
  BPositionIO* io;
  status_t status;  // why the last longjmp happened, B_OK while none did
  png_structp png;
  png_infop info;
  BBitmap* bitmap;
  uint8 head[kHeadSize];  // handed to libpng before the rest of the stream
  size_t headUsed;
};

uint32 read_be32(const uint8* p) {
  return uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | uint32(p[3]);
}

void fail(png_structp png, status_t status) {
  auto* context = static_cast<PNGContext*>(png_get_error_ptr(png));
  if (context->status == B_OK) context->status = status;
  png_longjmp(png, 1);
}

void on_error(png_structp png, png_const_charp) { fail(png, B_ILLEGAL_DATA); }

void on_warning(png_structp, png_const_charp) {}

void on_read_error(png_structp png, png_const_charp message) {
  decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kCorrupt, png_corrupt_reason(png, message));
  fail(png, B_ILLEGAL_DATA);
}

// Warnings about the image data itself (compressed data cut short or
// running on, a bad filter) mean damaged pixels; the rest (odd ancillary
// chunks, profiles libpng dislikes) are dropped.
// fail() longjmps out of this frame, so it holds nothing with a destructor.
void on_read_warning(png_structp png, png_const_charp message) {
  if (message == nullptr) return;
  for (const char* sign : {"image data", "IDAT", "compressed data", "filter", "CRC"}) {
    if (std::strstr(message, sign) != nullptr) {
      decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kCorrupt,
                     png_corrupt_reason(png, message));
      fail(png, B_ILLEGAL_DATA);
    }
  }
}

void on_read(png_structp png, png_bytep data, png_size_t length) {
  auto* context = static_cast<PNGContext*>(png_get_io_ptr(png));
  if (context->headUsed < kHeadSize) {
    size_t step = kHeadSize - context->headUsed < length ? kHeadSize - context->headUsed : length;
    memcpy(data, context->head + context->headUsed, step);
    context->headUsed += step;
    data += step;
    length -= step;
  }
  if (length == 0) return;
  status_t status = context->io->ReadExactly(data, length);
  if (status == B_ILLEGAL_DATA) {
    decode_failure(status, korvane::ErrorCode::kTruncated,
                   "truncated: the data ends before the image does");
  }
  if (status != B_OK) fail(png, status);
}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* context = static_cast<PNGContext*>(png_get_io_ptr(png));
  status_t status = context->io->WriteExactly(data, length);
  if (status != B_OK) fail(png, status < 0 ? status : B_IO_ERROR);
}

void on_flush(png_structp) {}

// Reads the whole image into context->bitmap. No C++ object with a
// destructor may live in this frame.
status_t read_png(PNGContext* context) {
  png_structp png = context->png;
  png_infop info = context->info;
  if (setjmp(png_jmpbuf(png))) return context->status != B_OK ? context->status : B_ILLEGAL_DATA;

  png_set_read_fn(png, context, on_read);
  png_set_read_limits(png);
  png_read_info(png, info);

  png_uint_32 width = 0, height = 0;
  int depth = 0, colorType = 0, interlace = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colorType, &interlace, nullptr, nullptr);
  if (width == 0 || height == 0) return B_ILLEGAL_DATA;
  if (uint64(width) * uint64(height) > kMaxBitmapPixels) return B_TOO_LARGE;
  // Deflate packs at most about 1032 bytes into one, so the compressed
  // rows of this image need at least their packed size over that; a file
  // that ends sooner is refused before the bitmap is allocated.
  {
    const int channels = png_get_channels(png, info);
    const uint64 rowBits = uint64(width) * uint64(depth) * uint64(channels);
    const uint64 packed = (rowBits + 7) / 8 * height;
    status_t held =
        check_data_holds(context->io, 0, packed / 1100, "the image its header describes");
    if (held != B_OK) return held;
  }

  const bool hasAlpha =
      (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colorType == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16) png_set_scale_16(png);
  if ((colorType & PNG_COLOR_MASK_COLOR) == 0) png_set_gray_to_rgb(png);
  png_set_bgr(png);
  if (!hasAlpha) png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  if (png_get_rowbytes(png, info) != png_size_t(width) * 4) return B_ILLEGAL_DATA;

  BBitmap* bitmap = new (std::nothrow)
      BBitmap(BRect(0, 0, float(width - 1), float(height - 1)), hasAlpha ? B_RGBA32 : B_RGB32);
  if (bitmap == nullptr) return B_NO_MEMORY;
  context->bitmap = bitmap;
  if (!bitmap->IsValid()) return bitmap->InitCheck();

  // With interlace handling each pass merges its pixels into the rows, so
  // the rows are read in place, once per pass.
  uint8* bits = static_cast<uint8*>(bitmap->Bits());
  const size_t stride = size_t(bitmap->BytesPerRow());
  for (int pass = 0; pass < passes; pass++) {
    for (png_uint_32 y = 0; y < height; y++) png_read_row(png, bits + stride * y, nullptr);
  }
  // The trailer is read too, so a file cut anywhere is refused.
  png_read_end(png, nullptr);
  return B_OK;
}

status_t write_png(PNGContext* context, const BBitmap* bitmap) {
  png_structp png = context->png;
  png_infop info = context->info;
  if (setjmp(png_jmpbuf(png))) return context->status != B_OK ? context->status : B_ERROR;

  const png_uint_32 width = png_uint_32(bitmap->Bounds().IntegerWidth());
  const png_uint_32 height = png_uint_32(bitmap->Bounds().IntegerHeight());
  const bool alpha = bitmap->ColorSpace() == B_RGBA32;
  png_set_write_fn(png, context, on_write, on_flush);
  png_set_IHDR(png, info, width, height, 8, alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_set_bgr(png);
  // On write the filler is the byte to strip from each pixel.
  if (!alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);

  const uint8* bits = static_cast<const uint8*>(bitmap->Bits());
  const size_t stride = size_t(bitmap->BytesPerRow());
  for (png_uint_32 y = 0; y < height; y++) {
    // libpng copies the row before transforming it; the cast is safe.
    png_write_row(png, const_cast<png_bytep>(bits + stride * y));
  }
  png_write_end(png, info);
  return B_OK;
}

class PNGTranslator : public ImageTranslator {
 public:
  PNGTranslator() : ImageTranslator(kPNGDescription) {}

  void Describe(korvane::FormatInfo* info) const override {
    ImageTranslator::Describe(info);
    info->maxSide = PNG_UINT_31_MAX;
    info->grey = info->depth16 = info->metadata = true;
  }
  korvane::Status DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                              korvane::Image* out) override {
    return png_decode(source, options, out);
  }
  korvane::Status OpenRows(BPositionIO* source, const korvane::ReadOptions& options,
                           std::unique_ptr<korvane::detail::RowDecoder>* out) override {
    return png_open_rows(source, options, out);
  }
  korvane::Status EncodeImage(const korvane::Image& image, BPositionIO* destination,
                              const korvane::WriteOptions& options) override {
    return korvane::detail::write_all_rows(
        OpenSink(korvane::detail::row_format(image), image.metadata, options, destination), image);
  }
  korvane::Result<std::unique_ptr<korvane::detail::RowSink>> OpenSink(
      const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
      const korvane::WriteOptions& options, BPositionIO* destination) override {
    return open_png_sink(format, metadata, options, destination);
  }

  bool Sniff(BPositionIO* source) override {
    png_byte signature[8];
    if (source == nullptr || source->ReadExactly(signature, sizeof signature) != B_OK) {
      return false;
    }
    return png_sig_cmp(signature, 0, sizeof signature) == 0;
  }

  // The size from the IHDR chunk, without decoding: what memory budgets are
  // decided on. Channels as Decode gives them (a palette or grey with a
  // transparent colour may still gain alpha).
  korvane::Status Probe(BPositionIO* source, korvane::ImageInfo* info) override {
    if (source == nullptr || info == nullptr)
      return korvane::Status(korvane::ErrorCode::kInvalidArgument, "nothing to probe");
    uint8 head[kHeadSize + 2];
    status_t status = source->ReadExactly(head, sizeof head);
    if (status == B_ILLEGAL_DATA)
      return korvane::Status(korvane::ErrorCode::kTruncated, "truncated: no PNG header");
    if (status != B_OK) return status_from(status);
    if (png_sig_cmp(head, 0, 8) != 0 || memcmp(head + 12, "IHDR", 4) != 0)
      return korvane::Status(korvane::ErrorCode::kCorrupt, "corrupt data: no PNG header");
    const uint32 width = read_be32(head + 16), height = read_be32(head + 20);
    if (width == 0 || height == 0 || width > PNG_UINT_31_MAX || height > PNG_UINT_31_MAX)
      return korvane::Status(korvane::ErrorCode::kCorrupt, "corrupt data: bad PNG size");
    info->format = Description().formatName;
    info->width = width;
    info->height = height;
    // Grey stays grey and 16 bits stay 16 (a palette decodes to RGB).
    const int type = head[25];
    const int colours = (type & PNG_COLOR_MASK_COLOR) != 0 ? 3 : 1;
    info->channels = colours + ((type & PNG_COLOR_MASK_ALPHA) != 0 ? 1 : 0);
    info->bitDepth = head[24] == 16 ? 16 : 8;
    info->animated = false;
    return korvane::Status::Ok();
  }

  status_t Decode(BPositionIO* stream, BBitmap** out) override {
    if (out == nullptr) return B_BAD_VALUE;
    *out = nullptr;
    if (stream == nullptr) return B_BAD_VALUE;

    begin_decode();
    BufferedSource buffered(stream);
    BPositionIO* const source = &buffered;
    PNGContext context = {source, B_OK, nullptr, nullptr, nullptr, {}, 0};
    status_t status = source->ReadExactly(context.head, kHeadSize);
    if (status != B_OK) return status;
    if (png_sig_cmp(context.head, 0, 8) != 0) return B_ILLEGAL_DATA;
    if (memcmp(context.head + 12, "IHDR", 4) == 0 &&
        uint64(read_be32(context.head + 16)) * read_be32(context.head + 20) > kMaxBitmapPixels) {
      return B_TOO_LARGE;
    }

    context.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &context, on_read_error, on_read_warning);
    if (context.png == nullptr) return B_NO_MEMORY;
    context.info = png_create_info_struct(context.png);
    status = context.info != nullptr ? read_png(&context) : B_NO_MEMORY;
    png_destroy_read_struct(&context.png, &context.info, nullptr);

    if (status != B_OK) {
      delete context.bitmap;
      return status;
    }
    *out = context.bitmap;
    return B_OK;
  }

  status_t Encode(const BBitmap* bitmap, BPositionIO* destination, const BMessage*) override {
    if (status_t s = check_encode_arguments(bitmap, destination)) return s;

    PNGContext context = {destination, B_OK, nullptr, nullptr, nullptr, {}, kHeadSize};
    context.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &context, on_error, on_warning);
    if (context.png == nullptr) return B_NO_MEMORY;
    context.info = png_create_info_struct(context.png);
    status_t status = context.info != nullptr ? write_png(&context, bitmap) : B_NO_MEMORY;
    png_destroy_write_struct(&context.png, &context.info);
    return status;
  }
};

}  // namespace

BTranslator* make_png_translator() { return new PNGTranslator; }

}  // namespace korvane_internal
