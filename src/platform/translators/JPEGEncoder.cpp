// Banded JPEG encoding over libjpeg-turbo.
//
// Every band is a whole image to its compressor: its own start and end
// markers and tables, which the splice drops, keeping the entropy-coded
// data between the scan header and the end marker. Bands other than the
// last hold whole MCU rows, so no compressor pads rows that a single one
// would not; the last one ends where the image does and is padded alike.
// Chroma is not subsampled and not smoothed, so no band needs rows of its
// neighbours. The file's headers come from a compressor set up for the
// whole image with the restart interval, stopped after its first row.
//
// libjpeg reports errors by longjmp: run_compressor, which calls setjmp,
// holds no C++ object with a destructor.
#include "JPEGEncoder.h"

#include <korvane/engine/Sharpen.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "JPEGStreams.h"
#include "band_encoder.h"
#include "engine/ThreadPool.h"

namespace korvane_internal {
namespace {

constexpr uint32_t kMCUSize = 8;       // 4:4:4 and grey: one block a component
constexpr uint32_t kBandMCURows = 16;  // 128 pixel rows
constexpr uint32_t kMaxRestartInterval = 65535;
constexpr size_t kLeastBuffer = 4096;
constexpr int kRowsPerCall = 16;

// Compressed data in memory that grows by doubling; `data` is malloc'd and
// freed by the owner of the struct, also after a failure.
struct MemoryDestination {
  jpeg_destination_mgr pub;
  JOCTET* data;
  size_t capacity;
  size_t initial;  // the first allocation
};

MemoryDestination* memory_of(j_compress_ptr cinfo) {
  // pub is the first member.
  return reinterpret_cast<MemoryDestination*>(cinfo->dest);
}

void memory_init(j_compress_ptr cinfo) {
  MemoryDestination* d = memory_of(cinfo);
  if (d->data == nullptr) {
    d->data = static_cast<JOCTET*>(std::malloc(d->initial));
    if (d->data == nullptr) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), B_NO_MEMORY);
    d->capacity = d->initial;
  }
  d->pub.next_output_byte = d->data;
  d->pub.free_in_buffer = d->capacity;
}

// Called when the buffer is full.
boolean memory_grow(j_compress_ptr cinfo) {
  MemoryDestination* d = memory_of(cinfo);
  const size_t grown = d->capacity * 2;
  auto* bigger = static_cast<JOCTET*>(std::realloc(d->data, grown));
  if (bigger == nullptr) jpeg_fail(reinterpret_cast<j_common_ptr>(cinfo), B_NO_MEMORY);
  d->data = bigger;
  d->pub.next_output_byte = bigger + d->capacity;
  d->pub.free_in_buffer = grown - d->capacity;
  d->capacity = grown;
  return TRUE;
}

void memory_term(j_compress_ptr) {}

struct Compressor {
  jpeg_compress_struct cinfo;
  JPEGErrorManager error;
  MemoryDestination destination;
  size_t size;  // bytes written
  status_t status;
};

// Compresses rows [first, first + rows) of the job as an image of
// imageRows rows; finishes it when they are all of it (else the output ends
// somewhere after the headers). jfif: the JFIF header with the resolution;
// restart: the restart interval in MCUs (0: none).
status_t run_compressor(Compressor* c, const JPEGEncodeJob* job, uint32_t first, uint32_t rows,
                        uint32_t imageRows, unsigned restart, bool jfif) {
  j_compress_ptr cinfo = &c->cinfo;
  if (setjmp(c->error.jump)) return c->error.status;
  jpeg_create_compress(cinfo);
  c->destination.pub.init_destination = memory_init;
  c->destination.pub.empty_output_buffer = memory_grow;
  c->destination.pub.term_destination = memory_term;
  cinfo->dest = &c->destination.pub;
  cinfo->image_width = job->width;
  cinfo->image_height = imageRows;
  cinfo->input_components = job->components;
  cinfo->in_color_space = job->colorSpace;
  jpeg_set_defaults(cinfo);
  jpeg_set_quality(cinfo, job->quality, TRUE);
  // 4:4:4, so colour edges stay as sharp as the luminance.
  cinfo->comp_info[0].h_samp_factor = 1;
  cinfo->comp_info[0].v_samp_factor = 1;
  // The standard Huffman tables, as libvips writes by default: tables fitted
  // to the image save about 3 % of the size and take a second pass over all
  // the coefficients, which doubles the time of the encode. They are also
  // what lets bands be coded apart.
  cinfo->optimize_coding = FALSE;
  cinfo->restart_interval = restart;
  if (!jfif) {
    cinfo->write_JFIF_header = FALSE;
  } else if (job->xDpi > 0 && job->yDpi > 0 && job->xDpi < 65535.5 && job->yDpi < 65535.5) {
    cinfo->write_JFIF_header = TRUE;
    cinfo->density_unit = 1;
    cinfo->X_density = UINT16(std::lround(job->xDpi));
    cinfo->Y_density = UINT16(std::lround(job->yDpi));
  }
  jpeg_start_compress(cinfo, TRUE);
  JSAMPROW batch[kRowsPerCall];
  while (cinfo->next_scanline < rows) {
    const uint32_t at = cinfo->next_scanline;
    const uint32_t n = std::min<uint32_t>(kRowsPerCall, rows - at);
    for (uint32_t i = 0; i < n; i++)
      // libjpeg only reads the rows; the cast is safe.
      batch[i] = const_cast<JSAMPROW>(job->pixels + job->stride * (size_t(first) + at + i));
    jpeg_write_scanlines(cinfo, batch, n);
  }
  if (rows == imageRows) jpeg_finish_compress(cinfo);
  c->size = c->destination.capacity - c->destination.pub.free_in_buffer;
  return B_OK;
}

// Owns the compressors and their output.
struct Compressors {
  explicit Compressors(size_t n) : items(new (std::nothrow) Compressor[n]()), count(n) {}
  ~Compressors() {
    if (!items) return;
    for (size_t i = 0; i < count; i++) {
      jpeg_destroy_compress(&items[i].cinfo);  // harmless on one never created
      std::free(items[i].destination.data);
    }
  }
  Compressors(const Compressors&) = delete;
  Compressors& operator=(const Compressors&) = delete;

  void prepare(size_t i, size_t initial) {
    Compressor& c = items[i];
    jpeg_silent_errors(reinterpret_cast<j_common_ptr>(&c.cinfo), &c.error);
    c.destination.initial = std::max(kLeastBuffer, initial);
    c.status = B_OK;
  }

  std::unique_ptr<Compressor[]> items;
  size_t count;
};

// Where the entropy-coded data of a compressor's output starts: just past
// its scan header. 0 when the data holds none.
size_t scan_data_start(const JOCTET* data, size_t size) {
  size_t at = 2;  // past the start of image
  while (at + 4 <= size && data[at] == 0xFF) {
    const int marker = data[at + 1];
    const size_t length = size_t(data[at + 2]) << 8 | data[at + 3];
    if (length < 2) return 0;
    at += 2 + length;
    if (marker == 0xDA) return at <= size ? at : 0;
  }
  return 0;
}

bool ends_image(const Compressor& c) {
  return c.size >= 2 && c.destination.data[c.size - 2] == 0xFF &&
         c.destination.data[c.size - 1] == 0xD9;
}

}  // namespace

JPEGBands jpeg_bands(uint32_t width, uint32_t height) {
  const uint32_t mcusPerRow = (width + kMCUSize - 1) / kMCUSize;
  // At most 65500 pixels a side: 8188 MCUs a row, so at least 8 MCU rows.
  const uint32_t mcuRows =
      std::max<uint32_t>(1, std::min(kBandMCURows, kMaxRestartInterval / std::max(1u, mcusPerRow)));
  JPEGBands bands;
  bands.rows = mcuRows * kMCUSize;
  bands.count = std::max<uint32_t>(1, (height + bands.rows - 1) / bands.rows);
  bands.restartInterval = bands.count > 1 ? mcuRows * mcusPerRow : 0;
  return bands;
}

status_t jpeg_encode_bands(const JPEGEncodeJob& job, BPositionIO* destination, unsigned threads) {
  if (job.pixels == nullptr || destination == nullptr || job.width == 0 || job.height == 0 ||
      job.width > JPEG_MAX_DIMENSION || job.height > JPEG_MAX_DIMENSION ||
      job.stride < size_t(job.width) * job.components || job.quality < 0 || job.quality > 100)
    return B_BAD_VALUE;
  const JPEGBands bands = jpeg_bands(job.width, job.height);
  const size_t rowBytes = size_t(job.width) * job.components;
  if (bands.count == 1) {
    Compressors one(1);
    if (!one.items) return B_NO_MEMORY;
    one.prepare(0, rowBytes * job.height / 8);
    Compressor& c = one.items[0];
    const status_t status = run_compressor(&c, &job, 0, job.height, job.height, 0, true);
    if (status != B_OK) return status;
    return destination->WriteExactly(c.destination.data, c.size);
  }

  // The bands, then the headers of the whole image.
  Compressors all(bands.count + 1);
  if (!all.items) return B_NO_MEMORY;
  for (uint32_t b = 0; b < bands.count; b++) all.prepare(b, rowBytes * bands.rows / 8);
  all.prepare(bands.count, 0);
  auto encode = [&](size_t begin, size_t end) {
    for (size_t b = begin; b < end; b++) {
      const uint32_t first = uint32_t(b) * bands.rows;
      const uint32_t rows = std::min(bands.rows, job.height - first);
      all.items[b].status = run_compressor(&all.items[b], &job, first, rows, rows, 0, false);
    }
  };
  const unsigned wanted = threads == 0 ? korvane::available_threads() : threads;
  const unsigned used = std::min(wanted, bands.count);
  if (used <= 1) {
    encode(0, bands.count);
  } else {
    try {
      korvane::detail::ThreadPool pool(used);
      pool.parallel_for(bands.count, 1, encode);
    } catch (const std::bad_alloc&) {
      return B_NO_MEMORY;
    }
  }
  for (uint32_t b = 0; b < bands.count; b++)
    if (all.items[b].status != B_OK) return all.items[b].status;
  Compressor& header = all.items[bands.count];
  status_t status = run_compressor(&header, &job, 0, 1, job.height, bands.restartInterval, true);
  if (status != B_OK) return status;

  const size_t headerEnd = scan_data_start(header.destination.data, header.size);
  if (headerEnd == 0) return B_ERROR;
  for (uint32_t b = 0; b < bands.count; b++) {
    const Compressor& c = all.items[b];
    if (!ends_image(c) || scan_data_start(c.destination.data, c.size) == 0) return B_ERROR;
  }
  status = destination->WriteExactly(header.destination.data, headerEnd);
  for (uint32_t b = 0; b < bands.count && status == B_OK; b++) {
    const Compressor& c = all.items[b];
    const size_t start = scan_data_start(c.destination.data, c.size);
    status = destination->WriteExactly(c.destination.data + start, c.size - 2 - start);
    if (status == B_OK && b + 1 < bands.count) {
      const uint8_t restart[2] = {0xFF, uint8_t(0xD0 + b % 8)};
      status = destination->WriteExactly(restart, sizeof restart);
    }
  }
  if (status != B_OK) return status;
  const uint8_t end[2] = {0xFF, 0xD9};
  return destination->WriteExactly(end, sizeof end);
}

namespace {

// The bands of jpeg_encode_bands, compressed as their rows come: each
// band's entropy-coded data (with the file's headers before the first),
// a restart marker after every band but the last, the end marker last.
class JPEGSink : public BandEncoder {
 public:
  JPEGSink(const korvane::detail::RowFormat& format, const JPEGEncodeJob& job, unsigned threads,
           BPositionIO* destination)
      : BandEncoder(format, jpeg_bands(format.width, format.height).rows, threads),
        fJob(job),
        fBands(jpeg_bands(format.width, format.height)),
        fDestination(destination) {
    fJob.components = format.channels <= 2 ? 1 : 3;
    fJob.colorSpace = fJob.components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    fJob.width = format.width;
    fJob.height = format.height;
    fJob.stride = size_t(format.width) * fJob.components;
  }
  ~JPEGSink() override { StopWorkers(); }

 protected:
  korvane::Status Compress(Band& band, BandOutput* out) override {
    const korvane::detail::RowFormat& f = Format();
    JPEGEncodeJob job = fJob;
    std::vector<uint8_t> reduced;
    if (f.bitDepth == 8 && f.channels == job.components) {
      job.pixels = band.pixels;
    } else {
      reduced.resize(job.stride * band.rows);
      const size_t n = size_t(f.width) * band.rows;
      const int c = f.channels, k = job.components;
      for (size_t i = 0; i < n; i++)
        for (int j = 0; j < k; j++) {
          const size_t s = i * c + j;
          reduced[i * k + j] =
              f.bitDepth == 16
                  ? uint8_t((uint32_t(reinterpret_cast<const uint16_t*>(band.pixels)[s]) + 128) /
                            257)
                  : band.pixels[s];
        }
      job.pixels = reduced.data();
    }
    const bool whole = band.count == 1;
    Compressors all(!whole && band.index == 0 ? 2 : 1);
    if (!all.items) return failed(B_NO_MEMORY);
    all.prepare(0, job.stride * band.rows / 8);
    Compressor& c = all.items[0];
    status_t s = run_compressor(&c, &job, 0, band.rows, band.rows, 0, whole);
    if (s != B_OK) return failed(s);
    if (whole) {
      out->bytes.assign(c.destination.data, c.destination.data + c.size);
      return korvane::Status::Ok();
    }
    const size_t start = scan_data_start(c.destination.data, c.size);
    if (!ends_image(c) || start == 0) return failed(B_ERROR);
    if (band.index == 0) {
      all.prepare(1, 0);
      Compressor& header = all.items[1];
      s = run_compressor(&header, &job, 0, 1, f.height, fBands.restartInterval, true);
      if (s != B_OK) return failed(s);
      const size_t end = scan_data_start(header.destination.data, header.size);
      if (end == 0) return failed(B_ERROR);
      out->bytes.assign(header.destination.data, header.destination.data + end);
    }
    out->bytes.insert(out->bytes.end(), c.destination.data + start,
                      c.destination.data + c.size - 2);
    if (!band.last()) {
      out->bytes.push_back(0xFF);
      out->bytes.push_back(uint8_t(0xD0 + band.index % 8));
    }
    return korvane::Status::Ok();
  }

  korvane::Status Emit(const Band&, BandOutput& output) override {
    const status_t s = fDestination->WriteExactly(output.bytes.data(), output.bytes.size());
    std::vector<uint8_t>().swap(output.bytes);
    return s == B_OK ? korvane::Status::Ok() : failed(s);
  }

  korvane::Status End() override {
    if (fBands.count == 1) return korvane::Status::Ok();
    const uint8_t end[2] = {0xFF, 0xD9};
    const status_t s = fDestination->WriteExactly(end, sizeof end);
    return s == B_OK ? korvane::Status::Ok() : failed(s);
  }

 private:
  static korvane::Status failed(status_t s) {
    return korvane::Status(
        s == B_NO_MEMORY ? korvane::ErrorCode::kNoMemory : korvane::ErrorCode::kIO,
        std::string("cannot write the JPEG: ") + status_text(s));
  }

  JPEGEncodeJob fJob;
  JPEGBands fBands;
  BPositionIO* fDestination;
};

}  // namespace

korvane::Result<std::unique_ptr<korvane::detail::RowSink>> open_jpeg_sink(
    const korvane::detail::RowFormat& format, const JPEGEncodeJob& job, unsigned threads,
    BPositionIO* destination) {
  korvane::Status checked = check_sink(format, destination);
  if (!checked.ok()) return checked;
  if (job.quality < 0 || job.quality > 100)
    return korvane::Status(korvane::ErrorCode::kInvalidArgument, "quality must be 0..100");
  if (format.width > JPEG_MAX_DIMENSION || format.height > JPEG_MAX_DIMENSION)
    return korvane::Status(korvane::ErrorCode::kTooLarge, "JPEG holds at most 65500 pixels a side");
  try {
    return std::unique_ptr<korvane::detail::RowSink>(
        new JPEGSink(format, job, threads, destination));
  } catch (const std::bad_alloc&) {
    return korvane::Status(korvane::ErrorCode::kNoMemory, "out of memory");
  }
}

}  // namespace korvane_internal
