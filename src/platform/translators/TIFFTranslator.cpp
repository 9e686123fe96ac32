// TIFF image translator over libtiff.
//
// libtiff sees the stream only through client procedures (TIFFStream.h);
// the writer is TIFFEncoder.cpp.
//
// Decoding takes the first directory through libtiff's RGBA reader, which
// handles strips, tiles, orientation, palettes, YCbCr and every configured
// compression. For the plain grey and RGB layouts of 8 and 16 bits our own
// put routines replace libtiff's: its stock ones premultiply unassociated
// alpha and truncate 16-bit grey, and we want straight alpha (as the
// B_RGBA32 bitmap holds it) and rounding to the nearest 8-bit value.
#include "ImageTranslator.h"

#include <korvane/platform/DataIO.h>
#include <korvane/platform/Message.h>

// tiff.h declares its own deprecated uint8, int32, ... typedefs; this file
// spells the standard fixed-width names to stay clear of them.
#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "TIFFEncoder.h"
#include "TIFFStream.h"
#include "band_encoder.h"
#include "decode_guard.h"
#include "io/metadata.h"
#include "platform/io_status.h"

namespace korvane_internal {
namespace {

using tiff::open_tiff;
using tiff::stream_size;
using tiff::StreamHandle;
using tiff::tiff_status;

const CodecDescription kTIFFDescription = {
    "TIFF images", "TIFF images", 100, 0x54494646, "image/tiff", "TIFF image",
};

// --- Pixel conversion ----------------------------------------------------------

inline uint32_t to8(uint32_t v16) { return (v16 * 255 + 32767) / 65535; }

// Straight alpha from premultiplied samples of full scale max.
inline uint32_t unpremultiply(uint32_t c, uint32_t a, uint32_t max) {
  if (a == 0) return 0;
  uint32_t v = uint32_t((uint64_t(c) * max + a / 2) / a);
  return v > max ? max : v;
}

// One pixel into libtiff's packed form (R in the low byte, A in the high).
template <typename T>
uint32_t pack(const TIFFRGBAImage* img, T r, T g, T b, T a) {
  const uint32_t max = sizeof(T) == 1 ? 255 : 65535;
  uint32_t R = r, G = g, B = b, A = img->alpha ? uint32_t(a) : max;
  if (img->photometric == PHOTOMETRIC_MINISWHITE) R = G = B = max - R;
  if (img->alpha == EXTRASAMPLE_ASSOCALPHA) {
    R = unpremultiply(R, A, max);
    G = unpremultiply(G, A, max);
    B = unpremultiply(B, A, max);
  }
  if (sizeof(T) == 2) R = to8(R), G = to8(G), B = to8(B), A = to8(A);
  return R | (G << 8) | (B << 16) | (A << 24);
}

template <typename T>
void put_contig(TIFFRGBAImage* img, uint32_t* cp, uint32_t, uint32_t, uint32_t w, uint32_t h,
                int32_t fromskew, int32_t toskew, unsigned char* pp) {
  const T* p = reinterpret_cast<const T*>(pp);
  const int spp = img->samplesperpixel;
  const bool grey = img->photometric != PHOTOMETRIC_RGB;
  for (; h > 0; --h) {
    for (uint32_t x = 0; x < w; ++x, p += spp) {
      if (grey)
        *cp++ = pack<T>(img, p[0], p[0], p[0], img->alpha ? p[1] : 0);
      else
        *cp++ = pack<T>(img, p[0], p[1], p[2], img->alpha ? p[3] : 0);
    }
    cp += toskew;
    p += ptrdiff_t(fromskew) * spp;
  }
}

template <typename T>
void put_separate(TIFFRGBAImage* img, uint32_t* cp, uint32_t, uint32_t, uint32_t w, uint32_t h,
                  int32_t fromskew, int32_t toskew, unsigned char* rp, unsigned char* gp,
                  unsigned char* bp, unsigned char* ap) {
  const T* r = reinterpret_cast<const T*>(rp);
  const T* g = reinterpret_cast<const T*>(gp);
  const T* b = reinterpret_cast<const T*>(bp);
  const T* a = reinterpret_cast<const T*>(ap);
  for (; h > 0; --h) {
    for (uint32_t x = 0; x < w; ++x) *cp++ = pack<T>(img, r[x], g[x], b[x], img->alpha ? a[x] : 0);
    r += w + fromskew;
    g += w + fromskew;
    b += w + fromskew;
    if (img->alpha) a += w + fromskew;
    cp += toskew;
  }
}

// Swaps in our put routine where the layout is one we convert ourselves.
void choose_put(TIFFRGBAImage* img) {
  const int bits = img->bitspersample;
  if (bits != 8 && bits != 16) return;
  const bool rgb = img->photometric == PHOTOMETRIC_RGB;
  const bool grey =
      img->photometric == PHOTOMETRIC_MINISBLACK || img->photometric == PHOTOMETRIC_MINISWHITE;
  const int colours = rgb ? 3 : 1;
  if (!(rgb || grey) || img->samplesperpixel < colours + (img->alpha ? 1 : 0)) return;
  if (img->isContig) {
    img->put.contig = bits == 8 ? put_contig<uint8_t> : put_contig<uint16_t>;
  } else if (rgb) {
    img->put.separate = bits == 8 ? put_separate<uint8_t> : put_separate<uint16_t>;
  }
}

// What a failed libtiff call means for the caller: the stream's own error
// when it had one, otherwise bad data (reading) or a plain error (writing).
// libtiff scales a 16-bit colormap to 8 bits by dropping the low byte; we
// round it like every other 16-bit sample. An old-style map with no entry
// above 255 is already 8-bit and libtiff's tables stand.
void round_palette(TIFF* tif, TIFFRGBAImage* img) {
  const int bits = img->bitspersample;
  if (img->photometric != PHOTOMETRIC_PALETTE || img->PALmap == nullptr ||
      (bits != 1 && bits != 2 && bits != 4 && bits != 8))
    return;
  uint16_t *r, *g, *b;
  if (!TIFFGetField(tif, TIFFTAG_COLORMAP, &r, &g, &b)) return;
  const uint32_t colours = 1u << bits;
  bool wide = false;
  for (uint32_t i = 0; i < colours; ++i) wide |= r[i] > 255 || g[i] > 255 || b[i] > 255;
  if (!wide) return;
  // PALmap[v] holds the pixels packed into the byte value v, first pixel
  // in the high bits.
  const int perByte = 8 / bits;
  for (uint32_t v = 0; v < 256; ++v)
    for (int j = 0; j < perByte; ++j) {
      const uint32_t index = (v >> (8 - bits * (j + 1))) & (colours - 1);
      img->PALmap[v][j] = to8(r[index]) | to8(g[index]) << 8 | to8(b[index]) << 16 | 0xFF000000u;
    }
}

status_t failure(const StreamHandle& h, status_t otherwise = B_ILLEGAL_DATA) {
  return h.ioStatus != B_OK ? h.ioStatus : otherwise;
}

// A failed decode, with libtiff's reason when it gave one: a read that
// came up short is a truncated file, anything else corrupt data.
status_t decode_failed(const StreamHandle& h) {
  const status_t status = failure(h);
  if (h.error.empty()) return status;
  const bool shortRead = h.error.find("Read error") != std::string::npos ||
                         h.error.find("Not enough data") != std::string::npos ||
                         h.error.find("premature") != std::string::npos;
  return decode_failure(status,
                        shortRead ? korvane::ErrorCode::kTruncated : korvane::ErrorCode::kCorrupt,
                        std::string(shortRead ? "truncated: " : "corrupt data: ") + h.error);
}

// Least number of stored bytes one byte of a strip can come from, by
// compression: none packs nothing, PackBits at most 64:1, LZW about
// 1400:1, Deflate 1032:1, JPEG a bit a block of 64 samples. Other schemes
// (fax codes, zstd, LZMA) can pack flat images much further; they get a
// bound only a file of nearly nothing fails.
uint64_t most_packing(uint16_t compression) {
  switch (compression) {
    case COMPRESSION_NONE:
      return 1;
    case COMPRESSION_PACKBITS:
      return 64;
    case COMPRESSION_LZW:
      return 1400;
    case COMPRESSION_DEFLATE:
    case COMPRESSION_ADOBE_DEFLATE:
      return 1100;
    case COMPRESSION_JPEG:
    case COMPRESSION_OJPEG:
      return 520;
    default:
      return 65536;
  }
}

// libtiff can decode the directory's compression, and the file holds the
// strips (or tiles) the directory points at and enough bytes for an image
// of this size: checked before a raster is allocated for it.
status_t check_strips(TIFF* tif, const StreamHandle& h, uint32_t height) {
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tif, TIFFTAG_COMPRESSION, &compression);
  if (!TIFFIsCODECConfigured(compression))
    return decode_failure(B_NOT_SUPPORTED, korvane::ErrorCode::kUnsupported,
                          "unsupported: TIFF compression " + std::to_string(compression));
  const toff_t fileSize = stream_size(const_cast<StreamHandle*>(&h));
  if (fileSize == 0) return B_OK;  // a stream that cannot tell its size
  const uint32_t count = TIFFIsTiled(tif) ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
  uint64_t stored = 0;
  for (uint32_t i = 0; i < count; ++i) {
    int error = 0;
    const uint64_t offset = TIFFGetStrileOffsetWithErr(tif, i, &error);
    const uint64_t bytes = error ? 0 : TIFFGetStrileByteCountWithErr(tif, i, &error);
    if (error)
      return decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kCorrupt,
                            "corrupt data: no offset or size for strip " + std::to_string(i));
    if (bytes == 0) continue;  // an absent strip decodes as empty
    if (offset > fileSize || bytes > fileSize - offset)
      return decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kTruncated,
                            "truncated: " + std::string(TIFFIsTiled(tif) ? "tile " : "strip ") +
                                std::to_string(i) + " lies beyond the end of the file");
    stored += bytes;
  }
  const uint64_t raw = uint64_t(TIFFScanlineSize64(tif)) * height;
  const uint64_t least = raw / most_packing(compression);
  if (stored < least)
    return decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kTruncated,
                          "truncated: the image its header describes needs at least " +
                              std::to_string(least) + " bytes of data, the file holds " +
                              std::to_string(stored));
  return B_OK;
}

// --- The faithful face: korvane::Image -------------------------------------------

using korvane::ErrorCode;
using korvane::Status;

// The layouts read scanline by scanline as they are stored: grey or RGB,
// with or without one alpha channel, 8 or 16 bits of unsigned samples, in
// strips, pixel-interleaved. Channels (1..4) or 0 for any other layout.
int plain_channels(TIFF* tif, uint16_t* depth, bool* premultiplied) {
  uint16_t bps = 0, spp = 0, photometric = 0, planar = 0, format = 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLEFORMAT, &format);
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return 0;
  if ((bps != 8 && bps != 16) || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT ||
      TIFFIsTiled(tif))
    return 0;
  const int colours = photometric == PHOTOMETRIC_MINISBLACK ? 1
                      : photometric == PHOTOMETRIC_RGB      ? 3
                                                            : 0;
  if (colours == 0 || spp < colours || spp > colours + 1) return 0;
  *premultiplied = false;
  if (spp == colours + 1) {
    uint16_t count = 0;
    uint16_t* kinds = nullptr;
    if (!TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &count, &kinds) || count != 1) return 0;
    *premultiplied = kinds[0] == EXTRASAMPLE_ASSOCALPHA;
  }
  *depth = bps;
  return spp;
}

double dpi_of(TIFF* tif, ttag_t tag) {
  float v = 0;
  uint16_t unit = RESUNIT_INCH;
  if (!TIFFGetField(tif, tag, &v) || !(v > 0) || !std::isfinite(v)) return 0;
  TIFFGetFieldDefaulted(tif, TIFFTAG_RESOLUTIONUNIT, &unit);
  if (unit == RESUNIT_CENTIMETER) return v * 2.54;
  return unit == RESUNIT_INCH ? v : 0;
}

template <typename T>
void unpremultiply_rows(T* samples, size_t pixels, int channels, double max) {
  for (size_t i = 0; i < pixels; ++i, samples += channels) {
    const double a = samples[channels - 1];
    if (a == 0 || a == max) continue;
    for (int c = 0; c < channels - 1; ++c) {
      const double v = samples[c] * max / a + 0.5;
      samples[c] = T(v < max ? v : max);
    }
  }
}

Status decode_plain(TIFF* tif, const StreamHandle& h, int channels, uint16_t depth,
                    bool premultiplied, uint32_t width, uint32_t height, korvane::Image* out) {
  korvane::Result<korvane::Image> made = korvane::Image::Create(width, height, channels, depth);
  if (!made.ok()) return made.status();
  korvane::Image& image = made.value();
  if (uint64_t(TIFFScanlineSize64(tif)) != image.rowBytes())
    return Status(ErrorCode::kCorrupt, "scanline size does not match the image");
  for (uint32_t y = 0; y < height; ++y)
    if (TIFFReadScanline(tif, image.row(y), y, 0) != 1) {
      decode_failure(
          B_ILLEGAL_DATA, ErrorCode::kCorrupt,
          "corrupt data at row " + std::to_string(y) + (h.error.empty() ? "" : ": " + h.error));
      return decode_status(decode_failed(h));
    }
  if (premultiplied) {
    if (depth == 8)
      unpremultiply_rows(image.data(), image.pixelCount(), channels, 255.0);
    else
      unpremultiply_rows(image.data16(), image.pixelCount(), channels, 65535.0);
  }
  *out = std::move(image);
  return Status::Ok();
}

// The plain layouts by rows, as decode_plain reads them.
class TIFFRows : public korvane::detail::RowDecoder {
 public:
  TIFFRows(BPositionIO* source, off_t base) : fHandle(source, base) {}
  ~TIFFRows() override {
    if (fTiff != nullptr) TIFFClose(fTiff);
  }

  // The header; null in *out (and ok) for a layout libtiff's RGBA reader
  // decodes whole.
  static Status Open(BPositionIO* source, const korvane::ReadOptions& options,
                     std::unique_ptr<korvane::detail::RowDecoder>* out) {
    const off_t base = source->Position();
    if (base < 0) return status_from(io_status(base));
    begin_decode();
    std::unique_ptr<TIFFRows> rows(new TIFFRows(source, base));
    StreamHandle& h = rows->fHandle;
    // "m": the strips are read as they are needed, never the file whole.
    TIFF* tif = rows->fTiff = open_tiff(&h, "rm");
    if (tif == nullptr) return decode_status(decode_failed(h));
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
      return Status(ErrorCode::kCorrupt, "no image size");
    if (uint64_t(width) * height > options.maxPixels)
      return Status(ErrorCode::kTooLarge, "image is over the pixel limit");
    uint16_t depth = 8;
    const int channels = plain_channels(tif, &depth, &rows->fPremultiplied);
    if (channels == 0) return Status::Ok();
    const status_t held = check_strips(tif, h, height);
    if (held != B_OK) return decode_status(held);
    rows->fFormat = korvane::detail::RowFormat{width, height, channels, depth};
    if (uint64_t(TIFFScanlineSize64(tif)) != rows->fFormat.rowBytes())
      return Status(ErrorCode::kCorrupt, "scanline size does not match the image");
    rows->fXDpi = dpi_of(tif, TIFFTAG_XRESOLUTION);
    rows->fYDpi = dpi_of(tif, TIFFTAG_YRESOLUTION);
    if (!(rows->fXDpi > 0 && rows->fYDpi > 0)) rows->fXDpi = rows->fYDpi = 0;
    uint16_t orientation = 0;
    if (TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation)) rows->fOrientation = orientation;
    *out = std::move(rows);
    return Status::Ok();
  }

 protected:
  Status Decode(uint8_t* rows, size_t stride, uint32_t count) override {
    begin_decode();
    const uint32_t first = rowsRead();
    const int channels = fFormat.channels;
    for (uint32_t i = 0; i < count; ++i) {
      uint8_t* row = rows + stride * i;
      if (TIFFReadScanline(fTiff, row, first + i, 0) != 1) {
        decode_failure(B_ILLEGAL_DATA, ErrorCode::kCorrupt,
                       "corrupt data at row " + std::to_string(first + i) +
                           (fHandle.error.empty() ? "" : ": " + fHandle.error));
        return decode_status(decode_failed(fHandle));
      }
      if (!fPremultiplied) continue;
      if (fFormat.bitDepth == 8)
        unpremultiply_rows(row, fFormat.width, channels, 255.0);
      else
        unpremultiply_rows(reinterpret_cast<uint16_t*>(row), fFormat.width, channels, 65535.0);
    }
    return Status::Ok();
  }

 private:
  StreamHandle fHandle;
  TIFF* fTiff = nullptr;
  bool fPremultiplied = false;
};

// Undoes what libtiff's RGBA reader does for an orientation tag: 2 and 6
// mirrored left to right, 4 and 8 top to bottom, 3 and 7 both.
void flip_back(korvane::Image* image, uint16_t orientation) {
  const bool across = orientation == 2 || orientation == 6 || orientation == 3 || orientation == 7;
  const bool down = orientation == 4 || orientation == 8 || orientation == 3 || orientation == 7;
  const size_t pixel = size_t(image->channels()) * image->bytesPerSample();
  const uint32_t w = image->width(), h = image->height();
  std::vector<uint8_t> swap(pixel);
  if (across) {
    for (uint32_t y = 0; y < h; ++y) {
      uint8_t* row = image->row(y);
      for (uint32_t x = 0; x < w / 2; ++x) {
        uint8_t* a = row + x * pixel;
        uint8_t* b = row + (w - 1 - x) * pixel;
        std::memcpy(swap.data(), a, pixel);
        std::memcpy(a, b, pixel);
        std::memcpy(b, swap.data(), pixel);
      }
    }
  }
  if (down) {
    std::vector<uint8_t> line(image->rowBytes());
    for (uint32_t y = 0; y < h / 2; ++y) {
      uint8_t* a = image->row(y);
      uint8_t* b = image->row(h - 1 - y);
      std::memcpy(line.data(), a, line.size());
      std::memcpy(a, b, line.size());
      std::memcpy(b, line.data(), line.size());
    }
  }
}

// --- The codec -----------------------------------------------------------------

class TIFFTranslator : public ImageTranslator {
 public:
  TIFFTranslator() : ImageTranslator(kTIFFDescription) {}

  void Describe(korvane::FormatInfo* info) const override {
    ImageTranslator::Describe(info);
    info->extensions = {"tif", "tiff"};
    info->grey = info->depth16 = info->metadata = true;
    info->maxSide = UINT32_MAX;
  }

  korvane::Status DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                              korvane::Image* out) override {
    if (source == nullptr || out == nullptr)
      return Status(ErrorCode::kInvalidArgument, "no stream");
    const off_t base = source->Position();
    if (base < 0) return status_from(io_status(base));
    begin_decode();
    StreamHandle h(source, base);
    TIFF* tif = open_tiff(&h, "r");
    if (tif == nullptr) return decode_status(decode_failed(h));
    uint32_t width = 0, height = 0;
    Status status;
    uint16_t depth = 8;
    bool premultiplied = false;
    int channels = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0) {
      status = Status(ErrorCode::kCorrupt, "no image size");
    } else if (uint64_t(width) * height > options.maxPixels) {
      status = Status(ErrorCode::kTooLarge, "image is over the pixel limit");
    } else if ((channels = plain_channels(tif, &depth, &premultiplied)) != 0) {
      const status_t held = check_strips(tif, h, height);
      status = held != B_OK
                   ? decode_status(held)
                   : decode_plain(tif, h, channels, depth, premultiplied, width, height, out);
    }
    double xDpi = 0, yDpi = 0;
    uint16_t orientation = 0;
    if (status.ok()) {
      xDpi = dpi_of(tif, TIFFTAG_XRESOLUTION);
      yDpi = dpi_of(tif, TIFFTAG_YRESOLUTION);
      if (!TIFFGetField(tif, TIFFTAG_ORIENTATION, &orientation)) orientation = 0;
    }
    TIFFClose(tif);
    if (!status.ok()) return status;
    if (channels == 0) {
      // Palettes, YCbCr, CMYK, tiles, planes, floats: libtiff's RGBA reader.
      source->Seek(base, SEEK_SET);
      status = ImageTranslator::DecodeImage(source, options, out);
      if (!status.ok()) return status;
      // That reader applies the flips of an orientation (not its turns);
      // flipping back gives the pixels as stored, as the tag describes them.
      flip_back(out, orientation);
    }
    if (xDpi > 0 && yDpi > 0) {
      out->metadata.xDpi = xDpi;
      out->metadata.yDpi = yDpi;
    }
    if (orientation >= 1 && orientation <= 8) out->metadata.orientation = orientation;
    return Status::Ok();
  }

  korvane::Status OpenRows(BPositionIO* source, const korvane::ReadOptions& options,
                           std::unique_ptr<korvane::detail::RowDecoder>* out) override {
    out->reset();
    if (source == nullptr) return Status(ErrorCode::kInvalidArgument, "no stream");
    try {
      return TIFFRows::Open(source, options, out);
    } catch (const std::bad_alloc&) {
      return Status(ErrorCode::kNoMemory, "out of memory");
    }
  }

  korvane::Status EncodeImage(const korvane::Image& image, BPositionIO* destination,
                              const korvane::WriteOptions& options) override {
    return korvane::detail::write_all_rows(
        OpenSink(korvane::detail::row_format(image), image.metadata, options, destination), image);
  }

  korvane::Result<std::unique_ptr<korvane::detail::RowSink>> OpenSink(
      const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
      const korvane::WriteOptions& options, BPositionIO* destination) override {
    Status checked = check_sink(format, destination);
    if (!checked.ok()) return checked;
    const off_t base = destination->Position();
    if (base < 0) return status_from(io_status(base));
    const unsigned threads = options.threads > 0 ? unsigned(options.threads) : 0;
    return open_tiff_sink(format, metadata, options, threads, destination, base);
  }

  bool Sniff(BPositionIO* source) override {
    uint8_t head[4];
    if (source == nullptr || source->Read(head, 4) != 4) return false;
    const bool little = head[0] == 'I' && head[1] == 'I' && head[3] == 0;
    const bool big = head[0] == 'M' && head[1] == 'M' && head[2] == 0;
    const uint8_t version = little ? head[2] : head[3];
    return (little || big) && (version == 42 || version == 43);
  }

  // The first directory's size, without reading a strip: what memory
  // budgets are decided on. Channels as Decode gives them.
  korvane::Status Probe(BPositionIO* source, korvane::ImageInfo* info) override {
    if (source == nullptr || info == nullptr)
      return korvane::Status(korvane::ErrorCode::kInvalidArgument, "nothing to probe");
    off_t base = source->Position();
    if (base < 0) return status_from(io_status(base));
    begin_decode();
    StreamHandle h(source, base);
    TIFF* tif = open_tiff(&h, "r");
    if (tif == nullptr) return decode_status(decode_failed(h));
    uint32_t width = 0, height = 0;
    uint16_t extra = 0;
    uint16_t* kinds = nullptr;
    const bool sized = TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) &&
                       TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) && width > 0 && height > 0;
    const bool alpha = TIFFGetField(tif, TIFFTAG_EXTRASAMPLES, &extra, &kinds) && extra > 0;
    // The layouts read as stored keep their channels and depth.
    uint16_t depth = 8;
    bool premultiplied = false;
    const int plain = sized ? plain_channels(tif, &depth, &premultiplied) : 0;
    TIFFClose(tif);
    if (!sized)
      return korvane::Status(korvane::ErrorCode::kCorrupt, "corrupt data: no TIFF image size");
    info->format = Description().formatName;
    info->width = width;
    info->height = height;
    info->channels = plain != 0 ? plain : alpha ? 4 : 3;
    info->bitDepth = plain != 0 ? depth : 8;
    info->animated = false;
    return korvane::Status::Ok();
  }

  status_t Decode(BPositionIO* source, BBitmap** out) override {
    if (out == nullptr) return B_BAD_VALUE;
    *out = nullptr;
    if (source == nullptr) return B_BAD_VALUE;
    off_t base = source->Position();
    if (base < 0) return io_status(base);
    begin_decode();
    StreamHandle h(source, base);
    TIFF* tif = open_tiff(&h, "r");
    if (tif == nullptr) return decode_failed(h);
    status_t status = DecodeOpened(tif, h, out);
    TIFFClose(tif);
    return status;
  }

  status_t Encode(const BBitmap* bitmap, BPositionIO* destination, const BMessage*) override {
    int32_t width = 0;
    int32_t height = 0;
    if (status_t s = check_encode_arguments(bitmap, destination, &width, &height)) return s;
    const color_space space = bitmap->ColorSpace();
    off_t base = destination->Position();
    if (base < 0) return io_status(base);
    StreamHandle h(destination, base);
    TIFF* tif = open_tiff(&h, "wm");
    if (tif == nullptr) return failure(h, B_ERROR);
    status_t status = EncodeOpened(tif, h, bitmap, width, height, space == B_RGBA32);
    TIFFClose(tif);
    return status;
  }

 private:
  static status_t DecodeOpened(TIFF* tif, StreamHandle& h, BBitmap** out) {
    uint32_t width = 0, height = 0;
    if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width) ||
        !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height) || width == 0 || height == 0)
      return B_ILLEGAL_DATA;
    if (uint64_t(width) * uint64_t(height) > kMaxBitmapPixels) return B_TOO_LARGE;
    if (status_t held = check_strips(tif, h, height)) return held;

    char message[1024] = "";
    TIFFRGBAImage img;
    std::memset(&img, 0, sizeof img);
    if (!TIFFRGBAImageOK(tif, message) || !TIFFRGBAImageBegin(&img, tif, 1, message)) {
      if (h.error.empty() && message[0] != '\0')
        return decode_failure(failure(h), korvane::ErrorCode::kUnsupported,
                              std::string("unsupported: ") + message);
      return decode_failed(h);
    }
    choose_put(&img);
    round_palette(tif, &img);
    img.req_orientation = ORIENTATION_TOPLEFT;

    const color_space space = img.alpha ? B_RGBA32 : B_RGB32;
    BBitmap* bitmap =
        new (std::nothrow) BBitmap(BRect(0, 0, float(width - 1), float(height - 1)), space);
    status_t status = B_NO_MEMORY;
    if (bitmap != nullptr) status = bitmap->InitCheck();
    // Float bounds cannot carry every width exactly; a mismatch would let
    // libtiff write past the rows we were given.
    if (status == B_OK && (uint32_t(bitmap->Bounds().IntegerWidth()) != width ||
                           uint32_t(bitmap->Bounds().IntegerHeight()) != height ||
                           uint64_t(bitmap->BytesPerRow()) != uint64_t(width) * 4))
      status = B_TOO_LARGE;
    if (status == B_OK) {
      // The natural 32-bit stride is exactly libtiff's raster, so it fills
      // the bitmap in place; only red and blue trade places afterwards.
      uint32_t* raster = static_cast<uint32_t*>(bitmap->Bits());
      if (!TIFFRGBAImageGet(&img, raster, width, height)) status = decode_failed(h);
    }
    TIFFRGBAImageEnd(&img);
    if (status != B_OK) {
      delete bitmap;
      return status;
    }
    uint8_t* bytes = static_cast<uint8_t*>(bitmap->Bits());
    const uint64_t count = uint64_t(width) * height;
    for (uint64_t i = 0; i < count; ++i, bytes += 4) {
      uint8_t red = bytes[0];
      bytes[0] = bytes[2];
      bytes[2] = red;
    }
    *out = bitmap;
    return B_OK;
  }

  static status_t EncodeOpened(TIFF* tif, StreamHandle& h, const BBitmap* bitmap, int32_t width,
                               int32_t height, bool alpha) {
    const uint16_t samples = alpha ? 4 : 3;
    const uint16_t compression = TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE)
                                     ? COMPRESSION_ADOBE_DEFLATE
                                     : COMPRESSION_LZW;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(width)) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(height)) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(8)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_RGB)) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
              TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(ORIENTATION_TOPLEFT)) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, compression) &&
              TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL)) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
    if (ok && alpha) {
      uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
    }
    if (!ok) return failure(h, B_ERROR);

    std::vector<uint8_t> row;
    row.resize(size_t(width) * samples);
    const uint8_t* bits = static_cast<const uint8_t*>(bitmap->Bits());
    for (int32_t y = 0; y < height; ++y) {
      const uint8_t* in = bits + size_t(y) * size_t(bitmap->BytesPerRow());
      uint8_t* o = row.data();
      for (int32_t x = 0; x < width; ++x, in += 4, o += samples) {
        o[0] = in[2];
        o[1] = in[1];
        o[2] = in[0];
        if (alpha) o[3] = in[3];
      }
      if (TIFFWriteScanline(tif, row.data(), uint32_t(y), 0) != 1) return failure(h, B_ERROR);
    }
    // TIFFClose would flush too, but drops the result.
    if (!TIFFFlush(tif)) return failure(h, B_ERROR);
    return h.ioStatus;
  }
};

}  // namespace

BTranslator* make_tiff_translator() { return new TIFFTranslator; }

}  // namespace korvane_internal
