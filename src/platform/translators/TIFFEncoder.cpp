#include "TIFFEncoder.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "TIFFStream.h"
#include "band_encoder.h"
#include "io/metadata.h"

namespace korvane_internal {
namespace {

using korvane::ErrorCode;
using korvane::Status;
using tiff::open_tiff;
using tiff::StreamHandle;
using tiff::tiff_status;

// Raw bytes of a strip: large enough that deflate finds its matches, small
// enough that a 12-megapixel photograph makes a few dozen strips.
constexpr size_t kStripBytes = size_t(1) << 20;

// The default effort: libdeflate's fastest. On a 12-megapixel photograph it
// deflates 6.5 times as fast as level 6 for a file 18 % larger, a quarter
// of the size of `vips copy`'s (uncompressed) TIFF and smaller than zlib's
// level 6 in libtiff's default 8 KB strips.
constexpr int kDefaultTIFFLevel = 1;

// libtiff's level for libdeflate, which it uses on whole strips: one above
// zlib's from 6 on, "to get results as good as zlib".
int deflate_level(int compression) {
  if (compression < 0) compression = kDefaultTIFFLevel;
  return compression >= 6 && compression <= 9 ? compression + 1 : compression;
}

// Horizontal differencing (TIFF predictor 2), in place, row by row.
template <typename T>
void difference_rows(T* samples, uint32_t rows, size_t perRow, size_t channels) {
  for (uint32_t r = 0; r < rows; ++r, samples += perRow)
    for (size_t i = perRow; i-- > channels;) samples[i] = T(samples[i] - samples[i - channels]);
}

// Strips deflated on the workers with the predictor, as libtiff deflates a
// whole strip (libdeflate), and written raw in order. Without deflate in
// libtiff, LZW strips are encoded by libtiff as they are written.
class TIFFSink : public BandEncoder {
 public:
  TIFFSink(const korvane::detail::RowFormat& format, const korvane::WriteOptions& options,
           unsigned threads, BPositionIO* destination, off_t base)
      : BandEncoder(format, strip_rows(format.rowBytes()), threads), fHandle(destination, base) {
    fCompression = options.compression == 0                           ? COMPRESSION_NONE
                   : TIFFIsCODECConfigured(COMPRESSION_ADOBE_DEFLATE) ? COMPRESSION_ADOBE_DEFLATE
                                                                      : COMPRESSION_LZW;
    fLevel = deflate_level(options.compression);
  }
  ~TIFFSink() override {
    StopWorkers();
    // Without a flush: what End did not write stays unwritten.
    if (fTiff != nullptr) TIFFCleanup(fTiff);
  }

  static uint32_t strip_rows(size_t rowBytes) {
    return uint32_t(
        std::max<size_t>(1, std::min<size_t>((kStripBytes + rowBytes - 1) / rowBytes, UINT32_MAX)));
  }

  Status Start(const korvane::Metadata& m, bool metadata) {
    // Classic TIFF addresses 4 GiB: an image whose samples may not fit is
    // written as BigTIFF, which libtiff, libvips and ImageMagick read.
    const uint64_t raw = uint64_t(Format().rowBytes()) * Format().height;
    fTiff = open_tiff(&fHandle, raw > (uint64_t(1) << 32) - (uint64_t(1) << 26) ? "w8m" : "wm");
    if (fTiff == nullptr) return tiff_status(fHandle, ErrorCode::kIO, "cannot start the TIFF");
    const korvane::detail::RowFormat& f = Format();
    const bool grey = f.channels <= 2;
    // The tag only when the image has one: absent means top-left anyway.
    const uint16_t orientation =
        metadata && m.orientation >= 1 && m.orientation <= 8 ? uint16_t(m.orientation) : 0;
    TIFF* tif = fTiff;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, f.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, f.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(f.bitDepth)) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(f.channels)) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC,
                           uint16_t(grey ? PHOTOMETRIC_MINISBLACK : PHOTOMETRIC_RGB)) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG)) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, fCompression) &&
              TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, BandRows());
    if (ok && orientation != 0) ok = TIFFSetField(tif, TIFFTAG_ORIENTATION, orientation);
    if (ok && fCompression != COMPRESSION_NONE)
      ok = TIFFSetField(tif, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_HORIZONTAL));
    if (ok && (f.channels == 2 || f.channels == 4)) {
      uint16_t extra = EXTRASAMPLE_UNASSALPHA;
      ok = TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
    }
    if (ok && metadata && m.xDpi > 0 && m.yDpi > 0)
      ok = TIFFSetField(tif, TIFFTAG_XRESOLUTION, float(m.xDpi)) &&
           TIFFSetField(tif, TIFFTAG_YRESOLUTION, float(m.yDpi)) &&
           TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
    // The colorimetry tags are the TIFF's own (Exiv2 takes them from the
    // file, not from the EXIF it adds): written here from the source's.
    if (ok && metadata) {
      const korvane::detail::Colorimetry c = korvane::detail::exif_colorimetry(m.exif);
      if (c.hasWhite) ok = TIFFSetField(tif, TIFFTAG_WHITEPOINT, c.white);
      if (ok && c.hasPrimaries) ok = TIFFSetField(tif, TIFFTAG_PRIMARYCHROMATICITIES, c.primaries);
    }
    if (!ok) return tiff_status(fHandle, ErrorCode::kIO, "cannot set up the TIFF");
    return Status::Ok();
  }

 protected:
  Status Compress(Band& band, BandOutput* out) override {
    const size_t size = size_t(band.rows) * band.rowBytes;
    if (fCompression != COMPRESSION_ADOBE_DEFLATE) {
      out->bytes.assign(band.pixels, band.pixels + size);
      return Status::Ok();
    }
    const size_t channels = size_t(Format().channels);
    if (Format().bitDepth == 8)
      difference_rows(band.pixels, band.rows, band.rowBytes, channels);
    else
      difference_rows(reinterpret_cast<uint16_t*>(band.pixels), band.rows, band.rowBytes / 2,
                      channels);
    libdeflate_compressor* z = libdeflate_alloc_compressor(fLevel);
    if (z == nullptr) return Status(ErrorCode::kNoMemory, "out of memory encoding the TIFF");
    out->bytes.resize(libdeflate_zlib_compress_bound(z, size));
    const size_t n =
        libdeflate_zlib_compress(z, band.pixels, size, out->bytes.data(), out->bytes.size());
    libdeflate_free_compressor(z);
    if (n == 0) return Status(ErrorCode::kIO, "cannot compress the TIFF strip");
    out->bytes.resize(n);
    return Status::Ok();
  }

  Status Emit(const Band& band, BandOutput& output) override {
    const tmsize_t size = tmsize_t(output.bytes.size());
    const tmsize_t written =
        fCompression == COMPRESSION_LZW
            ? TIFFWriteEncodedStrip(fTiff, band.index, output.bytes.data(), size)
            : TIFFWriteRawStrip(fTiff, band.index, output.bytes.data(), size);
    if (written < 0 || (fCompression != COMPRESSION_LZW && written != size))
      return tiff_status(fHandle, ErrorCode::kIO,
                         "cannot write strip " + std::to_string(band.index));
    std::vector<uint8_t>().swap(output.bytes);
    return Status::Ok();
  }

  Status End() override {
    if (!TIFFFlush(fTiff)) return tiff_status(fHandle, ErrorCode::kIO, "cannot write the TIFF");
    if (fHandle.ioStatus != B_OK) return tiff_status(fHandle, ErrorCode::kIO, "");
    return Status::Ok();
  }

 private:
  StreamHandle fHandle;
  TIFF* fTiff = nullptr;
  uint16_t fCompression;
  int fLevel;
};

}  // namespace

korvane::Result<std::unique_ptr<korvane::detail::RowSink>> open_tiff_sink(
    const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
    const korvane::WriteOptions& options, unsigned threads, BPositionIO* destination, off_t base) {
  std::unique_ptr<TIFFSink> sink;
  try {
    sink.reset(new TIFFSink(format, options, threads, destination, base));
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
  Status status = sink->Start(metadata, options.metadata);
  if (!status.ok()) return status;
  return std::unique_ptr<korvane::detail::RowSink>(std::move(sink));
}

}  // namespace korvane_internal
