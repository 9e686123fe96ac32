/*
 * Shared base of the image codecs: it moves pictures between a codec's own format and the flat
 * bitmap form, and between codecs and korvane images. Translate settles the input type, through
 * Identify when no info is given, then copies the data, has Decode build a bitmap, or hands a
 * bitmap to Encode. DecodeImage and EncodeImage wrap the same two codec calls for korvane::Image,
 * turning status codes into korvane::Status. Probe, OpenSink and OpenRows are defaults that work
 * on whole images, so a codec without row-by-row code still works. A sink collects its rows in
 * memory and needs its codec and destination alive until Finish.
 */
#include "ImageTranslator.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include <korvane/platform/BitmapStream.h>
#include <korvane/platform/Message.h>

#include "codec_support.h"
#include "decode_guard.h"
#include "platform/FlatBitmap.h"
#include "platform/io_status.h"

namespace korvane_internal {
namespace {

const char kBitmapMIME[] = "image/x-be-bitmap";
const char kBitmapName[] = "Flat bitmap";

// The array reference lets sizeof give the real field size, so a long text is cut to fit and still
// ends in a zero byte. A null text becomes an empty one.
void copy_text(char (&to)[B_TRANSLATION_TEXT_LENGTH], const char* from) {
  std::snprintf(to, sizeof(to), "%s", from != nullptr ? from : "");
}

translation_format make_format(uint32 type, float quality, float capability, const char* mime,
                               const char* name) {
  // The struct starts uninitialised; the fields are filled one by one below.
  translation_format format;
  format.type = type;
  format.group = B_TRANSLATOR_BITMAP;
  format.quality = quality;
  format.capability = capability;
  copy_text(format.MIME, mime);
  copy_text(format.name, name);
  return format;
}

// Reads and checks a flat header at the stream's position.
status_t read_flat_header(BPositionIO* source, TranslatorBitmap* header) {
  uint8 bytes[kTranslatorBitmapHeaderSize];
  status_t status = source->ReadExactly(bytes, sizeof(bytes));
  if (status != B_OK) return status;
  // The bytes are only taken apart here once all of them have arrived; a short read has already
  // returned its own error.
  return unpack_flat_header(bytes, header);
}

// Up to limit bytes of source, as they are, onto destination; *copied
// receives how many there were.
status_t copy_stream(BPositionIO* source, BPositionIO* destination, uint64 limit, uint64* copied) {
  uint8 buffer[64 * 1024];
  uint64 done = 0;
  *copied = 0;
  while (done < limit) {
    size_t want = sizeof(buffer);
    // The last read is cut to what is left of the limit, so bytes after it stay unread in the
    // source. With a limit of 100000 the reads ask for 65536 and then 34464 bytes.
    if (limit - done < want) want = size_t(limit - done);
    ssize_t n = source->Read(buffer, want);
    if (n < 0) return io_status(n);
    // A source that ends early is not an error here. A caller that needs an exact length compares
    // *copied with it, as Translate does for flat data.
    if (n == 0) break;
    status_t status = destination->WriteExactly(buffer, size_t(n));
    if (status != B_OK) return status;
    done += uint64(n);
    *copied = done;
  }
  return B_OK;
}

// Writes the header and then header.dataSize bytes straight from the bitmap's memory. The header
// is worked out first, so a bitmap that cannot be described leaves the destination untouched.
status_t write_flat_form(BBitmap* bitmap, BPositionIO* destination) {
  TranslatorBitmap header;
  status_t status = flat_header_for(bitmap, &header);
  if (status != B_OK) return status;
  uint8 bytes[kTranslatorBitmapHeaderSize];
  pack_flat_header(header, bytes);
  status = destination->WriteExactly(bytes, sizeof(bytes));
  if (status != B_OK) return status;
  return destination->WriteExactly(bitmap->Bits(), size_t(header.dataSize));
}

}  // namespace

// The order of the two entries matters: InputFormats and Identify rely on index 0 being the flat
// bitmap and index 1 the codec's own format.
ImageTranslator::ImageTranslator(const CodecDescription& description) : fDescription(description) {
  fFormats[0] = make_format(B_TRANSLATOR_BITMAP, 0.4f, 0.6f, kBitmapMIME, kBitmapName);
  fFormats[1] = make_format(description.type, 0.6f, 0.8f, description.mime, description.formatName);
}

ImageTranslator::~ImageTranslator() = default;

const char* ImageTranslator::TranslatorName() const { return fDescription.translatorName; }

const char* ImageTranslator::TranslatorInfo() const { return fDescription.translatorInfo; }

int32 ImageTranslator::TranslatorVersion() const { return fDescription.version; }

const translation_format* ImageTranslator::InputFormats(int32* outCount) const {
  // A reader only takes its own format in.
  if (!fDescription.writes) {
    if (outCount != nullptr) *outCount = 1;
    // Points at the second entry, so the caller sees an array of one that holds just the codec's
    // own format.
    return &fFormats[1];
  }
  if (outCount != nullptr) *outCount = 2;
  return fFormats;
}

const translation_format* ImageTranslator::OutputFormats(int32* outCount) const {
  if (outCount != nullptr) *outCount = 2;
  return fFormats;
}

// Tries the flat header first and asks the codec's Sniff only when that fails. On success the
// source is back where it started, which Translate depends on when it goes on to read the same
// stream.
status_t ImageTranslator::Identify(BPositionIO* source, const translation_format*, BMessage*,
                                   translator_info* outInfo, uint32 outType) {
  if (source == nullptr) return B_BAD_VALUE;
  // An outType of 0 means the caller accepts whatever output there is.
  if (outType != 0 && outType != B_TRANSLATOR_BITMAP && outType != fDescription.type)
    return B_NO_TRANSLATOR;
  off_t start = source->Position();
  if (start < 0) return io_status(start);

  TranslatorBitmap header;
  const translation_format* found = nullptr;
  if (read_flat_header(source, &header) == B_OK) {
    // A codec that cannot write has no use for flat input, so found stays null and the answer is
    // B_NO_TRANSLATOR, without Sniff being asked.
    if (fDescription.writes) found = &fFormats[0];
  } else {
    // The failed header read may have consumed bytes, and Sniff has to see the data from its first
    // byte.
    if (source->Seek(start, SEEK_SET) < 0) return B_IO_ERROR;
    if (Sniff(source)) found = &fFormats[1];
  }
  if (source->Seek(start, SEEK_SET) < 0) return B_IO_ERROR;
  if (found == nullptr) return B_NO_TRANSLATOR;

  if (outInfo != nullptr) {
    outInfo->type = found->type;
    outInfo->translator = 0;  // the roster fills in its id
    outInfo->group = found->group;
    outInfo->quality = found->quality;
    outInfo->capability = found->capability;
    copy_text(outInfo->name, found->name);
    copy_text(outInfo->MIME, found->MIME);
  }
  return B_OK;
}

status_t ImageTranslator::Translate(BPositionIO* source, const translator_info* info,
                                    BMessage* ioExtension, uint32 outType,
                                    BPositionIO* destination) {
  if (source == nullptr || destination == nullptr) return B_BAD_VALUE;
  if (outType == 0) outType = B_TRANSLATOR_BITMAP;
  if (outType != B_TRANSLATOR_BITMAP && outType != fDescription.type) return B_NO_TRANSLATOR;

  uint32 inType = 0;
  if (info != nullptr) {
    // The caller's info is taken at its word and the data is not identified again; only the type
    // is checked below.
    inType = info->type;
  } else {
    translator_info identified;
    status_t status = Identify(source, nullptr, ioExtension, &identified, outType);
    if (status != B_OK) return status;
    inType = identified.type;
  }
  if (inType != B_TRANSLATOR_BITMAP && inType != fDescription.type) return B_NO_TRANSLATOR;
  if (inType == B_TRANSLATOR_BITMAP && !fDescription.writes) return B_NO_TRANSLATOR;

  if (inType == fDescription.type) {
    uint64 copied = 0;
    // Own format in and out: the bytes are passed through undecoded until the source ends, so
    // nothing is lost by encoding again.
    if (outType == fDescription.type) return copy_stream(source, destination, UINT64_MAX, &copied);
    BBitmap* decoded = nullptr;
    status_t status = Decode(source, &decoded);
    // Ownership is taken before the status is looked at, so a bitmap handed back along with an
    // error is freed too.
    std::unique_ptr<BBitmap> bitmap(decoded);
    if (status != B_OK) return status;
    if (bitmap == nullptr || !bitmap->IsValid()) return B_ILLEGAL_DATA;
    // A fresh bitmap stream takes the decoded bitmap as it is.
    BBitmapStream* stream = dynamic_cast<BBitmapStream*>(destination);
    if (stream != nullptr && BitmapStreamAccess::Adopt(stream, bitmap.get())) {
      // Once adopted, the bitmap belongs to the stream, and letting go of it here prevents a
      // second delete. If the stream declines, the pointer keeps it and the flat form is written
      // instead.
      bitmap.release();
      return B_OK;
    }
    return write_flat_form(bitmap.get(), destination);
  }

  // The source is the flat form. A complete bitmap stream is encoded from
  // its own bitmap; anything else is read into a new one, every header
  // field checked before the pixels are allocated.
  BBitmapStream* sourceStream = dynamic_cast<BBitmapStream*>(source);
  const BBitmap* held = BitmapStreamAccess::CompleteBitmap(sourceStream);
  TranslatorBitmap header;
  std::unique_ptr<BBitmap> bitmap;
  if (held != nullptr) {
    status_t status = flat_header_for(held, &header);
    if (status != B_OK) return status;
  } else {
    status_t status = read_flat_header(source, &header);
    if (status != B_OK) return status;
    // A stream that knows its size and holds less than the header announces
    // is refused before anything is written or allocated: a 32-byte header
    // may announce two gigabytes.
    off_t position = source->Position();
    off_t size = 0;
    // With 1000 bytes left and a header announcing 4096, the request ends here. A stream that
    // cannot tell its size passes, and a shortage then shows up when the pixels are read.
    if (position >= 0 && source->GetSize(&size) == B_OK && size >= position &&
        uint64(size - position) < header.dataSize)
      return B_ILLEGAL_DATA;
  }

  if (outType == B_TRANSLATOR_BITMAP) {
    // Same form in and out: the header (already checked) and exactly the
    // data it announces, so a truncated source fails here.
    uint8 bytes[kTranslatorBitmapHeaderSize];
    pack_flat_header(header, bytes);
    status_t status = destination->WriteExactly(bytes, sizeof(bytes));
    if (status != B_OK) return status;
    if (held != nullptr) {
      status = destination->WriteExactly(held->Bits(), size_t(header.dataSize));
      // The pixels came from the bitmap and not through Read, so the source is moved to its end as
      // if it had been read.
      if (status == B_OK) source->Seek(0, SEEK_END);
      return status;
    }
    uint64 copied = 0;
    status = copy_stream(source, destination, header.dataSize, &copied);
    if (status != B_OK) return status;
    return copied == header.dataSize ? B_OK : B_ILLEGAL_DATA;
  }

  // Only the two 32-bit layouts go on to Encode. The flat-to-flat copy above has no such limit.
  if (header.colors != B_RGB32 && header.colors != B_RGBA32) return B_ILLEGAL_DATA;
  if (held == nullptr) {
    bitmap.reset(bitmap_for_flat_header(header));
    if (bitmap == nullptr) return B_NO_MEMORY;
    status_t status = source->ReadExactly(bitmap->Bits(), size_t(header.dataSize));
    if (status != B_OK) return status;
    // From here held borrows the bitmap that the unique_ptr owns, so Encode is called the same way
    // for both kinds of source.
    held = bitmap.get();
  } else {
    source->Seek(0, SEEK_END);
  }
  return Encode(held, destination, ioExtension);
}

// Common entry check for encoders. Width and height are optional and are written only when all
// checks have passed.
status_t check_encode_arguments(const BBitmap* bitmap, const BPositionIO* destination, int32* width,
                                int32* height) {
  if (bitmap == nullptr || destination == nullptr || !bitmap->IsValid()) return B_BAD_VALUE;
  const color_space space = bitmap->ColorSpace();
  if (space != B_RGB32 && space != B_RGBA32) return B_NOT_SUPPORTED;
  const int32 w = bitmap->Bounds().IntegerWidth();
  const int32 h = bitmap->Bounds().IntegerHeight();
  // Computed in 64 bits so that a large width times 4 cannot overflow. A width of 100 needs at
  // least 400 bytes a row; longer rows are accepted, so encoders must step by BytesPerRow.
  if (w <= 0 || h <= 0 || int64(bitmap->BytesPerRow()) < int64(w) * 4) return B_BAD_VALUE;
  if (width != nullptr) *width = w;
  if (height != nullptr) *height = h;
  return B_OK;
}

}  // namespace korvane_internal

namespace korvane_internal {

// Codes not listed here come out as kIO, the starting value.
korvane::Status status_from(status_t status) {
  using korvane::ErrorCode;
  if (status == B_OK) return korvane::Status::Ok();
  ErrorCode code = ErrorCode::kIO;
  if (status == B_NO_MEMORY)
    code = ErrorCode::kNoMemory;
  else if (status == B_TOO_LARGE)
    code = ErrorCode::kTooLarge;
  else if (status == B_ILLEGAL_DATA)
    code = ErrorCode::kCorrupt;
  else if (status == B_NOT_SUPPORTED)
    code = ErrorCode::kUnsupported;
  else if (status == B_NO_TRANSLATOR)
    code = ErrorCode::kUnknownFormat;
  else if (status == B_BAD_VALUE)
    code = ErrorCode::kInvalidArgument;
  return korvane::Status(code, status_text(status));
}

// Costs a full decode and is held to the default pixel limit of ReadOptions. On failure info is
// left as it was.
korvane::Status ImageTranslator::Probe(BPositionIO* source, korvane::ImageInfo* info) {
  // Without a codec's own header reader, decode and look.
  korvane::Image image;
  korvane::ReadOptions options;
  options.metadata = false;
  korvane::Status status = DecodeImage(source, options, &image);
  if (!status.ok()) return status;
  info->format = fDescription.formatName;
  info->width = image.width();
  info->height = image.height();
  info->channels = image.channels();
  info->bitDepth = image.bitDepth();
  info->animated = false;
  return status;
}

korvane::Status ImageTranslator::DecodeImage(BPositionIO* source,
                                             const korvane::ReadOptions& options,
                                             korvane::Image* out) {
  BBitmap* decoded = nullptr;
  begin_decode();
  status_t status = Decode(source, &decoded);
  std::unique_ptr<BBitmap> bitmap(decoded);
  // The codec's reason (truncated, corrupt data at ...) when it gave one;
  // a codec that gave none and stopped on bad data with the whole stream
  // read ran out of data.
  if (status == B_ILLEGAL_DATA && decode_reason().empty() && data_left(source) == 0)
    decode_failure(status, korvane::ErrorCode::kTruncated,
                   "truncated: the data ends before the image does");
  if (status != B_OK) return decode_status(status);
  if (bitmap == nullptr || !bitmap->IsValid()) return status_from(B_ILLEGAL_DATA);
  const uint32 w = uint32(bitmap->Bounds().IntegerWidth());
  const uint32 h = uint32(bitmap->Bounds().IntegerHeight());
  // Multiplied in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the limit.
  if (uint64(w) * h > options.maxPixels)
    return korvane::Status(korvane::ErrorCode::kTooLarge, "image is over the pixel limit");
  auto image = image_from_bitmap(*bitmap);
  if (!image.ok()) return image.status();
  *out = std::move(image).value();
  return korvane::Status::Ok();
}

// Converts 1 to 4 channels of 8 or 16 bits into the 32-bit bitmap that Encode takes, so 16-bit
// images lose depth on this path.
korvane::Status ImageTranslator::EncodeImage(const korvane::Image& image, BPositionIO* destination,
                                             const korvane::WriteOptions& options) {
  if (image.empty() || destination == nullptr)
    return korvane::Status(korvane::ErrorCode::kInvalidArgument, "nothing to encode");
  const bool alpha = image.hasAlpha();
  // The rectangle's edges are inclusive, hence the minus 1: a width of 640 gives a right edge of
  // 639.
  BBitmap bitmap(BRect(0, 0, float(image.width()) - 1, float(image.height()) - 1),
                 alpha ? B_RGBA32 : B_RGB32);
  if (!bitmap.IsValid()) return status_from(B_NO_MEMORY);
  const int c = image.channels();
  const bool wide = image.bitDepth() == 16;
  for (uint32 y = 0; y < image.height(); y++) {
    uint8* dst = static_cast<uint8*>(bitmap.Bits()) + size_t(y) * bitmap.BytesPerRow();
    for (uint32 x = 0; x < image.width(); x++, dst += 4) {
      uint32 v[4] = {0, 0, 0, 0};
      for (int k = 0; k < c; k++) {
        const size_t i = (size_t(y) * image.width() + x) * c + k;
        // Scales 0..65535 to 0..255, rounding to nearest by adding half the divisor: 32768 gives
        // 128 and 65535 gives 255. The largest intermediate value, 16744192, fits in 32 bits.
        v[k] = wide ? (uint32(image.data16()[i]) * 255 + 32767) / 65535 : image.data()[i];
      }
      const bool grey = c <= 2;
      // Bytes lie in memory as blue, green, red, alpha, so red goes to index 2. Grey images repeat
      // their one value in all three.
      dst[2] = uint8(v[0]);
      dst[1] = uint8(grey ? v[0] : v[1]);
      dst[0] = uint8(grey ? v[0] : v[2]);
      // Alpha is the last channel: v[1] for grey with alpha, v[3] for colour with alpha. Without
      // alpha the byte is set to opaque.
      dst[3] = alpha ? uint8(v[c - 1]) : 255;
    }
  }
  BMessage settings;
  // A negative quality means none was chosen; the field is then left out and the choice stays with
  // the codec.
  if (options.quality >= 0) settings.AddInt32("quality", options.quality);
  if (options.lossless) settings.AddBool("lossless", true);
  return status_from(Encode(&bitmap, destination, &settings));
}

namespace {

// The default sink: the rows into an image, encoded whole at Finish.
class ImageSink : public korvane::detail::RowSink {
 public:
  ImageSink(ImageTranslator& codec, korvane::Image image, const korvane::WriteOptions& options,
            BPositionIO* destination)
      : fCodec(codec), fImage(std::move(image)), fOptions(options), fDestination(destination) {}

  korvane::Status Write(const uint8_t* rows, size_t stride, uint32_t count) override {
    // After a failure, further calls return that first error and add no rows.
    if (!fError.ok()) return fError;
    const size_t rowBytes = fImage.rowBytes();
    if (count == 0) return korvane::Status::Ok();
    if (rows == nullptr || stride < rowBytes || count > fImage.height() - fRows)
      return Fail(korvane::Status(korvane::ErrorCode::kInvalidArgument,
                                  rows == nullptr || stride < rowBytes
                                      ? "no rows to write"
                                      : "more rows than the image has"));
    // Only rowBytes are copied from each row while the source advances by stride, so padding at
    // the row ends is skipped.
    for (uint32_t i = 0; i < count; i++, fRows++)
      std::memcpy(fImage.row(fRows), rows + i * stride, rowBytes);
    return korvane::Status::Ok();
  }

  korvane::Status Finish() override {
    if (!fError.ok()) return fError;
    if (fRows != fImage.height())
      return Fail(korvane::Status(korvane::ErrorCode::kInvalidArgument,
                                  "only " + std::to_string(fRows) + " of the image's " +
                                      std::to_string(fImage.height()) + " rows were written"));
    fRows++;  // no second Finish
    korvane::Status s = fCodec.EncodeImage(fImage, fDestination, fOptions);
    // Frees the pixels as soon as the encoder is done, whether or not it succeeded.
    fImage = korvane::Image();
    return s.ok() ? s : Fail(s);
  }

 private:
  // Keeps the first error and returns it, even when a later one is passed in.
  korvane::Status Fail(korvane::Status s) {
    if (fError.ok()) fError = std::move(s);
    return fError;
  }

  // The codec and the destination are borrowed, not owned, and both must outlive the sink.
  ImageTranslator& fCodec;
  korvane::Image fImage;
  korvane::WriteOptions fOptions;
  BPositionIO* fDestination;
  uint32_t fRows = 0;
  korvane::Status fError;
};

}  // namespace

korvane::Result<std::unique_ptr<korvane::detail::RowSink>> ImageTranslator::OpenSink(
    const korvane::detail::RowFormat& format, const korvane::Metadata& metadata,
    const korvane::WriteOptions& options, BPositionIO* destination) {
  if (destination == nullptr)
    return korvane::Status(korvane::ErrorCode::kInvalidArgument, "nothing to encode");
  // Memory for the whole image is claimed here, so a size that cannot be created fails before any
  // row is written.
  korvane::Result<korvane::Image> made =
      korvane::Image::Create(format.width, format.height, format.channels, format.bitDepth);
  if (!made.ok()) return made.status();
  made.value().metadata = metadata;
  try {
    return std::unique_ptr<korvane::detail::RowSink>(
        new ImageSink(*this, std::move(made).value(), options, destination));
  } catch (const std::bad_alloc&) {
    return korvane::Status(korvane::ErrorCode::kNoMemory, "out of memory");
  }
}

}  // namespace korvane_internal

namespace korvane_internal {

// Ok with an empty pointer means the codec has no row decoder, so callers must test the pointer as
// well as the status.
korvane::Status ImageTranslator::OpenRows(BPositionIO*, const korvane::ReadOptions&,
                                          std::unique_ptr<korvane::detail::RowDecoder>* out) {
  out->reset();
  return korvane::Status::Ok();
}

void ImageTranslator::Describe(korvane::FormatInfo* info) const {
  info->name = fDescription.formatName;
  info->mime = fDescription.mime;
  std::string extension;
  // Builds the extension from the four bytes of the type code, highest first, dropping spaces and
  // lowering capitals: 0x504E4720, 'PNG ', gives "png".
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((fDescription.type >> shift) & 0xFF);
    if (c != ' ') extension += char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  info->extensions = {extension};
  info->canRead = true;
  info->canWrite = fDescription.writes;
  // These are general defaults, not read from the codec; only canWrite follows the description.
  info->alpha = true;
  info->grey = info->depth16 = info->metadata = false;
}

}  // namespace korvane_internal
