// PNG writing in bands: the image data as independent deflate segments
// spliced into one zlib stream.
//
// libpng writes the signature and the chunks before the image data (IHDR,
// iCCP, pHYs, the text chunks, eXIf); the image data is ours. Each band is
// filtered as libpng filters (the adaptive choice of the five filters by
// the least sum of absolute differences, the row above the band included)
// and deflated raw on its own (the default's strategy chosen for each band,
// PNGSink::ChooseDefault), ending with a sync flush so that it stops
// on a byte boundary, the last one with the final block. The segments
// follow each other in the IDAT chunks after the two-byte zlib header, and
// the Adler-32 of the whole is combined from those of the bands
// (adler32_combine). Any inflater reads the result as one zlib stream; a
// band costs the five bytes of its flush and the matches it cannot find in
// the band before it: on 12-megapixel photographs, megabyte bands make the
// file 0.01 % larger than one segment does (9 880 692 bytes against
// 9 879 952), quarter-megabyte ones 0.03 %.
//
// libpng reports errors by longjmp: write_head, which calls setjmp, holds no
// C++ object with a destructor.
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "PNGImage.h"
#include "band_encoder.h"
#include "io/metadata.h"

namespace korvane_internal {
namespace {

using korvane::ErrorCode;
using korvane::Status;

// Raw bytes of a band: large enough that the segments' cost disappears,
// small enough that a 12-megapixel photograph makes a few dozen bands.
constexpr size_t kBandBytes = size_t(1) << 20;
// Image data goes out in chunks of at most this many bytes.
constexpr size_t kMaxChunk = size_t(1) << 20;
// The default's trial of each band: this many filtered bytes from its
// middle, deflated by run lengths alone and with string matches at this
// level.
constexpr size_t kSampleBytes = size_t(128) << 10;
constexpr int kMatchLevel = 4;

struct HeadContext {
  BPositionIO* io;
  status_t status;
  char message[160];
  png_structp png;
  png_infop info;
};

void head_fail(png_structp png, status_t status, const char* message) {
  auto* c = static_cast<HeadContext*>(png_get_error_ptr(png));
  if (c->status == B_OK) {
    c->status = status;
    std::snprintf(c->message, sizeof c->message, "%s", message != nullptr ? message : "");
  }
  png_longjmp(png, 1);
}

void on_error(png_structp png, png_const_charp message) { head_fail(png, B_ERROR, message); }
void on_warning(png_structp, png_const_charp) {}

void on_write(png_structp png, png_bytep data, png_size_t length) {
  auto* c = static_cast<HeadContext*>(png_get_io_ptr(png));
  const status_t s = c->io->WriteExactly(data, length);
  if (s != B_OK) head_fail(png, s < 0 ? s : B_IO_ERROR, "write error");
}

void on_flush(png_structp) {}

bool little_endian() {
  const uint16_t one = 1;
  uint8_t first;
  std::memcpy(&first, &one, 1);
  return first == 1;
}

struct HeadJob {
  const korvane::detail::RowFormat* format;
  int level;
  const korvane::Metadata* meta;  // null: none
  png_text* texts;
  int textCount;
};

// Everything before the image data. No destructors here.
int write_head(HeadContext* c, const HeadJob* job) {
  png_structp png = c->png;
  png_infop info = c->info;
  if (setjmp(png_jmpbuf(png))) return 1;
  static const int kTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA,
                               PNG_COLOR_TYPE_RGB, PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(png, c, on_write, on_flush);
  // A profile libpng finds odd is left out with a warning, not a failure.
  png_set_benign_errors(png, 1);
  png_set_compression_level(png, job->level);
  png_set_IHDR(png, info, job->format->width, job->format->height, job->format->bitDepth,
               kTypes[job->format->channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (const korvane::Metadata* m = job->meta) {
    if (!m->icc.empty())
      png_set_iCCP(png, info, "ICC profile", PNG_COMPRESSION_TYPE_BASE,
                   const_cast<png_bytep>(m->icc.data()), png_uint_32(m->icc.size()));
    if (m->xDpi > 0 && m->yDpi > 0)
      png_set_pHYs(png, info, png_uint_32(m->xDpi / 0.0254 + 0.5),
                   png_uint_32(m->yDpi / 0.0254 + 0.5), PNG_RESOLUTION_METER);
    if (job->textCount > 0) png_set_text(png, info, job->texts, job->textCount);
  }
  png_write_info(png, info);
  // eXIf goes before the image data, where every reader looks for it
  // (png_set_eXIf_1 would have this libpng write it after).
  if (job->meta != nullptr && !job->meta->exif.empty()) {
    static const png_byte kExif[5] = {'e', 'X', 'I', 'f', '\0'};
    png_write_chunk(png, kExif, job->meta->exif.data(), job->meta->exif.size());
  }
  return 0;
}

// IPTC as ImageMagick and ExifTool write it in PNG text: a line with the
// name, one with the length, then the bytes in hex, 36 to a line.
std::string iptc_text(const std::vector<uint8_t>& iptc) {
  static const char kHex[] = "0123456789abcdef";
  char length[32];
  std::snprintf(length, sizeof length, "%8zu", iptc.size());
  std::string text = "\niptc\n" + std::string(length);
  for (size_t i = 0; i < iptc.size(); i++) {
    if (i % 36 == 0) text += '\n';
    text += kHex[iptc[i] >> 4];
    text += kHex[iptc[i] & 15];
  }
  return text + "\n";
}

void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

status_t write_chunk(BPositionIO* io, const char* type, const uint8_t* data, size_t size) {
  uint8_t head[8];
  put32(head, uint32_t(size));
  std::memcpy(head + 4, type, 4);
  uLong crc = crc32(0, head + 4, 4);
  // crc32 takes a uInt length: the data in pieces.
  for (size_t at = 0; at < size;) {
    const size_t n = std::min<size_t>(size - at, 1u << 30);
    crc = crc32(crc, data + at, uInt(n));
    at += n;
  }
  uint8_t tail[4];
  put32(tail, uint32_t(crc));
  status_t s = io->WriteExactly(head, sizeof head);
  if (s == B_OK && size > 0) s = io->WriteExactly(data, size);
  if (s == B_OK) s = io->WriteExactly(tail, sizeof tail);
  return s;
}

// --- Filters -----------------------------------------------------------------

inline uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return uint8_t(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// The row under filter `type` (1..4) into out.
void filter_row(int type, const uint8_t* row, const uint8_t* up, size_t n, size_t bpp,
                uint8_t* out) {
  switch (type) {
    case 1:
      for (size_t i = 0; i < bpp; i++) out[i] = row[i];
      for (size_t i = bpp; i < n; i++) out[i] = uint8_t(row[i] - row[i - bpp]);
      break;
    case 2:
      for (size_t i = 0; i < n; i++) out[i] = uint8_t(row[i] - up[i]);
      break;
    case 3:
      for (size_t i = 0; i < bpp; i++) out[i] = uint8_t(row[i] - (up[i] >> 1));
      for (size_t i = bpp; i < n; i++)
        out[i] = uint8_t(row[i] - ((unsigned(row[i - bpp]) + up[i]) >> 1));
      break;
    default:
      for (size_t i = 0; i < bpp; i++) out[i] = uint8_t(row[i] - up[i]);
      for (size_t i = bpp; i < n; i++)
        out[i] = uint8_t(row[i] - paeth(row[i - bpp], up[i], up[i - bpp]));
      break;
  }
}

// libpng's measure of a filtered byte: its size as a signed number.
inline uint32_t magnitude(uint8_t v) { return v < 128 ? v : 256u - v; }

// libpng's adaptive choice: the filter (0..4) whose row has the least sum
// of magnitudes, the first of equals. The five sums come from one pass
// over the row; only the winner is then written.
int choose_filter(const uint8_t* row, const uint8_t* up, size_t n, size_t bpp) {
  uint64_t cost[5] = {0, 0, 0, 0, 0};
  for (size_t i = 0; i < bpp && i < n; i++) {
    const int x = row[i], b = up[i];
    cost[0] += magnitude(uint8_t(x));
    cost[1] += magnitude(uint8_t(x));
    cost[2] += magnitude(uint8_t(x - b));
    cost[3] += magnitude(uint8_t(x - (b >> 1)));
    cost[4] += magnitude(uint8_t(x - b));
  }
  // Row sums in 32 bits over runs short enough not to overflow.
  constexpr size_t kRun = size_t(1) << 16;
  for (size_t start = bpp; start < n; start += kRun) {
    const size_t end = std::min(n, start + kRun);
    uint32_t c0 = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
    for (size_t i = start; i < end; i++) {
      const int x = row[i], a = row[i - bpp], b = up[i], c = up[i - bpp];
      c0 += magnitude(uint8_t(x));
      c1 += magnitude(uint8_t(x - a));
      c2 += magnitude(uint8_t(x - b));
      c3 += magnitude(uint8_t(x - ((a + b) >> 1)));
      c4 += magnitude(uint8_t(x - paeth(a, b, c)));
    }
    cost[0] += c0;
    cost[1] += c1;
    cost[2] += c2;
    cost[3] += c3;
    cost[4] += c4;
  }
  int best = 0;
  for (int type = 1; type <= 4; type++)
    if (cost[type] < cost[best]) best = type;
  return best;
}

// One band's deflate: raw, ended by a sync flush (or the final block for
// the last band), appended to *bytes.
bool deflate_segment(const uint8_t* data, size_t size, int level, int strategy, bool last,
                     std::vector<uint8_t>* bytes) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) throw std::bad_alloc();
  size_t used = bytes->size();
  bytes->resize(used + deflateBound(&z, uLong(size)) + 64);
  const int flush = last ? Z_FINISH : Z_SYNC_FLUSH;
  size_t in = 0;
  int result = Z_OK;
  for (;;) {
    const size_t inStep = std::min<size_t>(size - in, 1u << 30);
    z.next_in = const_cast<uint8_t*>(data) + in;
    z.avail_in = uInt(inStep);
    if (bytes->size() - used < 64) bytes->resize(bytes->size() * 2);
    const size_t outStep = std::min<size_t>(bytes->size() - used, 1u << 30);
    z.next_out = bytes->data() + used;
    z.avail_out = uInt(outStep);
    const bool lastInput = in + inStep == size;
    result = deflate(&z, lastInput ? flush : Z_NO_FLUSH);
    in += inStep - z.avail_in;
    used += outStep - z.avail_out;
    if (result == Z_STREAM_ERROR) break;
    if (lastInput && z.avail_in == 0 &&
        (flush == Z_FINISH ? result == Z_STREAM_END : z.avail_out > 0))
      break;
  }
  deflateEnd(&z);
  bytes->resize(used);
  return result != Z_STREAM_ERROR;
}

class PNGSink : public BandEncoder {
 public:
  PNGSink(const korvane::detail::RowFormat& format, int level, unsigned threads,
          BPositionIO* destination)
      : BandEncoder(format, band_rows(format.rowBytes()), threads),
        fLevel(level),
        fDestination(destination) {}
  ~PNGSink() override { StopWorkers(); }

  static uint32_t band_rows(size_t rowBytes) {
    const size_t rows = (kBandBytes + rowBytes - 1) / rowBytes;
    return uint32_t(std::max<size_t>(1, std::min<size_t>(rows, UINT32_MAX)));
  }

 protected:
  Status Compress(Band& band, BandOutput* out) override {
    const size_t n = band.rowBytes;
    const size_t bpp = size_t(Format().channels) * Format().bitDepth / 8;
    if (Format().bitDepth == 16 && little_endian()) {
      // PNG's samples are big-endian; the row above is swapped with the band.
      uint8_t* p = band.above;
      for (size_t i = 0, count = (size_t(band.rows) + 1) * n; i + 1 < count; i += 2)
        std::swap(p[i], p[i + 1]);
    }
    const size_t filteredSize = (n + 1) * band.rows;
    std::vector<uint8_t> filtered(filteredSize);
    for (uint32_t r = 0; r < band.rows; r++) {
      const uint8_t* row = band.pixels + r * n;
      uint8_t* to = filtered.data() + r * (n + 1);
      // Level 0 stores: filtering would only cost time.
      const int type = fLevel == 0 ? 0 : choose_filter(row, row - n, n, bpp);
      to[0] = uint8_t(type);
      if (type == 0)
        std::memcpy(to + 1, row, n);
      else
        filter_row(type, row, row - n, n, bpp, to + 1);
    }
    int level = fLevel, strategy = fLevel == 0 ? Z_DEFAULT_STRATEGY : Z_FILTERED;
    if (fLevel < 0) ChooseDefault(band, filtered, &level, &strategy);
    out->length = filteredSize;
    out->checksum = 1;
    for (size_t at = 0; at < filteredSize;) {
      const size_t step = std::min<size_t>(filteredSize - at, 1u << 30);
      out->checksum = uint32_t(adler32(out->checksum, filtered.data() + at, uInt(step)));
      at += step;
    }
    std::vector<uint8_t>& bytes = out->bytes;
    if (band.index == 0) {
      // The zlib header, as zlib writes it for this level (the default's
      // as level 6's).
      const unsigned cmf = 0x78;
      const int header = fLevel < 0 ? 6 : fLevel;
      const unsigned levelFlags = header < 2 ? 0 : header < 6 ? 1 : header == 6 ? 2 : 3;
      unsigned flg = levelFlags << 6;
      flg += 31 - (cmf * 256 + flg) % 31;
      bytes.push_back(uint8_t(cmf));
      bytes.push_back(uint8_t(flg));
    }
    if (!deflate_segment(filtered.data(), filteredSize, level, strategy, band.last(), &bytes))
      return Status(ErrorCode::kIO, "cannot compress the PNG data");
    return Status::Ok();
  }

  Status Emit(const Band& band, BandOutput& output) override {
    fAdler = band.index == 0
                 ? output.checksum
                 : uint32_t(adler32_combine(fAdler, output.checksum, z_off_t(output.length)));
    if (band.last()) {
      uint8_t tail[4];
      put32(tail, fAdler);
      output.bytes.insert(output.bytes.end(), tail, tail + 4);
    }
    for (size_t at = 0; at < output.bytes.size();) {
      const size_t n = std::min(kMaxChunk, output.bytes.size() - at);
      const status_t s = write_chunk(fDestination, "IDAT", output.bytes.data() + at, n);
      if (s != B_OK) return write_error(s);
      at += n;
    }
    std::vector<uint8_t>().swap(output.bytes);
    return Status::Ok();
  }

  Status End() override {
    const status_t s = write_chunk(fDestination, "IEND", nullptr, 0);
    return s == B_OK ? Status::Ok() : write_error(s);
  }

 private:
  static Status write_error(status_t s) {
    return Status(ErrorCode::kIO, std::string("cannot write the PNG: ") + status_text(s));
  }

  // An explicit level is zlib's, with libpng's filtered strategy wherever
  // rows are filtered. The default deflates run lengths only (zlib's
  // Z_RLE), which on filtered photographs is smaller than level 4 in about
  // half its time, unless a sample of the band from its middle comes out
  // smaller at level 4: drawings and flat areas repeat whole strings. Where
  // they do, the band goes unfiltered if the sample says that is smaller
  // still, as it is for most drawings (the filters break up their runs).
  void ChooseDefault(const Band& band, std::vector<uint8_t>& filtered, int* level, int* strategy) {
    *level = kMatchLevel;
    *strategy = Z_RLE;
    const size_t size = std::min(kSampleBytes, filtered.size());
    const size_t from = (filtered.size() - size) / 2;
    // A trial that fails leaves the choice as it is; the band's own deflate
    // reports the error.
    std::vector<uint8_t> rle, matched;
    if (!deflate_segment(filtered.data() + from, size, kMatchLevel, Z_RLE, false, &rle) ||
        !deflate_segment(filtered.data() + from, size, kMatchLevel, Z_FILTERED, false, &matched) ||
        matched.size() >= rle.size())
      return;
    *strategy = Z_FILTERED;
    const size_t n = band.rowBytes;
    std::vector<uint8_t> plain(filtered.size());
    for (uint32_t r = 0; r < band.rows; r++) {
      plain[r * (n + 1)] = 0;
      std::memcpy(&plain[r * (n + 1) + 1], band.pixels + r * n, n);
    }
    std::vector<uint8_t> unfiltered;
    if (!deflate_segment(plain.data() + from, size, kMatchLevel, Z_DEFAULT_STRATEGY, false,
                         &unfiltered) ||
        unfiltered.size() >= matched.size())
      return;
    *strategy = Z_DEFAULT_STRATEGY;
    filtered.swap(plain);
  }

  int fLevel;
  BPositionIO* fDestination;
  uint32_t fAdler = 1;
};

}  // namespace

korvane::Result<std::unique_ptr<korvane::detail::RowSink>> open_png_sink(
    const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
    const korvane::WriteOptions& options, BPositionIO* destination) {
  Status checked = check_sink(format, destination);
  if (!checked.ok()) return checked;
  if (format.width > PNG_UINT_31_MAX || format.height > PNG_UINT_31_MAX)
    return Status(ErrorCode::kTooLarge, "PNG holds at most 2147483647 pixels a side");
  const bool grey = format.channels <= 2;
  korvane::Metadata meta;
  std::string xmp, iptc;
  png_text texts[2];
  int textCount = 0;
  if (options.metadata) {
    meta = korvane::detail::prepare_metadata(metadata, format.width, format.height, grey);
    // iTXt holds a NUL-terminated string: a packet with a NUL in it is no XMP.
    xmp.assign(meta.xmp.begin(), meta.xmp.end());
    if (!xmp.empty() && xmp.find('\0') == std::string::npos) {
      std::memset(&texts[textCount], 0, sizeof texts[0]);
      texts[textCount].compression = PNG_ITXT_COMPRESSION_NONE;
      texts[textCount].key = const_cast<char*>("XML:com.adobe.xmp");
      texts[textCount].text = &xmp[0];
      texts[textCount].itxt_length = xmp.size();
      texts[textCount].lang = const_cast<char*>("");
      texts[textCount].lang_key = const_cast<char*>("");
      textCount++;
    }
    if (!meta.iptc.empty()) {
      iptc = iptc_text(meta.iptc);
      std::memset(&texts[textCount], 0, sizeof texts[0]);
      texts[textCount].compression = PNG_TEXT_COMPRESSION_zTXt;
      texts[textCount].key = const_cast<char*>("Raw profile type iptc");
      texts[textCount].text = &iptc[0];
      texts[textCount].text_length = iptc.size();
      textCount++;
    }
  }
  const int level = options.compression;  // -1: the default (PNGSink::ChooseDefault)
  const HeadJob job{&format, level, options.metadata ? &meta : nullptr, texts, textCount};
  HeadContext c{destination, B_OK, {}, nullptr, nullptr};
  c.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &c, on_error, on_warning);
  if (c.png != nullptr) c.info = png_create_info_struct(c.png);
  if (c.png == nullptr || c.info == nullptr) {
    png_destroy_write_struct(&c.png, &c.info);
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
  const int failed = write_head(&c, &job);
  png_destroy_write_struct(&c.png, &c.info);
  if (failed) {
    std::string m = "cannot write the PNG";
    if (c.message[0] != '\0') m += std::string(": ") + c.message;
    return Status(c.status == B_NO_MEMORY ? ErrorCode::kNoMemory : ErrorCode::kIO, m);
  }
  const unsigned threads = options.threads > 0 ? unsigned(options.threads) : 0;
  try {
    return std::unique_ptr<korvane::detail::RowSink>(
        new PNGSink(format, level, threads, destination));
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
}

}  // namespace korvane_internal
