// Reading and writing files through the library's codecs, with their own
// channels, depth and metadata. The codec of an input is the first, in
// roster order, whose signature check accepts the data.
#include <korvane/io/ImageIO.h>
#include <korvane/io/RowSource.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <korvane/platform/DataIO.h>

#include "io/OutputFile.h"
#include "io/metadata.h"
#include "io/row_sink.h"
#include "io/row_source.h"
#include "platform/translators/ImageTranslator.h"

namespace korvane {

namespace {

using korvane_internal::ImageTranslator;

struct Codec {
  std::unique_ptr<BTranslator> owner;
  ImageTranslator* codec;
  FormatInfo info;
};

// The codecs, made once and never destroyed (so static callers may use
// them); their decode and encode hooks keep no state, so threads share them.
const std::vector<Codec>& codecs() {
  static const std::vector<Codec>* const list = [] {
    auto* v = new std::vector<Codec>;
    for (BTranslator* t : korvane_internal::make_library_translators()) {
      auto* image = dynamic_cast<ImageTranslator*>(t);
      if (image == nullptr) {
        delete t;
        continue;
      }
      Codec c{std::unique_ptr<BTranslator>(t), image, {}};
      image->Describe(&c.info);
      v->push_back(std::move(c));
    }
    return v;
  }();
  return *list;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

const Codec* codec_named(const std::string& nameOrExtension) {
  std::string key = lower(nameOrExtension);
  if (!key.empty() && key[0] == '.') key.erase(0, 1);
  if (key.empty()) return nullptr;
  for (const Codec& c : codecs()) {
    const std::string name = lower(c.info.name);
    const std::string suffix = " image";
    const std::string shortName =
        name.size() > suffix.size() &&
                name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0
            ? name.substr(0, name.size() - suffix.size())
            : name;
    if (key == name || key == shortName || key == lower(c.info.mime)) return &c;
    for (const std::string& e : c.info.extensions)
      if (key == e) return &c;
  }
  return nullptr;
}

// A read-only stream over an open file descriptor of a regular file.
class FileSource : public BPositionIO {
 public:
  explicit FileSource(int fd) : fFd(fd) {}
  ~FileSource() override { ::close(fFd); }
  ssize_t ReadAt(off_t position, void* buffer, size_t size) override {
    if (position < 0) return B_BAD_VALUE;
    for (;;) {
      const ssize_t n = ::pread(fFd, buffer, size, position);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }
  ssize_t WriteAt(off_t, const void*, size_t) override { return B_PERMISSION_DENIED; }
  off_t Seek(off_t position, uint32 mode) override {
    off_t base = 0;
    if (mode == SEEK_CUR) {
      base = fPosition;
    } else if (mode == SEEK_END) {
      status_t s = GetSize(&base);
      if (s != B_OK) return s;
    } else if (mode != SEEK_SET) {
      return B_BAD_VALUE;
    }
    if (base + position < 0) return B_BAD_VALUE;
    return fPosition = base + position;
  }
  off_t Position() const override { return fPosition; }
  status_t GetSize(off_t* size) const override {
    struct stat st;
    if (::fstat(fFd, &st) != 0) return -errno;
    *size = st.st_size;
    return B_OK;
  }

 private:
  int fFd;
  off_t fPosition = 0;
};

Status os_error(const std::string& what, int error) {
  return Status(error == ENOENT ? ErrorCode::kNotFound : ErrorCode::kIO,
                what + ": " + std::strerror(error));
}

// Streams (FIFOs, character devices) are read whole into memory, up to a
// bound far above any image the pixel limit admits.
constexpr size_t kMaxStreamBytes = size_t(4) << 30;

struct Input {
  std::unique_ptr<BPositionIO> io;
  std::vector<uint8_t> bytes;  // the data of a stream
  bool stream = false;         // a FIFO or device: read once, into bytes
};

Status open_input(const std::string& path, Input* in) {
  if (path.empty()) return Status(ErrorCode::kInvalidArgument, "empty path");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("cannot open", errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    const int e = errno;
    ::close(fd);
    return os_error("cannot read", e);
  }
  if (S_ISREG(st.st_mode)) {
    in->io.reset(new FileSource(fd));
    return Status::Ok();
  }
  if (!S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
    ::close(fd);
    return Status(ErrorCode::kInvalidArgument,
                  S_ISDIR(st.st_mode) ? "is a directory" : "not a regular file");
  }
  in->stream = true;
  uint8_t buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return os_error("cannot read", e);
    }
    if (n == 0) break;
    if (in->bytes.size() + size_t(n) > kMaxStreamBytes) {
      ::close(fd);
      return Status(ErrorCode::kTooLarge, "the input stream is too large");
    }
    in->bytes.insert(in->bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  in->io.reset(new BMemoryIO(in->bytes.data(), in->bytes.size()));
  return Status::Ok();
}

// The codec whose signature the data has, with the stream at the start.
const Codec* identify(BPositionIO* io) {
  for (const Codec& c : codecs()) {
    if (!c.info.canRead) continue;
    io->Seek(0, SEEK_SET);
    const bool match = c.codec->Sniff(io);
    io->Seek(0, SEEK_SET);
    if (match) return &c;
  }
  return nullptr;
}

Status unknown_format() {
  return Status(ErrorCode::kUnknownFormat, "not an image in any format the library reads");
}

Result<ImageInfo> probe(BPositionIO* io) {
  const Codec* c = identify(io);
  if (c == nullptr) return unknown_format();
  ImageInfo info;
  Status status = c->codec->Probe(io, &info);
  if (!status.ok()) return status;
  info.format = c->info.name;
  return info;
}

// The metadata of a decoded image (`metadata` holds what the codec found)
// from the file itself (by path, or the bytes in memory); none when the
// options ask for none.
void add_metadata(const Codec& c, const ReadOptions& options, const std::string* path,
                  const uint8_t* data, size_t size, bool grey, Metadata* metadata) {
  if (!options.metadata) {
    *metadata = Metadata();
  } else if (detail::metadata_format(c.info.name)) {
    // In JPEG the EXIF resolution is the one cameras and editors set; the
    // JFIF header often keeps a default. It counts only without EXIF's.
    const bool jfif = c.info.name == "JPEG image";
    const double jfifX = metadata->xDpi, jfifY = metadata->yDpi;
    if (jfif) metadata->xDpi = metadata->yDpi = 0;
    if (path != nullptr)
      detail::read_metadata_file(*path, metadata);
    else
      detail::read_metadata(data, size, metadata);
    if (jfif && metadata->xDpi == 0) {
      metadata->xDpi = jfifX;
      metadata->yDpi = jfifY;
    }
    // A profile for other samples than those decoded (the CMYK profile of
    // a CMYK JPEG now RGB) describes nothing the image holds.
    if (!metadata->icc.empty() && !detail::profile_fits(metadata->icc, grey)) metadata->icc.clear();
  }
}

// Decodes the image; its metadata comes from the codec and then from the
// file itself (by path, or the bytes in memory).
Result<Image> decode(BPositionIO* io, const ReadOptions& options, const std::string* path,
                     const uint8_t* data, size_t size) {
  if (options.threads < 0)
    return Status(ErrorCode::kInvalidArgument, "threads must be 0 (all) or more");
  const Codec* c = identify(io);
  if (c == nullptr) return unknown_format();
  Image image;
  Status status = c->codec->DecodeImage(io, options, &image);
  if (!status.ok()) return status;
  if (image.empty()) return Status(ErrorCode::kCorrupt, "the file holds no image");
  add_metadata(*c, options, path, data, size, image.isGrey(), &image.metadata);
  return image;
}

}  // namespace

std::vector<FormatInfo> formats() {
  std::vector<FormatInfo> list;
  for (const Codec& c : codecs()) list.push_back(c.info);
  return list;
}

const FormatInfo* find_format(const std::string& nameOrExtension) {
  const Codec* c = codec_named(nameOrExtension);
  return c != nullptr ? &c->info : nullptr;
}

Result<ImageInfo> probe_image(const std::string& path) {
  Input in;
  Status status = open_input(path, &in);
  if (!status.ok()) return status;
  return probe(in.io.get());
}

Result<ImageInfo> probe_image_memory(const void* data, size_t size) {
  if (data == nullptr || size == 0) return Status(ErrorCode::kInvalidArgument, "no data");
  BMemoryIO io(data, size);
  return probe(&io);
}

Result<Image> read_image(const std::string& path, const ReadOptions& options) {
  Input in;
  Status status = open_input(path, &in);
  if (!status.ok()) return status;
  if (!in.stream) return decode(in.io.get(), options, &path, nullptr, 0);
  return decode(in.io.get(), options, nullptr, in.bytes.data(), in.bytes.size());
}

Result<Image> read_image_memory(const void* data, size_t size, const ReadOptions& options) {
  if (data == nullptr || size == 0) return Status(ErrorCode::kInvalidArgument, "no data");
  BMemoryIO io(data, size);
  return decode(&io, options, nullptr, static_cast<const uint8_t*>(data), size);
}

namespace detail {

Status RowDecoder::Read(uint8_t* rows, size_t stride, uint32_t count) {
  if (!fError.ok()) return fError;
  if (count > fFormat.height - fRows)
    return fError = Status(ErrorCode::kInvalidArgument, "more rows asked for than the image has");
  if (count == 0) return Status::Ok();
  if (rows == nullptr || stride < fFormat.rowBytes())
    return fError = Status(ErrorCode::kInvalidArgument, "no room for the rows");
  Status s = Decode(rows, stride, count);
  if (!s.ok()) return fError = s;
  fRows += count;
  return Status::Ok();
}

}  // namespace detail

struct RowSource::State {
  Input in;  // outlives the decoder, which reads it
  std::unique_ptr<detail::RowDecoder> decoder;
  Image image;  // the image decoded whole, when there is no decoder
  detail::RowFormat format;
  Metadata metadata;
  std::string formatName;
  const Codec* codec = nullptr;
  ReadOptions options;
  uint32_t rows = 0;
  bool taken = false;
  Status error;
};

RowSource::RowSource(std::unique_ptr<State> state) : fState(std::move(state)) {}
RowSource::~RowSource() = default;

Result<std::unique_ptr<RowSource>> RowSource::open(const std::string& path,
                                                   const ReadOptions& options) {
  return open(path, options, true);
}

Result<std::unique_ptr<RowSource>> RowSource::open_streaming(const std::string& path,
                                                             const ReadOptions& options) {
  return open(path, options, false);
}

Result<std::unique_ptr<RowSource>> RowSource::open(const std::string& path,
                                                   const ReadOptions& options, bool whole) {
  if (options.threads < 0)
    return Status(ErrorCode::kInvalidArgument, "threads must be 0 (all) or more");
  std::unique_ptr<State> state;
  try {
    state.reset(new State);
  } catch (const std::bad_alloc&) {
    return Status(ErrorCode::kNoMemory, "out of memory");
  }
  State& s = *state;
  Status status = open_input(path, &s.in);
  if (!status.ok()) return status;
  BPositionIO* io = s.in.io.get();
  const Codec* c = identify(io);
  if (c == nullptr) return unknown_format();
  s.formatName = c->info.name;
  s.codec = c;
  s.options = options;
  if (!s.in.stream) {
    try {
      status = c->codec->OpenRows(io, options, &s.decoder);
    } catch (const std::bad_alloc&) {
      return Status(ErrorCode::kNoMemory, "out of memory");
    }
    if (!status.ok()) return status;
  }
  if (s.decoder != nullptr) {
    s.format = s.decoder->format();
    s.metadata.xDpi = s.decoder->xDpi();
    s.metadata.yDpi = s.decoder->yDpi();
    if (s.decoder->orientation() >= 1 && s.decoder->orientation() <= 8)
      s.metadata.orientation = s.decoder->orientation();
    add_metadata(*c, options, &path, nullptr, 0, s.format.channels <= 2, &s.metadata);
  } else if (!whole) {
    return Status(ErrorCode::kUnsupported, s.formatName + " file not readable by rows");
  } else {
    io->Seek(0, SEEK_SET);
    Result<Image> image = s.in.stream
                              ? decode(io, options, nullptr, s.in.bytes.data(), s.in.bytes.size())
                              : decode(io, options, &path, nullptr, 0);
    if (!image.ok()) return image.status();
    s.image = std::move(image.value());
    s.format = detail::row_format(s.image);
    s.metadata = s.image.metadata;
    s.in = Input();
  }
  return std::unique_ptr<RowSource>(new RowSource(std::move(state)));
}

uint32_t RowSource::width() const { return fState->format.width; }
uint32_t RowSource::height() const { return fState->format.height; }
int RowSource::channels() const { return fState->format.channels; }
int RowSource::bitDepth() const { return fState->format.bitDepth; }
size_t RowSource::rowBytes() const { return fState->format.rowBytes(); }
const Metadata& RowSource::metadata() const { return fState->metadata; }
const std::string& RowSource::format() const { return fState->formatName; }
bool RowSource::streams() const { return fState->decoder != nullptr; }
uint32_t RowSource::rowsRead() const { return fState->rows; }
uint64_t RowSource::decoderBytes() const {
  return fState->decoder != nullptr ? fState->decoder->heldBytes() : 0;
}

Status RowSource::read(uint8_t* rows, size_t stride, uint32_t count) {
  State& s = *fState;
  if (!s.error.ok()) return s.error;
  if (s.taken) return Status(ErrorCode::kInvalidArgument, "the image was taken whole");
  if (count > s.format.height - s.rows)
    return s.error = Status(ErrorCode::kInvalidArgument, "more rows asked for than the image has");
  if (count == 0) return Status::Ok();
  if (rows == nullptr || stride < s.format.rowBytes())
    return s.error = Status(ErrorCode::kInvalidArgument, "no room for the rows");
  if (s.decoder != nullptr) {
    Status done;
    try {
      done = s.decoder->Read(rows, stride, count);
    } catch (const std::bad_alloc&) {
      done = Status(ErrorCode::kNoMemory, "out of memory");
    }
    if (!done.ok()) return s.error = done;
  } else {
    const size_t n = s.format.rowBytes();
    for (uint32_t i = 0; i < count; ++i) std::memcpy(rows + stride * i, s.image.row(s.rows + i), n);
  }
  s.rows += count;
  return Status::Ok();
}

Result<Image> RowSource::take_image() {
  State& s = *fState;
  if (!s.error.ok()) return s.error;
  if (s.taken || s.rows > 0) return Status(ErrorCode::kInvalidArgument, "rows were read already");
  s.taken = true;
  if (s.decoder == nullptr) return std::move(s.image);
  // Decoded afresh as read_image decodes it (a JPEG on several threads).
  s.decoder.reset();
  BPositionIO* io = s.in.io.get();
  io->Seek(0, SEEK_SET);
  Image image;
  Status done = s.codec->codec->DecodeImage(io, s.options, &image);
  s.in = Input();
  if (done.ok() && image.empty()) done = Status(ErrorCode::kCorrupt, "the file holds no image");
  if (!done.ok()) return s.error = done;
  image.metadata = s.metadata;
  return image;
}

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
