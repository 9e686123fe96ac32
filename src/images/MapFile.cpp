// Map files: a gzip stream holding "<width> <height>\n" and then the
// vectors as pairs of little-endian doubles, written and read in-process
// through zlib's gzip stream functions.
#include <korvane/images/MapImage.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "images/pixel_buffers.h"
#include "io/OutputFile.h"

const char* mapdir = "";

namespace {

// Joined paths at or past this length are refused.
const size_t kMaxMapPath = 1024;
// Records converted per gzwrite / gzread call.
const size_t kChunkRecords = 4096;
const size_t kRecordBytes = 16;
// Deflate cannot expand data more than this (a 258-byte match in two bits),
// so a file this many times smaller than its map cannot hold it.
const uint64_t kMaxDeflateRatio = 1032;

bool join_path(const char* prefix, const char* name, std::string* path) {
  if (prefix == nullptr) prefix = "";
  size_t length = std::strlen(prefix) + std::strlen(name);
  if (length >= kMaxMapPath) return false;
  path->assign(prefix);
  path->append(name);
  return true;
}

bool can_read(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

void put_le(uint8_t* out, double v) {
  uint64_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(bits >> (8 * i));
}

double get_le(const uint8_t* in) {
  uint64_t bits = 0;
  for (int i = 0; i < 8; ++i) bits |= uint64_t(in[i]) << (8 * i);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

// A gzip stream (deflate with the gzip wrapper, as gzip writes it) onto
// an output file.
class GzipWriter {
 public:
  explicit GzipWriter(korvane::detail::OutputFile* out) : fOut(out) {
    std::memset(&fStream, 0, sizeof fStream);
    fReady = deflateInit2(&fStream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                          Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~GzipWriter() {
    if (fReady) deflateEnd(&fStream);
  }
  bool Write(const void* data, size_t size) { return Run(data, size, Z_NO_FLUSH); }
  bool Finish() { return Run(nullptr, 0, Z_FINISH); }

 private:
  bool Run(const void* data, size_t size, int flush) {
    if (!fReady) return false;
    fStream.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    fStream.avail_in = uInt(size);
    for (;;) {
      fStream.next_out = fBuffer;
      fStream.avail_out = sizeof fBuffer;
      const int result = deflate(&fStream, flush);
      if (result == Z_STREAM_ERROR) return false;
      const size_t produced = sizeof fBuffer - fStream.avail_out;
      if (produced > 0 && fOut->WriteExactly(fBuffer, produced) != B_OK) return false;
      if (flush == Z_FINISH ? result == Z_STREAM_END : fStream.avail_out != 0) return true;
    }
  }

  korvane::detail::OutputFile* fOut;
  z_stream fStream;
  bool fReady = false;
  Bytef fBuffer[64 * 1024];
};

bool write_map(GzipWriter* out, const MapImage& map) {
  char header[32];
  int n = std::snprintf(header, sizeof header, "%lu %lu\n", (unsigned long)map.width,
                        (unsigned long)map.height);
  if (n <= 0 || !out->Write(header, size_t(n))) return false;

  uint8_t buffer[kChunkRecords * kRecordBytes];
  size_t count = size_t(map.width) * map.height;
  for (size_t done = 0; done < count;) {
    size_t records = count - done < kChunkRecords ? count - done : kChunkRecords;
    for (size_t i = 0; i < records; ++i) {
      put_le(buffer + kRecordBytes * i, map.pixels[done + i].real());
      put_le(buffer + kRecordBytes * i + 8, map.pixels[done + i].imag());
    }
    if (!out->Write(buffer, records * kRecordBytes)) return false;
    done += records;
  }
  return true;
}

// One decimal number as scanf's %ld reads it: leading white space, an
// optional sign, at least one digit. False on anything else or on a value
// far beyond any map size.
bool read_number(gzFile in, int64_t* value) {
  int c = gzgetc(in);
  while (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') c = gzgetc(in);
  bool negative = false;
  if (c == '+' || c == '-') {
    negative = c == '-';
    c = gzgetc(in);
  }
  if (c < '0' || c > '9') return false;
  int64_t v = 0;
  while (c >= '0' && c <= '9') {
    v = v * 10 + (c - '0');
    if (v > INT64_C(0xFFFFFFFFFF)) return false;
    c = gzgetc(in);
  }
  // The byte after the digits belongs to what follows.
  if (c == -1 || gzungetc(c, in) == -1) return false;
  *value = negative ? -v : v;
  return true;
}

// Header "<width> <height>" and exactly one newline: the first record may
// start with a byte that looks like white space.
bool read_header(gzFile in, uint32_t* width, uint32_t* height) {
  int64_t w = 0, h = 0;
  if (!read_number(in, &w) || !read_number(in, &h)) return false;
  if (gzgetc(in) != '\n') return false;
  if (w <= 0 || h <= 0 || w > UINT32_MAX || h > UINT32_MAX) return false;
  if (korvane_images::pixel_count(uint32_t(w), uint32_t(h)) == 0) return false;
  *width = uint32_t(w);
  *height = uint32_t(h);
  return true;
}

bool read_records(gzFile in, complex* pixels, size_t count) {
  uint8_t buffer[kChunkRecords * kRecordBytes];
  for (size_t done = 0; done < count;) {
    size_t records = count - done < kChunkRecords ? count - done : kChunkRecords;
    int bytes = int(records * kRecordBytes);
    if (gzread(in, buffer, unsigned(bytes)) != bytes) return false;
    for (size_t i = 0; i < records; ++i)
      pixels[done + i] =
          complex(get_le(buffer + kRecordBytes * i), get_le(buffer + kRecordBytes * i + 8));
    done += records;
  }
  // Reaching the end checks the stream's CRC and length; a damaged or
  // missing trailer shows here even though every record was read. zlib
  // reports a stream cut short only through gzerror.
  uint8_t extra;
  if (gzread(in, &extra, 1) < 0) return false;
  int err = Z_OK;
  gzerror(in, &err);
  return err == Z_OK;
}

}  // namespace

bool MapImage::SaveAs(const char* name, bool overwrite) const {
  if (!IsValid() || name == nullptr) return false;
  std::string path;
  if (!join_path(mapdir, name, &path)) return false;
  // An existing map is kept: the new one goes to "mapdir" + name in the
  // current directory instead, replacing whatever is there.
  if (!overwrite && can_read(path) && !join_path("mapdir", name, &path)) return false;

  // One writer for every output: a link is written through, a device or
  // FIFO in place, an existing file keeps its owner and permissions and is
  // replaced only when it may be written, and nothing partial ever shows.
  korvane::detail::OutputFile file;
  status_t status = file.Open(path, true);
  if (status != B_OK) {
    errno = status < 0 && status > -4096 ? -status : 0;
    return false;
  }
  bool ok;
  {
    std::unique_ptr<GzipWriter> out(new (std::nothrow) GzipWriter(&file));
    ok = out != nullptr && write_map(out.get(), *this) && out->Finish();
  }
  status = ok ? file.Commit() : B_ERROR;
  if (status != B_OK && status != B_ERROR) errno = status > -4096 ? -status : 0;
  return status == B_OK;
}

MapImage::MapImage(const char* name) : width(0), height(0), pixels(nullptr) {
  std::string path;
  if (name == nullptr || !join_path(mapdir, name, &path)) return;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat st;
  gzFile in = fstat(fd, &st) == 0 ? gzdopen(fd, "rb") : nullptr;
  if (in == nullptr) {
    close(fd);
    return;
  }
  gzbuffer(in, 1 << 17);
  uint32_t w = 0, h = 0;
  // zlib passes a file that is not gzip through unchanged; gzip -d would
  // refuse it, and so does this reader.
  bool ok = gzdirect(in) == 0 && read_header(in, &w, &h);
  // A header of a few bytes may claim gigabytes of records; the pixels are
  // allocated only when the file is large enough to hold them compressed.
  if (ok && S_ISREG(st.st_mode)) {
    const uint64_t needed = uint64_t(w) * h * kRecordBytes;
    ok = needed / kMaxDeflateRatio <= uint64_t(st.st_size);
  }
  complex* data = nullptr;
  if (ok) {
    data = korvane_images::allocate_pixels<complex>(w, h);
    ok = data != nullptr && read_records(in, data, size_t(w) * h);
  }
  gzclose(in);
  if (!ok) {
    delete[] data;
    return;
  }
  pixels = data;
  width = w;
  height = h;
}
