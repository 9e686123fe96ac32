// Band decoding over libjpeg-turbo. decode_band, which calls setjmp, holds
// no C++ object with a destructor.
#include "JPEGBandDecoder.h"

#include <korvane/engine/Sharpen.h>
#include <korvane/platform/DataIO.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "JPEGStreams.h"
#include "engine/ThreadPool.h"

namespace korvane_internal {
namespace {

// Below this many pixels a serial decode is done before threads start.
constexpr uint64_t kLeastPixels = 1 << 20;
constexpr unsigned kScaledBands = 4;
constexpr uint64_t kMaxFileBytes = uint64_t(1) << 30;
constexpr uint64_t kMetadataBytes = uint64_t(16) << 20;  // room for EXIF, XMP, profiles

// The file cut up: the headers a band needs, and where each restart
// interval's coded data lies.
struct Layout {
  std::vector<uint8_t> header;     // SOI, tables, frame and scan headers
  size_t heightAt = 0;             // of the frame's height within header
  std::vector<size_t> begin, end;  // coded data of interval i: [begin[i], end[i])
  uint32_t mcuHeight = 0;          // pixel rows of an MCU row
  uint32_t intervalRows = 0;       // MCU rows of an interval
};

// The segments before the scan: the tables and frame header are kept, and
// the markers by which libjpeg tells the colour space (JFIF, Adobe); the
// other application segments and comments are not needed to decode.
bool read_headers(const uint8_t* file, size_t size, Layout* layout, size_t* scanData) {
  if (size < 4 || file[0] != 0xFF || file[1] != 0xD8) return false;
  layout->header.assign(file, file + 2);
  size_t at = 2;
  bool frame = false;
  for (;;) {
    while (at + 1 < size && file[at] == 0xFF && file[at + 1] == 0xFF) at++;  // fill bytes
    if (at + 4 > size || file[at] != 0xFF) return false;
    const int marker = file[at + 1];
    const size_t length = size_t(file[at + 2]) << 8 | file[at + 3];
    if (length < 2 || at + 2 + length > size) return false;
    const bool keep = marker == 0xDB || marker == 0xC4 || marker == 0xDD || marker == 0xE0 ||
                      marker == 0xEE || marker == 0xC0 || marker == 0xC1 || marker == 0xDA;
    const bool skip = (marker >= 0xE1 && marker <= 0xEF) || marker == 0xFE;
    if (!keep && !skip) return false;  // another kind of frame, arithmetic tables, ...
    if (marker == 0xC0 || marker == 0xC1) {
      if (frame || length < 8) return false;
      frame = true;
      layout->heightAt = layout->header.size() + 5;
    }
    if (keep) layout->header.insert(layout->header.end(), file + at, file + at + 2 + length);
    at += 2 + length;
    if (marker == 0xDA) {
      *scanData = at;
      return frame;
    }
  }
}

// The restart markers of the scan, numbered in sequence, and its end at
// the end-of-image marker.
bool find_intervals(const uint8_t* file, size_t size, size_t at, uint32_t expected,
                    Layout* layout) {
  layout->begin.push_back(at);
  for (;;) {
    const void* found = std::memchr(file + at, 0xFF, size - at);
    if (found == nullptr) return false;
    at = size_t(static_cast<const uint8_t*>(found) - file);
    if (at + 1 >= size) return false;
    const uint8_t next = file[at + 1];
    if (next == 0x00 || next == 0xFF) {  // a stuffed zero, a fill byte
      at += next == 0x00 ? 2 : 1;
      continue;
    }
    layout->end.push_back(at);
    if (next == 0xD9) return true;
    if (next < 0xD0 || next > 0xD7) return false;  // DNL, a second scan, ...
    if (next - 0xD0 != int((layout->end.size() - 1) % 8)) return false;
    if (layout->end.size() == expected) return false;  // more intervals than the image has
    at += 2;
    layout->begin.push_back(at);
  }
}

bool make_layout(j_decompress_ptr h, const uint8_t* file, size_t size, Layout* layout) {
  if (h->progressive_mode || h->arith_code || h->restart_interval == 0 || h->data_precision != 8 ||
      h->comps_in_scan != h->num_components || (h->num_components != 1 && h->num_components != 3) ||
      (h->jpeg_color_space != JCS_YCbCr && h->jpeg_color_space != JCS_RGB &&
       h->jpeg_color_space != JCS_GRAYSCALE))
    return false;
  uint32_t mcuWidth = 8;
  layout->mcuHeight = 8;
  if (h->num_components > 1) {
    mcuWidth = 8 * uint32_t(h->max_h_samp_factor);
    layout->mcuHeight = 8 * uint32_t(h->max_v_samp_factor);
  }
  const uint32_t mcusPerRow = (h->image_width + mcuWidth - 1) / mcuWidth;
  const uint32_t mcuRows = (h->image_height + layout->mcuHeight - 1) / layout->mcuHeight;
  if (h->restart_interval % mcusPerRow != 0) return false;
  layout->intervalRows = h->restart_interval / mcusPerRow;
  const uint32_t intervals = (mcuRows + layout->intervalRows - 1) / layout->intervalRows;
  if (intervals < 2) return false;
  size_t scanData = 0;
  if (!read_headers(file, size, layout, &scanData)) return false;
  if (!find_intervals(file, size, scanData, intervals, layout)) return false;
  return layout->begin.size() == intervals && layout->end.size() == intervals;
}

// The whole file, from the stream's size (a file, or the memory a stream
// was read into); false when it cannot tell, the reads fall short, or the
// file is far larger than any coding of its pixels (which the serial
// decoder then reads as it goes).
bool read_file(BPositionIO* source, uint64_t pixels, std::vector<uint8_t>* out) {
  off_t size = 0;
  if (source->GetSize(&size) != B_OK || size <= 0 ||
      uint64_t(size) > std::min(kMaxFileBytes, pixels * 8 + kMetadataBytes))
    return false;
  out->resize(size_t(size));
  size_t got = 0;
  while (got < out->size()) {
    const ssize_t n = source->ReadAt(off_t(got), out->data() + got, out->size() - got);
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

struct BandDecoder {
  jpeg_decompress_struct cinfo;
  JPEGErrorManager error;
  JPEGSource source;
  jpeg_progress_mgr progress;
};

struct BandJob {
  uint32_t sourceWidth, sourceHeight;  // of the file the decoder reads
  unsigned scale;                      // DCT scaling: decoded at scale / 8
  uint32_t width, height;              // of the image the decoder reads, as decoded
  uint32_t jump;                       // rows passed over with jpeg_skip_scanlines (whole MCU rows)
  uint32_t skip, keep;                 // its rows [skip, skip + keep) are the image's rows from top
  uint32_t top;
  int components;
  J_COLOR_SPACE space;
  uint8_t* pixels;  // the whole image
};

status_t decode_band(BandDecoder* d, BPositionIO* io, const BandJob* job) {
  j_decompress_ptr cinfo = &d->cinfo;
  if (setjmp(d->error.jump)) return d->error.status;
  jpeg_create_decompress(cinfo);
  jpeg_limit_decoder(cinfo, &d->progress);
  jpeg_stream_source(cinfo, &d->source, io);
  jpeg_read_header(cinfo, TRUE);
  if (cinfo->image_width != job->sourceWidth || cinfo->image_height != job->sourceHeight)
    return B_ERROR;
  cinfo->out_color_space = job->space;
  if (job->scale < 8) {
    cinfo->scale_num = job->scale;
    cinfo->scale_denom = 8;
  }
  jpeg_start_decompress(cinfo);
  if (cinfo->output_width != job->width || cinfo->output_height != job->height ||
      cinfo->output_components != job->components)
    return B_ERROR;
  const size_t stride = size_t(job->width) * job->components;
  JSAMPARRAY scratch = (*cinfo->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(cinfo),
                                                   JPOOL_IMAGE, JDIMENSION(stride), 1);
  if (job->jump > 0 && jpeg_skip_scanlines(cinfo, job->jump) != job->jump) return B_ERROR;
  const uint32_t last = job->skip + job->keep;
  while (cinfo->output_scanline < last) {
    const uint32_t y = cinfo->output_scanline;
    JSAMPROW row = y < job->skip ? scratch[0] : job->pixels + stride * (job->top + y - job->skip);
    if (jpeg_read_scanlines(cinfo, &row, 1) != 1) return B_ILLEGAL_DATA;
  }
  // The band that ends the image reads on to the end marker, as the serial
  // decoder does; the others stop at their last row.
  if (last == job->height) jpeg_finish_decompress(cinfo);
  return B_OK;
}

// The band's own file: the headers with its height, its intervals with
// restart markers from 0, the end marker.
bool band_file(const Layout& layout, const uint8_t* file, uint32_t first, uint32_t stop,
               uint32_t height, std::vector<uint8_t>* out) {
  size_t bytes = layout.header.size() + 2;
  for (uint32_t i = first; i < stop; i++) bytes += layout.end[i] - layout.begin[i] + 2;
  try {
    out->reserve(bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  out->assign(layout.header.begin(), layout.header.end());
  (*out)[layout.heightAt] = uint8_t(height >> 8);
  (*out)[layout.heightAt + 1] = uint8_t(height);
  for (uint32_t i = first; i < stop; i++) {
    out->insert(out->end(), file + layout.begin[i], file + layout.end[i]);
    if (i + 1 < stop) {
      out->push_back(0xFF);
      out->push_back(uint8_t(0xD0 + (i - first) % 8));
    }
  }
  out->push_back(0xFF);
  out->push_back(0xD9);
  return true;
}

// Runs decode(b) for every band on a pool; true when every one succeeded.
template <typename Decode>
bool run_bands(uint32_t bands, const Decode& decode) {
  std::unique_ptr<bool[]> ok(new (std::nothrow) bool[bands]());
  if (!ok) return false;
  try {
    korvane::detail::ThreadPool pool(bands);
    pool.parallel_for(bands, 1, [&](size_t begin, size_t end) {
      for (size_t b = begin; b < end; b++) ok[b] = decode(uint32_t(b));
    });
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (uint32_t b = 0; b < bands; b++)
    if (!ok[b]) return false;
  return true;
}

bool decode_one(BPositionIO* io, const BandJob& job) {
  auto* d = new (std::nothrow) BandDecoder();
  if (d == nullptr) return false;
  jpeg_silent_errors(reinterpret_cast<j_common_ptr>(&d->cinfo), &d->error);
  const bool ok = decode_band(d, io, &job) == B_OK;
  jpeg_destroy_decompress(&d->cinfo);
  delete d;
  return ok;
}

// A baseline file of one scan with every component, which a decoder can
// enter at any MCU row with jpeg_skip_scanlines.
bool one_sequential_scan(j_decompress_ptr h) {
  return !h->progressive_mode && !h->arith_code && h->data_precision == 8 &&
         h->comps_in_scan == h->num_components &&
         (h->num_components == 1 || h->num_components == 3) &&
         (h->jpeg_color_space == JCS_YCbCr || h->jpeg_color_space == JCS_RGB ||
          h->jpeg_color_space == JCS_GRAYSCALE);
}

}  // namespace

bool jpeg_decode_in_bands(j_decompress_ptr header, BPositionIO* source, J_COLOR_SPACE space,
                          uint8_t* pixels, unsigned threads, unsigned scale) {
  if (scale < 1 || scale > 8) return false;
  if (threads == 0) threads = korvane::available_threads();
  if (threads < 2 || uint64_t(header->image_width) * header->image_height < kLeastPixels ||
      !one_sequential_scan(header))
    return false;
  std::vector<uint8_t> bytes;
  Layout layout;
  bool cut = false;
  try {
    if (!read_file(source, uint64_t(header->image_width) * header->image_height, &bytes))
      return false;
    // Scaled, the bands are cut by skipping (the intervals' files would
    // need the scaled heights).
    cut = scale == 8 && make_layout(header, bytes.data(), bytes.size(), &layout);
  } catch (const std::bad_alloc&) {
    return false;
  }
  const uint8_t* file = bytes.data();
  const bool context = header->num_components > 1 && header->max_v_samp_factor > 1;
  const uint32_t width = uint32_t((uint64_t(header->image_width) * scale + 7) / 8);
  const uint32_t height = uint32_t((uint64_t(header->image_height) * scale + 7) / 8);
  const int components = space == JCS_GRAYSCALE ? 1 : 3;
  BandJob job{};
  job.sourceWidth = header->image_width;
  job.sourceHeight = header->image_height;
  job.scale = scale;
  job.width = width;
  job.components = components;
  job.space = space;
  job.pixels = pixels;

  if (!cut) {
    // No restart markers to cut at: every band's decoder reads the whole
    // file and passes over the rows before its own with
    // jpeg_skip_scanlines (entropy decoding only, a little under half the
    // work of decoding them), which also decodes the chroma rows that the
    // upsampling of its first rows reads.
    // An MCU row is 8 or 16 rows of the file, scale or 2 scale decoded.
    const uint32_t mcuHeight =
        scale * uint32_t(header->num_components > 1 ? header->max_v_samp_factor : 1);
    const uint32_t mcuRows = (height + mcuHeight - 1) / mcuHeight;
    // Scaled (for a reduction, whose own work wants the CPUs), at most
    // kScaledBands: every band's decoder entropy-decodes the rows before
    // it, so the CPU time grows with the square of the bands while the
    // wall time gains little beyond a few.
    const uint32_t bands = std::min(mcuRows, scale < 8 ? std::min(threads, kScaledBands) : threads);
    return run_bands(bands, [&](uint32_t b) {
      BandJob band = job;
      const uint32_t first = uint32_t(uint64_t(b) * mcuRows / bands) * mcuHeight;
      const uint32_t stop =
          std::min<uint64_t>(height, uint64_t(b + 1) * mcuRows / bands * mcuHeight);
      band.height = height;
      band.jump = first;
      band.skip = band.top = first;
      band.keep = stop - first;
      BMemoryIO io(file, bytes.size());
      return decode_one(&io, band);
    });
  }

  const uint32_t intervals = uint32_t(layout.begin.size());
  const uint32_t intervalPixels = layout.intervalRows * layout.mcuHeight;
  return run_bands(std::min(intervals, threads), [&](uint32_t b) {
    const uint32_t bands = std::min(intervals, threads);
    const uint32_t first = uint32_t(uint64_t(b) * intervals / bands);
    const uint32_t stop = uint32_t(uint64_t(b + 1) * intervals / bands);
    const uint32_t from = context && first > 0 ? first - 1 : first;
    const uint32_t to = context && stop < intervals ? stop + 1 : stop;
    BandJob band = job;
    band.top = first * intervalPixels;
    const uint32_t bandTop = from * intervalPixels;
    band.height = std::min<uint64_t>(height, uint64_t(to) * intervalPixels) - bandTop;
    band.sourceHeight = band.height;
    band.skip = band.top - bandTop;
    band.keep = uint32_t(std::min<uint64_t>(height, uint64_t(stop) * intervalPixels)) - band.top;
    std::vector<uint8_t> data;
    if (!band_file(layout, file, from, to, band.height, &data)) return false;
    BMemoryIO io(data.data(), data.size());
    return decode_one(&io, band);
  });
}

void jpeg_fault_in(uint8_t* pixels, size_t size, unsigned threads) {
  constexpr size_t kPage = 4096;
  if (threads == 0) threads = korvane::available_threads();
  if (threads < 2 || size < kLeastPixels * 3) return;
  const size_t pages = (size + kPage - 1) / kPage;
  try {
    korvane::detail::ThreadPool pool(threads);
    pool.parallel_for(pages, 64, [pixels](size_t begin, size_t end) {
      for (size_t p = begin; p < end; p++) pixels[p * kPage] = 0;
    });
  } catch (const std::bad_alloc&) {
    // The decoder takes the faults itself.
  }
}

}  // namespace korvane_internal
