// JPEG to and from korvane::Image over libjpeg-turbo: grey files stay grey,
// colour is RGB (CMYK and YCCK converted as the bitmap decoder does, taking
// the inks as stored inverted), the resolution comes from and goes to the
// JFIF header. The metadata blocks (EXIF, XMP, IPTC, ICC) are Exiv2's, in
// korvane::read_image and write_image.
//
// libjpeg reports errors by longjmp: the functions that call setjmp hold no
// C++ object with a destructor.
#include "JPEGImage.h"

#include <cmath>
#include <new>
#include <vector>

#include "JPEGBandDecoder.h"
#include "JPEGEncoder.h"
#include "JPEGStreams.h"
#include "decode_guard.h"

namespace korvane_internal {
namespace {

using korvane::ErrorCode;
using korvane::Status;

constexpr int kDefaultQuality = 90;

// cinfo holds raw pointers to error, source and progress, so this must stay at one address until
// jpeg_destroy_decompress. It has no destructor that releases libjpeg's memory: deleting it alone
// would leak.
struct DecodeState {
  jpeg_decompress_struct cinfo;
  JPEGErrorManager error;
  JPEGSource source;
  jpeg_progress_mgr progress;
};

struct Header {
  uint32_t width, height;
  int channels;    // 1 grey, 3 colour
  bool ink;        // CMYK or YCCK
  unsigned scale;  // DCT scaling: decoded at scale / 8 (8: full size)
  double xDpi, yDpi;
};

// Reads the header and sets the output colour space. No destructors here.
status_t read_header(DecodeState* state, BPositionIO* io, const korvane::ReadOptions& options,
                     Header* header) {
  const uint64_t maxPixels = options.maxPixels;
  j_decompress_ptr cinfo = &state->cinfo;
  if (setjmp(state->error.jump)) return state->error.status;
  jpeg_create_decompress(cinfo);
  jpeg_limit_decoder(cinfo, &state->progress);
  jpeg_stream_source(cinfo, &state->source, io);
  jpeg_read_header(cinfo, TRUE);
  header->width = cinfo->image_width;
  header->height = cinfo->image_height;
  if (header->width == 0 || header->height == 0) return B_ILLEGAL_DATA;
  const uint64_t pixels = uint64_t(header->width) * header->height;
  if (pixels > maxPixels) return B_TOO_LARGE;
  if (status_t held = jpeg_check_data_holds(cinfo, io)) return held;
  header->ink = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
  const bool grey = cinfo->jpeg_color_space == JCS_GRAYSCALE;
  header->channels = grey ? 1 : 3;
  cinfo->out_color_space = header->ink ? JCS_CMYK : grey ? JCS_GRAYSCALE : JCS_RGB;
  header->scale = 8;
  // DCT scaling: the smallest n/8 that keeps both sides at the minimum.
  if (options.minWidth > 0 || options.minHeight > 0) {
    unsigned n = 1;
    while (n < 8 && ((uint64_t(header->width) * n + 7) / 8 < options.minWidth ||
                     (uint64_t(header->height) * n + 7) / 8 < options.minHeight))
      ++n;
    if (n < 8) {
      cinfo->scale_num = n;
      cinfo->scale_denom = 8;
      jpeg_calc_output_dimensions(cinfo);
      header->width = cinfo->output_width;
      header->height = cinfo->output_height;
      header->scale = n;
    }
  }
  header->xDpi = header->yDpi = 0;
  if (cinfo->saw_JFIF_marker && cinfo->X_density > 0 && cinfo->Y_density > 0 &&
      (cinfo->density_unit == 1 || cinfo->density_unit == 2)) {
    const double k = cinfo->density_unit == 2 ? 2.54 : 1.0;
    header->xDpi = cinfo->X_density * k;
    header->yDpi = cinfo->Y_density * k;
  }
  return B_OK;
}

// Starts the decompression for rows read one by one. No destructors here.
status_t start_rows(DecodeState* state, const Header* header) {
  j_decompress_ptr cinfo = &state->cinfo;
  if (setjmp(state->error.jump)) return state->error.status;
  jpeg_start_decompress(cinfo);
  const int components = header->ink ? 4 : header->channels;
  if (cinfo->output_width != header->width || cinfo->output_height != header->height ||
      cinfo->output_components != components)
    return B_ILLEGAL_DATA;
  return B_OK;
}

// `count` rows from the next one on, stride bytes apart (ink: through
// inkRow); after the last, the end of the file. No destructors here.
status_t read_rows(DecodeState* state, const Header* header, uint8_t* rows, size_t stride,
                   uint32_t count, uint8_t* inkRow) {
  j_decompress_ptr cinfo = &state->cinfo;
  if (setjmp(state->error.jump)) return state->error.status;
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* target = rows + stride * i;
    JSAMPROW row = header->ink ? inkRow : target;
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return B_ILLEGAL_DATA;
    if (!header->ink) continue;
    ink_to_rgb(row, target, header->width);
  }
  if (cinfo->output_scanline == header->height) jpeg_finish_decompress(cinfo);
  return B_OK;
}

// The decompression starts with the first read: a file of several scans
// (progressive) is taken in whole then, into coefficients of the whole
// image, which heldBytes() tells before.
class JPEGRows : public korvane::detail::RowDecoder {
 public:
  JPEGRows(DecodeState* state, const Header& header) : fState(state), fHeader(header) {
    fFormat = korvane::detail::RowFormat{header.width, header.height, header.channels, 8};
    fXDpi = header.xDpi;
    fYDpi = header.yDpi;
    if (header.ink) fInk.resize(size_t(header.width) * 4);
    j_decompress_ptr cinfo = &state->cinfo;
    if (jpeg_has_multiple_scans(cinfo))
      for (int c = 0; c < cinfo->num_components; ++c)
        fHeld += uint64_t(cinfo->comp_info[c].width_in_blocks) *
                 cinfo->comp_info[c].height_in_blocks * DCTSIZE2 * sizeof(JCOEF);
  }
  ~JPEGRows() override {
    jpeg_destroy_decompress(&fState->cinfo);
    delete fState;
  }

 protected:
  Status Decode(uint8_t* rows, size_t stride, uint32_t count) override {
    begin_decode();
    status_t status = B_OK;
    if (!fStarted) {
      fStarted = true;
      status = start_rows(fState, &fHeader);
    }
    if (status == B_OK) status = read_rows(fState, &fHeader, rows, stride, count, fInk.data());
    if (status == B_OK) return Status::Ok();
    return decode_status(jpeg_decode_failure(fState->error, status));
  }

 private:
  DecodeState* fState;
  Header fHeader;
  std::vector<uint8_t> fInk;
  bool fStarted = false;
};

}  // namespace

namespace {

// A decompression of source past its header (*state, to be destroyed and
// deleted by the caller), or the reason there is none.
Status start_decode(BPositionIO* source, const korvane::ReadOptions& options, DecodeState** state,
                    Header* header) {
  if (source == nullptr) return Status(ErrorCode::kInvalidArgument, "no stream");
  auto* s = new (std::nothrow) DecodeState();
  if (s == nullptr) return Status(ErrorCode::kNoMemory, "out of memory");
  begin_decode();
  jpeg_silent_errors(reinterpret_cast<j_common_ptr>(&s->cinfo), &s->error);
  status_t status = read_header(s, source, options, header);
  if (status != B_OK) {
    status = jpeg_decode_failure(s->error, status);
    jpeg_destroy_decompress(&s->cinfo);
    delete s;
    if (status == B_TOO_LARGE) return Status(ErrorCode::kTooLarge, "image is over the pixel limit");
    return decode_status(status);
  }
  *state = s;
  return Status::Ok();
}

}  // namespace

Status jpeg_open_rows(BPositionIO* source, const korvane::ReadOptions& options,
                      std::unique_ptr<korvane::detail::RowDecoder>* out) {
  if (out == nullptr) return Status(ErrorCode::kInvalidArgument, "no stream");
  DecodeState* state = nullptr;
  Header header{};
  Status begun = start_decode(source, options, &state, &header);
  if (!begun.ok()) return begun;
  try {
    out->reset(new JPEGRows(state, header));
  } catch (const std::bad_alloc&) {
    jpeg_destroy_decompress(&state->cinfo);
    delete state;
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
  return Status::Ok();
}

Status jpeg_decode(BPositionIO* source, const korvane::ReadOptions& options, korvane::Image* out) {
  if (out == nullptr) return Status(ErrorCode::kInvalidArgument, "no stream");
  DecodeState* state = nullptr;
  Header header{};
  Status begun = start_decode(source, options, &state, &header);
  if (!begun.ok()) return begun;
  status_t status = B_OK;
  Status result;
  korvane::Image image;
  korvane::Result<korvane::Image> made =
      korvane::Image::Create(header.width, header.height, header.channels, 8);
  if (made.ok()) {
    image = std::move(made).value();
    const J_COLOR_SPACE space = header.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    const unsigned threads = options.threads > 0 ? unsigned(options.threads) : 0;
    if (header.ink ||
        !jpeg_decode_in_bands(&state->cinfo, source, space, image.data(), threads, header.scale)) {
      jpeg_fault_in(image.data(), image.sizeBytes(), threads);
      std::vector<uint8_t> ink(header.ink ? size_t(header.width) * 4 : 0);
      status = start_rows(state, &header);
      if (status == B_OK)
        status =
            read_rows(state, &header, image.data(), image.rowBytes(), header.height, ink.data());
    }
  } else {
    result = made.status();
  }
  if (status != B_OK) status = jpeg_decode_failure(state->error, status);
  jpeg_destroy_decompress(&state->cinfo);
  delete state;
  if (!result.ok()) return result;
  if (status == B_TOO_LARGE) return Status(ErrorCode::kTooLarge, "image is over the pixel limit");
  if (status != B_OK) return decode_status(status);
  image.metadata.xDpi = header.xDpi;
  image.metadata.yDpi = header.yDpi;
  *out = std::move(image);
  return Status::Ok();
}

korvane::Result<std::unique_ptr<korvane::detail::RowSink>> jpeg_open_sink(
    const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
    const korvane::WriteOptions& options, BPositionIO* destination) {
  // Alpha is flattened before (write_image); what comes here is grey or
  // RGB, at 8 bits or reduced to them.
  int quality = options.quality >= 0 ? options.quality : kDefaultQuality;
  if (quality > 100) quality = 100;
  const bool dpi = options.metadata && metadata.xDpi > 0 && metadata.yDpi > 0;
  JPEGEncodeJob job{};
  job.quality = quality < 0 ? 0 : quality;
  job.xDpi = dpi ? metadata.xDpi : 0;
  job.yDpi = dpi ? metadata.yDpi : 0;
  const unsigned threads = options.threads > 0 ? unsigned(options.threads) : 0;
  return open_jpeg_sink(format, job, threads, destination);
}

Status jpeg_encode(const korvane::Image& image, BPositionIO* destination,
                   const korvane::WriteOptions& options) {
  return korvane::detail::write_all_rows(
      jpeg_open_sink(korvane::detail::row_format(image), image.metadata, options, destination),
      image);
}

}  // namespace korvane_internal
