// WebP image translator over libwebp.
//
// libwebp decodes from memory, so the file is read whole first; the RIFF
// header gives its length, which is checked against a cap before anything
// is allocated. Decoding writes BGRA straight into the bitmap, whose byte
// order is the same. Encoding is lossy (settings "quality", 0..100, default
// 75 as in libwebp's own tools) unless settings "lossless" is true; alpha is
// kept for B_RGBA32.
//
// The faithful face encodes by rows: libwebp takes the whole picture, so
// the sink converts bands of rows into it on worker threads (YUV for lossy
// coding, exactly as WebPPictureImportRGB(A) converts the whole image,
// since it works on pairs of rows and bands hold an even number of them;
// ARGB for lossless) and encodes at Finish, libwebp's own threads helping.
#include "ImageTranslator.h"
#include "band_encoder.h"
#include "codec_support.h"
#include "decode_guard.h"

#include <korvane/platform/DataIO.h>
#include <korvane/platform/Message.h>

#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace korvane_internal {
namespace {

const CodecDescription kWebPDescription = {
    "WebP images", "WebP images", 100, 0x57454250, "image/webp", "WebP image",
};

// Largest file we read into memory. A WebP image is at most 16383 pixels a
// side, and even a lossless one of that size stays well below this.
constexpr uint64 kMaxFileSize = uint64(256) << 20;

constexpr size_t kHeaderSize = 12;  // "RIFF", little-endian length, "WEBP"
constexpr int32 kDefaultQuality = 75;

// Raw bytes a band converts at once (an even number of rows).
constexpr size_t kBandBytes = size_t(1) << 20;

bool is_webp_header(const uint8* head) {
  return std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "WEBP", 4) == 0;
}

struct StreamWriter {
  BPositionIO* io;
  status_t status;
};

int write_to_stream(const uint8_t* data, size_t size, const WebPPicture* picture) {
  StreamWriter* w = static_cast<StreamWriter*>(picture->custom_ptr);
  if (w->status == B_OK) w->status = w->io->WriteExactly(data, size);
  return w->status == B_OK ? 1 : 0;
}

status_t encode_error(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY:
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY:
      return B_NO_MEMORY;
    case VP8_ENC_ERROR_BAD_DIMENSION:
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW:
    case VP8_ENC_ERROR_PARTITION_OVERFLOW:
    case VP8_ENC_ERROR_FILE_TOO_BIG:
      return B_TOO_LARGE;
    default:
      return B_ERROR;
  }
}

// An 8-bit sample from one of the image's layout (16 bits rounded).
inline uint8_t sample8(const uint8_t* row, size_t i, bool wide) {
  return wide ? uint8_t((uint32_t(reinterpret_cast<const uint16_t*>(row)[i]) * 255 + 32767) / 65535)
              : row[i];
}

class WebPSink : public BandEncoder {
 public:
  WebPSink(const korvane::detail::RowFormat& format, const korvane::WriteOptions& options,
           unsigned threads, BPositionIO* destination)
      : BandEncoder(format, band_rows(format.rowBytes()), threads),
        fOptions(options),
        fThreads(threads),
        fDestination(destination),
        fAlpha(format.channels == 2 || format.channels == 4) {
    WebPPictureInit(&fPicture);
  }
  ~WebPSink() override {
    StopWorkers();
    WebPPictureFree(&fPicture);
  }

  static uint32_t band_rows(size_t rowBytes) {
    const size_t rows = (kBandBytes + rowBytes - 1) / rowBytes;
    return uint32_t(std::max<size_t>(2, std::min<size_t>(rows + rows % 2, 1u << 30)));
  }

  korvane::Status Start() {
    fPicture.width = int(Format().width);
    fPicture.height = int(Format().height);
    fPicture.use_argb = fOptions.lossless ? 1 : 0;
    fPicture.colorspace = fAlpha ? WEBP_YUV420A : WEBP_YUV420;
    if (!WebPPictureAlloc(&fPicture))
      return korvane::Status(korvane::ErrorCode::kNoMemory, "out of memory encoding the WebP");
    return korvane::Status::Ok();
  }

 protected:
  korvane::Status Compress(Band& band, BandOutput*) override {
    const korvane::detail::RowFormat& f = Format();
    const size_t w = f.width;
    const int c = f.channels;
    const bool wide = f.bitDepth == 16, grey = c <= 2;
    const int out = fAlpha ? 4 : 3;
    std::vector<uint8_t> rgb(w * band.rows * out);
    for (uint32_t r = 0; r < band.rows; r++) {
      const uint8_t* row = band.pixels + r * band.rowBytes;
      uint8_t* d = rgb.data() + r * w * out;
      for (size_t x = 0; x < w; x++, d += out) {
        d[0] = sample8(row, x * c, wide);
        d[1] = grey ? d[0] : sample8(row, x * c + 1, wide);
        d[2] = grey ? d[0] : sample8(row, x * c + 2, wide);
        if (fAlpha) d[3] = sample8(row, x * c + c - 1, wide);
      }
    }
    if (fPicture.use_argb) {
      for (uint32_t r = 0; r < band.rows; r++) {
        const uint8_t* s = rgb.data() + r * w * out;
        uint32_t* d = fPicture.argb + size_t(band.first + r) * fPicture.argb_stride;
        for (size_t x = 0; x < w; x++, s += out)
          d[x] = uint32_t(fAlpha ? s[3] : 255) << 24 | uint32_t(s[0]) << 16 | uint32_t(s[1]) << 8 |
                 s[2];
      }
      return korvane::Status::Ok();
    }
    WebPPicture part;
    if (!WebPPictureInit(&part)) return korvane::Status(korvane::ErrorCode::kIO, "libwebp");
    part.width = int(w);
    part.height = int(band.rows);
    part.use_argb = 0;
    const int ok = fAlpha ? WebPPictureImportRGBA(&part, rgb.data(), int(w * out))
                          : WebPPictureImportRGB(&part, rgb.data(), int(w * out));
    if (!ok) {
      WebPPictureFree(&part);
      return korvane::Status(korvane::ErrorCode::kNoMemory, "out of memory encoding the WebP");
    }
    for (uint32_t r = 0; r < band.rows; r++) {
      std::memcpy(fPicture.y + size_t(band.first + r) * fPicture.y_stride,
                  part.y + size_t(r) * part.y_stride, w);
      if (fAlpha) {
        uint8_t* a = fPicture.a + size_t(band.first + r) * fPicture.a_stride;
        // A band with no transparency comes without an alpha plane.
        if (part.a != nullptr)
          std::memcpy(a, part.a + size_t(r) * part.a_stride, w);
        else
          std::memset(a, 0xFF, w);
      }
    }
    const size_t uvWidth = (w + 1) / 2;
    for (uint32_t r = 0; r < (band.rows + 1) / 2; r++) {
      const size_t to = size_t(band.first / 2 + r) * fPicture.uv_stride;
      std::memcpy(fPicture.u + to, part.u + size_t(r) * part.uv_stride, uvWidth);
      std::memcpy(fPicture.v + to, part.v + size_t(r) * part.uv_stride, uvWidth);
    }
    WebPPictureFree(&part);
    return korvane::Status::Ok();
  }

  korvane::Status Emit(const Band&, BandOutput&) override { return korvane::Status::Ok(); }

  korvane::Status End() override {
    WebPConfig config;
    if (!WebPConfigInit(&config)) return status_from(B_ERROR);
    if (fOptions.lossless) {
      if (!WebPConfigLosslessPreset(&config, 6)) return status_from(B_ERROR);
      // Keep the colour under fully transparent pixels: lossless means
      // every byte comes back.
      config.exact = 1;
    } else {
      const int q = fOptions.quality >= 0 ? fOptions.quality : kDefaultQuality;
      config.quality = float(q > 100 ? 100 : q);
    }
    // libwebp's threads give the same bytes as its single thread.
    config.thread_level = fThreads == 1 ? 0 : 1;
    if (!WebPValidateConfig(&config)) return status_from(B_ERROR);
    StreamWriter writer = {fDestination, B_OK};
    fPicture.writer = write_to_stream;
    fPicture.custom_ptr = &writer;
    if (!WebPEncode(&config, &fPicture))
      return status_from(writer.status != B_OK ? writer.status : encode_error(fPicture.error_code));
    WebPPictureFree(&fPicture);
    return korvane::Status::Ok();
  }

 private:
  korvane::WriteOptions fOptions;
  unsigned fThreads;
  BPositionIO* fDestination;
  bool fAlpha;
  WebPPicture fPicture;
};

class WebPTranslator : public ImageTranslator {
 public:
  WebPTranslator() : ImageTranslator(kWebPDescription) {}

  // EXIF, XMP and the profile go into the file's chunks (libwebpmux).
  void Describe(korvane::FormatInfo* info) const override {
    ImageTranslator::Describe(info);
    info->metadata = true;
    info->maxSide = WEBP_MAX_DIMENSION;
  }

  korvane::Status EncodeImage(const korvane::Image& image, BPositionIO* destination,
                              const korvane::WriteOptions& options) override {
    return korvane::detail::write_all_rows(
        OpenSink(korvane::detail::row_format(image), image.metadata, options, destination), image);
  }

  korvane::Result<std::unique_ptr<korvane::detail::RowSink>> OpenSink(
      const korvane::detail::RowFormat& format, const korvane::Metadata&,
      const korvane::WriteOptions& options, BPositionIO* destination) override {
    korvane::Status checked = check_sink(format, destination);
    if (!checked.ok()) return checked;
    if (format.width > WEBP_MAX_DIMENSION || format.height > WEBP_MAX_DIMENSION)
      return korvane::Status(
          korvane::ErrorCode::kTooLarge,
          "WebP holds at most " + std::to_string(WEBP_MAX_DIMENSION) + " pixels a side");
    const unsigned threads = options.threads > 0 ? unsigned(options.threads) : 0;
    std::unique_ptr<WebPSink> sink;
    try {
      sink.reset(new WebPSink(format, options, threads, destination));
    } catch (const std::bad_alloc&) {
      return korvane::Status(korvane::ErrorCode::kNoMemory, "out of memory");
    }
    korvane::Status status = sink->Start();
    if (!status.ok()) return status;
    return std::unique_ptr<korvane::detail::RowSink>(std::move(sink));
  }

  bool Sniff(BPositionIO* source) override {
    uint8 head[kHeaderSize];
    return source != nullptr && source->ReadExactly(head, kHeaderSize) == B_OK &&
           is_webp_header(head);
  }

  // The header's size against the pixel limit before the file is read and
  // the bitmap allocated (a few bytes can announce 16383 x 16383).
  korvane::Status DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                              korvane::Image* out) override {
    if (source == nullptr || out == nullptr)
      return korvane::Status(korvane::ErrorCode::kInvalidArgument, "nothing to decode");
    const off_t start = source->Position();
    korvane::ImageInfo info;
    korvane::Status status = Probe(source, &info);
    if (!status.ok()) return status;
    status = check_image_size(info.width, info.height, options.maxPixels);
    if (!status.ok()) return status;
    if (source->Seek(start, SEEK_SET) != start) return status_from(B_IO_ERROR);
    return ImageTranslator::DecodeImage(source, options, out);
  }

  // The size from the first chunks (VP8X, VP8 or VP8L headers), without
  // reading the whole file.
  korvane::Status Probe(BPositionIO* source, korvane::ImageInfo* info) override {
    if (source == nullptr || info == nullptr)
      return korvane::Status(korvane::ErrorCode::kInvalidArgument, "nothing to probe");
    uint8 head[4096];
    size_t got = 0;
    while (got < sizeof head) {
      const ssize_t n = source->Read(head + got, sizeof head - got);
      if (n < 0) return status_from(B_IO_ERROR);
      if (n == 0) break;
      got += size_t(n);
    }
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(head, got, &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA)
      return korvane::Status(korvane::ErrorCode::kTruncated,
                             "truncated: the WebP data ends before its header does");
    if (status != VP8_STATUS_OK || features.width <= 0 || features.height <= 0)
      return korvane::Status(korvane::ErrorCode::kCorrupt, "corrupt data: not a valid WebP header");
    info->format = Description().formatName;
    info->width = uint32(features.width);
    info->height = uint32(features.height);
    info->channels = features.has_alpha ? 4 : 3;
    info->bitDepth = 8;
    info->animated = features.has_animation != 0;
    return korvane::Status::Ok();
  }

  status_t Decode(BPositionIO* source, BBitmap** out) override {
    if (out == nullptr) return B_BAD_VALUE;
    *out = nullptr;
    if (source == nullptr) return B_BAD_VALUE;

    begin_decode();
    uint8 head[kHeaderSize];
    status_t status = source->ReadExactly(head, kHeaderSize);
    if (status == B_ILLEGAL_DATA)
      return decode_failure(status, korvane::ErrorCode::kTruncated, "truncated: no WebP header");
    if (status != B_OK) return status;
    if (!is_webp_header(head)) return B_ILLEGAL_DATA;
    const uint64 riffSize =
        uint64(head[4]) | uint64(head[5]) << 8 | uint64(head[6]) << 16 | uint64(head[7]) << 24;
    // The RIFF length counts from the form type on.
    const uint64 fileSize = 8 + riffSize;
    if (riffSize < 4 + 8) return B_ILLEGAL_DATA;  // the form type and one chunk header
    if (fileSize > kMaxFileSize) return B_TOO_LARGE;
    // The RIFF length is only a claim: checked against the stream where it
    // knows its size, and the buffer grows with what arrives where not.
    status = check_data_holds(source, kHeaderSize, fileSize, "the file its RIFF header describes");
    if (status != B_OK) return status;

    std::vector<uint8_t> body;
    status = read_growing(source, fileSize - kHeaderSize, &body);
    if (status != B_OK) return status;
    std::unique_ptr<uint8[]> data(new (std::nothrow) uint8[size_t(fileSize)]);
    if (data == nullptr) return B_NO_MEMORY;
    std::memcpy(data.get(), head, kHeaderSize);
    std::memcpy(data.get() + kHeaderSize, body.data(), body.size());
    std::vector<uint8_t>().swap(body);
    const size_t dataSize = size_t(fileSize);

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return B_ERROR;
    const VP8StatusCode features = WebPGetFeatures(data.get(), dataSize, &config.input);
    if (features == VP8_STATUS_NOT_ENOUGH_DATA)
      return decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kTruncated,
                            "truncated: the WebP data ends before its header does");
    if (features != VP8_STATUS_OK)
      return decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kCorrupt,
                            "corrupt data: not a valid WebP header");
    if (config.input.has_animation)
      return decode_failure(B_NOT_SUPPORTED, korvane::ErrorCode::kUnsupported,
                            "unsupported: animated WebP");
    const int width = config.input.width, height = config.input.height;
    if (width <= 0 || height <= 0) return B_ILLEGAL_DATA;
    if (uint64(width) * uint64(height) > kMaxBitmapPixels) return B_TOO_LARGE;

    BBitmap* bitmap = new (std::nothrow) BBitmap(BRect(0, 0, float(width - 1), float(height - 1)),
                                                 config.input.has_alpha ? B_RGBA32 : B_RGB32);
    if (bitmap == nullptr) return B_NO_MEMORY;
    status = bitmap->InitCheck();
    if (status == B_OK &&
        (bitmap->Bounds().IntegerWidth() != width || bitmap->Bounds().IntegerHeight() != height))
      status = B_TOO_LARGE;
    if (status == B_OK) {
      config.output.colorspace = MODE_BGRA;
      config.output.is_external_memory = 1;
      config.output.u.RGBA.rgba = static_cast<uint8_t*>(bitmap->Bits());
      config.output.u.RGBA.stride = bitmap->BytesPerRow();
      config.output.u.RGBA.size = size_t(bitmap->BytesPerRow()) * size_t(height);
      const VP8StatusCode decoded = WebPDecode(data.get(), dataSize, &config);
      if (decoded == VP8_STATUS_NOT_ENOUGH_DATA) {
        status = decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kTruncated,
                                "truncated: the data ends before the image does");
      } else if (decoded != VP8_STATUS_OK) {
        status = decode_failure(B_ILLEGAL_DATA, korvane::ErrorCode::kCorrupt,
                                "corrupt data: the WebP bitstream does not decode");
      }
      WebPFreeDecBuffer(&config.output);
    }
    if (status != B_OK) {
      delete bitmap;
      return status;
    }
    *out = bitmap;
    return B_OK;
  }

  status_t Encode(const BBitmap* bitmap, BPositionIO* destination,
                  const BMessage* settings) override {
    int32 width = 0;
    int32 height = 0;
    if (status_t s = check_encode_arguments(bitmap, destination, &width, &height)) return s;
    const color_space space = bitmap->ColorSpace();
    if (width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION) return B_TOO_LARGE;

    int32 quality = kDefaultQuality;
    bool lossless = false;
    if (settings != nullptr) {
      settings->FindInt32("quality", &quality);
      settings->FindBool("lossless", &lossless);
    }
    quality = quality < 0 ? 0 : quality > 100 ? 100 : quality;

    WebPConfig config;
    if (!WebPConfigInit(&config)) return B_ERROR;
    if (lossless) {
      if (!WebPConfigLosslessPreset(&config, 6)) return B_ERROR;
      // Keep the colour under fully transparent pixels: lossless means
      // every byte comes back.
      config.exact = 1;
    } else {
      config.quality = float(quality);
    }
    if (!WebPValidateConfig(&config)) return B_ERROR;

    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return B_ERROR;
    picture.width = width;
    picture.height = height;
    picture.use_argb = lossless ? 1 : 0;
    const uint8_t* bits = static_cast<const uint8_t*>(bitmap->Bits());
    const int ok = space == B_RGBA32 ? WebPPictureImportBGRA(&picture, bits, bitmap->BytesPerRow())
                                     : WebPPictureImportBGRX(&picture, bits, bitmap->BytesPerRow());
    if (!ok) {
      WebPPictureFree(&picture);
      return B_NO_MEMORY;
    }
    StreamWriter writer = {destination, B_OK};
    picture.writer = write_to_stream;
    picture.custom_ptr = &writer;
    status_t status = B_OK;
    if (!WebPEncode(&config, &picture))
      status = writer.status != B_OK ? writer.status : encode_error(picture.error_code);
    WebPPictureFree(&picture);
    return status;
  }
};

}  // namespace

BTranslator* make_webp_translator() { return new WebPTranslator; }

}  // namespace korvane_internal
