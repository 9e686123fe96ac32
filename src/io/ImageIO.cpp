// Reading files through the library's codecs, with their own channels,
// depth and metadata, whole or by rows (RowSource); writing is
// ImageWrite.cpp. The codec of an input is the first, in roster order,
// whose signature check accepts the data.
#include <korvane/io/ImageIO.h>
#include <korvane/io/RowSource.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include <korvane/platform/DataIO.h>

#include "io/codecs.h"
#include "io/metadata.h"
#include "io/row_sink.h"
#include "io/row_source.h"
#include "platform/translators/ImageTranslator.h"

namespace korvane {

namespace {

using detail::Codec;
using detail::codec_named;
using detail::codecs;

// A read-only stream over an open file descriptor of a regular file.
class FileSource : public BPositionIO {
 public:
  // Takes over the descriptor: the destructor closes it, so the caller must not.
  explicit FileSource(int fd) : fFd(fd) {}
  ~FileSource() override { ::close(fFd); }
  // Reads at an absolute offset with pread, so neither fPosition nor the descriptor's own offset
  // moves. An interrupted call is repeated, other failures come back as a negated errno, and the
  // count may be short, with 0 at the end of the file.
  ssize_t ReadAt(off_t position, void* buffer, size_t size) override {
    if (position < 0) return B_BAD_VALUE;
    for (;;) {
      const ssize_t n = ::pread(fFd, buffer, size, position);
      if (n >= 0) return n;
      if (errno != EINTR) return -errno;
    }
  }
  ssize_t WriteAt(off_t, const void*, size_t) override { return B_PERMISSION_DENIED; }
  // Only fPosition changes; the file itself is not touched. In a file of 100 bytes, SEEK_END with
  // -10 gives 90. A target before the start is refused and leaves the position alone, while one
  // past the end is accepted.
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

// For a stream, io reads straight out of bytes, so bytes must not be resized while io is in use.
// For a regular file bytes stays empty and io owns the descriptor.
struct Input {
  std::unique_ptr<BPositionIO> io;
  std::vector<uint8_t> bytes;  // the data of a stream
  bool stream = false;         // a FIFO or device: read once, into bytes
};

// Opens a path for the codecs, which need to seek. A regular file is read in place through
// FileSource; a FIFO or character device is drained into memory first; anything else is refused.
// The descriptor passes to FileSource in the first case and is closed here on every other path.
Status open_input(const std::string& path, Input* in) {
  if (path.empty()) return Status(ErrorCode::kInvalidArgument, "empty path");
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return os_error("cannot open", errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may overwrite errno.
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
    // Tested before the insert, so bytes never grows past the bound.
    if (in->bytes.size() + size_t(n) > kMaxStreamBytes) {
      ::close(fd);
      return Status(ErrorCode::kTooLarge, "the input stream is too large");
    }
    in->bytes.insert(in->bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  // Made only after the last insert: growing the vector can move its data, and the pointer given
  // here would then dangle.
  in->io.reset(new BMemoryIO(in->bytes.data(), in->bytes.size()));
  return Status::Ok();
}

// The codec whose signature the data has, with the stream at the start.
const Codec* identify(BPositionIO* io) {
  for (const Codec& c : codecs()) {
    if (!c.info.canRead) continue;
    // The sniff before may have left the stream anywhere, so each codec starts from 0. The rewind
    // after the sniff gives the chosen codec the same start.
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
  // Set last, so the name is the roster's whatever the codec put there.
  info.format = c->info.name;
  return info;
}

// The metadata of a decoded image (`metadata` holds what the codec found)
// from the file itself (by path, or the bytes in memory); none when the
// options ask for none.
void add_metadata(const Codec& c, const ReadOptions& options, const std::string* path,
                  const uint8_t* data, size_t size, bool grey, Metadata* metadata) {
  // This also drops what the codec itself found, such as the resolution.
  if (!options.metadata) {
    *metadata = Metadata();
  } else if (detail::metadata_format(c.info.name)) {
    // In JPEG the EXIF resolution is the one cameras and editors set; the
    // JFIF header often keeps a default. It counts only without EXIF's.
    const bool jfif = c.info.name == "JPEG image";
    // The codec's values are set aside and zeroed so that a zero after the metadata read means
    // EXIF gave no resolution. With 72 from JFIF and 300 from EXIF the result is 300; with no EXIF
    // value the 72 is put back.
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
  // A codec may report success and still leave the image empty; callers are never handed that as a
  // result.
  if (image.empty()) return Status(ErrorCode::kCorrupt, "the file holds no image");
  add_metadata(*c, options, path, data, size, image.isGrey(), &image.metadata);
  return image;
}

}  // namespace

// Lists the whole roster, including formats that identify() skips because canRead is false.
std::vector<FormatInfo> formats() {
  std::vector<FormatInfo> list;
  for (const Codec& c : codecs()) list.push_back(c.info);
  return list;
}

// Null when no codec has that name or extension. The result points into the codec's own entry, so
// the caller must not free it.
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
  // A regular file can be opened again by path for its metadata. A stream can be read only once,
  // so its metadata comes from the bytes kept in memory.
  if (!in.stream) return decode(in.io.get(), options, &path, nullptr, 0);
  return decode(in.io.get(), options, nullptr, in.bytes.data(), in.bytes.size());
}

Result<Image> read_image_memory(const void* data, size_t size, const ReadOptions& options) {
  if (data == nullptr || size == 0) return Status(ErrorCode::kInvalidArgument, "no data");
  BMemoryIO io(data, size);
  return decode(&io, options, nullptr, static_cast<const uint8_t*>(data), size);
}

namespace detail {

// Checks the request, then lets the codec's Decode do the work. The first failure is kept in
// fError and returned by each later call, since the decoder's place in the data is no longer
// known. A count of 0 succeeds even with null rows.
Status RowDecoder::Read(uint8_t* rows, size_t stride, uint32_t count) {
  if (!fError.ok()) return fError;
  // fRows never exceeds the height, so the subtraction cannot wrap. With 100 rows and 90 read, a
  // count of 10 passes and 11 fails.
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

// Works in one of two modes: with a decoder, rows are produced on demand from in; without one,
// they are copied out of image. Members are destroyed in reverse order, so the decoder goes before
// the input it reads.
struct RowSource::State {
  Input in;  // outlives the decoder, which reads it
  std::unique_ptr<detail::RowDecoder> decoder;
  Image image;  // the image decoded whole, when there is no decoder
  detail::RowFormat format;
  Metadata metadata;
  std::string formatName;
  const Codec* codec = nullptr;
  ReadOptions options;
  // Rows delivered so far, which is also the index of the next one.
  uint32_t rows = 0;
  bool taken = false;
  // The first failure of read() or of the decoding in take_image(), returned by later calls of
  // both.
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

// Tries the codec's row decoder first. When there is none, whole decides between decoding the
// entire image now and refusing with kUnsupported.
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
  // A stream never gets a row decoder, so it is either decoded whole below or refused. OpenRows
  // may also succeed and leave the decoder null, which leads the same way.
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
    // Orientation is defined for 1 to 8; any other value leaves the default in place.
    if (s.decoder->orientation() >= 1 && s.decoder->orientation() <= 8)
      s.metadata.orientation = s.decoder->orientation();
    // One or two channels count as grey, which decides whether an embedded profile fits.
    add_metadata(*c, options, &path, nullptr, 0, s.format.channels <= 2, &s.metadata);
  } else if (!whole) {
    return Status(ErrorCode::kUnsupported, s.formatName + " file not readable by rows");
  } else {
    // OpenRows may have moved the stream.
    io->Seek(0, SEEK_SET);
    Result<Image> image = s.in.stream
                              ? decode(io, options, nullptr, s.in.bytes.data(), s.in.bytes.size())
                              : decode(io, options, &path, nullptr, 0);
    if (!image.ok()) return image.status();
    s.image = std::move(image.value());
    s.format = detail::row_format(s.image);
    s.metadata = s.image.metadata;
    // The pixels and metadata are held separately by now, so this closes the file or frees the
    // stream's bytes early.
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
// Counts only what a row decoder holds, so an image decoded whole reports 0.
uint64_t RowSource::decoderBytes() const {
  return fState->decoder != nullptr ? fState->decoder->heldBytes() : 0;
}

// Delivers the next count rows, stride bytes apart. A bad request is remembered just like a
// decoding failure: after asking for 8 rows with 4 left, even a request for those 4 fails.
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
    // Decoding may allocate; the exception is turned into a Status here and recorded, so a later
    // call cannot resume halfway.
    try {
      done = s.decoder->Read(rows, stride, count);
    } catch (const std::bad_alloc&) {
      done = Status(ErrorCode::kNoMemory, "out of memory");
    }
    if (!done.ok()) return s.error = done;
  } else {
    const size_t n = s.format.rowBytes();
    // Only the row's own bytes are written. With rows of 300 bytes and a stride of 320, the 20
    // bytes between rows keep their contents.
    for (uint32_t i = 0; i < count; ++i) std::memcpy(rows + stride * i, s.image.row(s.rows + i), n);
  }
  s.rows += count;
  return Status::Ok();
}

// Hands over the complete image, once, and only before any row has been read. An image already
// decoded is moved out; otherwise the file is decoded again from the start.
Result<Image> RowSource::take_image() {
  State& s = *fState;
  if (!s.error.ok()) return s.error;
  // This refusal is not stored in error, so reading by rows can go on after it.
  if (s.taken || s.rows > 0) return Status(ErrorCode::kInvalidArgument, "rows were read already");
  // Set before decoding, so a failed attempt cannot be repeated either.
  s.taken = true;
  if (s.decoder == nullptr) return std::move(s.image);
  // Decoded afresh as read_image decodes it (a JPEG on several threads).
  s.decoder.reset();
  // Still open here: a decoder exists only for a regular file, and the input is released early
  // only when there is none.
  BPositionIO* io = s.in.io.get();
  io->Seek(0, SEEK_SET);
  Image image;
  Status done = s.codec->codec->DecodeImage(io, s.options, &image);
  s.in = Input();
  if (done.ok() && image.empty()) done = Status(ErrorCode::kCorrupt, "the file holds no image");
  if (!done.ok()) return s.error = done;
  // The metadata gathered at opening replaces the codec's, so the image matches what metadata()
  // reports and the file is not searched again.
  image.metadata = s.metadata;
  return image;
}

}  // namespace korvane
