// Reading and writing files through the library's codecs, with their own
// channels, depth and metadata. The codec of an input is the first, in
// roster order, whose signature check accepts the data.
#include <korvane/io/ImageIO.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cctype>
#include <cstring>
#include <memory>

#include <korvane/platform/DataIO.h>

#include "io/OutputFile.h"
#include "io/metadata.h"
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
  if (!options.metadata) {
    image.metadata = Metadata();
  } else if (detail::metadata_format(c->info.name)) {
    // In JPEG the EXIF resolution is the one cameras and editors set; the
    // JFIF header often keeps a default. It counts only without EXIF's.
    const bool jfif = c->info.name == "JPEG image";
    const double jfifX = image.metadata.xDpi, jfifY = image.metadata.yDpi;
    if (jfif) image.metadata.xDpi = image.metadata.yDpi = 0;
    if (path != nullptr)
      detail::read_metadata_file(*path, &image.metadata);
    else
      detail::read_metadata(data, size, &image.metadata);
    if (jfif && image.metadata.xDpi == 0) {
      image.metadata.xDpi = jfifX;
      image.metadata.yDpi = jfifY;
    }
    // A profile for other samples than those decoded (the CMYK profile of
    // a CMYK JPEG now RGB) describes nothing the image holds.
    if (!image.metadata.icc.empty() && !detail::profile_fits(image.metadata.icc, image.isGrey()))
      image.metadata.icc.clear();
  }
  return image;
}

// The image composited over white, without its alpha channel: what a
// format that cannot hold alpha gets.
Result<Image> flatten(const Image& image) {
  const int c = image.channels(), colours = c - 1;
  Result<Image> made = Image::Create(image.width(), image.height(), colours, image.bitDepth());
  if (!made.ok()) return made.status();
  Image out = std::move(made).value();
  out.metadata = image.metadata;
  const size_t n = image.pixelCount();
  if (image.bitDepth() == 8) {
    const uint8_t* s = image.data();
    uint8_t* d = out.data();
    for (size_t i = 0; i < n; ++i, s += c, d += colours) {
      const uint32_t a = s[colours];
      for (int k = 0; k < colours; ++k) d[k] = uint8_t((s[k] * a + 255 * (255 - a) + 127) / 255);
    }
  } else {
    const uint16_t* s = image.data16();
    uint16_t* d = out.data16();
    for (size_t i = 0; i < n; ++i, s += c, d += colours) {
      const uint64_t a = s[colours];
      for (int k = 0; k < colours; ++k)
        d[k] = uint16_t((s[k] * a + 65535 * (65535 - a) + 32767) / 65535);
    }
  }
  return out;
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

Result<std::vector<uint8_t>> encode_image(const Image& image, const WriteOptions& options) {
  if (image.empty()) return Status(ErrorCode::kInvalidArgument, "empty image");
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
  BMallocIO out;
  Status status;
  if (image.hasAlpha() && !c->info.alpha) {
    Result<Image> flat = flatten(image);
    if (!flat.ok()) return flat.status();
    status = c->codec->EncodeImage(flat.value(), &out, options);
  } else {
    status = c->codec->EncodeImage(image, &out, options);
  }
  if (!status.ok()) return status;
  const uint8_t* start = static_cast<const uint8_t*>(out.Buffer());
  std::vector<uint8_t> bytes(start, start + out.BufferLength());
  if (options.metadata) {
    status = detail::embed_metadata(c->info.name, image.metadata, image.width(), image.height(),
                                    image.isGrey() && c->info.grey, &bytes);
    if (!status.ok()) return status;
  }
  return bytes;
}

namespace {

// A colour image as grey (Rec. 601 luma, as netpbm's ppmtopgm weighs the
// channels), alpha composited over white first.
Result<Image> to_grey(const Image& image) {
  Result<Image> flat = Status::Ok();
  const Image* colour = &image;
  if (image.hasAlpha()) {
    flat = flatten(image);
    if (!flat.ok()) return flat.status();
    colour = &flat.value();
  }
  Result<Image> made = Image::Create(image.width(), image.height(), 1, image.bitDepth());
  if (!made.ok()) return made.status();
  Image out = std::move(made).value();
  out.metadata = image.metadata;
  out.metadata.icc.clear();  // a colour profile does not describe grey
  const size_t n = image.pixelCount();
  auto luma = [](uint64_t r, uint64_t g, uint64_t b) {
    return (299 * r + 587 * g + 114 * b + 500) / 1000;
  };
  if (image.bitDepth() == 8) {
    const uint8_t* c = colour->data();
    for (size_t i = 0; i < n; ++i, c += 3) out.data()[i] = uint8_t(luma(c[0], c[1], c[2]));
  } else {
    const uint16_t* c = colour->data16();
    for (size_t i = 0; i < n; ++i, c += 3) out.data16()[i] = uint16_t(luma(c[0], c[1], c[2]));
  }
  return out;
}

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

}  // namespace

Status write_image(const std::string& path, const Image& image, const WriteOptions& options) {
  if (path.empty()) return Status(ErrorCode::kInvalidArgument, "empty output path");
  WriteOptions resolved = options;
  if (resolved.format.empty()) {
    resolved.format = extension_of(path);
    if (resolved.format.empty())
      return Status(ErrorCode::kInvalidArgument,
                    "no format given and the file name has no extension");
  }
  Result<std::vector<uint8_t>> encoded = Status::Ok();
  const FormatInfo* format = find_format(resolved.format);
  if (!image.isGrey() && format != nullptr && format->name == "PPM image" &&
      grey_only_name(path)) {
    Result<Image> grey = to_grey(image);
    if (!grey.ok()) return grey.status();
    encoded = encode_image(grey.value(), resolved);
  } else {
    encoded = encode_image(image, resolved);
  }
  if (!encoded.ok()) return encoded.status();
  detail::OutputFile file;
  status_t status = file.Open(path, options.overwrite);
  if (status == B_FILE_EXISTS) return Status(ErrorCode::kIO, "the output exists");
  if (status != B_OK) return detail::output_status(status, file, "cannot create");
  status = file.WriteExactly(encoded->data(), encoded->size());
  if (status != B_OK) return detail::output_status(status, file, "cannot write");
  // Files carry their MIME type as the roster's files do; it is a hint, so
  // a file system without extended attributes is no failure.
  if (!file.InPlace() && format != nullptr)
    (void)fsetxattr(file.FileDescriptor(), "user.mime_type", format->mime.data(),
                    format->mime.size(), 0);
  status = file.Commit();
  if (status != B_OK) return detail::output_status(status, file, "cannot write");
  return Status::Ok();
}

}  // namespace korvane
