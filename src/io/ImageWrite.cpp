// Writing files and memory through the library's codecs: the sinks that
// take rows (the encoders' bands, or the whole image for the codecs
// without bands), the conversions a format needs, and the atomic output.
#include <korvane/io/ImageIO.h>

#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "io/OutputFile.h"
#include "io/codecs.h"
#include "io/metadata.h"
#include "io/row_sink.h"

namespace korvane {

using detail::Codec;
using detail::codec_named;

namespace {

// The extension of the path's last component, without the dot; "" when it
// has none.
std::string extension_of(const std::string& path) {
  const size_t slash = path.rfind('/'), dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return path.substr(dot + 1);
}

// Whether a file of this name holds grey only: a .pgm is a greymap.
bool grey_only_name(const std::string& path) {
  std::string ext = extension_of(path);
  for (char& ch : ext) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return ext == "pgm";
}

// What rows become on their way to a codec that cannot hold them as they
// are: alpha composited over white (a format without alpha), or colour
// made grey as well (Rec. 601 luma, as netpbm's ppmtopgm weighs the
// channels, for a .pgm).
enum class Conversion { kNone, kFlatten, kGrey };

template <typename T>
void convert_row(const T* s, T* d, uint32_t width, int channels, Conversion conversion) {
  const uint64_t max = sizeof(T) == 1 ? 255 : 65535;
  const bool alpha = channels == 2 || channels == 4;
  const int colours = alpha ? channels - 1 : channels;
  for (uint32_t x = 0; x < width; x++, s += channels) {
    uint64_t v[3];
    const uint64_t a = alpha ? s[colours] : max;
    for (int k = 0; k < colours; k++)
      v[k] = alpha ? (s[k] * a + max * (max - a) + max / 2) / max : s[k];
    if (conversion == Conversion::kGrey) {
      *d++ = T(colours == 1 ? v[0] : (299 * v[0] + 587 * v[1] + 114 * v[2] + 500) / 1000);
    } else {
      for (int k = 0; k < colours; k++) *d++ = T(v[k]);
    }
  }
}

// The sink of encode_image and write_image: rows converted as the codec
// needs, the codec's own sink, then the metadata Exiv2 writes and the output.
class EncodingSink : public detail::RowSink {
 public:
  EncodingSink(const Codec* codec, const detail::RowFormat& format, const Metadata& metadata,
               const WriteOptions& options, Conversion conversion)
      : fCodec(codec),
        fFormat(format),
        fMetadata(metadata),
        fOptions(options),
        fConversion(conversion) {}

  // Opens the codec's sink onto `destination` (the output file, or this
  // sink's memory when metadata is to be added to the encoded bytes).
  Status Open(detail::OutputFile* file, std::vector<uint8_t>* out) {
    fFile = file;
    fOut = out;
    detail::RowFormat coded = fFormat;
    if (fConversion == Conversion::kGrey) {
      coded.channels = 1;
      fMetadata.icc.clear();  // a colour profile does not describe grey
    } else if (fConversion == Conversion::kFlatten) {
      coded.channels--;
    }
    fCodedRowBytes = coded.rowBytes();
    fGrey = coded.channels <= 2 && fCodec->info.grey;
    fEmbed = fOptions.metadata && !fMetadata.empty() &&
             detail::metadata_format(fCodec->info.name) && fCodec->info.name != "PNG image";
    BPositionIO* destination =
        fFile != nullptr && !fEmbed ? static_cast<BPositionIO*>(fFile) : fMemory.get();
    Result<std::unique_ptr<detail::RowSink>> sink =
        fCodec->codec->OpenSink(coded, fMetadata, fOptions, destination);
    if (!sink.ok()) return sink.status();
    fSink = std::move(sink).value();
    return Status::Ok();
  }

  Status Write(const uint8_t* rows, size_t stride, uint32_t count) override {
    if (fSink == nullptr) return finished();
    if (fConversion == Conversion::kNone || count == 0 || rows == nullptr)
      return fSink->Write(rows, stride, count);
    if (stride < fFormat.rowBytes()) return Status(ErrorCode::kInvalidArgument, "no rows to write");
    // A few rows at a time, so that banded codecs get whole runs of them.
    const uint32_t step = uint32_t(std::max<size_t>(1, (size_t(1) << 18) / fCodedRowBytes));
    for (uint32_t done = 0; done < count;) {
      const uint32_t n = std::min(step, count - done);
      try {
        fScratch.resize(size_t(n) * fCodedRowBytes);
      } catch (const std::bad_alloc&) {
        return Status(ErrorCode::kNoMemory, "out of memory");
      }
      for (uint32_t i = 0; i < n; i++) {
        const uint8_t* s = rows + size_t(done + i) * stride;
        uint8_t* d = fScratch.data() + size_t(i) * fCodedRowBytes;
        if (fFormat.bitDepth == 8)
          convert_row(s, d, fFormat.width, fFormat.channels, fConversion);
        else
          convert_row(reinterpret_cast<const uint16_t*>(s), reinterpret_cast<uint16_t*>(d),
                      fFormat.width, fFormat.channels, fConversion);
      }
      Status st = fSink->Write(fScratch.data(), fCodedRowBytes, n);
      if (!st.ok()) return st;
      done += n;
    }
    return Status::Ok();
  }

  Status Finish() override {
    if (fSink == nullptr) return finished();
    Status status = fSink->Finish();
    if (!status.ok()) return status;
    if (fFile != nullptr && !fEmbed) return Commit();
    // The encoded file is read where the codec wrote it and freed as soon
    // as the metadata is written beside it: the file is held once at a
    // time, not copied.
    const uint8_t* start = static_cast<const uint8_t*>(fMemory->Buffer());
    const size_t length = fMemory->BufferLength();
    const std::function<void()> release = [this] {
      fSink.reset();  // it wrote what it had in Finish
      fMemory.reset();
    };
    const detail::TakeBytes take = [this](const uint8_t* bytes, size_t size) {
      if (fFile == nullptr) {
        fOut->assign(bytes, bytes + size);
        return Status::Ok();
      }
      const status_t s = fFile->WriteExactly(bytes, size);
      if (s != B_OK) return detail::output_status(s, *fFile, "cannot write");
      return Status::Ok();
    };
    try {
      status = fEmbed ? detail::embed_metadata(fCodec->info.name, fMetadata, fFormat.width,
                                               fFormat.height, fGrey, start, length, release, take)
                      : take(start, length);
    } catch (const std::bad_alloc&) {
      status = Status(ErrorCode::kNoMemory, "out of memory");
    }
    release();
    if (!status.ok() || fFile == nullptr) return status;
    return Commit();
  }

 private:
  static Status finished() {
    return Status(ErrorCode::kInvalidArgument, "the file is written already");
  }
  Status Commit() {
    // Files carry their MIME type as the roster's files do; it is a hint, so
    // a file system without extended attributes is no failure.
    if (!fFile->InPlace())
      (void)fsetxattr(fFile->FileDescriptor(), "user.mime_type", fCodec->info.mime.data(),
                      fCodec->info.mime.size(), 0);
    const status_t s = fFile->Commit();
    if (s != B_OK) return detail::output_status(s, *fFile, "cannot write");
    return Status::Ok();
  }

  const Codec* fCodec;
  detail::RowFormat fFormat;
  Metadata fMetadata;
  WriteOptions fOptions;
  Conversion fConversion;
  size_t fCodedRowBytes = 0;
  bool fGrey = false, fEmbed = false;
  // Before fSink, which may write to it until it is gone; null once the
  // encoded file has been taken.
  std::unique_ptr<BMallocIO> fMemory{new BMallocIO};
  std::unique_ptr<detail::RowSink> fSink;
  std::vector<uint8_t> fScratch;
  detail::OutputFile* fFile = nullptr;
  std::vector<uint8_t>* fOut = nullptr;
};

// The sink and the output file it writes, destroyed in that order.
class FileSink : public detail::RowSink {
 public:
  FileSink(const Codec* codec, const detail::RowFormat& format, const Metadata& metadata,
           const WriteOptions& options, Conversion conversion)
      : fSink(codec, format, metadata, options, conversion) {}
  Status Open(const std::string& path, bool overwrite) {
    const status_t status = fFile.Open(path, overwrite);
    if (status == B_FILE_EXISTS) return Status(ErrorCode::kIO, "the output exists");
    if (status != B_OK) return detail::output_status(status, fFile, "cannot create");
    return fSink.Open(&fFile, nullptr);
  }
  Status Write(const uint8_t* rows, size_t stride, uint32_t count) override {
    return fSink.Write(rows, stride, count);
  }
  Status Finish() override { return fSink.Finish(); }

 private:
  detail::OutputFile fFile;
  EncodingSink fSink;
};

// The codec for the options, after the checks encode_image has always made.
Result<const Codec*> writer_for(const detail::RowFormat& format, const WriteOptions& options) {
  if (format.width == 0 || format.height == 0)
    return Status(ErrorCode::kInvalidArgument, "empty image");
  if (format.channels < 1 || format.channels > 4 || (format.bitDepth != 8 && format.bitDepth != 16))
    return Status(ErrorCode::kInvalidArgument, "image layout not handled");
  if (options.format.empty()) return Status(ErrorCode::kInvalidArgument, "no output format given");
  const Codec* c = codec_named(options.format);
  if (c == nullptr)
    return Status(ErrorCode::kUnsupported, "unknown output format '" + options.format + "'");
  if (!c->info.canWrite) return Status(ErrorCode::kUnsupported, c->info.name + " is read only");
  if (options.quality < -1 || options.quality > 100)
    return Status(ErrorCode::kInvalidArgument, "quality must be 0..100");
  if (options.compression < -1 || options.compression > 9)
    return Status(ErrorCode::kInvalidArgument, "compression must be 0..9");
  if (options.threads < 0)
    return Status(ErrorCode::kInvalidArgument, "threads must be 0 (all) or more");
  return c;
}

Conversion conversion_for(const Codec* c, const detail::RowFormat& format, bool greyOnly) {
  const bool alpha = format.channels == 2 || format.channels == 4;
  if (greyOnly && format.channels > 2) return Conversion::kGrey;
  return alpha && !c->info.alpha ? Conversion::kFlatten : Conversion::kNone;
}

}  // namespace

namespace detail {

Result<std::unique_ptr<RowSink>> open_memory_sink(const RowFormat& format, const Metadata& metadata,
                                                  const WriteOptions& options,
                                                  std::vector<uint8_t>* out) {
  if (out == nullptr) return Status(ErrorCode::kInvalidArgument, "no output");
  Result<const Codec*> c = writer_for(format, options);
  if (!c.ok()) return c.status();
  try {
    std::unique_ptr<EncodingSink> sink(new EncodingSink(c.value(), format, metadata, options,
                                                        conversion_for(c.value(), format, false)));
    Status status = sink->Open(nullptr, out);
    if (!status.ok()) return status;
    return std::unique_ptr<RowSink>(std::move(sink));
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
}

Result<std::unique_ptr<RowSink>> open_file_sink(const std::string& path, const RowFormat& format,
                                                const Metadata& metadata,
                                                const WriteOptions& options) {
  if (path.empty()) return Status(ErrorCode::kInvalidArgument, "empty output path");
  WriteOptions resolved = options;
  if (resolved.format.empty()) {
    resolved.format = extension_of(path);
    if (resolved.format.empty())
      return Status(ErrorCode::kInvalidArgument,
                    "no format given and the file name has no extension");
  }
  Result<const Codec*> c = writer_for(format, resolved);
  if (!c.ok()) return c.status();
  const bool greyOnly = c.value()->info.name == "PPM image" && grey_only_name(path);
  try {
    std::unique_ptr<FileSink> sink(new FileSink(c.value(), format, metadata, resolved,
                                                conversion_for(c.value(), format, greyOnly)));
    Status status = sink->Open(path, options.overwrite);
    if (!status.ok()) return status;
    return std::unique_ptr<RowSink>(std::move(sink));
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
}

Status write_all_rows(Result<std::unique_ptr<RowSink>> sink, const Image& image) {
  if (!sink.ok()) return sink.status();
  if (image.empty()) return Status(ErrorCode::kInvalidArgument, "empty image");
  Status status = sink.value()->Write(image.data(), image.rowBytes(), image.height());
  if (!status.ok()) return status;
  return sink.value()->Finish();
}

}  // namespace detail

Result<std::vector<uint8_t>> encode_image(const Image& image, const WriteOptions& options) {
  if (image.empty()) return Status(ErrorCode::kInvalidArgument, "empty image");
  std::vector<uint8_t> bytes;
  Status status = detail::write_all_rows(
      detail::open_memory_sink(detail::row_format(image), image.metadata, options, &bytes), image);
  if (!status.ok()) return status;
  return bytes;
}

Status write_image(const std::string& path, const Image& image, const WriteOptions& options) {
  if (path.empty()) return Status(ErrorCode::kInvalidArgument, "empty output path");
  if (image.empty()) return Status(ErrorCode::kInvalidArgument, "empty image");
  return detail::write_all_rows(
      detail::open_file_sink(path, detail::row_format(image), image.metadata, options), image);
}

}  // namespace korvane
