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
#include <new>
#include <string>

#include "images/pixel_buffers.h"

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

// The file a save really replaces: the one a symbolic link names, so that
// saving through a link updates that file and keeps the link.
std::string replaced_file(const std::string& path) {
  struct stat link;
  if (lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    if (char* real = realpath(path.c_str(), nullptr)) {
      std::string resolved(real);
      std::free(real);
      return resolved;
    }
  }
  return path;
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

// A new, exclusively created file beside `path`, so the finished map can
// be renamed into place and no half-written map is ever visible. Created
// 0666 so the umask applies as it would to a plain fopen.
int create_temporary(const std::string& path, std::string* temporary) {
  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    char leaf[64];
    std::snprintf(leaf, sizeof leaf, ".korvane-map-%ld-%u.tmp", long(getpid()), counter++);
    *temporary = dir + leaf;
    int fd = open(temporary->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool write_map(gzFile out, const MapImage& map) {
  char header[32];
  int n = std::snprintf(header, sizeof header, "%lu %lu\n", (unsigned long)map.width,
                        (unsigned long)map.height);
  if (n <= 0 || gzwrite(out, header, unsigned(n)) != n) return false;

  uint8_t buffer[kChunkRecords * kRecordBytes];
  size_t count = size_t(map.width) * map.height;
  for (size_t done = 0; done < count;) {
    size_t records = count - done < kChunkRecords ? count - done : kChunkRecords;
    for (size_t i = 0; i < records; ++i) {
      put_le(buffer + kRecordBytes * i, map.pixels[done + i].real());
      put_le(buffer + kRecordBytes * i + 8, map.pixels[done + i].imag());
    }
    int bytes = int(records * kRecordBytes);
    if (gzwrite(out, buffer, unsigned(bytes)) != bytes) return false;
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

  path = replaced_file(path);
  // Replacing a map is writing over it: refused when the file could not be
  // opened for writing, even if the directory would allow a rename.
  struct stat existing;
  const bool exists = stat(path.c_str(), &existing) == 0;
  if (exists) {
    int probe = open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) return false;
    close(probe);
  }

  std::string temporary;
  int fd = create_temporary(path, &temporary);
  if (fd < 0) return false;
  if (exists) {
    // The replaced file's owner and permissions carry over; where this
    // process may not give the file away it stays its own.
    if (fchown(fd, existing.st_uid, existing.st_gid) != 0) errno = 0;
    fchmod(fd, existing.st_mode & 0777);
  }
  // zlib closes its own descriptor; ours stays open for the fsync that
  // makes the data durable before the rename publishes it.
  int gzfd = dup(fd);
  gzFile out = gzfd < 0 ? nullptr : gzdopen(gzfd, "wb");
  if (out == nullptr) {
    if (gzfd >= 0) close(gzfd);
    close(fd);
    unlink(temporary.c_str());
    return false;
  }
  bool ok = write_map(out, *this);
  // gzclose flushes the rest of the stream; a failure there (a full disk)
  // is a failed save too.
  ok = (gzclose(out) == Z_OK) && ok;
  ok = fsync(fd) == 0 && ok;
  ok = close(fd) == 0 && ok;
  if (ok) ok = std::rename(temporary.c_str(), path.c_str()) == 0;
  if (!ok) unlink(temporary.c_str());
  return ok;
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
