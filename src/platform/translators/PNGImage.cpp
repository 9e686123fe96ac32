// PNG to and from korvane::Image over libpng: grey, grey + alpha, RGB and
// RGBA at 8 or 16 bits as the file holds them (palettes and low-depth grey
// expanded to 8 bits, a tRNS chunk to an alpha channel), the resolution
// from pHYs. Writing is in PNGEncoder.cpp.
//
// libpng reports errors by longjmp: the functions that call setjmp hold no
// C++ object with a destructor; everything they need is prepared outside.
#include "PNGImage.h"

#include <png.h>

#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>

#include "decode_guard.h"
#include "io/metadata.h"

namespace korvane_internal {
namespace {

using korvane::ErrorCode;
using korvane::Status;

constexpr png_alloc_size_t kMaxChunkBytes = 8 * 1024 * 1024;
constexpr png_uint_32 kMaxCachedChunks = 16;
constexpr size_t kHeadSize = 24;  // signature, IHDR length and type, width, height

struct Context {
  BPositionIO* io;
  status_t status;  // why the last longjmp happened
  char message[160];
  png_structp png;
  png_infop info;
  uint8 head[kHeadSize];
  size_t headUsed;
};

uint32 be32(const uint8* p) {
  return uint32(p[0]) << 24 | uint32(p[1]) << 16 | uint32(p[2]) << 8 | uint32(p[3]);
}

void fail(png_structp png, status_t status, const char* message) {
  auto* c = static_cast<Context*>(png_get_error_ptr(png));
  if (c->status == B_OK) {
    c->status = status;
    std::snprintf(c->message, sizeof c->message, "%s", message != nullptr ? message : "");
  }
  png_longjmp(png, 1);
}

void on_error(png_structp png, png_const_charp message) { fail(png, B_ILLEGAL_DATA, message); }
void on_warning(png_structp, png_const_charp) {}

void on_read_error(png_structp png, png_const_charp message) {
  decode_failure(B_ILLEGAL_DATA, ErrorCode::kCorrupt, png_corrupt_reason(png, message));
  fail(png, B_ILLEGAL_DATA, message);
}

// Warnings about the image data itself (compressed data cut short or
// running on, a bad filter) mean damaged pixels; the rest (odd ancillary
// chunks, profiles libpng dislikes) are dropped.
// (No std::string here: on_read_error longjmps out of this frame.)
void on_read_warning(png_structp png, png_const_charp message) {
  if (message == nullptr) return;
  for (const char* sign : {"image data", "IDAT", "compressed data", "filter", "CRC"}) {
    if (std::strstr(message, sign) != nullptr) on_read_error(png, message);
  }
}

void on_read(png_structp png, png_bytep data, png_size_t length) {
  auto* c = static_cast<Context*>(png_get_io_ptr(png));
  if (c->headUsed < kHeadSize) {
    const size_t step = kHeadSize - c->headUsed < length ? kHeadSize - c->headUsed : length;
    std::memcpy(data, c->head + c->headUsed, step);
    c->headUsed += step;
    data += step;
    length -= step;
  }
  if (length == 0) return;
  const status_t s = c->io->ReadExactly(data, length);
  if (s == B_ILLEGAL_DATA)
    decode_failure(s, ErrorCode::kTruncated, "truncated: the data ends before the image does");
  if (s != B_OK) fail(png, s, s == B_ILLEGAL_DATA ? "truncated" : "read error");
}

bool little_endian() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

// The layout after the transforms set up by setup_read.
struct Layout {
  png_uint_32 width, height;
  int channels, depth, passes;
  double xDpi, yDpi;
};

// Reads the header chunks and sets the transforms. No destructors here.
bool setup_read(Context* c, Layout* layout) {
  png_structp png = c->png;
  png_infop info = c->info;
  png_set_read_fn(png, c, on_read);
  png_set_read_limits(png);
  png_read_info(png, info);
  png_uint_32 w = 0, h = 0;
  int depth = 0, type = 0, interlace = 0;
  png_get_IHDR(png, info, &w, &h, &depth, &type, &interlace, nullptr, nullptr);
  if (type == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (type == PNG_COLOR_TYPE_GRAY && depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (depth == 16 && little_endian()) png_set_swap(png);
  layout->passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  layout->width = w;
  layout->height = h;
  layout->channels = png_get_channels(png, info);
  layout->depth = png_get_bit_depth(png, info);
  png_uint_32 rx = 0, ry = 0;
  int unit = 0;
  layout->xDpi = layout->yDpi = 0;
  if (png_get_pHYs(png, info, &rx, &ry, &unit) && unit == PNG_RESOLUTION_METER && rx > 0 &&
      ry > 0) {
    // Whole pixels per metre hold no whole number of dots per inch: 300 dpi
    // is stored as 11811, 299.9994 dpi. Within the half metre-unit that
    // rounding can lose (0.0127 dpi) a whole number is taken as meant.
    const auto dpi = [](png_uint_32 perMetre) {
      const double v = perMetre * 0.0254;
      return std::fabs(v - std::round(v)) <= 0.0128 ? std::round(v) : v;
    };
    layout->xDpi = dpi(rx);
    layout->yDpi = dpi(ry);
  }
  return true;
}

// The pixels into `image` (already the right layout). No destructors here.
int read_pixels(Context* c, const Layout* layout, uint8_t* pixels, size_t rowBytes) {
  if (setjmp(png_jmpbuf(c->png))) return 1;
  for (int pass = 0; pass < layout->passes; pass++)
    for (png_uint_32 y = 0; y < layout->height; y++)
      png_read_row(c->png, pixels + rowBytes * y, nullptr);
  // The trailer is read too, so a file cut anywhere is refused.
  png_read_end(c->png, nullptr);
  return 0;
}

int read_header(Context* c, Layout* layout) {
  if (setjmp(png_jmpbuf(c->png))) return 1;
  setup_read(c, layout);
  return 0;
}

Status start(Context* c, bool reading) {
  c->png = reading
               ? png_create_read_struct(PNG_LIBPNG_VER_STRING, c, on_read_error, on_read_warning)
               : png_create_write_struct(PNG_LIBPNG_VER_STRING, c, on_error, on_warning);
  if (c->png != nullptr) c->info = png_create_info_struct(c->png);
  if (c->png == nullptr || c->info == nullptr) {
    if (reading)
      png_destroy_read_struct(&c->png, &c->info, nullptr);
    else
      png_destroy_write_struct(&c->png, &c->info);
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
  return Status::Ok();
}

Status read_head(BPositionIO* source, Context* c, uint64_t maxPixels) {
  const status_t s = source->ReadExactly(c->head, kHeadSize);
  if (s == B_ILLEGAL_DATA) return Status(ErrorCode::kTruncated, "truncated");
  if (s != B_OK) return Status(ErrorCode::kIO, status_text(s));
  if (png_sig_cmp(c->head, 0, 8) != 0) return Status(ErrorCode::kCorrupt, "not a PNG file");
  if (std::memcmp(c->head + 12, "IHDR", 4) != 0)
    return Status(ErrorCode::kCorrupt, "no image header");
  const uint64_t pixels = uint64_t(be32(c->head + 16)) * be32(c->head + 20);
  if (pixels > maxPixels) return Status(ErrorCode::kTooLarge, "image is over the pixel limit");
  return Status::Ok();
}

// `count` rows from row `first` on, stride bytes apart; after the last,
// the trailer. No destructors here.
int read_rows(Context* c, const Layout* layout, uint8_t* rows, size_t stride, uint32_t first,
              uint32_t count) {
  if (setjmp(png_jmpbuf(c->png))) return 1;
  for (uint32_t i = 0; i < count; ++i) png_read_row(c->png, rows + stride * i, nullptr);
  if (first + count == layout->height) png_read_end(c->png, nullptr);
  return 0;
}

class PNGRows : public korvane::detail::RowDecoder {
 public:
  explicit PNGRows(BPositionIO* stream) : fBuffered(stream) {
    fContext = Context{&fBuffered, B_OK, {}, nullptr, nullptr, {}, 0};
  }
  ~PNGRows() override {
    if (fContext.png != nullptr) png_destroy_read_struct(&fContext.png, &fContext.info, nullptr);
  }

  // The header; null in *out (and ok) for an interlaced file.
  static Status Open(BPositionIO* stream, const korvane::ReadOptions& options,
                     std::unique_ptr<korvane::detail::RowDecoder>* out) {
    begin_decode();
    std::unique_ptr<PNGRows> rows(new PNGRows(stream));
    Context& c = rows->fContext;
    Status s = read_head(&rows->fBuffered, &c, options.maxPixels);
    if (!s.ok()) return s;
    s = start(&c, true);
    if (!s.ok()) return s;
    Layout& layout = rows->fLayout;
    if (read_header(&c, &layout) != 0) return decode_status(c.status);
    if (layout.passes != 1) return Status::Ok();
    const uint64_t packed =
        (uint64_t(layout.width) * layout.depth * layout.channels + 7) / 8 * layout.height;
    const status_t held =
        check_data_holds(&rows->fBuffered, 0, packed / 1100, "the image its header describes");
    if (held != B_OK) return decode_status(held);
    rows->fFormat =
        korvane::detail::RowFormat{layout.width, layout.height, layout.channels, layout.depth};
    if (png_get_rowbytes(c.png, c.info) != rows->fFormat.rowBytes())
      return Status(ErrorCode::kUnsupported, "PNG layout not handled");
    rows->fXDpi = layout.xDpi;
    rows->fYDpi = layout.yDpi;
    *out = std::move(rows);
    return Status::Ok();
  }

 protected:
  Status Decode(uint8_t* rows, size_t stride, uint32_t count) override {
    begin_decode();
    if (read_rows(&fContext, &fLayout, rows, stride, rowsRead(), count) != 0)
      return decode_status(fContext.status);
    return Status::Ok();
  }

 private:
  BufferedSource fBuffered;
  Context fContext;
  Layout fLayout{};
};

}  // namespace

Status png_open_rows(BPositionIO* source, const korvane::ReadOptions& options,
                     std::unique_ptr<korvane::detail::RowDecoder>* out) {
  out->reset();
  try {
    return PNGRows::Open(source, options, out);
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
}

std::string png_corrupt_reason(png_structp png, png_const_charp message) {
  std::string reason = "corrupt data";
  const png_uint_32 row = png_get_current_row_number(png);
  if (row != 0xFFFFFFFFu && row > 0) reason += " at row " + std::to_string(row);
  return reason + ": " + (message != nullptr ? message : "unknown error");
}

void png_set_read_limits(png_structp png) {
  // The metadata chunks are read by the metadata reader, within its own
  // limits; libpng only steps over them (checking their CRCs), so that a
  // large one costs it no memory.
  static const png_byte kMetadataChunks[] = {'t', 'E', 'X', 't', '\0', 'z', 'T', 'X', 't', '\0',
                                             'i', 'T', 'X', 't', '\0', 'e', 'X', 'I', 'f', '\0',
                                             'i', 'C', 'C', 'P', '\0', 's', 'P', 'L', 'T', '\0'};
  png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_NEVER, kMetadataChunks,
                              int(sizeof kMetadataChunks / 5));
  png_set_user_limits(png, png_uint_32(kMaxBitmapPixels), png_uint_32(kMaxBitmapPixels));
  png_set_chunk_malloc_max(png, kMaxChunkBytes);
  png_set_chunk_cache_max(png, kMaxCachedChunks);
  png_set_crc_action(png, PNG_CRC_ERROR_QUIT, PNG_CRC_ERROR_QUIT);
}

Status png_decode(BPositionIO* stream, const korvane::ReadOptions& options, korvane::Image* out) {
  begin_decode();
  BufferedSource buffered(stream);
  BPositionIO* const source = &buffered;
  Context c{source, B_OK, {}, nullptr, nullptr, {}, 0};
  Status s = read_head(source, &c, options.maxPixels);
  if (!s.ok()) return s;
  s = start(&c, true);
  if (!s.ok()) return s;
  Layout layout{};
  if (read_header(&c, &layout) != 0) {
    png_destroy_read_struct(&c.png, &c.info, nullptr);
    return decode_status(c.status);
  }
  // Deflate packs at most about 1032 bytes into one, so the compressed rows
  // of this image need at least their packed size over that; a file that
  // ends sooner is refused before the pixels are allocated.
  const uint64_t packed =
      (uint64_t(layout.width) * layout.depth * layout.channels + 7) / 8 * layout.height;
  const status_t held =
      check_data_holds(source, 0, packed / 1100, "the image its header describes");
  if (held != B_OK) {
    png_destroy_read_struct(&c.png, &c.info, nullptr);
    return decode_status(held);
  }
  korvane::Result<korvane::Image> made =
      korvane::Image::Create(layout.width, layout.height, layout.channels, layout.depth);
  if (!made.ok()) {
    png_destroy_read_struct(&c.png, &c.info, nullptr);
    return made.status();
  }
  korvane::Image& image = made.value();
  if (png_get_rowbytes(c.png, c.info) != image.rowBytes()) {
    png_destroy_read_struct(&c.png, &c.info, nullptr);
    return Status(ErrorCode::kUnsupported, "PNG layout not handled");
  }
  const int failed = read_pixels(&c, &layout, image.data(), image.rowBytes());
  png_destroy_read_struct(&c.png, &c.info, nullptr);
  if (failed) return decode_status(c.status);
  image.metadata.xDpi = layout.xDpi;
  image.metadata.yDpi = layout.yDpi;
  *out = std::move(image);
  return Status::Ok();
}

}  // namespace korvane_internal
