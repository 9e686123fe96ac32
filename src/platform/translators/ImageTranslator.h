// Common frame of the library's image translators (internal).
//
// A codec derives from ImageTranslator and supplies three things: whether a
// stream holds its format, how to decode it into a bitmap, and how to encode
// a bitmap. The frame does the rest: the format tables, Identify, and
// Translate between the codec's format and the flat bitmap form in either
// direction.
//
// Codec contract:
//  - Sniff: called with the stream at the file's start; reads what it needs
//    (the frame restores the position afterwards).
//  - Decode: reads the whole image from the stream's current position and
//    returns a new bitmap in *out, B_RGB32 or B_RGBA32 (alpha only when the
//    file has an alpha channel). Every header is validated before memory is
//    allocated: more than kMaxBitmapPixels pixels, or a byte count that
//    overflows, is B_TOO_LARGE. Truncated or corrupt data gives an error
//    status (B_ILLEGAL_DATA or the I/O status); *out stays null on error.
//  - Encode: writes the bitmap, which is B_RGB32 or B_RGBA32 and may have
//    padded rows, to the stream. settings may be null; lossy codecs read an
//    int32 "quality" (0..100) from it.
#ifndef KORVANE_SRC_PLATFORM_TRANSLATORS_IMAGETRANSLATOR_H
#define KORVANE_SRC_PLATFORM_TRANSLATORS_IMAGETRANSLATOR_H

#include <korvane/io/Image.h>
#include <korvane/io/ImageIO.h>
#include <korvane/io/Status.h>
#include <korvane/platform/Bitmap.h>
#include <korvane/platform/Translator.h>

#include <memory>
#include <vector>

#include "io/row_sink.h"
#include "io/row_source.h"

namespace korvane_internal {

struct CodecDescription {
  const char* translatorName;  // e.g. "PNG images"
  const char* translatorInfo;  // one line about the codec
  int32 version;
  uint32 type;             // e.g. 'PNG '
  const char* mime;        // e.g. "image/png"
  const char* formatName;  // e.g. "PNG image"
  bool writes = true;      // false: a reader only, which accepts no bitmaps
};

class ImageTranslator : public BTranslator {
 public:
  explicit ImageTranslator(const CodecDescription& description);
  ~ImageTranslator() override;

  const char* TranslatorName() const override;
  const char* TranslatorInfo() const override;
  int32 TranslatorVersion() const override;
  const translation_format* InputFormats(int32* outCount) const override;
  const translation_format* OutputFormats(int32* outCount) const override;
  status_t Identify(BPositionIO* source, const translation_format* format, BMessage* ioExtension,
                    translator_info* outInfo, uint32 outType) override;
  status_t Translate(BPositionIO* source, const translator_info* info, BMessage* ioExtension,
                     uint32 outType, BPositionIO* destination) override;

  // The codec itself.
  virtual bool Sniff(BPositionIO* source) = 0;
  virtual status_t Decode(BPositionIO* source, BBitmap** out) = 0;
  virtual status_t Encode(const BBitmap* bitmap, BPositionIO* destination,
                          const BMessage* settings) = 0;

  // The faithful face of the codec, used by korvane::read_image and
  // write_image: the file's own channels and depth, with its metadata, and
  // errors with a reason. The defaults go through Decode and Encode (8-bit
  // RGB or RGBA, no metadata); a codec overrides them to keep more.
  //  - Probe: the header only (size, layout, format), nothing allocated for
  //    the pixels; the stream is at the file's start.
  //  - DecodeImage: like Decode, with options.maxPixels checked against the
  //    header before any allocation.
  //  - EncodeImage: any layout of korvane::Image; a codec that cannot hold
  //    a layout converts it (grey to RGB, 16 to 8 bits, alpha dropped).
  virtual korvane::Status Probe(BPositionIO* source, korvane::ImageInfo* info);
  virtual korvane::Status DecodeImage(BPositionIO* source, const korvane::ReadOptions& options,
                                      korvane::Image* out);
  virtual korvane::Status EncodeImage(const korvane::Image& image, BPositionIO* destination,
                                      const korvane::WriteOptions& options);
  //  - OpenSink: EncodeImage by rows (io/row_sink.h), for an image of this
  //    format and metadata; the sink writes the file to `destination` by
  //    the end of its Finish. The default keeps the rows as an image and
  //    calls EncodeImage at Finish; codecs that encode in bands override it.
  virtual korvane::Result<std::unique_ptr<korvane::detail::RowSink>> OpenSink(
      const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
      const korvane::WriteOptions& options, BPositionIO* destination);
  //  - OpenRows: DecodeImage by rows (io/row_source.h): the header read,
  //    options.maxPixels checked, the pixels left for the decoder's Read;
  //    `source` must outlive the decoder. The default, and a codec for a
  //    file it decodes only whole (an interlaced PNG), returns null with an
  //    ok status: the caller then uses DecodeImage.
  virtual korvane::Status OpenRows(BPositionIO* source, const korvane::ReadOptions& options,
                                   std::unique_ptr<korvane::detail::RowDecoder>* out);
  // What the codec reads, writes and keeps, for korvane::formats(). The
  // default: name and MIME type from the description, the type code in
  // lower case as the one extension, reads and writes 8-bit colour with
  // alpha, no grey, no 16 bits, no metadata.
  virtual void Describe(korvane::FormatInfo* info) const;
  const CodecDescription& Description() const { return fDescription; }

 private:
  CodecDescription fDescription;
  // Input and output lists: the flat bitmap form, then the codec's format.
  translation_format fFormats[2];
};

// The argument checks every Encode starts with: B_BAD_VALUE for a null or
// invalid bitmap or destination, B_NOT_SUPPORTED for a colour space other
// than B_RGB32 and B_RGBA32. On B_OK, width and height (when not null)
// receive the pixel size.
status_t check_encode_arguments(const BBitmap* bitmap, const BPositionIO* destination,
                                int32* width = nullptr, int32* height = nullptr);

// A status code as a korvane::Status, with its text as the message.
korvane::Status status_from(status_t status);

// New instances of the library's translators, in the default roster's
// order (the caller owns them). The default roster and korvane::read_image
// both take their codecs from here.
std::vector<BTranslator*> make_library_translators();

// The library's translators, in the default roster's order.
BTranslator* make_tga_translator();
BTranslator* make_png_translator();
BTranslator* make_jpeg_translator();
BTranslator* make_bmp_translator();
BTranslator* make_ppm_translator();
BTranslator* make_tiff_translator();
BTranslator* make_webp_translator();
BTranslator* make_heif_translator();
BTranslator* make_avif_translator();
BTranslator* make_jxl_translator();
BTranslator* make_gif_translator();

}  // namespace korvane_internal

#endif
